#include "gpio/sim/medium.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ondrel::air {

// Readers sleep on the low 32 bits of the 64-bit write index.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex word is the index's low half");
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "64-bit atomics must work across processes");
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "32-bit atomics must work across processes");

namespace {

constexpr uint32_t kMagic = 0x4f4e4149;  // "ONAI"
// Bumped whenever the layout below changes: an old segment is then rebuilt.
constexpr uint32_t kVersion = 2;
constexpr uint64_t kEntryBusy = UINT64_MAX;

}  // namespace

struct RingEntry {
    // The index whose edge the entry holds, or kEntryBusy while it is being
    // rewritten: a reader takes the word only when seq is its index before
    // and after reading it (a sequence lock).
    std::atomic<uint64_t> seq;
    std::atomic<uint64_t> word;  // stamp in ns << 1 | level
};

struct Slot {
    std::atomic<int32_t> pid;
    std::atomic<uint32_t> role;
    std::atomic<int32_t> pin;
    std::atomic<uint32_t> level;
    std::atomic<uint64_t> lost;
    std::atomic<uint32_t> waiting;  // a reader of this slot is asleep (or about to be)
    // When the process started (clock ticks since boot, from /proc), 0 when
    // unknown: a dead process whose pid was reused must not look alive.
    std::atomic<uint64_t> startTime;
};

struct Segment {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> ready;
    std::atomic<uint32_t> carrier;     // the level of the last edge appended
    std::atomic<uint32_t> slotsInUse;  // high-water mark of the table
    pthread_mutex_t writers;
    alignas(64) std::atomic<uint64_t> writeIndex;
    alignas(64) Slot slots[kSlots];
    RingEntry ring[kRingEntries];
};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Field 22 of the stat file of the process's main thread; 0 when it cannot be
// read. Read through task/, which qemu-user passes to the kernel: it fakes a
// process's own /proc/PID/stat, which would then differ from what others read.
uint64_t processStartTime(int pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    buf[n] = '\0';
    // The command name (field 2) may hold spaces and parentheses: count
    // fields from the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) {
        return 0;
    }
    for (int field = 2; field < 22 && p != nullptr; field++) {
        p = std::strchr(p + 1, ' ');
    }
    return p != nullptr ? std::strtoull(p + 1, nullptr, 10) : 0;
}

bool processAlive(int pid, uint64_t startTime) {
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
        return false;
    }
    return startTime == 0 || processStartTime(pid) == startTime;
}

bool slotAlive(const Slot& slot) {
    return processAlive(slot.pid.load(std::memory_order_acquire), slot.startTime.load(relaxed));
}

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

long futex(std::atomic<uint64_t>* index, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(index), op, value, timeout, nullptr, 0);
}

// The futex wake costs microseconds: only when a reader sleeps. seq_cst pairs
// with the reader's flag store before it reads the index: either the reader
// sees the new index, or the writer sees the flag.
void wakeIfWaiting(Segment* s) {
    const uint32_t n = std::min<uint32_t>(s->slotsInUse.load(relaxed), kSlots);
    for (uint32_t i = 0; i < n; i++) {
        if (s->slots[i].waiting.load(std::memory_order_seq_cst) != 0) {
            futex(&s->writeIndex, FUTEX_WAKE, INT_MAX, nullptr);
            return;
        }
    }
}

std::string errnoText(const char* what, const std::string& air) {
    char buf[128];
    // The GNU strerror_r, thread-safe unlike strerror().
    return std::string("cannot ") + what + " air '" + air +
           "': " + strerror_r(errno, buf, sizeof buf);
}

bool segmentValid(const Segment* s) {
    return s->magic.load(relaxed) == kMagic && s->version.load(relaxed) == kVersion &&
           s->ready.load(std::memory_order_acquire) == 1;
}

