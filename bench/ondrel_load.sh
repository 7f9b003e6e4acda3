#!/usr/bin/env bash
# Codes decoded out of N under full load without real-time priority: N codes
# sent by `ondrel send` and N by Vexmond-1 to one `ondrel listen` on a private
# air, while `stress-ng --cpu $(nproc)` keeps every core busy. Every process
# of the run has RLIMIT_RTPRIO 0 and SCHED_OTHER; run as root, they also run
# as the user nobody. Each code is a different value, sent one after the
# other, so a code either arrived or it did not.
#
#   bench/ondrel_load.sh [--quick] [BIN]    BIN: the build's bin/ (default build/bin)
#
# Prints, for each sender, the codes decoded out of those sent, for
# `ondrel send` the frames it sent again because they left late, and the
# share of CPU time that the hypervisor took (steal) meanwhile. --quick sends
# 3 codes each (for CI: it keeps the script working). Figures only: the load
# and the machine decide them.
set -euo pipefail

codes=100
if [ "${1:-}" = "--quick" ]; then
  codes=3
  shift
fi
bin=$(cd "${1:-build/bin}" && pwd)
for p in ondrel Vexmond-1 ondrel-air; do
  [ -x "$bin/$p" ] || { echo "ondrel_load: no $bin/$p (build first)" >&2; exit 2; }
done
command -v stress-ng >/dev/null || { echo "ondrel_load: stress-ng is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/ondrel-load-XXXXXX)
chmod 755 "$work"
export ONDREL_SIM_AIR="load-$$"

# No real-time priority for anything of the run; as root, not root either.
unprivileged=(prlimit --rtprio=0:0 --)
if [ "$(id -u)" -eq 0 ]; then
  unprivileged=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all
                prlimit --rtprio=0:0 --)
  chown nobody:nogroup "$work"
fi
# A home of the run's own: no learned codes, and nothing of the caller's read.
user_env=(env HOME="$work" XDG_CONFIG_HOME="$work" ONDREL_SIM_AIR="$ONDREL_SIM_AIR")
as_user() { "${unprivileged[@]}" "${user_env[@]}" "$@"; }

stress_pid=
listen_pid=
cleanup() {
  [ -n "$listen_pid" ] && kill "$listen_pid" 2>/dev/null || true
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

# Not through the function: in the background that is a subshell, and
# stopping it would leave the listener running after the script.
"${unprivileged[@]}" "${user_env[@]}" "$bin/ondrel" listen --json >"$work/heard.jsonl" \
  2>"$work/listen.err" &
listen_pid=$!
# The listener must be on the air before the first code goes out.
for _ in $(seq 200); do
  if as_user "$bin/ondrel-air" status 2>/dev/null | grep -q "^receivers: *[1-9]"; then break; fi
  sleep 0.05
done

# The share of CPU time that the hypervisor took from this machine during
# the run ("steal" in /proc/stat): a virtual CPU that the host does not run
# stalls every process on it, real-time or not.
cpu_times() { awk '/^cpu / { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9 }' /proc/stat; }
read -r total_before steal_before < <(cpu_times)
stress-ng --cpu "$(nproc)" --timeout 3600 --quiet &
stress_pid=$!
sleep 1

# Code i of a sender: distinct values, 24 bits, none of them 0.
first_ondrel=1000000
first_vexmond=2000000
resent=0
for i in $(seq 0 $((codes - 1))); do
  out=$(as_user "$bin/ondrel" send $((first_ondrel + i)) 2>&1) || true
  # "...: 10 frames on time (12 sent)", or "only 4 of 10 frames left on
  # time in 30 sent": the frames beyond the ten asked for were sent again.
  case $out in
    *" sent)"*) n=${out##*(}; n=${n%% sent)*}; resent=$((resent + n - 10)) ;;
    *" in "*" sent "*) n=${out##* in }; n=${n%% sent*}; resent=$((resent + n - 10)) ;;
  esac
  case $out in
    sent*) ;;
    *) echo "ondrel send: $out" >&2 ;;
  esac
  sleep 0.2
done
for i in $(seq 0 $((codes - 1))); do
  as_user "$bin/Vexmond-1" $((first_vexmond + i)) >/dev/null 2>&1 || true
  sleep 0.2
done
sleep 2
kill "$stress_pid" 2>/dev/null || true
wait "$stress_pid" 2>/dev/null || true
stress_pid=
kill "$listen_pid" 2>/dev/null || true
wait "$listen_pid" 2>/dev/null || true
listen_pid=

decoded() {
  local from=$1 count=0 v
  for v in $(grep -o '"value":[0-9]*' "$work/heard.jsonl" | cut -d: -f2 | sort -u); do
    if [ "$v" -ge "$from" ] && [ "$v" -lt $((from + codes)) ]; then count=$((count + 1)); fi
  done
  echo "$count"
}

read -r total_after steal_after < <(cpu_times)
echo "load: stress-ng --cpu $(nproc); senders and receiver without real-time priority" \
     "($( [ "$(id -u)" -eq 0 ] && echo "as nobody" || echo "as $(id -un)"))"
printf 'ondrel send : %3d of %d codes decoded, %d frames re-sent\n' \
  "$(decoded $first_ondrel)" "$codes" "$resent"
printf 'Vexmond-1   : %3d of %d codes decoded\n' "$(decoded $first_vexmond)" "$codes"
awk -v t=$((total_after - total_before)) -v s=$((steal_after - steal_before)) \
  'BEGIN { printf "host steal  : %.1f %% of the CPU time during the run\n", (t > 0 ? 100 * s / t : 0) }'
if [ -s "$work/listen.err" ]; then
  echo "listener said:"
  sed 's/^/  /' "$work/listen.err" | sort | uniq -c | head -5
fi
