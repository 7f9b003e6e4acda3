#include "gpio/sim/medium.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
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
#include <cstddef>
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
// Bumped whenever the layout below changes: a segment of another version is
// refused while in use, and rebuilt once nobody uses it.
constexpr uint32_t kVersion = 3;
constexpr uint64_t kEntryBusy = UINT64_MAX;
constexpr char kShmDir[] = "/dev/shm";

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

// What a build's layout depends on beyond the version: x86-64 and armhf give
// the same size, but their mutexes differ in size and place, and a process of
// each would take different lock words.
enum AbiWord { kPointerBits, kMutexSize, kMutexOffset, kSegmentSize, kAbiWords };

struct Segment {
    // Read with pread() before the segment is mapped (see RawHeader): these
    // come first and have the same width and offset on every ABI.
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> ready;
    uint32_t abi[kAbiWords];
    std::atomic<uint32_t> carrier;     // the level of the last edge appended
    std::atomic<uint32_t> slotsInUse;  // high-water mark of the table
    pthread_mutex_t writers;
    alignas(64) std::atomic<uint64_t> writeIndex;
    alignas(64) Slot slots[kSlots];
    RingEntry ring[kRingEntries];
};

namespace {

struct RawHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t ready;
    uint32_t abi[kAbiWords];
};
static_assert(offsetof(Segment, version) == offsetof(RawHeader, version) &&
                  offsetof(Segment, ready) == offsetof(RawHeader, ready) &&
                  offsetof(Segment, abi) == offsetof(RawHeader, abi),
              "the header is read before mapping");

constexpr uint32_t kAbi[kAbiWords] = {
    static_cast<uint32_t>(sizeof(void*) * CHAR_BIT),
    static_cast<uint32_t>(sizeof(pthread_mutex_t)),
    static_cast<uint32_t>(offsetof(Segment, writers)),
    static_cast<uint32_t>(sizeof(Segment)),
};

std::string describeAbi(const uint32_t* abi) {
    return std::to_string(abi[kPointerBits]) + "-bit pointers, a " +
           std::to_string(abi[kMutexSize]) + "-byte mutex at offset " +
           std::to_string(abi[kMutexOffset]) + ", " + std::to_string(abi[kSegmentSize]) + " bytes";
}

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

// On a new segment that nobody else sees yet.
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
    std::copy(std::begin(kAbi), std::end(kAbi), s->abi);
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

// Why the ring's count of edges (writeIndex, read into *wi) cannot be what a
// writer left; empty when it can, *wi then the count as read last. Its newest
// entry holds index *wi - 1 (published before the count), unless writers have
// lapped it since: then it holds a later index of the same place in the ring,
// or is being rewritten, and the count has moved on past it.
std::string ringIndexDamage(const Segment* s, uint64_t* wi) {
    for (int look = 0; look < 8 && *wi != 0; look++) {
        const uint64_t newest = *wi - 1;
        const uint64_t seq = s->ring[newest % kRingEntries].seq.load(std::memory_order_acquire);
        if (seq == newest) {
            return {};
        }
        const uint64_t again = s->writeIndex.load(std::memory_order_acquire);
        const bool lapped = seq == kEntryBusy ? again >= newest + kRingEntries
                                              : seq % kRingEntries == newest % kRingEntries &&
                                                    seq > newest && again >= seq;
        if (!lapped) {
            return "its count of edges, " + std::to_string(*wi) + ", is not what its ring holds";
        }
        *wi = again;
    }
    return {};  // writers a ring ahead at every look: busy, not damaged
}

