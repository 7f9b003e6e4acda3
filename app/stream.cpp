#include "app/stream.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sstream>

#include "gpio/board.h"
#include "gpio/gpio.h"
#include "library/Ondrel.h"

namespace ondrel::app {
namespace {

using Clock = std::chrono::steady_clock;

int64_t realtimeUs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Microseconds as a poll() timeout in ms, rounded up; -1 stays -1.
int ceilMs(std::optional<uint32_t> us) {
    if (!us) {
        return -1;
    }
    return static_cast<int>(std::min<uint32_t>((*us + 999) / 1000, 60000));
}

int sooner(int a, int b) {
    if (a < 0) {
        return b;
    }
    if (b < 0) {
        return a;
    }
    return std::min(a, b);
}

bool sameSymbol(const std::optional<Symbol>& a, const std::optional<Symbol>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool sameRow(const Row& a, const Row& b) {
    return a.name == b.name && a.number == b.number && a.pulseUs == b.pulseUs && a.sync == b.sync &&
           a.zero == b.zero && a.one == b.one && a.syncFirst == b.syncFirst &&
           a.inverted == b.inverted && a.bits == b.bits && sameSymbol(a.trailer, b.trailer) &&
           a.repeat == b.repeat && a.coding == b.coding && a.markBits == b.markBits &&
           a.markIndex == b.markIndex && a.tolerancePercent == b.tolerancePercent &&
           a.separationUs == b.separationUs;
}

bool sameRows(const std::vector<Row>& a, const std::vector<Row>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameRow);
}

// A package as an event's durations, laid out as the web page plots a
// device's package (web::packageDurations): the silence after it first, then
// each pulse and the gap after it, but the last gap.
std::vector<uint32_t> packageDurations(const ook::Package& pulses) {
    std::vector<uint32_t> d;
    if (pulses.empty()) {
        return d;
    }
    d.reserve(2 * pulses.size());
    d.push_back(pulses.back().gapUs);
    for (const ook::Pulse& p : pulses) {
        d.push_back(p.pulseUs);
        d.push_back(p.gapUs);
    }
    d.pop_back();
    return d;
}

// Packages whose readings have not come back after this long never will
// (their marker went by, or the child died).
constexpr uint32_t kKeepPackageUs = 10000000;
constexpr size_t kMaxKeptPackages = 64;
// How often a stalled rtl_433's dropped packages are told, at most.
constexpr auto kDropNoticeEvery = std::chrono::seconds(10);

}  // namespace

// --- the decoders' names ---------------------------------------------------

std::optional<std::string> parseDecoders(std::string_view text, Decoders& out) {
    Decoders d{false, false, false};
    bool any = false;
    std::string item;
    std::istringstream in{std::string(text)};
    bool bad = text.empty() || text.back() == ',';
    while (!bad && std::getline(in, item, ',')) {
        if (item == "class") {
            d.classDecoder = true;
        } else if (item == "rows") {
            d.rows = true;
        } else if (item == "rtl_433") {
            d.rtl433 = true;
        } else {
            bad = true;
        }
        any = true;
    }
    if (bad || !any) {
        return "must list decoders class, rows and rtl_433, separated by commas (got '" +
               std::string(text) + "')";
    }
    out = d;
    return std::nullopt;
}

std::string decodersText(const Decoders& d) {
    std::string s;
    for (const auto& [on, name] : {std::pair<bool, const char*>{d.classDecoder, "class"},
                                   {d.rows, "rows"},
                                   {d.rtl433, "rtl_433"}}) {
        if (on) {
            s += (s.empty() ? "" : ",") + std::string(name);
        }
    }
    return s;
}

// --- what one round hands to the sink ----------------------------------------

struct ReceiveStream::Batch {
    std::vector<Event> events;
    std::vector<StreamNotice> notices;
    bool heard = false;
    std::shared_ptr<const Codes> codesBefore;  // set when the file was read again
    std::shared_ptr<const Codes> codesNow;
    std::vector<std::pair<std::function<void(const LearnOutcome&)>, LearnOutcome>> learned;
};

template <typename Work>
void ReceiveStream::inRound(Work&& work) {
    std::lock_guard<std::recursive_mutex> feeding(feedMutex_);
    Batch batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = &batch;
        work(batch);
        current_ = nullptr;
    }
    deliver(batch);
}

