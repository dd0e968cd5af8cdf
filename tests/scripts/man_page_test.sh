#!/usr/bin/env bash
# The manual page renders without a warning, and it does not drift from the READMEs: every
# setting and every exit code that one of them names, the other names too. The Debian package's
# README gives the codes as a shell shows them, as the page does before its brackets.
#
#   man_page_test.sh <README.md> <Tavrenwick_Cons.1> <packaging/linux/README.md>
set -euo pipefail
readme=$1
page=$2
debian_readme=$3
failed=0

# mandoc's lint mode reports style, warnings and errors alike; any report fails.
if ! lint=$(mandoc -T lint "$page" 2>&1) || [ -n "$lint" ]; then
  echo "mandoc -T lint reports:" >&2
  echo "$lint" >&2
  failed=1
fi

# The lines of one "## " section of a README (the project's unless a second argument names one).
readme_section() {
  awk -v title="$1" '/^## / { on = ($0 == "## " title) ; next } on' "${2:-$readme}"
}
# The lines of one .SH section of the page.
page_section() {
  awk -v title="$1" '/^\.SH / { on = ($0 == ".SH " title) ; next } on' "$page"
}
# The tag of each .TP item: the line after ".TP".
page_tags() {
  awk '/^\.TP$/ { getline; print }'
}

# Settings: the value column of the README's settings table, and the tags of the page's SETTINGS.
readme_settings=$(readme_section Settings | grep '^| `' | awk -F'|' '{ print $3 }' |
                  grep -o '`[A-Za-z]*`' | tr -d '`' | sort -u)
page_settings=$(page_section SETTINGS | page_tags | sed -n 's/^\.B \([A-Za-z]*\)$/\1/p' | sort -u)
# Exit codes: every number in the first column of the README's table, and in the tags of the
# page's EXIT STATUS. The hexadecimal forms that a task's history shows stand beside the
# decimal ones, in both, and are not codes of their own.
readme_codes=$(readme_section "Exit codes" | grep '^| ' | grep -v '^| code \|^|---' |
               awk -F'|' '{ print $2 }' | sed -E 's/0x[0-9A-Fa-f]+//g' | grep -oE -- '-?[0-9]+' |
               sort -u)
page_codes=$(page_section "EXIT STATUS" | page_tags |
             sed -E -e 's/\\-/-/g' -e 's/0x[0-9A-Fa-f]+//g' | grep -oE -- '-?[0-9]+' | sort -u)

compare() {
  local what=$1 from_readme=$2 from_page=$3
  if [ -z "$from_readme" ] || [ -z "$from_page" ]; then
    echo "no $what found in the README or in the page" >&2
    failed=1
    return
  fi
  local only
  only=$(comm -23 <(echo "$from_readme") <(echo "$from_page"))
  [ -z "$only" ] || { echo "$what in the README but not in the page:" $only >&2; failed=1; }
  only=$(comm -13 <(echo "$from_readme") <(echo "$from_page"))
  [ -z "$only" ] || { echo "$what in the page but not in the README:" $only >&2; failed=1; }
}
compare settings "$readme_settings" "$page_settings"
compare "exit codes" "$readme_codes" "$page_codes"

# A hexadecimal form in the page stands for the code before it, as a 32-bit number.
while read -r code hex; do
  [ -n "$code" ] || continue
  want=$(printf '%08X' $((code & 0xFFFFFFFF)))
  if [ "${hex^^}" != "0X$want" ]; then
    echo "the page writes $code as $hex, which is 0x$want" >&2
    failed=1
  fi
done < <(page_section "EXIT STATUS" | page_tags | sed 's/\\-/-/g' |
         grep -oE -- '-?[0-9]+ \(0x[0-9A-Fa-f]+\)' | tr -d '()')

# The Debian README: its settings table, and the first column of its exit codes, against the
# page's tags without the Windows build's codes: those in brackets, and one that a tag names
# "on Windows" before the native ones.
debian_settings=$(readme_section "The settings file" "$debian_readme" | grep '^| `' |
                  awk -F'|' '{ print $3 }' | grep -o '`[A-Za-z]*`' | tr -d '`' | sort -u)
debian_codes=$(readme_section "Exit codes" "$debian_readme" | grep '^| ' |
               grep -v '^| code \|^|---' | awk -F'|' '{ print $2 }' | grep -oE -- '-?[0-9]+' |
               sort -u)
page_native_codes=$(page_section "EXIT STATUS" | page_tags |
                    sed -e 's/\\-/-/g' -e 's/([^)]*)//g' -e 's/[^,]* on Windows,//' |
                    grep -oE -- '-?[0-9]+' | sort -u)
compare "settings (Debian README)" "$debian_settings" "$page_settings"
compare "exit codes (Debian README)" "$debian_codes" "$page_native_codes"

exit "$failed"