// Why the counters and the table of a mapped segment make no sense; empty
// when they do. Bytes written over a live segment would otherwise be shown,
// or counted, as numbers.
std::string countersDamage(const Segment* s) {
    if (s->slotsInUse.load(relaxed) > static_cast<uint32_t>(kSlots)) {
        return "its table claims " + std::to_string(s->slotsInUse.load(relaxed)) +
               " slots in use, of " + std::to_string(kSlots);
    }
    if (s->carrier.load(relaxed) > 1) {
        return "its carrier is neither on nor off";
    }
    uint64_t mostLost = 0;
    for (const Slot& slot : s->slots) {
        if (slot.pid.load(std::memory_order_acquire) == 0) {
            continue;
        }
        // A slot being cleared is Free with its pid still set: Free counts.
        const uint32_t role = slot.role.load(relaxed);
        const int32_t pin = slot.pin.load(relaxed);
        if (slot.pid.load(relaxed) < 0 || role > static_cast<uint32_t>(Role::Receiver) ||
            slot.level.load(relaxed) > 1 || pin < -1 || pin > 255) {
            return "its table holds a slot that no process made";
        }
        mostLost = std::max(mostLost, slot.lost.load(relaxed));
    }
    // Read after the losses: a count only grows, and no reader loses more
    // edges than were ever written.
    uint64_t wi = s->writeIndex.load(std::memory_order_acquire);
    std::string index = ringIndexDamage(s, &wi);
    if (!index.empty()) {
        return index;
    }
    if (mostLost > wi) {
        return "a reader's count of lost edges, " + std::to_string(mostLost) +
               ", exceeds the edges ever written, " + std::to_string(wi);
    }
    return {};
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

// The mask of the thread that holds the writers' lock, from before it took it.
thread_local sigset_t tMaskBeforeWriters;

// A signal handler that drives a pin low (a program that must not leave its
// transmitter keyed when it is stopped) takes the writers' lock: no signal
// comes to a thread while it holds the lock, or the handler would wait for
// it for ever. Faults stay deliverable: a truncated segment raises SIGBUS
// right here (see onBus), and a fault held back would kill the process.
void lockWriters(Segment* s) {
    sigset_t held;
    sigfillset(&held);
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        sigdelset(&held, fault);
    }
    pthread_sigmask(SIG_BLOCK, &held, &tMaskBeforeWriters);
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

void unlockWriters(Segment* s) {
    pthread_mutex_unlock(&s->writers);
    pthread_sigmask(SIG_SETMASK, &tMaskBeforeWriters, nullptr);
}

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

// The standard descriptors, opened on /dev/null where they are closed, as
// daemons do: a segment or file opened later as fd 1 would take a program's
// output into the air.
void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                close(null);  // another thread took fd meanwhile: it is open now
            }
        }
    }
}

// And should one still come out as 0 to 2, it moves above them.
int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