struct ReceiveStream::PendingLearn {
    LearnRequest request;
    Clock::time_point deadline;
    std::function<void(const LearnOutcome&)> done;
    PressTracker codes;
    DevicePressTracker devices;

    static PressOptions rule() {
        // The first clean press: two identical decodes at least, inside the
        // press window; a device's reading is one already.
        PressOptions o;
        o.minRepeats = 2;
        o.durations = false;
        return o;
    }
    static PressOptions deviceRule() {
        PressOptions o;
        o.durations = false;
        return o;
    }
    PendingLearn() : codes(rule()), devices(deviceRule()) {}
};

// --- life ------------------------------------------------------------------

ReceiveStream::ReceiveStream(StreamOptions options, StreamSink& sink)
    : options_(std::move(options)),
      sink_(sink),
      codes_(std::make_shared<Codes>()),
      presses_(options_.presses),
      devices_(options_.presses) {
    if (!options_.wallClock) {
        options_.wallClock = realtimeUs;
    }
    if (options_.wake == nullptr) {
        ownWake_ = std::make_unique<Wake>();
        wake_ = ownWake_.get();
    } else {
        wake_ = options_.wake;
    }
    if (!options_.sources) {
        options_.decoders.rtl433 = false;  // nothing to cut into packages
    }
    counters_.decoders = options_.decoders;
}

ReceiveStream::~ReceiveStream() {
    // No handler is inside the hook or the tap once these return.
    decodeSource_.reset();
    edgeSource_.reset();
    rtl_.reset();
}

bool ReceiveStream::start() {
    std::lock_guard<std::recursive_mutex> feeding(feedMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!options_.codesPath.empty()) {
        stamp_ = stampOf();
        codes_ = std::make_shared<Codes>(Codes::load(options_.codesPath));
    }
    buildRows();
    bool found = true;
    if (options_.decoders.rtl433) {
        rtl_ = std::make_unique<Rtl433>(options_.rtl433,
                                        [this](const std::string& s) { rtlNotices_.push_back(s); });
        if (!rtl_->start() && rtl_->state() == Rtl433State::notInstalled) {
            found = false;
            counters_.decoders.rtl433 = false;
        } else {
            packager_ = std::make_unique<Packager>(
                options_.packager, [this](Package&& p) { handlePackage(std::move(p)); },
                options_.wallClock);
            linkSinks();
        }
    }
    if (options_.sources) {
        // The queues exist before the hook and the tap that fill them.
        decodes_ = std::make_unique<DecodeQueue>(options_.decodeQueueSize, *wake_);
        if (options_.decoders.classDecoder) {
            decodeSource_ = std::make_unique<DecodeSource>(*decodes_);
        }
        if (rowDecoder_ || packager_) {
            edges_ = std::make_unique<EdgeQueue>(options_.edgeQueueSize, EdgeWakeRule{}, *wake_);
            edgeSource_ = std::make_unique<EdgeSource>(*edges_);
        }
    }
    lostSaid_ = board::lostEdges();
    return found;
}

