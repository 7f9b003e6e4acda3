#!/bin/sh
# /init of the test VM: one boot, every case of the cdev backend against a
# real kernel GPIO chip (gpio-sim), results on the console for the host:
#   ondrel-vm: case NAME: PASS|FAIL [detail]
#   ondrel-vm: status N        (the number of failed cases)
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp && mount -t tmpfs tmpfs /tmp
failed=0
cases=0

say() { echo "ondrel-vm: $*"; }
uptime_s() { cut -d" " -f1 /proc/uptime; }
result() {  # NAME OK DETAIL...
    name=$1; ok=$2; shift 2
    cases=$((cases + 1))
    if [ "$ok" = 0 ]; then say "case $name: PASS $*"; else say "case $name: FAIL $*"; failed=$((failed + 1)); fi
    say "  (VM clock at $(uptime_s) s)"
}
finish() {
    say "cases $cases"
    say "status $failed"
    poweroff -f
}
# CALLS WRITES: each handler call's micros() (one a line) lies within the
# driver's write of that edge, [before, after]: the kernel's stamp of the edge,
# not the time the handler ran. A busy host widens a bracket; it never moves a
# stamp out of it.
stamped_by_kernel() {
    awk 'NR == FNR { before[FNR] = $1; after[FNR] = $2; writes = FNR; next }
         { calls = FNR
           if ($1 < before[FNR] || $1 > after[FNR]) {
               outside++
               by = $1 < before[FNR] ? before[FNR] - $1 : $1 - after[FNR]
               if (by > worst) worst = by
           } }
         END { printf "micros-outside-its-write %d of %d calls for %d writes (worst by %d us)",
                      outside, calls, writes, worst
               exit !(outside == 0 && calls == writes) }' "$2" "$1"
}
show() {  # FILE: its lines, indented, for a failure's context
    sed 's/^/    | /' "$1"
}

# A process has requested a GPIO line once it holds a gpio-line descriptor.
wait_for_line() {  # PID
    i=0
    while [ $i -lt 500 ]; do
        ls -l /proc/$1/fd 2>/dev/null | grep -q gpio-line && return 0
        kill -0 $1 2>/dev/null || return 1
        usleep 10000
        i=$((i + 1))
    done
    return 1
}
wait_for_ready() {  # FILE PID
    i=0
    while [ $i -lt 500 ]; do
        grep -q '^ready$' "$1" 2>/dev/null && return 0
        kill -0 $2 2>/dev/null || return 1
        usleep 10000
        i=$((i + 1))
    done
    return 1
}

insmod /lib/configfs.ko || { say "cannot load configfs"; finish; }
# The in-kernel wire: what the sender writes to line 18 (pin 1) reaches
# line 40 as if driven from outside.
insmod /lib/gpio-sim.ko wire_out=18 wire_in=40 || { say "cannot load gpio-sim"; finish; }
mount -t configfs none /sys/kernel/config
cfg=/sys/kernel/config/gpio-sim

make_chip() {  # NAME LABEL LINES -> prints the chip's device name
    mkdir $cfg/$1 $cfg/$1/bank0
    echo $3 > $cfg/$1/bank0/num_lines
    echo $2 > $cfg/$1/bank0/label
    echo 1 > $cfg/$1/live
    cat $cfg/$1/bank0/chip_name
}

# --- A machine whose only GPIO chip is not a board's.
other=$(make_chip other gpio-expander 8)
Tamblor-7 > /tmp/out 2> /tmp/err; st=$?
grep -q "no GPIO chip of a Raspberry Pi-class board in /dev" /tmp/err && grep -q "$other 'gpio-expander'" /tmp/err
said=$?
result setup-fails-without-a-board-chip $([ $st = 1 ] && [ $said = 0 ] && echo 0 || echo 1) "status $st: $(cat /tmp/err)"
Vexmond-1 613 > /tmp/out 2> /tmp/err; st=$?
result sender-setup-fails-without-a-board-chip $([ $st = 1 ] && grep -q "no GPIO chip" /tmp/err && echo 0 || echo 1) "status $st"

# --- The board's chip, numbered after the other one: found by its label.
board=$(make_chip board pinctrl-bcm2711 58)
lines=/sys/devices/platform/$(cat $cfg/board/dev_name)/$board
say "board chip /dev/$board, other chip /dev/$other; clock source $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"

# --- Not allowed to open the nodes: a user outside their group.
chgrp gpio /dev/$board /dev/$other
chmod 660 /dev/$board /dev/$other
su tester -c /bin/Tamblor-7 > /tmp/out 2> /tmp/err; st=$?
grep -q "cannot open /dev/gpiochip[0-9]*: Permission denied" /tmp/err && grep -q "group 'gpio'" /tmp/err \
    && grep -q "usermod -aG gpio" /tmp/err