// Every process on an air holds a shared OFD lock on the segment's first byte
// for as long as it is attached; the kernel drops it when the process dies.
// (flock() on the same descriptor serialises the table's changes: the two
// kinds of lock do not interfere.)
bool liveLock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int rc = 0;
    while ((rc = fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

// Under flock(), on a descriptor that holds no live lock itself: true while
// any process is attached through another descriptor.
bool inUse(int fd) {
    if (!liveLock(fd, F_WRLCK)) {
        return true;
    }
    liveLock(fd, F_UNLCK);
    return false;
}

std::string shmPath(std::string_view air) { return kShmDir + shmName(air); }

std::string userText(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        text = shownName(found->pw_name) + " (" + text + ")";
    }
    return text;
}

// Why a file that is not ours must not be joined; empty when it is ours.
std::string foreignReason(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (!S_ISREG(st.st_mode)) {
        return "is not a regular file";
    }
    if (st.st_uid != geteuid()) {
        return "belongs to " + userText(st.st_uid) + ", not to " + userText(geteuid());
    }
    if ((st.st_mode & 077) != 0) {
        return std::string("can be used by other users (mode ") + mode + ", not 0600)";
    }
    return {};
}

// Why a segment of ours cannot be joined as it is; empty when it can.
std::string damageReason(int fd, off_t size) {
    RawHeader h{};
    if (static_cast<size_t>(size) < sizeof h ||
        pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        return "is damaged (" + std::to_string(size) + " bytes, too short to be an air)";
    }
    if (h.magic != kMagic) {
        return "is damaged (it does not start as an air does)";
    }
    if (h.version != kVersion) {
        return "was made by a build of another version (layout " + std::to_string(h.version) +
               ", this build's is " + std::to_string(kVersion) + ")";
    }
    if (!std::equal(std::begin(h.abi), std::end(h.abi), std::begin(kAbi))) {
        return "was made by a build for another ABI (" + describeAbi(h.abi) +
               "; this build: " + describeAbi(kAbi) + ")";
    }
    if (static_cast<size_t>(size) != sizeof(Segment)) {
        return "is damaged (" + std::to_string(size) + " bytes, not " +
               std::to_string(sizeof(Segment)) + ")";
    }
    if (h.ready != 1) {
        return "is damaged (it was never finished)";
    }
    return {};
}

bool lockExclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

enum class Created { Yes, Raced, Failed };

// Builds a new segment under a temporary name and gives it the air's name
// with link(), which fails when the name exists: nobody ever sees a segment
// half made, and one that another process made first is joined instead.
Created createSegment(const std::string& air, int* fdOut, Segment** seg, std::string* error) {
    static std::atomic<unsigned> counter{0};
    const std::string path = shmPath(air);
    const std::string tmp = std::string(kShmDir) + "/ondrel-air." + std::to_string(geteuid()) +
                            "+" + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    fd = aboveStandardDescriptors(fd);
    if (fd < 0) {
        *error = errnoText("create", air);
        return Created::Failed;
    }
    auto fail = [&](const std::string& why, void* mapping) {
        *error = why;
        if (mapping != nullptr) {
            munmap(mapping, sizeof(Segment));
        }
        unlink(tmp.c_str());
        close(fd);
        return Created::Failed;
    };
    // 0600 whatever the umask: the owner must be able to use it. The pages
    // are taken now: on a full /dev/shm that fails here, where a sparse file
    // would fault with SIGBUS at the first touch.
    const auto size = static_cast<off_t>(sizeof(Segment));
    if (fchmod(fd, 0600) != 0 ||
        (fallocate(fd, 0, 0, size) != 0 && (errno != EOPNOTSUPP || ftruncate(fd, size) != 0))) {
        return fail(errnoText("size", air), nullptr);
    }
    void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        return fail(errnoText("map", air), nullptr);
    }
    auto* s = static_cast<Segment*>(p);
    if (!initialise(s)) {
        return fail("cannot set up air '" + air + "': no process-shared robust mutex", p);
    }
    if (!liveLock(fd, F_RDLCK) || !lockExclusive(fd)) {
        return fail(errnoText("lock", air), p);
    }
    if (link(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        munmap(p, sizeof(Segment));
        close(fd);
        if (err == EEXIST) {
            return Created::Raced;
        }
        errno = err;
        *error = errnoText("create", air);
        return Created::Failed;
    }
    unlink(tmp.c_str());
    *fdOut = fd;
    *seg = s;
    return Created::Yes;
}

std::string refusal(const std::string& air, const std::string& path, const std::string& why) {
    return "refusing air '" + air + "': " + path + " " + why +
           " (an air joins the processes of one user): remove it (its owner or root can), or "
           "pick another air with ONDREL_SIM_AIR";
}

std::string clearAdvice(const std::string& path) {
    return "stop the processes that use it, or remove it with 'rm " + path +
           "' (they keep theirs, unheard by newcomers), or pick another air with ONDREL_SIM_AIR";
}

// Opens the segment, locked, mapped and valid. join=false: an absent air is
// not an error (returns true with *seg == nullptr), nothing is created or
// rebuilt, and no live lock is taken.
bool openSegment(const std::string& air, bool join, int* fdOut, Segment** seg, std::string* error) {
    guardStandardDescriptors();
    const std::string path = shmPath(air);
    // Each pass ends in a result or in a change made by another process (it
    // removed or created the air meanwhile); such races are short-lived.
    for (int attempt = 0; attempt < 1000; attempt++) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            if (!join) {
                *seg = nullptr;
                return true;
            }
            const Created c = createSegment(air, fdOut, seg, error);
            if (c == Created::Raced) {
                continue;
            }
            return c == Created::Yes;
        }
        if (fd < 0) {
            const int err = errno;
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 && !foreignReason(st).empty()) {
                *error = refusal(air, path, foreignReason(st));
            } else {
                errno = err;
                *error = errnoText("open", air);
            }
            return false;
        }
        fd = aboveStandardDescriptors(fd);
        struct stat st {};
        if (fd < 0 || !lockExclusive(fd) || fstat(fd, &st) != 0) {
            *error = errnoText("open", air);
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
        if (st.st_nlink == 0) {
            // The last user removed it between our open and our lock.
            close(fd);
            continue;
        }
        const std::string foreign = foreignReason(st);
        if (!foreign.empty()) {
            *error = refusal(air, path, foreign);
            close(fd);
            return false;
        }
        const std::string damage = damageReason(fd, st.st_size);
        if (!damage.empty()) {
            if (inUse(fd)) {
                *error = "air '" + air + "' " + damage +
                         ", and processes still use it: " + clearAdvice(path);
                close(fd);
                return false;
            }
            // Nobody uses it: nothing is lost when it goes.
            unlink(path.c_str());
            close(fd);
            continue;
        }
        void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            *error = errnoText("map", air);
            close(fd);
            return false;
        }
        const std::string counters = countersDamage(static_cast<Segment*>(p));
        if (!counters.empty()) {
            munmap(p, sizeof(Segment));
            if (inUse(fd)) {
                *error = "air '" + air + "' is damaged (" + counters +
                         "), and processes still use it: " + clearAdvice(path);
                close(fd);
                return false;
            }
            unlink(path.c_str());
            close(fd);
            continue;
        }
        if (join && !liveLock(fd, F_RDLCK)) {
            *error = errnoText("lock", air);
            munmap(p, sizeof(Segment));
            close(fd);
            return false;
        }
        auto* s = static_cast<Segment*>(p);
        purgeDead(s);
        *fdOut = fd;  // still locked: the caller unlocks
        *seg = s;
        return true;
    }
    *error = "cannot open air '" + air + "': it keeps being removed and made again";
    return false;
}