// Called under flock() on a segment that is not (or no longer) one of ours:
// nobody can be using it, so it is rebuilt from zero.
bool initialise(Segment* s) {
    // Value-initialised: every word zero, the whole table free, the ring empty.
    new (static_cast<void*>(s)) Segment();
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // A writer killed while holding the lock must not wedge the air.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(&s->writers, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        return false;
    }
    s->magic.store(kMagic, relaxed);
    s->version.store(kVersion, relaxed);
    s->ready.store(1, std::memory_order_release);
    return true;
}

int mediumLevel(const Segment* s) {
    const uint32_t n = std::min<uint32_t>(s->slotsInUse.load(relaxed), kSlots);
    for (uint32_t i = 0; i < n; i++) {
        const Slot& slot = s->slots[i];
        if (slot.role.load(relaxed) == static_cast<uint32_t>(Role::Transmitter) &&
            slot.level.load(relaxed) != 0) {
            return 1;
        }
    }
    return 0;
}

// Under the writers' lock.
void append(Segment* s, uint64_t stampNs, int level) {
    const uint64_t i = s->writeIndex.load(relaxed);
    RingEntry& e = s->ring[i % kRingEntries];
    // A reader that takes the new word also sees the entry marked busy (the
    // word's release follows the acquiring exchange), so it never takes a
    // word of one edge under the index of another. No fences: ThreadSanitizer
    // does not follow them.
    e.seq.exchange(kEntryBusy, std::memory_order_acquire);
    e.word.store(stampNs << 1 | static_cast<uint64_t>(level & 1), std::memory_order_release);
    e.seq.store(i, std::memory_order_release);
    s->carrier.store(static_cast<uint32_t>(level), relaxed);
    // seq_cst: see wakeIfWaiting().
    s->writeIndex.store(i + 1, std::memory_order_seq_cst);
}

// Under the writers' lock: appends an edge when the transmitters' levels no
// longer match the last edge.
bool settleCarrier(Segment* s, uint64_t stampNs) {
    const int level = mediumLevel(s);
    if (static_cast<uint32_t>(level) == s->carrier.load(relaxed)) {
        return false;
    }
    append(s, stampNs != 0 ? stampNs : nowNs(), level);
    return true;
}

void dropDeadTransmitters(Segment* s) {
    for (Slot& slot : s->slots) {
        const int pid = slot.pid.load(relaxed);
        if (pid != 0 && slot.role.load(relaxed) == static_cast<uint32_t>(Role::Transmitter) &&
            !slotAlive(slot)) {
            slot.level.store(0, relaxed);
        }
    }
}

void lockWriters(Segment* s) {
    const int rc = pthread_mutex_lock(&s->writers);
    if (rc == EOWNERDEAD) {
        // Its owner died inside a write. The entry it was writing is rewritten
        // by the next append (the index moved only after a finished entry);
        // the carrier is recomputed from the living.
        dropDeadTransmitters(s);
        settleCarrier(s, 0);
        pthread_mutex_consistent(&s->writers);
    }
}

void unlockWriters(Segment* s) { pthread_mutex_unlock(&s->writers); }

// Under flock(): forgets the slots of processes that are gone. A transmitter
// that died high stops holding the carrier.
void purgeDead(Segment* s) {
    bool droppedTransmitter = false;
    for (Slot& slot : s->slots) {
        const int pid = slot.pid.load(relaxed);
        if (pid == 0 || slotAlive(slot)) {
            continue;
        }
        if (slot.role.load(relaxed) == static_cast<uint32_t>(Role::Transmitter)) {
            droppedTransmitter = true;
        }
        slot.waiting.store(0, relaxed);
        slot.role.store(static_cast<uint32_t>(Role::Free), relaxed);
        slot.level.store(0, relaxed);
        slot.pid.store(0, std::memory_order_release);
    }
    if (droppedTransmitter) {
        lockWriters(s);
        settleCarrier(s, 0);
        unlockWriters(s);
        wakeIfWaiting(s);
    }
}

