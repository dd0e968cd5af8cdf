#!/usr/bin/env bash
# scripts/wine --prefix: a folder that a killed first start left behind (no stamp) is made again
# from scratch, and a whole prefix is kept as it is.
set -u
wine=${1:?usage: wine_prefix_test.sh SCRIPTS_DIR WORK_DIR}/wine
prefix=${2:?usage: wine_prefix_test.sh SCRIPTS_DIR WORK_DIR}/wine-prefix-test
rm -rf "$prefix"
mkdir -p "$prefix/drive_c"
echo "left by a killed run" > "$prefix/half-made"

fail() { echo "FAIL: $*"; "$wine" --server -k >/dev/null 2>&1; exit 1; }
export WINEPREFIX=$prefix

"$wine" --prefix "$prefix" || fail "the prefix was not made"
[ ! -e "$prefix/half-made" ] || fail "the half-made prefix was used as it was"
[ -f "$prefix/system.reg" ] || fail "the new prefix has no registry"
ls "$prefix"/.tavrenwick-ready-* >/dev/null 2>&1 || fail "the new prefix has no stamp"

echo "kept" > "$prefix/mine"
"$wine" --prefix "$prefix" || fail "a whole prefix was refused"
[ -f "$prefix/mine" ] || fail "a whole prefix was made again"

"$wine" --server -k >/dev/null 2>&1
rm -rf "$prefix"
echo "ok"
