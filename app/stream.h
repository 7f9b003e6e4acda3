// The receive stream: the whole receive side of the tool in one object, and
// every front end (`ondrel listen`, `ondrel learn`, `ondrel serve` with its
// MQTT, Home Assistant and web page) a sink of its events.
//
//   receive pin --decode hook--> class (its five protocols) ----------+
//               --edge tap--> row decoder (the self-learning family    +--> presses --> names
//                             and the codes file's protocols) --------+    (codes and devices),
//                         --> packager --> rtl_433 child (every other  |    learning, counters
//                             device) --JSON readings-----------------+         |
//                                                                          sinks: events,
//                                                                          notices, codes changed
//
// It owns the class's decode queue and hook, the edge queue and tap (only when
// a decoder needs edges), one wake-up for both, the row decoder, the packager
// and the rtl_433 child (when rtl_433 is chosen and found), the press logic
// of codes and of devices, the codes file (read and watched here once: a
// changed file is read again; one that no longer parses keeps the names read
// before, and says so), the one learn rule, and the counters.
//
// One press, one event, whichever decoders heard it:
//  - the class reports its five protocols. A frame that the row decoder
//    reads and the class reads too (a row of the codes file shaped like one
//    of the class's) is the class's: the row's decode is left out;
//  - the rows report theirs;
//  - rtl_433 reports the rest. A package of pulses that the class or a row
//    reads, checked with their own decoders before it is sent, never reaches
//    rtl_433; and what the class and the rows decode live claims its span of
//    board time, so that rtl_433's readings of a package overlapping it are
//    dropped (rtl_433's decoders that read the class's frames are off too,
//    unless the user turns one on).
//
// Learning (learn()): the first clean press, as `ondrel learn` has always
// defined it: a code heard in at least two identical decodes inside the
// press window (the class decodes every second frame of a burst, so a press
// of four frames or more), or one reading of a device. What the press becomes
// in the codes file is app/learning.h's.
//
// Threads. One thread feeds the stream: it calls poll() in a loop (or, with
// no sources, feedDecode() and feedTime()), and every sink call happens on
// it, with no lock of the stream held, so a sink may call back in. Any thread
// may call codes(), reload(), learn(), cancelLearn(), expireLearn(),
// counters() and wake().
#ifndef ONDREL_APP_STREAM_H
#define ONDREL_APP_STREAM_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/codes.h"
#include "app/decodes.h"
#include "app/devices.h"
#include "app/edgetap.h"
#include "app/event.h"
#include "app/learning.h"
#include "app/packager.h"
#include "app/presses.h"
#include "app/row_decoder.h"
#include "app/rtl433.h"
#include "app/wake.h"

namespace ondrel::app {

// The decoders a stream runs, as --decoders names them: "class", "rows",
// "rtl_433".
struct Decoders {
    bool classDecoder = true;  // the class's five protocols
    bool rows = true;          // the self-learning family and the codes file's protocols
    bool rtl433 = true;        // every other device, where rtl_433 is installed
};

// A list such as "class,rtl_433": nothing when it is good, else the reason
// ("--decoders" is the caller's to add).
std::optional<std::string> parseDecoders(std::string_view text, Decoders& out);
// "class,rows,rtl_433", in that order.
std::string decodersText(const Decoders& decoders);

struct StreamOptions {
    Decoders decoders;
    Rtl433Options rtl433;
    PackagerOptions packager;
    // Presses of codes and of devices (protocols: codes only; a device's
    // reading has none, and is reported only when no protocol is chosen).
    PressOptions presses;
    int tolerancePercent = 0;  // 0: the class's own (60)
    // The learned codes; empty: none (nothing is named).
    std::string codesPath;
    // False: no decode hook and no edge tap; the owner feeds decodes itself
    // (feedDecode, feedTime): a service without a board, a test, a benchmark.
    bool sources = true;
    size_t decodeQueueSize = 1024;
    size_t edgeQueueSize = 8192;
    // A wake-up that outlives the stream (a signal handler may raise it while
    // the process ends); none: the stream's own.
    Wake* wake = nullptr;
    // True for a decode (by the board time it was heard) of our own send: it
    // is dropped, as no remote's.
    std::function<bool(uint32_t boardUs)> ownSend;
    // UTC now in us since 1970; default CLOCK_REALTIME.
    std::function<int64_t()> wallClock;
};

struct StreamNotice {
    enum class Level { info, warning, error };
    Level level = Level::warning;
    std::string text;  // one line: "the receiver lost 3 edges"
};

// What the front ends are told. Called on the thread that feeds the stream
// (onCodesChanged: also on the thread that calls reload()), one call at a
// time, with no lock of the stream held.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // A press, release or frame, named from the codes file.
    virtual void onEvent(const Event& event) = 0;
    // Something worth a line on standard error or in the log.
    virtual void onNotice(const StreamNotice& notice) { (void)notice; }
    // The codes file was read again: what it held before and holds now.
    virtual void onCodesChanged(const std::shared_ptr<const Codes>& before,
                                const std::shared_ptr<const Codes>& now) {
        (void)before;
        (void)now;
    }
    // A decoder heard something that was not our own send (a decode, even
    // one that ends no press): for a sender that waits for a quiet air.
    virtual void onHeard() {}
};

