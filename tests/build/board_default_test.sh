#!/bin/sh
# The backend a build gets by default, for the boards a configure may meet:
# cdev only on a Raspberry Pi with GPIO character devices.
#   board_default_test.sh BOARD_CMAKE
set -u
board=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
# NAME  COMPATIBLE-STRINGS (| between entries; "-" for no device tree)  CHIPS  CROSS  EXPECTED
while read -r name strings chips cross expected; do
  [ -n "$name" ] || continue
  file=$dir/$name
  if [ "$strings" = - ]; then
    file=$dir/absent
  else
    # shellcheck disable=SC2046 # one argument per entry
    printf '%s\0' $(echo "$strings" | tr '|' ' ') >"$file"
  fi
  got=$(cmake -DCOMPATIBLE="$file" -DCHIPS="$chips" -DCROSSCOMPILING="$cross" -P "$board" 2>&1)
  case $got in
    "$expected: "?*) echo "ok   $name: $got" ;;
    *) echo "FAIL $name: expected $expected, got: $got"; failures=$((failures + 1)) ;;
  esac
done <<'TABLE'
pi1b         raspberrypi,model-b|brcm,bcm2835       TRUE  FALSE cdev
pi4          raspberrypi,4-model-b|brcm,bcm2711     TRUE  FALSE cdev
pi5          raspberrypi,5-model-b|brcm,bcm2712     TRUE  FALSE cdev
cm4          raspberrypi,4-compute-module|brcm,bcm2711 TRUE FALSE cdev
pi4NoChips   raspberrypi,4-model-b|brcm,bcm2711     FALSE FALSE sim
otherArm     radxa,rock-5b|rockchip,rk3588          TRUE  FALSE sim
pcWithChips  -                                      TRUE  FALSE sim
pi4Cross     raspberrypi,4-model-b|brcm,bcm2711     TRUE  TRUE  sim
TABLE
[ "$failures" -eq 0 ]