bool anyLive(const Segment* s) {
    for (const Slot& slot : s->slots) {
        if (slot.pid.load(relaxed) != 0 && slotAlive(slot)) {
            return true;
        }
    }
    return false;
}

uint64_t ownStartTime() {
    // Per process (a forked child has its own).
    static std::atomic<int> pid{0};
    static std::atomic<uint64_t> start{0};
    if (pid.load() != getpid()) {
        start.store(processStartTime(getpid()));
        pid.store(getpid());
    }
    return start.load();
}

// Under flock().
int claimSlot(Segment* s, Role role, int pin) {
    for (int i = 0; i < kSlots; i++) {
        Slot& slot = s->slots[i];
        if (slot.pid.load(relaxed) != 0) {
            continue;
        }
        slot.role.store(static_cast<uint32_t>(role), relaxed);
        slot.pin.store(pin, relaxed);
        slot.level.store(0, relaxed);
        slot.lost.store(0, relaxed);
        slot.waiting.store(0, relaxed);
        slot.startTime.store(ownStartTime(), relaxed);
        slot.pid.store(getpid(), std::memory_order_release);
        if (static_cast<uint32_t>(i) >= s->slotsInUse.load(relaxed)) {
            s->slotsInUse.store(static_cast<uint32_t>(i + 1), relaxed);
        }
        return i;
    }
    return -1;
}

struct FileLock {
    int fd;
    explicit FileLock(int f) : fd(f) {
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { flock(fd, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
};

// Opens the segment, locked, mapped and valid. create=false: an absent air is
// not an error (returns true with *seg == nullptr).
bool openSegment(const std::string& air, bool create, int* fdOut, Segment** seg,
                 std::string* error) {
    const std::string path = shmName(air);
    for (;;) {
        const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
        if (fd < 0) {
            if (!create && errno == ENOENT) {
                *seg = nullptr;
                return true;
            }
            *error = errnoText("open", air);
            return false;
        }
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                *error = errnoText("lock", air);
                close(fd);
                return false;
            }
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            *error = errnoText("inspect", air);
            close(fd);
            return false;
        }
        if (st.st_nlink == 0) {
            // The last user removed it between our open and our lock.
            close(fd);
            if (!create) {
                *seg = nullptr;
                return true;
            }
            continue;
        }
        if (static_cast<size_t>(st.st_size) < sizeof(Segment) &&
            ftruncate(fd, static_cast<off_t>(sizeof(Segment))) != 0) {
            *error = errnoText("size", air);
            close(fd);
            return false;
        }
        void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            *error = errnoText("map", air);
            close(fd);
            return false;
        }
        Segment* s = static_cast<Segment*>(p);
        if (!segmentValid(s) && !initialise(s)) {
            *error = "cannot set up air '" + air + "': no process-shared robust mutex";
            munmap(p, sizeof(Segment));
            close(fd);
            return false;
        }
        purgeDead(s);
        *fdOut = fd;  // still locked: the caller unlocks
        *seg = s;
        return true;
    }
}

}  // namespace

unsigned AirStatus::count(Role role) const {
    return static_cast<unsigned>(std::count_if(
        slots.begin(), slots.end(), [role](const SlotInfo& s) { return s.role == role; }));
}

