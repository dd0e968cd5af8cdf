#!/bin/sh
# Runs one saved conversion session and tells success from failure by the exit code.
#
#   run-session.sh "Session Name"
#
# Tavrenwick_Cons, found beside this file or else on the PATH (the Debian package installs it
# as /usr/bin/Tavrenwick_Cons), ends with the converter's own exit code, 0 for success, or with
# -1 when it could not run the session at all: a wrong argument (it shows its usage text) or a
# failure of its own (a line starting "-- " says which). A shell sees only the low 8 bits of a
# code, so -1 shows as 255 in $?, and a converter ended by a signal as 128 plus the signal's
# number. Compare the code with 0, as below.
#
# Copy this file to a folder of your own, ~/bin say, and make it executable. From cron, every
# night at 02:30, with the log kept (cron gives no XDG_CONFIG_HOME, so the settings are read
# from ~/.config/Corvantic/HKCU.reg):
#
#   30 2 * * * "$HOME/bin/run-session.sh" "Nightly Orders" >>"$HOME/nightly-orders.log" 2>&1

if [ "$#" -ne 1 ]; then
  echo "Usage: $0 \"Session Name\"" >&2
  exit 2
fi

helper="$(dirname "$0")/Tavrenwick_Cons"
if [ ! -x "$helper" ]; then
  helper=Tavrenwick_Cons
fi

"$helper" "/Session:$1"
code=$?
if [ "$code" -ne 0 ]; then
  echo "Session \"$1\" failed with exit code $code."
  exit "$code"
fi
echo "Session \"$1\" finished."
