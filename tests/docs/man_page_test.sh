#!/usr/bin/env bash
# The manual page against the program: every command that --help lists has
# its section under COMMANDS, and every option that a command's --help lists
# is described there in bold. Then the page must render under MANWIDTH=80
# with no warning from groff or man.
#   man_page_test.sh <program> <built roff page>
set -euo pipefail
program=$(realpath "$1")
page=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program creates logs/ in its working directory.
cd "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The text of one .SS section of the page, up to the next .SS or .SH.
section() {
  awk -v want="$1" '
    /^\.S[SH] / { inside = 0 }
    /^\.SS / { heading = substr($0, 5); split(heading, w, " "); if (heading == want || w[1] == want) inside = 1 }
    inside { print }
  ' "$page"
}

# Prints the subcommands that the help of "$@" lists, one a line.
subcommands() {
  "$program" "$@" --help | awk '
    /^Available Commands:/ { inside = 1; next }
    inside && /^$/ { inside = 0 }
    inside { print $1 }
  '
}

# Prints the option names that the help of "$@" lists: -x and --long, one a line.
options() {
  "$program" "$@" --help | awk '
    /^Flags:/ { inside = 1; next }
    inside && /^$/ { inside = 0 }
    inside {
      for (i = 1; i <= NF; i++) {
        word = $i; sub(/,$/, "", word)
        if (word ~ /^--?[A-Za-z0-9][A-Za-z0-9-]*$/) print word; else break
      }
    }
  '
}

checked=0
check_command() {
  local heading
  if [ $# -eq 0 ]; then heading="Global options"; else heading=$1; fi
  local text
  text=$(section "$heading")
  if [ -z "$text" ]; then
    fail "no section '.SS $heading' for the command '${*:-(root)}'"
    return
  fi
  local opt n=0
  while IFS= read -r opt; do
    [ -n "$opt" ] || continue
    n=$((n + 1))
    if ! grep -qF "\\fB${opt}\\fR" <<<"$text"; then
      fail "'orvane-provision $* --help' lists $opt, but section '$heading' of the page does not describe it"
    fi
    checked=$((checked + 1))
  done < <(options "$@")
  [ "$n" -gt 0 ] || fail "'orvane-provision $* --help' lists no option; the parsing of its help is broken"
  local sub
  while IFS= read -r sub; do
    [ -n "$sub" ] && check_command "$@" "$sub"
  done < <(subcommands "$@")
}
check_command

if [ "$checked" -lt 10 ]; then
  fail "only $checked options were found in the help texts"
fi

# Rendering: no warnings from groff, none from man, and no line wider than 80.
groff_out=$(groff -ww -man -Tutf8 -z "$page" 2>&1) || fail "groff failed"
[ -z "$groff_out" ] || fail "groff -ww warns: $groff_out"
rendered=$(MANWIDTH=80 MAN_KEEP_FORMATTING= LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$work/man.err") ||
  fail "man -l failed: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man --warnings: $(cat "$work/man.err")"
wide=$(awk 'length($0) > 80' <<<"$rendered")
[ -z "$wide" ] || fail "lines wider than 80 columns: $wide"

if [ "$failures" -gt 0 ]; then
  echo "$failures problem(s)" >&2
  exit 1
fi
echo "ok: all $checked options of every command are in the page, and it renders cleanly"
