// The decoder of protocol rows: reads any set of rows from the receive pin's
// edges, the way the class reads its own, and reports each frame it reads
// with the board-time span the frame covers, so that the receive stream can
// drop a report of the same frames by another decoder.
//
// Framing. A phase longer than a row's separation limit (separationUs(),
// either level) ends a capture for that row and opens the next. A row
// without a trailer reads the capture between two sync lows, as the class
// does: the closing low must match the opening one within
// Ondrel::kGapMatchUs, and the opening one measures the pulse length (its
// duration over sync.low). A row with a trailer reads the capture that its
// trailer's low ends, however long that low lasts (the last frame of a send
// ends in silence, seen through onIdle), and measures the pulse length from
// the frame's own sync. Every phase of a frame must then lie within the
// tolerance (a percentage of the measured pulse length: the row's own, else
// the decoder's) of the row's, with `zero` tried before `one`, as the class
// tries them.
//
// The class's rows (bits 0) read as many bits as a capture holds, exactly as
// the class reads them (3 to 33); every other row reads its own bit count
// only. At one closing phase the rows are tried in their order and the first
// that reads the frame reports it, as the class tries its protocols.
#ifndef ONDREL_APP_ROW_DECODER_H
#define ONDREL_APP_ROW_DECODER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "app/edges.h"
#include "app/protocols.h"
#include "library/Ondrel.h"

namespace ondrel::app {

struct RowDecode {
    size_t row = 0;  // index into the decoder's rows()
    Word word;
    uint32_t pulseUs = 0;  // measured
    // Board time (micros()) of the frame's first rising edge, and of the end
    // of the low that ended it: the edge that closed it, or the onIdle() time
    // at which its trailer's low had lasted long enough.
    uint32_t startUs = 0;
    uint32_t endUs = 0;
    // The frame's phases, entry 0 the separation that opened the capture (as
    // in Ondrel::Decode); the low that closed it is not among them.
    std::vector<uint32_t> durationsUs;
};

class RowDecoder : public EdgeSink {
public:
    using Report = std::function<void(const RowDecode&)>;

    // Rows that do not pass checkRow() are never read. report is called on
    // the caller's thread, from onEdge() or onIdle().
    RowDecoder(std::vector<Row> rows, Report report,
               int tolerancePercent = Ondrel::kDefaultReceiveTolerance);

    void onEdge(const Edge& edge) override;
    void onIdle(uint32_t nowUs) override;

    const std::vector<Row>& rows() const { return rows_; }
    uint64_t decodes() const { return decodes_; }

private:
    struct Plan {
        bool usable = false;
        bool trailer = false;   // trailer framing; else the sync straddles two frames
        bool variable = false;  // the class's rows: bits read from the capture
        int tolerancePercent = 0;
        uint32_t separationUs = 0;
        unsigned phases = 0;        // a frame's phases between the two separations
        unsigned markedPhases = 0;  // the same for the marked form; 0 for none
        // The last separation this row saw.
        bool haveSeparation = false;
        uint64_t separationIndex = 0;
        uint32_t separationDurationUs = 0;
        uint32_t separationEndUs = 0;
        uint8_t separationLevel = 0;
        // The phase index whose low onIdle() already read as this row's end.
        uint64_t idleIndex = UINT64_MAX;
    };
    struct Closing {
        uint64_t index;  // the closing phase's index
        uint32_t durationUs;
        uint32_t endUs;
        uint8_t level;
    };
    void separation(const Edge& edge);
    // Each true when the row read the frame that the closing phase ends, and
    // reported it.
    bool tryRow(size_t r, const Closing& closing);
    bool readStraddling(size_t r, const Plan& plan, const Closing& closing, unsigned phases);
    bool readTrailed(size_t r, const Plan& plan, const Closing& closing, unsigned phases);
    // The frame's bits from the phase at index base on; false when a symbol
    // reads as neither.
    bool readBits(const Row& row, bool marked, uint64_t base, uint32_t pulseUs, uint32_t window,
                  Word& word) const;
    void report(size_t r, const Plan& plan, const Closing& closing, unsigned phases, Word word,
                uint32_t pulseUs);
    uint32_t phase(uint64_t index) const { return ring_[index & mask_]; }

    std::vector<Row> rows_;
    std::vector<Plan> plans_;
    Report report_;
    int tolerancePercent_;
    std::vector<uint32_t> ring_;  // the latest phases, by index & mask_
    uint64_t mask_ = 0;
    uint64_t count_ = 0;  // phases seen
    uint32_t leastSeparationUs_ = UINT32_MAX;
    uint32_t leastTrailerSeparationUs_ = UINT32_MAX;
    uint32_t lastEndUs_ = 0;
    uint8_t lastLevel_ = 0;
    // The phase index whose low onIdle() read as a frame's end, so that its
    // edge does not report the frame again.
    uint64_t idleDecodedIndex_ = UINT64_MAX;
    uint64_t decodes_ = 0;
};

}  // namespace ondrel::app

#endif