void ReceiveStream::buildRows() {
    if (!options_.decoders.rows || !options_.sources) {
        return;
    }
    const std::vector<Row> rows = codes_->protocols().decoderRows();
    if (rowDecoder_ && sameRows(rows, rowsRead_)) {
        return;
    }
    rowsRead_ = rows;
    const int tolerance = options_.tolerancePercent != 0 ? options_.tolerancePercent
                                                         : Ondrel::kDefaultReceiveTolerance;
    rowDecoder_ = std::make_unique<RowDecoder>(
        rows, [this](const RowDecode& d) { handleRowDecode(d, *current_); }, tolerance);
    rowChecker_ = std::make_unique<RowDecoder>(
        rows, [this](const RowDecode&) { rowCheckHit_ = true; }, tolerance);
    linkSinks();
}

// The rows first: a frame they read claims its span before the packager
// hands on the package that holds it.
void ReceiveStream::linkSinks() {
    edgeSinks_.clear();
    if (rowDecoder_) {
        edgeSinks_.push_back(rowDecoder_.get());
    }
    if (packager_) {
        edgeSinks_.push_back(packager_.get());
    }
}

// --- the codes file ----------------------------------------------------------

ReceiveStream::Stamp ReceiveStream::stampOf() const {
    struct stat s {};
    if (::stat(options_.codesPath.c_str(), &s) != 0) {
        return {};
    }
    return {true, static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec,
            static_cast<int64_t>(s.st_size), static_cast<uint64_t>(s.st_ino)};
}

// Called with mutex_ held.
bool ReceiveStream::loadCodes(bool force, Batch& batch, std::string* error) {
    if (options_.codesPath.empty()) {
        return true;
    }
    const Stamp now = stampOf();
    if (!force && now == stamp_) {
        return true;
    }
    stamp_ = now;
    std::shared_ptr<const Codes> fresh;
    try {
        fresh = std::make_shared<Codes>(Codes::load(options_.codesPath));
    } catch (const CodesError& e) {
        if (error != nullptr) {
            *error = e.what();
        }
        batch.notices.push_back({StreamNotice::Level::error,
                                 std::string(e.what()) + " (the names read before stay in use)"});
        return false;
    }
    if (!batch.codesBefore) {
        batch.codesBefore = codes_;
    }
    codes_ = fresh;
    batch.codesNow = fresh;
    buildRows();
    return true;
}

std::shared_ptr<const Codes> ReceiveStream::codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
}

bool ReceiveStream::reload(std::string* error) {
    bool ok = false;
    inRound([&](Batch& batch) { ok = loadCodes(true, batch, error); });
    return ok;
}

// --- one round -----------------------------------------------------------------

int64_t ReceiveStream::wallAt(uint32_t boardUs) const {
    return options_.wallClock() - static_cast<int32_t>(micros() - boardUs);
}

int ReceiveStream::timeoutMs(uint32_t nowUs) {
    int t = -1;
    if (edges_) {
        t = sooner(t, edges_->timeoutMs(nowUs));
    }
    if (rtl_) {
        t = sooner(t, rtl_->timeoutMs());
    }
    if (packager_) {
        t = sooner(t, ceilMs(packager_->untilDeadline(nowUs)));
    }
    t = sooner(t, ceilMs(presses_.untilDeadline(nowUs)));
    if (!rtl_ || rtl_->outstanding() == 0) {
        t = sooner(t, ceilMs(devices_.untilDeadline(nowUs)));
    }
    if (learn_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(learn_->deadline - Clock::now())
                .count();
        t = sooner(t, static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60000)));
        t = sooner(t, ceilMs(learn_->codes.untilDeadline(nowUs)));
    }
    return t;
}

void ReceiveStream::poll(int maxWaitMs) {
    std::vector<pollfd> fds;
    int timeout = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fds.push_back(pollfd{wake_->fd(), POLLIN, 0});
        if (rtl_) {
            rtl_->pollFds(fds);
        }
        timeout = timeoutMs(micros());
    }
    if (maxWaitMs >= 0) {
        timeout = timeout < 0 ? maxWaitMs : std::min(timeout, maxWaitMs);
    }
    // Only this thread changes the child's descriptors: they stay valid.
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        wake_->wait(0);  // taken before the queues are looked at
    }
    inRound([this](Batch& batch) { process(batch); });
}

