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

#include <atomic>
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

// When a transmitting process wakes the readers that sleep on an air: in a
// wait, after its deadline is taken, so that the wake costs the waveform
// nothing; and not in every wait. A thread that a sender wakes tends to run
// on the sender's CPU: woken for every edge, on a machine whose cores are all
// busy it made the sender wait a whole time slice of another task for a
// later phase, frame after frame, until no frame of a send left on time; and
// a listener woken 10,000 times a second by noise took 9 % of a core. So
// they are woken in a wait long enough for them to run meanwhile (a frame's
// sync gap), after an edge that ended a quiet air, which is the one that
// completes a frame for a receiver, and once the oldest edge they have not
// heard of is kWakeWithinNs old. The edges carry their own stamps, so a
// later wake delays a handler's call, never its timing.
class WakePolicy {
public:
    static constexpr uint64_t kLongWaitNs = 2'000'000;
    static constexpr uint64_t kWakeWithinNs = 5'000'000;

    // An edge went on air at nowNs (CLOCK_MONOTONIC).
    void noteEdge(uint64_t nowNs);
    // Whether to wake the readers now, before a wait of comingNs (UINT64_MAX:
    // whatever is pending is due); true takes the pending edges with it.
    bool due(uint64_t nowNs, uint64_t comingNs = UINT64_MAX);

private:
    // When the oldest edge that sleeping readers have not been woken for was
    // written (backdated to be due at once after a quiet air), 0 when there
    // is none; and when the last one was written.
    std::atomic<uint64_t> pendingSinceNs_{0};
    std::atomic<uint64_t> lastEdgeNs_{0};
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
    // here: call wakeReaders() when the wake costs the waveform nothing. A slot
    // that is no longer this object's (see holds()) is left alone: false.
    bool setLevel(int slot, int level, uint64_t stampNs = 0);
    // The slot is this object's, and the air's table still says so: false
    // once the object left, or the table was damaged or cut off under it.
    bool holds(int slot) const;
    // Wakes readers sleeping in waitForEdges(), if there are any.
    void wakeReaders();

    // The ring's write index: edges appended so far. A reader starts here.
    uint64_t writeIndex() const;
    // The edge at *cursor, if it has been written: advances *cursor and returns
    // true. Edges overwritten before they were read are skipped and added to
    // *lost (and to the receiver slot's lost count). The ring's count and
    // entries are checked as they are read: when they make no sense (bytes
    // written over the segment), nothing is counted, damage() says why and
    // the reader hears nothing more. False too once slot is not this
    // object's.
    bool next(int slot, uint64_t* cursor, Edge* edge, uint64_t* lost);
    // Sleeps until an edge beyond cursor may be there, or timeoutMs passes.
    // false, at once, when slot is no longer this process's (the object left
    // the air, or the table was damaged) or the ring was found damaged: a
    // reader then stops.
    bool waitForEdges(int slot, uint64_t cursor, int timeoutMs);
    // Why a reader found the ring damaged ("its count of edges went back from
    // 120 to 7"); empty while it was not.
    std::string damage() const;

    // For tests of crash recovery: takes the writers' lock, starts an edge
    // and kills the process with SIGKILL before finishing it.
    [[noreturn]] void crashInsideWrite(int slot);
    // For tests of damage: puts `count` where the ring's count of edges is,
    // as bytes written over a live segment would.
    void scribbleEdgeCountForTests(uint64_t count);

private:
    Medium() = default;
    bool ownsSlot(int slot) const;
    void clearSlotLocked(int slot);

    void markDamaged(const std::string& why);
    bool ringIndexBelievable(uint64_t* writeIndex);

    std::string name_;
    int fd_ = -1;
    Segment* seg_ = nullptr;
    int pid_ = 0;  // of the process that attached
    bool attached_ = false;
    std::atomic<bool> damaged_{false};
    mutable std::mutex damageMutex_;
    std::string damage_;
    std::vector<int> slots_;    // this object's slots, the member slot first
    mutable std::mutex mutex_;  // flock() does not exclude threads sharing fd_
};

}  // namespace ondrel::air

#endif