struct DecoderCounters {
    uint64_t decodes = 0;  // frames decoded (rtl_433: readings handed out)
    uint64_t events = 0;   // events reported
};

struct StreamCounters {
    Decoders decoders;            // those running (rtl_433: chosen, and found)
    uint64_t lostEdges = 0;       // the board's: edges its handler never saw
    uint64_t droppedDecodes = 0;  // the decode queue was full
    uint64_t droppedEdges = 0;    // the edge queue was full
    uint64_t ownSends = 0;        // decodes of our own sends, left out
    DecoderCounters classDecoder;
    DecoderCounters rows;
    uint64_t rowsLeftToClass = 0;  // row decodes of frames the class reads
    DecoderCounters rtl433;
    uint64_t packagesOurs = 0;  // packages the class or a row reads: not sent to rtl_433
    Rtl433State rtl433State = Rtl433State::stopped;
    int rtl433Pid = -1;            // the child's, while one runs
    size_t rtl433Outstanding = 0;  // packages whose readings have not all come back
    Rtl433Stats rtl433Stats;
    PackagerStats packager;
};

// How a learn ended.
struct LearnOutcome {
    enum class End { press, timedOut, replaced, cancelled };
    End end = End::press;
    std::optional<Event> press;  // End::press: the clean press, named as heard
};

class ReceiveStream {
public:
    ReceiveStream(StreamOptions options, StreamSink& sink);
    // Removes the hook and the tap, then stops the rtl_433 child.
    ~ReceiveStream();
    ReceiveStream(const ReceiveStream&) = delete;
    ReceiveStream& operator=(const ReceiveStream&) = delete;

    // Reads the codes file (a CodesError when it cannot be read or parsed),
    // installs the decode hook and the edge tap, and starts rtl_433 when it
    // is chosen. The caller enables the receiver afterwards (and sets the
    // class's receive tolerance: the rows take tolerancePercent). Returns
    // false when rtl_433 is chosen but not installed (kRtl433NotFound says
    // so; the rest runs).
    bool start();

    // The feeding thread: waits up to maxWaitMs (-1: no limit) for what is
    // due (decodes, edges, rtl_433's output, the end of a press, a learn's
    // deadline), handles it, and hands the events to the sink.
    void poll(int maxWaitMs);
    // Wakes poll() early. Async-signal-safe.
    void wake() noexcept;

    // With no sources: the owner's decodes of the class, and its clock.
    void feedDecode(const Received& received);
    void feedTime(uint32_t nowUs);

    // The input ended: open presses are reported (and their releases).
    void finish();

    // The codes now. Any thread.
    std::shared_ptr<const Codes> codes() const;
    // Reads the codes file again now (a learn, a forget, SIGHUP). False, and
    // the names read before kept, when it does not parse; error says why.
    bool reload(std::string* error = nullptr);

    // Learns the first clean press that `request` takes from now on, or ends
    // at the deadline (at the next poll() or expireLearn() after it). One
    // learn at a time: a newer one ends an older one (End::replaced). done is
    // called once, on the feeding thread for a press, else on the thread
    // that ended it.
    void learn(const LearnRequest& request, std::chrono::steady_clock::time_point deadline,
               std::function<void(const LearnOutcome&)> done);
    // Ends a pending learn with End::cancelled (the service stops).
    void cancelLearn();
    // Ends a pending learn whose deadline has passed.
    void expireLearn();
    // The name of the pending learn; empty when none.
    std::string learning() const;