said=$?
result setup-fails-when-the-node-cannot-be-opened $([ $st = 1 ] && [ $said = 0 ] && echo 0 || echo 1) "status $st: $(cat /tmp/err)"
# From here on the nodes stay as a board has them: root and group gpio.

# --- Tamblor-7 hears a protocol-1 transmission of 613 on its pin (7 = line 4).
echo pull-down > $lines/sim_gpio4/pull
Tamblor-7 > /tmp/tamblor.out 2> /tmp/tamblor.err &
pid=$!
if wait_for_line $pid; then
    edges=$(cdev-vm-drive $lines/sim_gpio4/pull frames 613 24 10 350)
    sleep 1
fi
kill $pid 2>/dev/null; wait $pid 2>/dev/null
printf 'Received 613\n' > /tmp/want
cmp -s /tmp/tamblor.out /tmp/want && [ ! -s /tmp/tamblor.err ]
result tamblor-receives-613 $? "($edges edges driven; output: $(tr '\n' '|' < /tmp/tamblor.out) stderr: $(cat /tmp/tamblor.err))"

# --- Vexmond-1 sends 613 on pin 1 (line 18); the wire brings it to line 40,
# where an independent reader checks each phase against the nominal one.
# The sender runs as a member of group gpio, without root, as on a board. As
# root it would also get real-time priority and keep its CPU awake with a
# spinning thread; under TCG every pause instruction of that spin leaves the
# translated code, which took two minutes of the host's time for this case.
# Sanitized programs run several times slower, and their runtime's own
# threads take the CPU now and then: there, a phase may be out by the
# receiver's tolerance, and 1 % of them by more.
tolerance="50 0"
grep -q 'ondrel_sanitize=' /proc/cmdline && tolerance="200 5"
cdev-vm-capture /dev/$board 40 613 24 10 350 $tolerance > /tmp/cap.out 2>&1 &
cap=$!
if wait_for_ready /tmp/cap.out $cap; then
    su member -c "/bin/Vexmond-1 613" > /tmp/vex.out 2> /tmp/vex.err; vst=$?
fi
wait $cap; st=$?
vout=$(cat /tmp/vex.out)
[ "$vst" = 0 ] && [ "$vout" = "sending code[613]" ] && [ ! -s /tmp/vex.err ] && [ $st = 0 ]
result vexmond-sends-the-nominal-waveform-of-613 $? "(Vexmond status $vst '$vout' $(cat /tmp/vex.err); $(grep -v '^ready$' /tmp/cap.out))"
say "the wire (line 40) after sending: $(cat $lines/sim_gpio40/value) (0: left low)"

# --- ondrel capture records pin 7 with the kernel's edge stamps, and its own
# plot decodes what it wrote. (SIGTERM: a background job ignores SIGINT.)
echo pull-down > $lines/sim_gpio4/pull
ondrel capture /tmp/capture.ook > /tmp/capture.out 2> /tmp/capture.err &
pid=$!
if wait_for_line $pid; then
    edges=$(cdev-vm-drive $lines/sim_gpio4/pull frames 613 24 10 350)
    sleep 1
fi
kill -TERM $pid 2>/dev/null; wait $pid; st=$?
ondrel plot /tmp/capture.ook > /tmp/capture.svg 2>> /tmp/capture.err
decoded=$(grep -c 'value 613 (0x000265)' /tmp/capture.svg)
[ $st = 0 ] && [ "$decoded" -gt 0 ] && [ ! -s /tmp/capture.err ] && [ ! -s /tmp/capture.out ]
result ondrel-capture-records-what-the-pin-hears $? "(status $st, $edges edges driven, $(grep -c '^[0-9]' /tmp/capture.ook) pulses written; stderr: $(cat /tmp/capture.err))"

# --- ondrel replay sends a file on pin 1, as a member of group gpio like
# Vexmond-1 above; the wire brings it to line 40, checked phase by phase.
cdev-vm-capture /dev/$board 40 613 24 10 350 $tolerance > /tmp/cap.out 2>&1 &
cap=$!
if wait_for_ready /tmp/cap.out $cap; then
    su member -c "/bin/ondrel replay /613.ook" > /tmp/replay.out 2> /tmp/replay.err; rst=$?
fi
wait $cap; st=$?
[ "$rst" = 0 ] && [ ! -s /tmp/replay.err ] && [ $st = 0 ]
result ondrel-replay-sends-the-nominal-waveform-of-613 $? "(replay status $rst $(cat /tmp/replay.err); $(grep -v '^ready$' /tmp/cap.out))"

