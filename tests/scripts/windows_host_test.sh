#!/usr/bin/env bash
# The decision of scripts/windows-host, with stand-ins for the 32-bit Wine loader: the i686
# build wherever the loader starts, the x86_64 build wherever it cannot or is asked for.
set -u
detect=${1:?usage: windows_host_test.sh SCRIPTS_DIR}/windows-host
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A loader that starts, and one that the kernel refuses as it refuses an i386 program on a host
# without 32-bit support.
printf '#!/bin/sh\necho wine-8.0\n' > "$work/starts"
printf '\177ELF\001\001\001' > "$work/refused"
chmod +x "$work/starts" "$work/refused"

failures=0
check() {  # loader, force, expected build, expected words in the reason
  local out build reason
  out=$(TAVRENWICK_WINE32_LOADER=$1 TAVRENWICK_FORCE_WIN64=$2 "$detect") || {
    echo "FAIL: windows-host failed for loader $1"; failures=$((failures + 1)); return; }
  build=$(eval "$out"; echo "$TW_WINDOWS_BUILD")
  reason=$(eval "$out"; echo "$TW_WINDOWS_REASON")
  if [ "$build" != "$3" ] || [[ "$reason" != *"$4"* ]]; then
    echo "FAIL: loader $(basename "$1"), force '$2': got $build ($reason), expected $3 ($4)"
    failures=$((failures + 1))
  else
    echo "ok: loader $(basename "$1"), force '$2': $reason"
  fi
}

check "$work/starts" "" win32 "i686 build"
check "$work/starts" 0 win32 "i686 build"
check "$work/starts" 1 win64 "TAVRENWICK_FORCE_WIN64"
check "$work/refused" "" win64 "runs no 32-bit code"
check "$work/missing" "" win64 "not installed"
exit $(( failures > 0 ))