void ReceiveStream::wake() noexcept { wake_->raise(); }

// Called with mutex_ held.
void ReceiveStream::process(Batch& batch) {
    const uint32_t nowUs = micros();
    if (decodes_) {
        Received r;
        // Decodes first: their claims come before the packages of this round.
        while (decodes_->pop(r)) {
            handleDecode(r, batch);
        }
    }
    if (edges_) {
        edges_->drain(nowUs, edgeSinks_);
    }
    if (rtl_) {
        std::vector<Rtl433Reading> readings;
        rtl_->service(readings);
        for (const Rtl433Reading& r : readings) {
            handleReading(r, batch);
        }
        for (std::string& s : rtlNotices_) {
            batch.notices.push_back({StreamNotice::Level::warning, std::move(s)});
        }
        rtlNotices_.clear();
    }
    handleTime(nowUs, batch);
    checkCounters(batch);
    finishRound(batch);
}

// Called with mutex_ held: the learn's deadline, the names, once a round.
void ReceiveStream::finishRound(Batch& batch) {
    if (learn_ && Clock::now() >= learn_->deadline) {
        LearnOutcome o;
        o.end = LearnOutcome::End::timedOut;
        batch.learned.emplace_back(std::move(learn_->done), std::move(o));
        learn_.reset();
    }
    const auto now = Clock::now();
    // A name learned in another terminal shows with the next press.
    if (!batch.events.empty() || !batch.learned.empty() ||
        now - lastStampCheck_ >= std::chrono::seconds(1)) {
        lastStampCheck_ = now;
        loadCodes(false, batch, nullptr);
    }
    for (Event& e : batch.events) {
        name(e);
    }
    for (auto& [done, outcome] : batch.learned) {
        if (outcome.press) {
            name(*outcome.press);
        }
    }
}

void ReceiveStream::name(Event& event) const {
    if (isDeviceReading(event)) {
        if (const LearnedCode* d = codes_->findDevice(event.fields)) {
            event.name = d->name;
        }
        return;
    }
    if (const auto found = codes_->lookup(event.protocol, event.bits, event.value)) {
        event.name = found->name;
        event.state = found->state;
    }
}

void ReceiveStream::countEvents(const std::vector<Event>& events, size_t from) {
    for (size_t i = from; i < events.size(); i++) {
        const Event& e = events[i];
        DecoderCounters& c = isDeviceReading(e)      ? counters_.rtl433
                             : e.protocol.isNumber() ? counters_.classDecoder
                                                     : counters_.rows;
        ++c.events;
    }
}

void ReceiveStream::handleDecode(const Received& r, Batch& batch) {
    const Ondrel::Decode& d = r.decode;
    ++counters_.classDecoder.decodes;
    if (d.value != 0 && rtl_) {
        uint32_t frameUs = 0;
        for (uint32_t i = 0; i < d.changeCount && i < Ondrel::kMaxChanges; ++i) {
            frameUs += d.durations[i];
        }
        // From the gap that opened the frame to the edge that decoded it.
        rtl_->claim(r.boardUs - frameUs, r.boardUs);
    }
    // Noise decodes to all zero bits more than to anything else; the class
    // never shows 0 as available either.
    if (d.value == 0) {
        return;
    }
    if (options_.ownSend && options_.ownSend(r.boardUs)) {
        ++counters_.ownSends;
        return;
    }
    batch.heard = true;
    const size_t from = batch.events.size();
    presses_.onDecode(r, batch.events);
    countEvents(batch.events, from);
    if (learn_) {
        std::vector<Event> presses;
        learn_->codes.onDecode(r, presses);
        learnFrom(presses, batch);
    }
}