bool isValidAirName(std::string_view name) {
    if (name.empty() || name.size() > kMaxAirNameLength) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

std::string airNameRule() {
    return "an air name is 1 to " + std::to_string(kMaxAirNameLength) +
           " letters, digits, '-', '_' or '.'";
}

std::string shmName(std::string_view air) { return "/ondrel-air." + std::string(air); }

std::unique_ptr<Medium> Medium::attach(const std::string& air, std::string* error) {
    if (!isValidAirName(air)) {
        *error = "invalid air name '" + air + "': " + airNameRule();
        return nullptr;
    }
    int fd = -1;
    Segment* seg = nullptr;
    if (!openSegment(air, true, &fd, &seg, error)) {
        return nullptr;
    }
    std::unique_ptr<Medium> m(new Medium());
    m->name_ = air;
    m->fd_ = fd;
    m->seg_ = seg;
    const int member = claimSlot(seg, Role::Member, -1);
    flock(fd, LOCK_UN);
    if (member < 0) {
        *error = "air '" + air + "' is full (" + std::to_string(kSlots) + " slots in use)";
        munmap(seg, sizeof(Segment));
        close(fd);
        m->seg_ = nullptr;
        m->fd_ = -1;
        return nullptr;
    }
    m->slots_.push_back(member);
    m->attached_ = true;
    return m;
}

bool Medium::inspect(const std::string& air, AirStatus* status, std::string* error) {
    *status = AirStatus{};
    if (!isValidAirName(air)) {
        *error = "invalid air name '" + air + "': " + airNameRule();
        return false;
    }
    int fd = -1;
    Segment* seg = nullptr;
    if (!openSegment(air, false, &fd, &seg, error)) {
        return false;
    }
    if (seg == nullptr) {
        return true;
    }
    status->exists = true;
    status->edges = seg->writeIndex.load(std::memory_order_acquire);
    status->carrier = static_cast<int>(seg->carrier.load(relaxed));
    for (const Slot& slot : seg->slots) {
        const int pid = slot.pid.load(std::memory_order_acquire);
        if (pid == 0) {
            continue;
        }
        status->slots.push_back(
            SlotInfo{pid, static_cast<Role>(slot.role.load(relaxed)), slot.pin.load(relaxed),
                     static_cast<int>(slot.level.load(relaxed)), slot.lost.load(relaxed)});
    }
    if (!anyLive(seg)) {
        shm_unlink(shmName(air).c_str());
        status->exists = false;
    }
    flock(fd, LOCK_UN);
    munmap(seg, sizeof(Segment));
    close(fd);
    return true;
}

bool Medium::remove(const std::string& air) {
    return isValidAirName(air) && shm_unlink(shmName(air).c_str()) == 0;
}

Medium::~Medium() {
    detach();
    // The mapping is kept only for threads of an object that is still alive;
    // a destroyed object has none.
    if (seg_ != nullptr) {
        munmap(seg_, sizeof(Segment));
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Medium::ownsSlot(int slot) const {
    return slot >= 0 && std::find(slots_.begin(), slots_.end(), slot) != slots_.end();
}

// Under flock() and mutex_.
void Medium::clearSlotLocked(int slot) {
    Slot& s = seg_->slots[slot];
    if (s.role.load(relaxed) == static_cast<uint32_t>(Role::Transmitter)) {
        lockWriters(seg_);
        s.level.store(0, relaxed);
        s.role.store(static_cast<uint32_t>(Role::Free), relaxed);
        const bool fell = settleCarrier(seg_, 0);
        unlockWriters(seg_);
        if (fell) {
            wakeReaders();
        }
    }
    s.waiting.store(0, relaxed);
    s.role.store(static_cast<uint32_t>(Role::Free), relaxed);
    s.pid.store(0, std::memory_order_release);
}

void Medium::detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!attached_) {
        return;
    }
    FileLock lock(fd_);
    for (const int slot : slots_) {
        clearSlotLocked(slot);
    }
    slots_.clear();
    attached_ = false;
    struct stat st {};
    // Unlinked already when another process found the air empty meanwhile
    // and a new one took the name.
    if (!anyLive(seg_) && fstat(fd_, &st) == 0 && st.st_nlink != 0) {
        shm_unlink(shmName(name_).c_str());
    }
}

int Medium::addTransmitter(int pin) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!attached_) {
        return -1;
    }
    FileLock lock(fd_);
    int slot = claimSlot(seg_, Role::Transmitter, pin);
    if (slot < 0) {
        purgeDead(seg_);
        slot = claimSlot(seg_, Role::Transmitter, pin);
    }
    if (slot >= 0) {
        slots_.push_back(slot);
    }
    return slot;
}

