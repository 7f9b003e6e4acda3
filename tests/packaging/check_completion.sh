#!/usr/bin/env bash
# Checks the bash completion of ondrel in a bash with bash-completion loaded:
#
#   check_completion.sh ONDREL COMPLETION
#
# COMPLETION is the completion script itself, or a folder of data (an
# installed share/) in which bash-completion's own loader must find it as
# bash-completion/completions/ondrel. Each case below is a command line
# (completed at its end) and the words it must complete to: "=" all of
# them and no others, "~" at least these. Status 77 when bash-completion is
# not installed.
set -uo pipefail
ondrel=$1 completion=$2
main=/usr/share/bash-completion/bash_completion
if [ ! -f "$main" ]; then
  echo "skipped: bash-completion is not installed ($main)" >&2
  exit 77
fi
ondrel=$(cd "$(dirname "$ondrel")" && pwd)/$(basename "$ondrel")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/files/sub" "$scratch/config/ondrel"
touch "$scratch/files/a.ook" "$scratch/files/b.vcd" "$scratch/files/c.txt" \
  "$scratch/files/serve.conf"
codes=$scratch/codes.toml
cat >"$codes" <<'EOF'
[kitchen]
kind = "pair"
protocol = 1
bits = 24
pulse_us = 369
on = 21
off = 20

[bell]
kind = "button"
protocol = 1
bits = 24
pulse_us = 350
code = 5393
EOF
# The default codes file, for a line that names none.
printf '[hall]\nkind = "button"\nprotocol = 1\nbits = 24\npulse_us = 350\ncode = 7\n' \
  >"$scratch/config/ondrel/codes.toml"

# shellcheck disable=SC1090
. "$main"
if [ -d "$completion" ]; then
  XDG_DATA_DIRS=$completion BASH_COMPLETION_USER_DIR=$scratch/none __load_completion ondrel ||
    { echo "bash-completion finds no completion for ondrel in $completion" >&2; exit 1; }
else
  # shellcheck disable=SC1090
  . "$completion"
fi
function=$(complete -p ondrel 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
[ -n "$function" ] || { echo "the completion registers no function for ondrel" >&2; exit 1; }

# complete LINE: the completions of LINE's last word, sorted, one a line.
complete_line() {
  local line=$1
  local -a COMP_WORDS
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$ondrel
  local COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  local COMP_LINE="${COMP_WORDS[*]}" COMP_POINT
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local prev=
  [ "$COMP_CWORD" -eq 0 ] || prev=${COMP_WORDS[COMP_CWORD - 1]}
  (cd "$scratch/files" && XDG_CONFIG_HOME=$scratch/config \
     "$function" "$ondrel" "${COMP_WORDS[COMP_CWORD]}" "$prev" &&
     { [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"; }) | sort
}

status=0
f=$scratch/files
while IFS='|' read -r line mode expected; do
  # Blanks around the fields go; a last word _ stands for an empty one.
  line=$(sed 's/ *$//; s/ _$/ /' <<<"$line") mode=${mode// /}
  expected=$(sed 's/^ *//; s/ *$//' <<<"$expected")
  line=${line//@F/$f} line=${line//@C/$codes} expected=${expected//@F/$f}
  got=$(complete_line "$line")
  want=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort)
  case $mode in
    =) ok=$([ "$got" = "$want" ] && echo y) ;;
    '~') ok=$([ -z "$(comm -13 <(echo "$got") <(echo "$want"))" ] && echo y) ;;
    *) echo "bad case: $line|$mode|$expected" >&2; exit 2 ;;
  esac
  if [ -z "$ok" ]; then
    echo "'$line': expected ($mode) '$expected', got '$(tr '\n' ' ' <<<"$got")'" >&2
    status=1
  fi
done <<'EOF'
ondrel _                                   | ~ | listen send switch learn codes forget capture replay plot serve help
ondrel se                                  | = | send serve
ondrel --                                  | = | --help --version
ondrel help _                              | ~ | listen send serve
ondrel listen --w                          | = | --window
ondrel serve --password-                   | = | --password-file
ondrel plot -                              | ~ | -o --output --from --to --codes --help
ondrel listen --window _                   | = |
ondrel capture --format _                  | = | ook vcd
ondrel learn bell --kind s                 | = | sensor
ondrel serve --config @F/s                 | = | @F/serve.conf @F/sub
ondrel plot -o @F/c                        | = | @F/c.txt
ondrel plot @F/                            | = | @F/a.ook @F/b.vcd @F/sub
ondrel capture _                           | ~ | a.ook c.txt serve.conf sub
ondrel send --codes @C _                   | = | bell kitchen
ondrel send --codes=@C k                   | = | kitchen
ondrel send --protocol 2 --codes @C _      | = | bell kitchen
ondrel send --codes @C kitchen _           | = | off on
ondrel send --codes @C 0x15 _              | = |
ondrel forget _                            | = | hall
ondrel switch _                            | = | a b c d e
ondrel switch e 12345678 3 _               | = | dim off on
ondrel switch a 11011 00100 _              | = | off on
ondrel switch c a 1 _                      | = |
ondrel switch c a 1 2 _                    | = | off on
EOF
[ $status -ne 0 ] || echo "bash completion: every case passed"
exit $status
