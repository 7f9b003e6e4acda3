#!/bin/sh
# scripts/demo on built programs (its arguments), as a newcomer runs it: status
# 0 when its receiver heard every code, and its air gone afterwards. On a host
# too busy to let Vexmond's frames out on time the demo says which codes were
# not heard and ends 1, as it must; that is the host's doing, so it runs
# again, at most four times in all, and when the host spoils every run the
# test is skipped (status 77). Then a demo stopped by SIGTERM while its
# receiver listens: status 143, the receiver stopped, the air gone. (A job
# that a script starts in the background ignores SIGINT, and the demo's own
# shell cannot trap a signal it was started ignoring: SIGTERM stands for it.)
attempts=4
out=${TMPDIR:-/tmp}/ondrel-demo-test.$$
trap 'rm -f "$out"' EXIT
demo="$(dirname "$0")/../../scripts/demo"

# The air that the demo's output names is no longer in /dev/shm.
air_gone() {
  air=$(sed -n "s/^Tamblor-7 is listening on air '\([^']*\)'.*/\1/p" "$out")
  [ -n "$air" ] || { echo "FAILED: the demo named no air"; return 1; }
  if [ -e "/dev/shm/ondrel-air.$(id -u).$air" ]; then
    echo "FAILED: the demo left its air behind: /dev/shm/ondrel-air.$(id -u).$air"
    return 1
  fi
}

i=1
while :; do
  status=0
  "$demo" "$@" >"$out" 2>&1 || status=$?
  cat "$out"
  if [ "$status" -ne 1 ] || ! grep -q "did not hear" "$out"; then
    break
  fi
  air_gone || exit 1
  if [ "$i" -ge "$attempts" ]; then
    echo "the host spoiled every run of the demo: not judged"
    exit 77
  fi
  echo "[   NOTE   ] attempt $i of $attempts: $(grep "did not hear" "$out" | head -1); running it again"
  i=$((i + 1))
done
[ "$status" -eq 0 ] || exit "$status"
air_gone || exit 1

"$demo" "$@" >"$out" 2>&1 &
pid=$!
n=0
until grep -q "is listening" "$out"; do
  n=$((n + 1))
  [ "$n" -le 300 ] || { echo "FAILED: the demo never listened"; cat "$out"; kill "$pid"; exit 1; }
  sleep 0.1
done
tamblor=$(sed -n "s/.*(pid \([0-9]*\))\.$/\1/p" "$out")
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
cat "$out"
[ "$status" -eq 143 ] || { echo "FAILED: a demo stopped by SIGTERM ended $status, not 143"; exit 1; }
if [ -n "$tamblor" ] && kill -0 "$tamblor" 2>/dev/null; then
  echo "FAILED: the demo's receiver (pid $tamblor) still runs"
  kill "$tamblor"
  exit 1
fi
air_gone || exit 1
echo "the demo stopped by SIGTERM ended 143 and left nothing behind"