// Removes this user's airs that no process uses, and the leftovers of
// creations that died halfway; returns the names of the airs in use.
std::vector<std::string> sweep() {
    std::vector<std::string> inUseNames;
    DIR* dir = opendir(kShmDir);
    if (dir == nullptr) {
        return inUseNames;
    }
    const std::string uid = std::to_string(geteuid());
    const std::string airPrefix = "ondrel-air." + uid + ".";
    const std::string tmpPrefix = "ondrel-air." + uid + "+";
    const int dfd = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        const std::string entry = e->d_name;
        struct stat st {};
        if (entry.rfind(tmpPrefix, 0) == 0) {
            const long pid = std::strtol(entry.c_str() + tmpPrefix.size(), nullptr, 10);
            if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == geteuid() &&
                pid > 0 && pid <= INT_MAX && kill(static_cast<pid_t>(pid), 0) != 0 &&
                errno == ESRCH) {
                unlinkat(dfd, e->d_name, 0);
            }
            continue;
        }
        if (entry.rfind(airPrefix, 0) != 0 || !isValidAirName(entry.substr(airPrefix.size()))) {
            continue;
        }
        const int fd = aboveStandardDescriptors(
            openat(dfd, e->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd < 0) {
            continue;
        }
        // A file that is not ours (see foreignReason) is left alone; one busy
        // changing its table is in use.
        if (fstat(fd, &st) == 0 && foreignReason(st).empty() && st.st_nlink != 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) != 0 || inUse(fd)) {
                inUseNames.push_back(entry.substr(airPrefix.size()));
            } else {
                unlinkat(dfd, e->d_name, 0);
            }
        }
        close(fd);
    }
    closedir(dir);
    std::sort(inUseNames.begin(), inUseNames.end());
    return inUseNames;
}

// A segment truncated under its users (by their own user: nobody else can
// open it) would kill each of them with SIGBUS at its next access, with no
// word said. Instead, the handler puts zero pages in place of the mapping
// and the process runs on, cut off: its slots read as free, so its receivers
// stop and say so, and it lets go of its live lock, so that the next process
// to join rebuilds the air. Other faults go to the handler that was there.
struct GuardedMapping {
    std::atomic<Segment*> base{nullptr};
    std::atomic<int> fd{-1};
    std::atomic<bool> cut{false};
    char message[256] = {};
};
constexpr int kGuarded = 16;
GuardedMapping gGuarded[kGuarded];
struct sigaction gPreviousBus {};

void onBus(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardedMapping& g : gGuarded) {
        Segment* seg = g.base.load();
        const auto base = reinterpret_cast<uintptr_t>(seg);
        if (seg == nullptr || at < base || at >= base + sizeof(Segment)) {
            continue;
        }
        const int savedErrno = errno;
        if (mmap(seg, sizeof(Segment), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
            signal(SIGBUS, SIG_DFL);  // no way round it: the fault ends the process
            return;
        }
        if (!g.cut.exchange(true)) {
            liveLock(g.fd.load(), F_UNLCK);
            if (write(2, g.message, std::strlen(g.message)) < 0) {
                // Nowhere left to say it.
            }
        }
        errno = savedErrno;
        return;
    }
    if ((gPreviousBus.sa_flags & SA_SIGINFO) != 0 && gPreviousBus.sa_sigaction != nullptr) {
        gPreviousBus.sa_sigaction(sig, info, context);
    } else if (gPreviousBus.sa_handler != SIG_DFL && gPreviousBus.sa_handler != SIG_IGN) {
        gPreviousBus.sa_handler(sig);
    } else {
        // The fault comes again on return, and ends the process as it would have.
        signal(SIGBUS, SIG_DFL);
    }
}