// The frame of a row decode, as the class would hear it repeated: does the
// class read it (a code it reports)?
bool ReceiveStream::classReads(const std::vector<uint32_t>& frame) const {
    if (frame.size() < 2) {
        return false;
    }
    std::vector<uint32_t> repeated;
    repeated.reserve(3 * frame.size() + 1);
    repeated.push_back(frame[0]);
    for (int copy = 0; copy < 3; copy++) {
        repeated.insert(repeated.end(), frame.begin() + 1, frame.end());
        repeated.push_back(frame[0]);
    }
    return classDecodes(repeated);
}

bool ReceiveStream::classDecodes(const std::vector<uint32_t>& durations) const {
    bool found = false;
    const int tolerance = options_.tolerancePercent != 0 ? options_.tolerancePercent
                                                         : Ondrel::kDefaultReceiveTolerance;
    Ondrel::decodeDurations(
        durations.data(), durations.size(), tolerance,
        [](const Ondrel::Decode& d, void* context) {
            if (d.value != 0) {
                *static_cast<bool*>(context) = true;
            }
        },
        &found);
    return found;
}

void ReceiveStream::handleRowDecode(const RowDecode& d, Batch& batch) {
    ++counters_.rows.decodes;
    const Row& row = rowDecoder_->rows()[d.row];
    // A row shaped like one of the class's: the class reports these frames.
    if (options_.decoders.classDecoder && classReads(d.durationsUs)) {
        ++counters_.rowsLeftToClass;
        return;
    }
    if (rtl_) {
        rtl_->claim(d.startUs, d.endUs);
    }
    if (options_.ownSend && options_.ownSend(d.endUs)) {
        ++counters_.ownSends;
        return;
    }
    batch.heard = true;
    const int64_t wallUs = wallAt(d.endUs);
    const size_t from = batch.events.size();
    presses_.onRowDecode(d, row, wallUs, batch.events);
    countEvents(batch.events, from);
    if (learn_) {
        std::vector<Event> presses;
        learn_->codes.onRowDecode(d, row, wallUs, presses);
        learnFrom(presses, batch);
    }
}

// Whether the class or a row reads the package's frames: then it is theirs,
// and rtl_433 never sees it. A package that holds one frame (a coding whose
// frames are apart by more than the packager's cut) is read as the frame
// repeated, as the live decoders hear it.
bool ReceiveStream::packageIsOurs(const Package& package) {
    const ook::Package& p = package.pulses;
    if (p.empty()) {
        return false;
    }
    if (options_.decoders.classDecoder) {
        std::vector<uint32_t> durations;
        durations.reserve(6 * p.size() + 1);
        durations.push_back(p.back().gapUs);
        for (int copy = 0; copy < 3; copy++) {
            for (const ook::Pulse& q : p) {
                durations.push_back(q.pulseUs);
                durations.push_back(q.gapUs);
            }
        }
        if (classDecodes(durations)) {
            return true;
        }
    }
    if (rowChecker_) {
        // Once as it came, after a silence; and three times over. The last
        // gap of the last copy is a silence that no edge ends, as a trailer's
        // low that ends a send. The checker's clock is its own.
        for (const int copies : {1, 3}) {
            rowCheckHit_ = false;
            checkerUs_ += 1000000;
            rowChecker_->onEdge(Edge{checkerUs_, 1000000, 0});
            for (int copy = 0; copy < copies; copy++) {
                for (size_t i = 0; i < p.size(); i++) {
                    checkerUs_ += p[i].pulseUs;
                    rowChecker_->onEdge(Edge{checkerUs_, p[i].pulseUs, 1});
                    if (copy + 1 < copies || i + 1 < p.size()) {
                        checkerUs_ += p[i].gapUs;
                        rowChecker_->onEdge(Edge{checkerUs_, p[i].gapUs, 0});
                    }
                }
            }
            rowChecker_->onIdle(checkerUs_ + 1000000);
            checkerUs_ += 1000000;
            // Set by the checker's callback, inside onEdge() and onIdle().
            // cppcheck-suppress knownConditionTrueFalse
            if (rowCheckHit_) {
                return true;
            }
        }
    }
    return false;
}

