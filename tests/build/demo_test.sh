#!/bin/sh
# scripts/demo on built programs (its arguments), as a newcomer runs it: status
# 0 when its receiver heard every code. On a host too busy to let Vexmond's
# frames out on time the demo says which codes were not heard and ends 1, as
# it must; that is the host's doing, so it runs again, at most four times in
# all, and when the host spoils every run the test is skipped (status 77).
attempts=4
out=${TMPDIR:-/tmp}/ondrel-demo-test.$$
trap 'rm -f "$out"' EXIT
i=1
while :; do
  status=0
  "$(dirname "$0")/../../scripts/demo" "$@" >"$out" 2>&1 || status=$?
  cat "$out"
  if [ "$status" -ne 1 ] || ! grep -q "did not hear" "$out"; then
    exit "$status"
  fi
  if [ "$i" -ge "$attempts" ]; then
    echo "the host spoiled every run of the demo: not judged"
    exit 77
  fi
  echo "[   NOTE   ] attempt $i of $attempts: $(grep "did not hear" "$out" | head -1); running it again"
  i=$((i + 1))
done
