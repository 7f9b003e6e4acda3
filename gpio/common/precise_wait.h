// Waiting that is never short and returns promptly: the delay of every real-
// time backend (the simulated air and the GPIO character device alike).
#ifndef ONDREL_GPIO_COMMON_PRECISE_WAIT_H
#define ONDREL_GPIO_COMMON_PRECISE_WAIT_H

namespace ondrel::timing {

// Returns after at least us microseconds from the call, and promptly after.
void waitMicroseconds(unsigned int us);

// Called once by a backend's setup, on the thread that will send: asks for
// the tightest timer slack and real-time priority where the system allows
// them, and carries on without where it does not.
void prepareSendingThread();

}  // namespace ondrel::timing

#endif