# --- The handler held up: the kernel's buffer overflows, the loss is counted.
echo pull-down > $lines/sim_gpio4/pull
cdev-vm-probe 7 3000 --hold-ms 2000 > /tmp/probe.out 2>&1 &
pid=$!
if wait_for_ready /tmp/probe.out $pid; then
    cdev-vm-drive $lines/sim_gpio4/pull square 3000 200 > /dev/null
fi
wait $pid; st=$?
result lost-edges-are-counted $st "$(grep -v '^ready$' /tmp/probe.out)"

# --- Registering the pin again and again while edges come: every edge once,
# never two calls at once, micros() the kernel's edge times.
echo pull-down > $lines/sim_gpio4/pull
rm -f /tmp/calls /tmp/writes
cdev-vm-probe 7 2000 --reregister --period-us 300 --calls /tmp/calls --policy fifo > /tmp/probe.out 2>&1 &
pid=$!
if wait_for_ready /tmp/probe.out $pid; then
    cdev-vm-drive $lines/sim_gpio4/pull square 2000 300 --times /tmp/writes > /dev/null
fi
wait $pid; st=$?
stamps=$(stamped_by_kernel /tmp/calls /tmp/writes) || st=1
result reregistering-loses-no-edge-and-times-them-by-the-kernel $st "$(grep -v '^ready$' /tmp/probe.out) $stamps"

# --- The class's edge tap: every edge handed over once, with the level the
# kernel's event gives, at the kernel's time, while the class decodes beside it.
echo pull-down > $lines/sim_gpio4/pull
rm -f /tmp/calls /tmp/writes
cdev-vm-tap 7 500 --calls /tmp/calls > /tmp/tap.out 2>&1 &
pid=$!
if wait_for_ready /tmp/tap.out $pid; then
    cdev-vm-drive $lines/sim_gpio4/pull frames 613 24 10 350 --times /tmp/writes > /dev/null
fi
wait $pid; st=$?
stamps=$(stamped_by_kernel /tmp/calls /tmp/writes) || st=1
result edge-tap-hands-over-every-edge-with-its-level-and-time $st "$(grep -v '^ready$' /tmp/tap.out) $stamps"

# --- Without the right to real-time priority (a member of group gpio, not
# root) the handler runs at normal priority, and still gets every edge.
echo pull-down > $lines/sim_gpio4/pull
rm -f /tmp/calls /tmp/writes
su member -c "/bin/cdev-vm-probe 7 1000 --period-us 300 --calls /tmp/calls --policy other" > /tmp/probe.out 2>&1 &
pid=$!
if wait_for_ready /tmp/probe.out $pid; then
    cdev-vm-drive $lines/sim_gpio4/pull square 1000 300 --times /tmp/writes > /dev/null
fi
wait $pid; st=$?
stamps=$(stamped_by_kernel /tmp/calls /tmp/writes) || st=1
result handler-runs-without-real-time-priority-where-not-allowed $st "$(grep -v '^ready$' /tmp/probe.out) $stamps"

# --- A line that another program holds: the reason is said, naming the line.
cdev-vm-capture /dev/$board 4 613 24 1 350 50 > /tmp/cap.out 2>&1 &
cap=$!
if wait_for_ready /tmp/cap.out $cap; then
    Tamblor-7 > /tmp/tamblor.out 2> /tmp/tamblor.err &
    pid=$!
    sleep 1
    kill $pid 2>/dev/null; wait $pid 2>/dev/null
    # The line is asked for before the handler thread starts: none is left.
    cdev-vm-probe 7 0 --refused > /tmp/refused.out 2>&1
    refused=$?
fi
kill $cap 2>/dev/null; wait $cap 2>/dev/null
grep -q "Tamblor-7: cannot request GPIO line 4 for edges on /dev/$board: Device or resource busy (the line is in use by another program, 'cdev-vm-capture'" /tmp/tamblor.err
result busy-line-is-reported $? "$(cat /tmp/tamblor.err)"
result busy-line-leaves-no-handler-thread ${refused:-1} "$(cat /tmp/refused.out 2>/dev/null)"

# --- No thread to be had: said, nothing kept, and a later registration works.
cdev-vm-probe 7 0 --refused --starved > /tmp/starved.out 2>&1
st=$?
[ $st = 0 ] && grep -q "cannot start the edge handler thread" /tmp/starved.out
result no-handler-thread-to-be-had-is-reported $? "$(cat /tmp/starved.out)"