void ReceiveStream::handlePackage(Package&& package) {
    if (packageIsOurs(package)) {
        ++counters_.packagesOurs;
        return;
    }
    if (options_.presses.durations) {
        if (kept_.size() >= kMaxKeptPackages) {
            kept_.erase(kept_.begin());
        }
        kept_.push_back({package.startUs, package.endUs, packageDurations(package.pulses)});
    }
    rtl_->send(package);
}

void ReceiveStream::handleReading(const Rtl433Reading& reading, Batch& batch) {
    ++counters_.rtl433.decodes;
    if (options_.ownSend && options_.ownSend(reading.endUs)) {
        ++counters_.ownSends;
        return;
    }
    batch.heard = true;
    // A device's reading has no protocol: only without a choice of them.
    if (options_.presses.protocols.empty()) {
        const size_t from = batch.events.size();
        devices_.onReading(reading, batch.events);
        for (size_t i = from; i < batch.events.size(); i++) {
            Event& e = batch.events[i];
            if (e.kind == EventKind::release) {
                continue;
            }
            for (const Kept& k : kept_) {
                if (k.startUs == reading.startUs && k.endUs == reading.endUs) {
                    e.durationsUs = k.durations;
                    break;
                }
            }
        }
        countEvents(batch.events, from);
    }
    if (learn_) {
        std::vector<Event> presses;
        learn_->devices.onReading(reading, presses);
        learnFrom(presses, batch);
    }
}

void ReceiveStream::handleTime(uint32_t nowUs, Batch& batch) {
    const size_t from = batch.events.size();
    presses_.onTime(nowUs, batch.events);
    // Not while rtl_433 has a package that may go on with the press: its
    // readings come back after their board time.
    if (!rtl_ || rtl_->outstanding() == 0) {
        devices_.onTime(nowUs, batch.events);
    }
    countEvents(batch.events, from);
    if (learn_) {
        std::vector<Event> ignored;  // a learn's presses end unreported
        learn_->codes.onTime(nowUs, ignored);
        if (!rtl_ || rtl_->outstanding() == 0) {
            learn_->devices.onTime(nowUs, ignored);
        }
    }
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) {
                                   const uint32_t age = nowUs - k.endUs;
                                   return age > kKeepPackageUs && age < 0x80000000u;
                               }),
                kept_.end());
}

void ReceiveStream::learnFrom(const std::vector<Event>& presses, Batch& batch) {
    for (const Event& e : presses) {
        if (!learn_ || e.kind != EventKind::press || !learnTakes(learn_->request, e)) {
            continue;
        }
        LearnOutcome o;
        o.press = e;
        batch.learned.emplace_back(std::move(learn_->done), std::move(o));
        learn_.reset();
    }
}

// Called with mutex_ held.
void ReceiveStream::checkCounters(Batch& batch) {
    const uint64_t lost = board::lostEdges();
    if (lost != lostSaid_) {
        batch.notices.push_back(
            {StreamNotice::Level::warning,
             "the receiver lost " + std::to_string(lost - lostSaid_) + " edges"});
        lostSaid_ = lost;
    }
    if (decodes_ && decodes_->dropped() != droppedDecodesSaid_) {
        batch.notices.push_back(
            {StreamNotice::Level::warning,
             std::to_string(decodes_->dropped() - droppedDecodesSaid_) +
                 " decodes dropped: the queue was full while the output was held up"});
        droppedDecodesSaid_ = decodes_->dropped();
    }
    if (edges_ && edges_->dropped() != droppedEdgesSaid_) {
        batch.notices.push_back(
            {StreamNotice::Level::warning,
             std::to_string(edges_->dropped() - droppedEdgesSaid_) +
                 " edges dropped: the queue was full while the output was held up"});
        droppedEdgesSaid_ = edges_->dropped();
    }
    if (rtl_ && rtl_->state() != Rtl433State::notInstalled) {
        const uint64_t dropped = rtl_->stats().packagesDropped;
        const auto now = Clock::now();
        if (dropped != droppedPackagesSaid_ && now - packagesSaidAt_ >= kDropNoticeEvery) {
            batch.notices.push_back(
                {StreamNotice::Level::warning,
                 std::to_string(dropped - droppedPackagesSaid_) +
                     " packages dropped before rtl_433 read them: it did not keep up"});
            droppedPackagesSaid_ = dropped;
            packagesSaidAt_ = now;
        }
    }
}