    StreamCounters counters() const;

private:
    struct Batch;
    struct PendingLearn;
    struct Stamp {
        bool exists = false;
        int64_t mtimeNs = 0;
        int64_t size = 0;
        uint64_t inode = 0;
        bool operator==(const Stamp& o) const {
            return exists == o.exists && mtimeNs == o.mtimeNs && size == o.size && inode == o.inode;
        }
    };

    // One round of the stream: `work` runs with the stream's lock held and
    // fills a batch, which goes to the sinks once the lock is let go.
    template <typename Work>
    void inRound(Work&& work);
    void process(Batch& batch);
    void finishRound(Batch& batch);
    void handleDecode(const Received& received, Batch& batch);
    void handleRowDecode(const RowDecode& decode, Batch& batch);
    void handlePackage(Package&& package);
    void handleReading(const Rtl433Reading& reading, Batch& batch);
    void handleTime(uint32_t nowUs, Batch& batch);
    void checkCounters(Batch& batch);
    void countEvents(const std::vector<Event>& events, size_t from);
    void learnFrom(const std::vector<Event>& presses, Batch& batch);
    void endLearn(LearnOutcome::End end, bool onlyExpired);
    void deliver(Batch& batch);
    void name(Event& event) const;
    int timeoutMs(uint32_t nowUs);
    bool classReads(const std::vector<uint32_t>& frame) const;
    bool classDecodes(const std::vector<uint32_t>& durations) const;
    bool packageIsOurs(const Package& package);
    void buildRows();
    void linkSinks();
    Stamp stampOf() const;
    bool loadCodes(bool force, Batch& batch, std::string* error);
    int64_t wallAt(uint32_t boardUs) const;

    StreamOptions options_;
    StreamSink& sink_;
    // Held by the feeding thread while it handles a round and hands it to the
    // sink, and by reload(): the sink hears each round whole and in order.
    // Recursive: a sink may call reload() (a learn's done).
    std::recursive_mutex feedMutex_;
    // Everything below but the queues' producer ends. Taken after
    // feedMutex_, never before it.
    mutable std::mutex mutex_;
    Batch* current_ = nullptr;  // the round being handled

    std::unique_ptr<Wake> ownWake_;
    Wake* wake_ = nullptr;
    std::unique_ptr<DecodeQueue> decodes_;
    std::unique_ptr<EdgeQueue> edges_;
    std::unique_ptr<DecodeSource> decodeSource_;
    std::unique_ptr<EdgeSource> edgeSource_;

    std::shared_ptr<const Codes> codes_;
    Stamp stamp_;
    std::chrono::steady_clock::time_point lastStampCheck_{};

    std::vector<Row> rowsRead_;
    std::unique_ptr<RowDecoder> rowDecoder_;
    std::unique_ptr<RowDecoder> rowChecker_;  // reads packages before rtl_433 does
    bool rowCheckHit_ = false;
    uint32_t checkerUs_ = 0;  // the checker's own clock
    std::unique_ptr<Packager> packager_;
    std::unique_ptr<Rtl433> rtl_;
    std::vector<std::string> rtlNotices_;
    // Packages sent to rtl_433 whose readings may still come, by their span:
    // their durations go with their events (the web page plots them).
    struct Kept {
        uint32_t startUs;
        uint32_t endUs;
        std::vector<uint32_t> durations;
    };
    std::vector<Kept> kept_;
    std::vector<EdgeSink*> edgeSinks_;

    PressTracker presses_;
    DevicePressTracker devices_;
    std::unique_ptr<PendingLearn> learn_;

    StreamCounters counters_;
    // What the notices said so far.
    uint64_t lostSaid_ = 0;
    uint64_t droppedDecodesSaid_ = 0;
    uint64_t droppedEdgesSaid_ = 0;
    uint64_t droppedPackagesSaid_ = 0;
    std::chrono::steady_clock::time_point packagesSaidAt_{};
};

}  // namespace ondrel::app

#endif
