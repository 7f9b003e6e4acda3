#!/usr/bin/env bash
# Checks that what ships beside the ondrel program agrees with the program:
#
#   check_docs.sh man ONDREL MAN_SOURCE
#       every command that `ondrel --help` lists has its section in the man
#       page, and every long option of its --help is described there (in its
#       section, or among the common options);
#   check_docs.sh conf ONDREL SERVE_CONF
#       every key of the default serve.conf, commented out or not, is a long
#       option of `ondrel serve`; every line is commented out, so that serve
#       reads the file as shipped and stops for want of a broker or a web
#       page; and with its broker line uncommented, as a user starts, serve
#       gets as far as the board (whose setup, on the simulated board, is
#       made to fail). Status 77 (skipped) when the program has no serve
#       command.
set -euo pipefail
mode=$1 ondrel=$2 file=$3
status=0
problem() { echo "$*" >&2; status=1; }

# The long options of one command's --help: the lines of its Options block.
options_of() {
  "$ondrel" "$@" --help | sed -n '/^Options:/,/^$/p' |
    grep -oE '^ +(-[a-zA-Z], *)?--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z][a-z0-9-]*' |
    grep -vx -- '--help'
}

case $mode in
  man)
    # The man source with roff's \- read as -, cut into its sections.
    text=$(sed 's/\\-/-/g' "$file")
    section() { awk -v head="$1" '$0 == head {on = 1; next} /^\.S[HS] / {on = 0} on' <<<"$text"; }
    common=$(section '.SH COMMON OPTIONS')
    commands=$("$ondrel" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
    [ -n "$commands" ] || problem "ondrel --help lists no commands"
    for c in $commands; do
      body=$(section ".SS \"$c\"")
      if [ -z "$body" ]; then
        problem "the man page has no section for '$c'"
        continue
      fi
      for o in $(options_of "$c"); do
        grep -qE -- "(^|[^a-z-])$o([^a-z-]|$)" <<<"$body"$'\n'"$common" ||
          problem "the man page does not describe '$c $o'"
      done
    done
    ;;
  conf)
    if ! "$ondrel" help serve >/dev/null 2>&1; then
      echo "skipped: this ondrel has no serve command" >&2
      exit 77
    fi
    serve_options=$(options_of serve)
    keys=$(sed -n 's/^#\{0,1\}\([a-z][a-z0-9-]*\) *=.*/\1/p' "$file")
    [ -n "$keys" ] || problem "no keys in $file"
    for k in $keys; do
      grep -qx -- "--$k" <<<"$serve_options" || problem "$file names '$k', which serve does not take"
    done
    active=$(grep -vE '^[[:space:]]*(#|$)' "$file" || true)
    [ -z "$active" ] || problem "$file has lines that are not commented out: $active"
    serve() {
      ONDREL_SIM_SETUP=fail "$ondrel" serve --config "$1" --codes /nonexistent/codes.toml 2>&1
    }
    out=$(serve "$file") && rc=0 || rc=$?
    [ "$rc" -eq 2 ] && grep -q 'nothing to serve' <<<"$out" ||
      problem "serve with $file as shipped: status $rc, '$out' (expected: nothing to serve)"
    grep -qE '^#mqtt = ' "$file" || problem "$file has no line '#mqtt = URL'"
    with_broker=$(mktemp)
    trap 'rm -f "$with_broker"' EXIT
    sed 's/^#mqtt = /mqtt = /' "$file" >"$with_broker"
    out=$(serve "$with_broker") && rc=0 || rc=$?
    [ "$rc" -eq 1 ] && grep -q 'cannot set up the board' <<<"$out" ||
      problem "serve with $file's broker line: status $rc, '$out' (expected the board's setup failure)"
    ;;
  *) echo "check_docs.sh: mode man or conf" >&2; exit 2 ;;
esac
exit $status