// Called with feedMutex_ held, mutex_ not.
void ReceiveStream::deliver(Batch& batch) {
    if (batch.codesNow) {
        sink_.onCodesChanged(batch.codesBefore, batch.codesNow);
    }
    for (const StreamNotice& n : batch.notices) {
        sink_.onNotice(n);
    }
    if (batch.heard) {
        sink_.onHeard();
    }
    for (const Event& e : batch.events) {
        sink_.onEvent(e);
    }
    for (auto& [done, outcome] : batch.learned) {
        if (done) {
            done(outcome);
        }
    }
}

// --- fed by the owner ----------------------------------------------------------

void ReceiveStream::feedDecode(const Received& received) {
    inRound([&](Batch& batch) {
        handleDecode(received, batch);
        finishRound(batch);
    });
}

void ReceiveStream::feedTime(uint32_t nowUs) {
    inRound([&](Batch& batch) {
        handleTime(nowUs, batch);
        finishRound(batch);
    });
}

void ReceiveStream::finish() {
    inRound([this](Batch& batch) {
        presses_.finish(batch.events);
        devices_.finish(batch.events);
        countEvents(batch.events, 0);
        finishRound(batch);
    });
}

// --- learning ------------------------------------------------------------------

void ReceiveStream::learn(const LearnRequest& request, Clock::time_point deadline,
                          std::function<void(const LearnOutcome&)> done) {
    std::function<void(const LearnOutcome&)> older;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (learn_) {
            older = std::move(learn_->done);
        }
        learn_ = std::make_unique<PendingLearn>();
        learn_->request = request;
        learn_->deadline = deadline;
        learn_->done = std::move(done);
    }
    wake();  // the deadline is one to wait for
    if (older) {
        LearnOutcome o;
        o.end = LearnOutcome::End::replaced;
        older(o);
    }
}

void ReceiveStream::endLearn(LearnOutcome::End end, bool onlyExpired) {
    std::function<void(const LearnOutcome&)> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!learn_ || (onlyExpired && Clock::now() < learn_->deadline)) {
            return;
        }
        done = std::move(learn_->done);
        learn_.reset();
    }
    if (done) {
        LearnOutcome o;
        o.end = end;
        done(o);
    }
}

void ReceiveStream::cancelLearn() { endLearn(LearnOutcome::End::cancelled, false); }

void ReceiveStream::expireLearn() { endLearn(LearnOutcome::End::timedOut, true); }

std::string ReceiveStream::learning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return learn_ ? learn_->request.name : std::string();
}

// --- counters ------------------------------------------------------------------

StreamCounters ReceiveStream::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StreamCounters c = counters_;
    c.lostEdges = board::lostEdges();
    c.droppedDecodes = decodes_ ? decodes_->dropped() : 0;
    c.droppedEdges = edges_ ? edges_->dropped() : 0;
    if (rtl_) {
        c.rtl433State = rtl_->state();
        c.rtl433Pid = static_cast<int>(rtl_->pid());
        c.rtl433Outstanding = rtl_->outstanding();
        c.rtl433Stats = rtl_->stats();
    }
    if (packager_) {
        c.packager = packager_->stats();
    }
    return c;
}

}  // namespace ondrel::app