void guardMapping(Segment* seg, int fd, const std::string& air) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction sa {};
        sa.sa_sigaction = onBus;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaction(SIGBUS, &sa, &gPreviousBus);
    });
    for (GuardedMapping& g : gGuarded) {
        Segment* expected = nullptr;
        if (g.base.load() != nullptr) {
            continue;
        }
        std::snprintf(g.message, sizeof g.message,
                      "%s: simulated board: air '%s' was truncated by another process; this "
                      "process is cut off from it\n",
                      program_invocation_short_name, air.c_str());
        g.fd.store(fd);
        g.cut.store(false);
        if (g.base.compare_exchange_strong(expected, seg)) {
            return;
        }
    }
    // More airs at once than any program has: those beyond are unguarded.
}

void unguardMapping(const Segment* seg) {
    for (GuardedMapping& g : gGuarded) {
        if (g.base.load() == seg) {
            g.fd.store(-1);
            g.base.store(nullptr);
        }
    }
}

}  // namespace

void WakePolicy::noteEdge(uint64_t nowNs) {
    const bool afterQuiet = nowNs - lastEdgeNs_.load(relaxed) >= kLongWaitNs;
    lastEdgeNs_.store(nowNs, relaxed);
    if (afterQuiet) {
        // Due at the next wait, whatever its length (never 0: that is none).
        pendingSinceNs_.store(nowNs > kWakeWithinNs ? nowNs - kWakeWithinNs : 1, relaxed);
    } else if (pendingSinceNs_.load(relaxed) == 0) {
        pendingSinceNs_.store(nowNs, relaxed);
    }
}

bool WakePolicy::due(uint64_t nowNs, uint64_t comingNs) {
    const uint64_t since = pendingSinceNs_.load(relaxed);
    if (since == 0 || (comingNs < kLongWaitNs && nowNs - since < kWakeWithinNs)) {
        return false;
    }
    return pendingSinceNs_.exchange(0, relaxed) != 0;
}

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

std::string shmName(std::string_view air) {
    return "/ondrel-air." + std::to_string(geteuid()) + "." + std::string(air);
}

