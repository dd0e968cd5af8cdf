#!/usr/bin/env bash
# The systemd user units that the Debian package ships say what a session's run relies on, which
# neither lintian nor systemd-analyze would miss if it were changed:
# - the service is Type=notify (the helper says when the converter has started and when it
#   stops), KillMode=mixed (SIGTERM reaches the helper alone, which asks the converter to stop
#   and gives it its grace), a stop timeout above that grace with room to spare, no restart, and
#   the instance's unescaped name as the session;
# - the timer runs the session daily and catches up a run it missed.
#
#   units_test.sh <packaging/linux> <console/session/converter_session.h>
set -euo pipefail
units=$1
header=$2
service="$units/tavrenwick-session@.service"
timer="$units/tavrenwick-session@.timer"
failed=0

# The values of one key in one [section] of a unit file, one a line, comments left out.
values() {
  awk -v section="[$2]" -v key="$3" '
    /^[[:space:]]*[#;]/ { next }
    /^\[/ { on = ($0 == section); next }
    on && index($0, key "=") == 1 { print substr($0, length(key) + 2) }' "$1"
}
# The key must have exactly this one value in that section.
expect() {
  local file=$1 section=$2 key=$3 want=$4 got
  got=$(values "$file" "$section" "$key")
  if [ "$got" != "$want" ]; then
    echo "$(basename "$file"): [$section] $key is '${got//$'\n'/' and '}', not '$want'" >&2
    failed=1
  fi
}

expect "$service" Service Type notify
expect "$service" Service KillMode mixed
expect "$service" Service Restart no
expect "$service" Service ExecStart '/usr/bin/Tavrenwick_Cons "/Session:%I"'
expect "$timer" Timer OnCalendar daily
expect "$timer" Timer Persistent true
expect "$timer" Install WantedBy timers.target

# The stop timeout, in plain seconds, above the helper's grace with at least 10 s to spare: the
# converter may take the whole grace, and the helper its own end after it.
grace_ms=$(sed -n 's/^constexpr uint32_t kShippedStopGraceMilliseconds = \([0-9]*\);$/\1/p' "$header")
timeout=$(values "$service" Service TimeoutStopSec)
if ! [[ "$grace_ms" =~ ^[0-9]+$ ]]; then
  echo "no shipped stop grace found in $header" >&2
  failed=1
elif ! [[ "$timeout" =~ ^[0-9]+$ ]] || [ "$timeout" -lt $(( grace_ms / 1000 + 10 )) ]; then
  echo "$(basename "$service"): TimeoutStopSec is '$timeout', not at least $(( grace_ms / 1000 + 10 )) seconds (the grace is $(( grace_ms / 1000 )) s)" >&2
  failed=1
fi

if [ "$failed" = 0 ]; then echo "the units say what a session's run relies on"; fi
exit "$failed"