int Medium::addReceiver(int pin) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!attached_) {
        return -1;
    }
    FileLock lock(fd_);
    int slot = claimSlot(seg_, Role::Receiver, pin);
    if (slot < 0) {
        purgeDead(seg_);
        slot = claimSlot(seg_, Role::Receiver, pin);
    }
    if (slot >= 0) {
        slots_.push_back(slot);
    }
    return slot;
}

void Medium::release(int slot) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!attached_ || !ownsSlot(slot) || slot == slots_.front()) {
        return;
    }
    FileLock lock(fd_);
    clearSlotLocked(slot);
    slots_.erase(std::find(slots_.begin(), slots_.end(), slot));
}

bool Medium::setLevel(int slot, int level, uint64_t stampNs) {
    if (slot < 0 || slot >= kSlots) {
        return false;
    }
    Slot& s = seg_->slots[slot];
    lockWriters(seg_);
    s.level.store(level != 0 ? 1 : 0, relaxed);
    const bool changed = settleCarrier(seg_, stampNs);
    unlockWriters(seg_);
    return changed;
}

void Medium::wakeReaders() { wakeIfWaiting(seg_); }

uint64_t Medium::writeIndex() const { return seg_->writeIndex.load(std::memory_order_acquire); }

bool Medium::next(int slot, uint64_t* cursor, Edge* edge, uint64_t* lost) {
    uint64_t skipped = 0;
    bool got = false;
    uint64_t wi = seg_->writeIndex.load(std::memory_order_acquire);
    while (*cursor < wi) {
        if (wi - *cursor > kRingEntries) {
            skipped += wi - kRingEntries - *cursor;
            *cursor = wi - kRingEntries;
        }
        const RingEntry& e = seg_->ring[*cursor % kRingEntries];
        const uint64_t before = e.seq.load(std::memory_order_acquire);
        const uint64_t word = e.word.load(std::memory_order_acquire);
        const uint64_t after = e.seq.load(relaxed);
        if (before == *cursor && after == *cursor) {
            edge->stampNs = word >> 1;
            edge->level = static_cast<int>(word & 1);
            ++*cursor;
            got = true;
            break;
        }
        // Overwritten by a writer a whole ring ahead while we read it.
        skipped++;
        ++*cursor;
        wi = seg_->writeIndex.load(std::memory_order_acquire);
    }
    if (skipped != 0) {
        *lost += skipped;
        if (slot >= 0 && slot < kSlots && seg_->slots[slot].pid.load(relaxed) == getpid()) {
            seg_->slots[slot].lost.fetch_add(skipped, relaxed);
        }
    }
    return got;
}

void Medium::waitForEdges(int slot, uint64_t cursor, int timeoutMs) {
    if (slot < 0 || slot >= kSlots) {
        return;
    }
    Slot& s = seg_->slots[slot];
    // A thread still reading after its object left must not touch a slot
    // that another process may have taken since.
    if (s.pid.load(relaxed) != getpid()) {
        return;
    }
    s.waiting.store(1, std::memory_order_seq_cst);
    if (seg_->writeIndex.load(std::memory_order_seq_cst) == cursor) {
        timespec timeout{};
        timeout.tv_sec = timeoutMs / 1000;
        timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1'000'000;
        futex(&seg_->writeIndex, FUTEX_WAIT, static_cast<uint32_t>(cursor), &timeout);
    }
    s.waiting.store(0, relaxed);
}

void Medium::crashInsideWrite(int slot) {
    lockWriters(seg_);
    seg_->slots[slot].level.store(1, relaxed);
    const uint64_t i = seg_->writeIndex.load(relaxed);
    seg_->ring[i % kRingEntries].seq.store(kEntryBusy, relaxed);
    kill(getpid(), SIGKILL);
    for (;;) {
        pause();
    }
}

}  // namespace ondrel::air