std::string shownName(std::string_view name) {
    constexpr size_t kMaxShown = 100;
    std::string out;
    for (const char c : name.substr(0, kMaxShown)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    if (name.size() > kMaxShown) {
        out += "...";
    }
    return out;
}

std::unique_ptr<Medium> Medium::attach(const std::string& air, std::string* error) {
    if (!isValidAirName(air)) {
        *error = "invalid air name '" + shownName(air) + "': " + airNameRule();
        return nullptr;
    }
    // Airs that nobody uses would pile up, since a killed process cannot
    // remove its own: whoever joins one clears them.
    sweep();
    int fd = -1;
    Segment* seg = nullptr;
    if (!openSegment(air, true, &fd, &seg, error)) {
        return nullptr;
    }
    std::unique_ptr<Medium> m(new Medium());
    m->name_ = air;
    m->fd_ = fd;
    m->seg_ = seg;
    m->pid_ = getpid();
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
    guardMapping(seg, fd, air);
    return m;
}

bool Medium::inspect(const std::string& air, AirStatus* status, std::string* error) {
    *status = AirStatus{};
    if (!isValidAirName(air)) {
        *error = "invalid air name '" + shownName(air) + "': " + airNameRule();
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
    if (!inUse(fd)) {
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

std::vector<std::string> Medium::listAirs() { return sweep(); }

Medium::~Medium() {
    detach();
    // The mapping is kept only for threads of an object that is still alive;
    // a destroyed object has none.
    if (seg_ != nullptr) {
        unguardMapping(seg_);
        munmap(seg_, sizeof(Segment));
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Medium::joined() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return attached_;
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
    liveLock(fd_, F_UNLCK);
    struct stat st {};
    // Unlinked already when another process found the air unused meanwhile
    // and a new one took the name.
    if (!inUse(fd_) && fstat(fd_, &st) == 0 && st.st_nlink != 0) {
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

bool Medium::holds(int slot) const {
    return slot >= 0 && slot < kSlots && seg_->slots[slot].pid.load(relaxed) == pid_;
}

bool Medium::setLevel(int slot, int level, uint64_t stampNs) {
    if (slot < 0 || slot >= kSlots) {
        return false;
    }
    Slot& s = seg_->slots[slot];
    lockWriters(seg_);
    // Under the lock, as the level: a slot that another process took since
    // (or one of a damaged table) is never written.
    if (s.pid.load(relaxed) != pid_) {
        unlockWriters(seg_);
        return false;
    }
    s.level.store(level != 0 ? 1 : 0, relaxed);
    const bool changed = settleCarrier(seg_, stampNs);
    unlockWriters(seg_);
    return changed;
}

void Medium::wakeReaders() { wakeIfWaiting(seg_); }

uint64_t Medium::writeIndex() const { return seg_->writeIndex.load(std::memory_order_acquire); }

std::string Medium::damage() const {
    if (!damaged_.load()) {
        return {};
    }
    std::lock_guard<std::mutex> guard(damageMutex_);
    return damage_;
}

void Medium::markDamaged(const std::string& why) {
    std::lock_guard<std::mutex> guard(damageMutex_);
    if (damage_.empty()) {
        damage_ = why;
    }
    damaged_.store(true);
}

bool Medium::ringIndexBelievable(uint64_t* writeIndex) {
    const std::string why = ringIndexDamage(seg_, writeIndex);
    if (why.empty()) {
        return true;
    }
    markDamaged(why);
    return false;
}

bool Medium::next(int slot, uint64_t* cursor, Edge* edge, uint64_t* lost) {
    // A slot taken from us (a damaged table, a cut-off mapping) is not ours
    // to count in; the ring of a damaged air has nothing more to say.
    if (damaged_.load(relaxed) || !holds(slot)) {
        return false;
    }
    uint64_t skipped = 0;
    bool got = false;
    uint64_t wi = seg_->writeIndex.load(std::memory_order_acquire);
    if (wi < *cursor) {
        markDamaged("its count of edges went back from " + std::to_string(*cursor) + " to " +
                    std::to_string(wi));
        return false;
    }
    while (*cursor < wi) {
        // A reader a whole ring behind has lost edges, or the count is
        // nonsense: which of the two, the ring's newest entry tells.
        if (wi - *cursor > kRingEntries) {
            if (!ringIndexBelievable(&wi)) {
                return false;
            }
            if (wi - *cursor > kRingEntries) {
                skipped += wi - kRingEntries - *cursor;
                *cursor = wi - kRingEntries;
            }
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
        // Overwritten by a writer a whole ring ahead while we read it: it
        // holds a later index of this place, or is being written. Any other
        // index was never written here.
        if (before != kEntryBusy &&
            (before % kRingEntries != *cursor % kRingEntries || before < *cursor)) {
            markDamaged("its ring holds edge " + std::to_string(before) + " where edge " +
                        std::to_string(*cursor) + " belongs");
            return false;
        }
        skipped++;
        ++*cursor;
        wi = seg_->writeIndex.load(std::memory_order_acquire);
    }
    if (skipped != 0) {
        *lost += skipped;
        seg_->slots[slot].lost.fetch_add(skipped, relaxed);
    }
    return got;
}

bool Medium::waitForEdges(int slot, uint64_t cursor, int timeoutMs) {
    if (slot < 0 || slot >= kSlots) {
        return false;
    }
    Slot& s = seg_->slots[slot];
    // A thread still reading after its object left must not touch a slot
    // that another process may have taken since.
    if (s.pid.load(relaxed) != pid_ || damaged_.load(relaxed)) {
        return false;
    }
    s.waiting.store(1, std::memory_order_seq_cst);
    if (seg_->writeIndex.load(std::memory_order_seq_cst) == cursor) {
        timespec timeout{};
        timeout.tv_sec = timeoutMs / 1000;
        timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1'000'000;
        futex(&seg_->writeIndex, FUTEX_WAIT, static_cast<uint32_t>(cursor), &timeout);
    }
    s.waiting.store(0, relaxed);
    return true;
}

void Medium::scribbleEdgeCountForTests(uint64_t count) {
    seg_->writeIndex.store(count, std::memory_order_seq_cst);
    wakeReaders();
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
