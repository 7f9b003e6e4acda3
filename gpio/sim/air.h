// Controls of the simulated air for tests and tools; the programs never need
// them. The seven operations themselves are in gpio/gpio.h.
//
// The backend joins the air named by ONDREL_SIM_AIR (default "default"; set
// but empty is an error) in wiringPiSetup(); ONDREL_SIM_SETUP=fail makes that
// setup fail. An air joins the processes of one user: each user's airs are
// their own, whatever their names.
#ifndef ONDREL_GPIO_SIM_AIR_H
#define ONDREL_GPIO_SIM_AIR_H

#include <cstdint>
#include <string>

namespace ondrel::air {

// Edges that this process's handlers never got because their reader fell a
// whole ring behind the writers, summed over every pin, since setup.
uint64_t lostEdges();

// Inside a handler: the medium's level from its edge on (1 carrier on, 0
// off); -1 outside.
int edgeLevel();

// What gpio/board.h's outputFault(), receiverFault() and driveOutputsLow()
// answer and do on the simulated board (see there).
std::string outputFault(int pin);
std::string receiverFault();
void driveOutputsLow() noexcept;

// The air that this process's backend joined; empty before a successful
// wiringPiSetup().
std::string attachedAir();

// Live processes on a named air: transmitter pins and receiver pins in use.
// Both 0 for an air that nobody uses (which this also removes, when only dead
// processes were left on it).
struct Census {
    unsigned transmitters = 0;
    unsigned receivers = 0;
};
Census census(const std::string& air);

// Removes a named air's shared-memory segment; true when there was one.
// Processes still attached keep using theirs, unseen by newcomers.
bool removeAir(const std::string& air);

}  // namespace ondrel::air

#endif
