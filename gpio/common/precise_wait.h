// Waiting that is never short and returns promptly: the delay of every real-
// time backend (the simulated air and the GPIO character device alike).
#ifndef ONDREL_GPIO_COMMON_PRECISE_WAIT_H
#define ONDREL_GPIO_COMMON_PRECISE_WAIT_H

#include <cstdint>

namespace ondrel::timing {

// Returns after at least us microseconds from the call, and promptly after.
void waitMicroseconds(unsigned int us);

// Makes the calling thread the one that sends: asks for the tightest timer
// slack and real-time priority where the system allows them, and carries on
// without where it does not. Real-time priority holds only while the thread
// sends (from a wait until 50 ms after its last one): meanwhile it is pinned
// to its CPU, and a lowest-priority thread spins on that CPU to keep it
// awake, since on a virtual machine a halted CPU wakes late. Between
// transmissions the thread is as it was, and nothing spins. A thread that
// had the role before goes back as it was.
void prepareSendingThread();

// Called by a backend at each write of an output pin: the thread that writes
// is the one that sends, whichever set the pin up (a program may set its
// pins up on one thread and send from another). The role alone changes
// nothing: the thread is raised at its next wait, once that wait's deadline
// is taken, so neither a thread that only sets a pin up and then starts
// threads of its own (which would inherit real-time priority and its one
// CPU) nor a phase pays for it. Costs a comparison when the calling thread
// sends already.
void noteSendingThread();

// Turns the spinning above on (the default) or off, for measuring what it
// brings; the real-time priority and the pin stay.
void keepSenderCpuAwake(bool on);

// Gives the calling thread the CPUs that the process had before
// prepareSendingThread() pinned the sender, and ordinary scheduling: for
// threads started by the sending thread, which would inherit both.
void releaseThreadFromSender();

// CLOCK_MONOTONIC in nanoseconds: the clock that every wait here runs on.
uint64_t monotonicNs();

// Returns at deadlineNs (monotonicNs() time) or promptly after; at once when
// it has passed. waitMicroseconds(us) is waitUntilNs(monotonicNs() + us*1000);
// a caller with work of its own to do takes the deadline first, does it, then
// waits.
void waitUntilNs(uint64_t deadlineNs);

}  // namespace ondrel::timing

#endif