# --- A released output keeps its last level on a board, and a transmitter
# left keyed jams the band. gpio-sim itself puts a released line back to its
# pull, but the wire's far end, line 40, keeps what line 18 (pin 1) was last
# driven to: there the transmitter module's input is read after each program.
keyed() { cat $lines/sim_gpio40/value; }
unkey() { echo pull-down > $lines/sim_gpio40/pull; }  # before each program
wait_for_high() {  # PID: until the wire is high, while PID runs
    i=0
    while [ $i -lt 5000 ]; do
        [ "$(keyed)" = 1 ] && return 0
        kill -0 $1 2>/dev/null || return 1
        usleep 2000
        i=$((i + 1))
    done
    return 1
}
unkey
cdev-vm-probe 1 0 --exit-high > /tmp/high.out 2>&1; st=$?
after=$(keyed)
[ $st = 0 ] && [ "$(cat /tmp/high.out)" = high ] && [ "$after" = 0 ]
result an-output-high-at-exit-is-released-low $? "(status $st, the wire then $after: $(cat /tmp/high.out))"

unkey
cdev-vm-probe 1 0 --killed-high > /tmp/high.out 2>&1 &
pid=$!
if wait_for_ready /tmp/high.out $pid; then
    before=$(keyed)
    kill -TERM $pid
fi
wait $pid; st=$?
after=$(keyed)
[ "$before" = 1 ] && [ $st = 143 ] && [ "$after" = 0 ]
result a-handler-drives-the-outputs-low-before-its-signal-ends-it $? "(the wire $before, then status $st and the wire $after)"

# Vexmond-1 and ondrel send, each stopped by SIGTERM while the line is high
# (10 ms pulses): Vexmond drives it low and ends by the signal; ondrel ends
# the frame on air and exits 143. As a member of gpio (see above).
unkey
su member -c "exec /bin/Vexmond-1 613 1 10000" > /tmp/vex.out 2> /tmp/vex.err &
pid=$!
before=
wait_for_high $pid && before=1 && kill -TERM $pid
wait $pid; st=$?
after=$(keyed)
[ "$before" = 1 ] && [ $st = 143 ] && [ "$after" = 0 ] && [ ! -s /tmp/vex.err ]
result vexmond-stopped-while-keyed-leaves-the-line-low $? "(the wire ${before:-never} high, then status $st and the wire $after; $(cat /tmp/vex.err))"

unkey
su member -c "exec /bin/ondrel send 21 --pulse 10000 --repeat 100" > /tmp/send.out 2> /tmp/send.err &
pid=$!
before=
wait_for_high $pid && before=1 && kill -TERM $pid
wait $pid; st=$?
after=$(keyed)
[ "$before" = 1 ] && [ $st = 143 ] && [ "$after" = 0 ] && [ ! -s /tmp/send.err ] && [ ! -s /tmp/send.out ]
result ondrel-send-stopped-while-keyed-ends-its-frame-low $? "(the wire ${before:-never} high, then status $st and the wire $after; $(cat /tmp/send.out /tmp/send.err))"

# --- A transmit line that another program holds: ondrel send says why and
# fails, and claims no send (pinMode() itself returns nothing).
unkey
cdev-vm-probe 1 0 --killed-high > /tmp/holder.out 2>&1 &
holder=$!
st=
if wait_for_ready /tmp/holder.out $holder; then
    ondrel send 21 > /tmp/busy.out 2> /tmp/busy.err; st=$?
fi
kill -TERM $holder 2>/dev/null; wait $holder
[ "$st" = 1 ] && [ ! -s /tmp/busy.out ] \
    && grep -q "^ondrel: send: pin 1 cannot transmit: cannot request GPIO line 18 as an output on /dev/$board: Device or resource busy" /tmp/busy.err
result a-busy-transmit-line-fails-the-send $? "(status ${st:-none}: $(cat /tmp/busy.out /tmp/busy.err))"

# --- Last, as it takes the board's chip away: the chip removed under a
# listener ends its handler thread (reading edges fails, ENODEV), and
# ondrel listen says so and ends with status 1.
echo pull-down > $lines/sim_gpio4/pull
ondrel listen --json > /tmp/listen.out 2> /tmp/listen.err &
pid=$!
if wait_for_line $pid; then
    echo 0 > $cfg/board/live
    i=0
    while kill -0 $pid 2>/dev/null && [ $i -lt 1000 ]; do usleep 10000; i=$((i + 1)); done
fi
kill $pid 2>/dev/null
wait $pid; st=$?
[ $st = 1 ] && grep -q "^ondrel: listen: the edge handler stopped: cannot read edges from /dev/$board: No such device" /tmp/listen.err
result a-chip-removed-under-listen-ends-it-with-status-1 $? "(status $st: $(cat /tmp/listen.err))"
echo 1 > $cfg/board/live

finish
