// The radio medium of the simulated board: one POSIX shared-memory segment per
// named air and user, shared by that user's processes that use it. It holds a
// table of the attached processes and a ring of the medium's level changes.
//
// Transmitters set their own level; the medium is "carrier on" while any
// transmitter is high, and every change of that appends one edge, stamped in
// CLOCK_MONOTONIC nanoseconds, to the ring. Writers serialise on a robust
// process-shared mutex and never wait for a reader. Readers follow the ring
// with a cursor of their own; one that falls a whole ring behind loses edges,
// and the loss is counted, never silent.
//
// There is no daemon: the first process creates the segment, dead processes
// are purged whenever one attaches, and the last one to leave removes it.
// Every attached process holds a shared lock on the segment, which the kernel
// drops when the process dies: an air whose lock nobody holds is unused, and
// is removed by the next process of its user that looks. A segment is rebuilt
// only when unused, and one of another user, with the wrong mode, size or
// layout (another ABI or version) is refused with a message.
#ifndef ONDREL_GPIO_SIM_MEDIUM_H
#define ONDREL_GPIO_SIM_MEDIUM_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::air {

// Letters, digits, '-', '_' and '.', 1 to kMaxAirNameLength characters.
constexpr size_t kMaxAirNameLength = 64;
bool isValidAirName(std::string_view name);
// Why a name is not valid, as one line for an error message.
std::string airNameRule();
// The shared-memory object of an air of this process's user, as shm_open()
// takes it ("/ondrel-air.UID.NAME"); it lives in /dev/shm.
std::string shmName(std::string_view air);
// A name (or any text from outside) as a message shows it: control and
// non-ASCII bytes and backslashes escaped as \xHH, at most 100 characters.
std::string shownName(std::string_view name);

// Edges the ring holds; a reader further behind than this loses edges.
constexpr uint64_t kRingEntries = 65536;
// Slots of the process table (one per process, plus one per pin in use).
constexpr int kSlots = 128;

enum class Role : uint32_t { Free = 0, Member = 1, Transmitter = 2, Receiver = 3 };

struct Edge {
    uint64_t stampNs;  // the transmitter's CLOCK_MONOTONIC reading
    int level;         // the medium's level from then on: 1 carrier on, 0 off
};

struct SlotInfo {
    int pid;
    Role role;
    int pin;  // -1 for ondrel-air itself, which uses no pin
    int level;
    uint64_t lost;
};

struct AirStatus {
    bool exists = false;
    uint64_t edges = 0;  // edges appended since the air was created
    int carrier = 0;
    std::vector<SlotInfo> slots;  // live ones only
    unsigned count(Role role) const;
};

struct Segment;

class Medium {
public:
    // Opens the named air, creating it when nobody uses it, and joins it.
    // Returns nullptr and a one-line reason in *error when it cannot.
    static std::unique_ptr<Medium> attach(const std::string& air, std::string* error);

    // Reads the table of a named air without joining it; dead processes are
    // purged on the way, and an air left with no live process is removed.
    // status.exists is false for an air that nobody uses.
    static bool inspect(const std::string& air, AirStatus* status, std::string* error);

    // Removes the named air's segment (processes attached to it keep theirs).
    static bool remove(const std::string& air);

    // The names of this user's airs that live processes use, sorted. Airs
    // that nobody uses are removed on the way.
    static std::vector<std::string> listAirs();

    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;
    ~Medium();  // detach()

    // Leaves the air: drops this object's slots (a transmitter left high falls,
    // which is an edge) and removes the segment when no live process is left.
    // The mapping stays valid, so threads still reading see no fault. Idempotent.
    void detach();

    const std::string& name() const { return name_; }
    // Attached, and not detached since.
    bool joined() const;

    // A slot for a transmitter or a receiver on pin; -1 when the table is full.
    int addTransmitter(int pin);
    int addReceiver(int pin);
    // Drops a transmitter or receiver slot of this object.
    void release(int slot);

    // Sets a transmitter's level. When the medium's level changes, appends the
    // edge, stamped stampNs (0: now, read under the writers' lock so that the
    // ring's stamps never go backwards) and returns true. Readers are not woken
    // here: call wakeReaders() when the wake costs the waveform nothing.
    bool setLevel(int slot, int level, uint64_t stampNs = 0);
    // Wakes readers sleeping in waitForEdges(), if there are any.
    void wakeReaders();

    // The ring's write index: edges appended so far. A reader starts here.
    uint64_t writeIndex() const;
    // The edge at *cursor, if it has been written: advances *cursor and returns
    // true. Edges overwritten before they were read are skipped and added to
    // *lost (and to the receiver slot's lost count).
    bool next(int slot, uint64_t* cursor, Edge* edge, uint64_t* lost);
    // Sleeps until an edge beyond cursor may be there, or timeoutMs passes.
    // false, at once, when slot is no longer this process's (the object left
    // the air, or the table was damaged): a reader then stops.
    bool waitForEdges(int slot, uint64_t cursor, int timeoutMs);

    // For tests of crash recovery: takes the writers' lock, starts an edge
    // and kills the process with SIGKILL before finishing it.
    [[noreturn]] void crashInsideWrite(int slot);

private:
    Medium() = default;
    bool ownsSlot(int slot) const;
    void clearSlotLocked(int slot);

    std::string name_;
    int fd_ = -1;
    Segment* seg_ = nullptr;
    bool attached_ = false;
    std::vector<int> slots_;    // this object's slots, the member slot first
    mutable std::mutex mutex_;  // flock() does not exclude threads sharing fd_
};

}  // namespace ondrel::air

#endif
