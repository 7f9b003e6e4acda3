// The row decoder on whole waveforms: the class's rows read exactly as the
// class reads them, every other kind of row (sync first or last, trailer or
// none, pulse widths or gaps, complemented, 64 bits, the family's pairs and
// its dim form) read back as encoded, and the spans, the idle end of a send
// and the tolerance.
#include "app/row_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "app/frames.h"
#include "app/protocols.h"
#include "app/selflearning.h"
#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"
#include "tests/app/rows.h"
#include "tests/library/board.h"

namespace ondrel::test {
namespace {

using app::Word;

// --- the class's rows -------------------------------------------------------

struct ClassDecode {
    uint32_t value, bits, delayUs, protocol;
    size_t closingIndex;  // the duration whose arrival decoded it
    bool operator==(const ClassDecode& o) const {
        return std::tie(value, bits, delayUs, protocol, closingIndex) ==
               std::tie(o.value, o.bits, o.delayUs, o.protocol, o.closingIndex);
    }
};

std::ostream& operator<<(std::ostream& os, const ClassDecode& d) {
    return os << "{" << d.value << "/" << d.bits << " bits, " << d.delayUs << " us, P" << d.protocol
              << ", at " << d.closingIndex << "}";
}

std::vector<ClassDecode> classDecodes(const std::vector<uint32_t>& durations, int tolerance) {
    std::vector<ClassDecode> out;
    Ondrel::decodeDurations(
        durations.data(), durations.size(), tolerance,
        [](const Ondrel::Decode& d, void* context) {
            static_cast<std::vector<ClassDecode>*>(context)->push_back(
                {d.value, d.bitLength, d.delayUs, d.protocol, static_cast<size_t>(d.endIndex)});
        },
        &out);
    return out;
}

std::vector<ClassDecode> rowDecodes(const std::vector<uint32_t>& durations, int tolerance,
                                    std::vector<std::vector<uint32_t>>* captures = nullptr) {
    Recorder rec(app::classRows(), tolerance);
    rec.feed(edgesOf(durations, 0));
    std::vector<ClassDecode> out;
    for (const auto& r : rec.reports) {
        const Row& row = rec.decoder.rows()[r.decode.row];
        out.push_back({static_cast<uint32_t>(r.decode.word.value), r.decode.word.bits,
                       r.decode.pulseUs, static_cast<uint32_t>(row.number), r.edges - 1});
        if (captures != nullptr) {
            captures->push_back(r.decode.durationsUs);
        }
    }
    return out;
}

// The class decodes on every second matching gap; the row decoder on every
// one. So each of the class's decodes must be one of the row decoder's, at
// the same duration, and each of the row decoder's must be what the class
// reads of that frame alone (led in by its own opening gap twice, so that
// its closing gap is the second match).
void expectReadsAsTheClassReads(const std::vector<uint32_t>& durations, int tolerance) {
    const std::vector<ClassDecode> byClass = classDecodes(durations, tolerance);
    std::vector<std::vector<uint32_t>> captures;
    const std::vector<ClassDecode> byRows = rowDecodes(durations, tolerance, &captures);
    size_t next = 0;
    for (const ClassDecode& c : byClass) {
        while (next < byRows.size() && byRows[next].closingIndex < c.closingIndex) {
            next++;
        }
        ASSERT_LT(next, byRows.size()) << "the rows missed " << c;
        EXPECT_EQ(byRows[next], c);
    }
    for (size_t i = 0; i < byRows.size(); i++) {
        std::vector<uint32_t> alone{captures[i][0]};
        alone.insert(alone.end(), captures[i].begin(), captures[i].end());
        alone.push_back(durations[byRows[i].closingIndex]);
        const std::vector<ClassDecode> own = classDecodes(alone, tolerance);
        ASSERT_EQ(own.size(), 1u) << "the class does not read " << byRows[i];
        ClassDecode expected = byRows[i];
        expected.closingIndex = alone.size() - 1;
        EXPECT_EQ(own[0], expected);
    }
}

TEST(RowDecoderClassRows, ReadEveryFrameTheClassReadsAndEveryOtherOneAlike) {
    const std::vector<Row> rows = app::classRows();
    for (const Row& row : rows) {
        for (const uint32_t pulse : {row.pulseUs, 200u, 1000u}) {
            for (const unsigned bitCount : {3u, 24u, 32u}) {
                SCOPED_TRACE("P" + std::to_string(row.number) + " at " + std::to_string(pulse) +
                             " us, " + std::to_string(bitCount) + " bits");
                const Word word{0xA5C3F00Du & ((uint64_t{1} << bitCount) - 1), bitCount, false};
                const auto send = app::sendWaveform(row, word, pulse, 10);
                const std::vector<uint32_t> durations = received(send);
                expectReadsAsTheClassReads(durations, 60);
            }
        }
    }
    // The class's quirks come along: protocol 5 reads as protocol 2 at 700 us
    // unless the tolerance is 57 or less, and protocol 4 at its own pulse
    // length has no gap to split its frames at.
    const auto p5 = received(app::sendWaveform(rows[4], Word{0xA5C3F0, 24, false}, 500, 10));
    const auto asP2 = rowDecodes(p5, 60);
    ASSERT_FALSE(asP2.empty());
    EXPECT_EQ(asP2[0].protocol, 2u);
    EXPECT_EQ(asP2[0].delayUs, 700u);
    EXPECT_EQ(rowDecodes(p5, 57)[0].protocol, 5u);
    EXPECT_TRUE(rowDecodes(received(app::sendWaveform(rows[3], Word{613, 24, false}, 380, 10)), 60)
                    .empty());
}

// Jittered sends of every protocol at random pulse lengths, bit counts and
// tolerances, with noise, stray edges and lost edges between them.
TEST(RowDecoderClassRows, ReadWhatTheClassReadsOnRoughWaveforms) {
    std::mt19937 random(23);  // NOLINT(cert-msc51-cpp): the same waveforms every run
    const std::vector<Row> rows = app::classRows();
    size_t byClass = 0;
    size_t byRows = 0;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint32_t> durations{200000};
        for (int part = 0; part < 6; part++) {
            const Row& row = rows[random() % rows.size()];
            const auto bitCount = static_cast<unsigned>(1 + random() % 34);
            const uint32_t pulse = 60 + random() % 900;
            const uint64_t value =
                (uint64_t{random()} << 32 | random()) & ((uint64_t{1} << bitCount) - 1);
            // Words over 32 bits go out as the class sends them: their
            // top bits as 0.
            const Word word{bitCount > 32 ? value & 0xFFFFFFFFu : value, bitCount, false};
            std::vector<uint32_t> send =
                app::sendWaveform(row, word, pulse, static_cast<unsigned>(2 + random() % 9));
            send = jittered(send, static_cast<double>(random() % 4) * 30.0, random);
            if (random() % 3 == 0) {
                send.erase(send.begin() +
                           static_cast<long>(random() % send.size()));  // a lost edge
            }
            durations.insert(durations.end(), send.begin(), send.end());
            for (unsigned n = random() % 60; n > 0; n--) {
                durations.push_back(static_cast<uint32_t>(50 + random() % 9000));  // noise
            }
        }
        const int tolerance = static_cast<int>(40 + random() % 40);
        expectReadsAsTheClassReads(durations, tolerance);
        byClass += classDecodes(durations, tolerance).size();
        byRows += rowDecodes(durations, tolerance).size();
    }
    // Enough of them decode, and the rows read more: every matching gap.
    EXPECT_GT(byClass, 100u);
    EXPECT_GT(byRows, byClass);
}

// The edge cases of the class's own reading: a capture of 67 entries reads
// 33 bits and keeps the last 32; a frame of 2 bits ends the search unread.
TEST(RowDecoderClassRows, ReadOddAndShortCapturesAsTheClass) {
    const Row p1 = app::classRows()[0];
    std::vector<uint32_t> durations{100000};
    for (int frame = 0; frame < 4; frame++) {
        const auto f = app::frameWaveform(p1, Word{0xFFFF0000u, 32, false}, 350);
        durations.insert(durations.end(), f.begin(), f.end() - 1);
        durations.push_back(1050);  // a stray low after the sync's high: 0 as a 33rd bit
        durations.push_back(f.back());
    }
    const auto odd = rowDecodes(durations, 60);
    ASSERT_FALSE(odd.empty());
    EXPECT_EQ(odd[0].bits, 33u);
    EXPECT_EQ(odd[0].value, 0xFFFE0000u);
    expectReadsAsTheClassReads(durations, 60);

    const auto two = received(app::sendWaveform(p1, Word{2, 2, false}, 350, 6));
    EXPECT_TRUE(rowDecodes(two, 60).empty());
    expectReadsAsTheClassReads(two, 60);
}

// A closing gap that differs from the opening one by 199 us matches; by
// 200 us it does not, for the class's rows and the others alike.
TEST(RowDecoderClassRows, GapsMatchWithinLessThan200us) {
    for (const Row& row : {app::classRows()[0], bellRow()}) {
        for (const auto& [longer, frames] : {std::pair<uint32_t, size_t>{199, 3}, {200, 1}}) {
            SCOPED_TRACE(row.label() + " " + std::to_string(longer));
            const Word word{row.bits != 0 ? 0x12345ABCDEull : 613, row.bits != 0 ? row.bits : 24,
                            false};
            std::vector<uint32_t> durations =
                received(app::sendWaveform(row, word, row.pulseUs, 5));
            // The third frame's sync low, which closes it and opens the fourth.
            const size_t frame = app::frameWaveform(row, word, row.pulseUs).size();
            durations[3 * frame] += longer;
            Recorder rec({row});
            rec.feed(edgesOf(durations, 0));
            EXPECT_EQ(rec.reports.size(), frames);
            if (row.number != 0) {
                expectReadsAsTheClassReads(durations, 60);
            }
        }
    }
}

// --- rows of every other kind -------------------------------------------------

struct Kind {
    const char* what;
    Row row;
    Word word;
    unsigned decoded;  // frames of the send read back
};

std::vector<Kind> kinds() {
    app::SwitchE on;
    on.house = 12345678;
    on.unit = 3;
    app::SwitchE dim = on;
    dim.action = app::SwitchE::Action::dim;
    dim.level = 7;
    dim.group = true;
    return {
        // Sync first with a trailer: every frame, the last one at idle.
        {"x10", x10Row(), Word{0x708F00FF, 32, false}, 5},
        {"gate", gateRow(), Word{0xA5C, 12, false}, 4},
        {"family", app::familyRow(), app::wordOf(on), 5},
        {"family dim", app::familyRow(), app::wordOf(dim), 5},
        // The sync straddles: as the class, not the first frame (its opening
        // gap is silence) nor the last (no closing gap).
        {"bell", bellRow(), Word{0x12345ABCDEull, 40, false}, 4},
        {"wide", wideRow(), Word{0xF0E1D2C3B4A59687ull, 64, false}, 3},
    };
}

TEST(RowDecoderRows, ReadBackWhatTheEncoderSends) {
    for (const Kind& k : kinds()) {
        for (const uint32_t pulse :
             {k.row.pulseUs, k.row.pulseUs * 85 / 100, k.row.pulseUs * 115 / 100}) {
            SCOPED_TRACE(std::string(k.what) + " at " + std::to_string(pulse) + " us");
            Recorder rec({k.row});
            const auto send = app::sendWaveform(k.row, k.word, pulse, k.row.repeat);
            rec.feedPhases(received(send));
            rec.decoder.onIdle(rec.nowUs + 100000);
            ASSERT_EQ(rec.reports.size(), k.decoded);
            for (const auto& r : rec.reports) {
                EXPECT_EQ(r.decode.word, k.word);
                EXPECT_NEAR(r.decode.pulseUs, pulse, 1);
            }
        }
    }
}

// The span of each frame is the board time from its first rising edge to the
// end of the low that closed it; the last frame of a send with a trailer is
// reported once its trailer's low has lasted past the separation limit, and
// not again when the next edge ends that low.
TEST(RowDecoderRows, SpansCoverEachFrameAndIdleEndsTheLast) {
    const Row row = x10Row();
    const Word word{0x708F00FF, 32, false};
    const app::Waveform frame = app::frameWaveform(row, word, 560);
    const uint64_t frameUs = app::frameUs(row, word, 560);
    Recorder rec({row});
    const uint32_t leadIn = 50000;
    rec.nowUs = 4000000000u;  // the clock wraps during the send
    const uint32_t start = rec.nowUs + leadIn;
    rec.feedPhases(received(app::sendWaveform(row, word, 560, 3), leadIn));
    ASSERT_EQ(rec.reports.size(), 2u);
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(rec.reports[i].decode.startUs, static_cast<uint32_t>(start + i * frameUs));
        EXPECT_EQ(rec.reports[i].decode.endUs, static_cast<uint32_t>(start + (i + 1) * frameUs));
        EXPECT_EQ(rec.reports[i].decode.durationsUs.size(), frame.size());
    }
    const uint32_t lastHighEnd = rec.nowUs;
    const uint32_t limit = app::separationUs(row);
    rec.decoder.onIdle(lastHighEnd + limit);  // not past it yet
    EXPECT_EQ(rec.reports.size(), 2u);
    rec.decoder.onIdle(lastHighEnd + limit + 1);
    ASSERT_EQ(rec.reports.size(), 3u);
    EXPECT_EQ(rec.reports[2].decode.endUs, lastHighEnd + limit + 1);
    rec.decoder.onIdle(lastHighEnd + limit + 5000);
    rec.feedPhases({limit + 90000});  // the edge that ends the silence
    EXPECT_EQ(rec.reports.size(), 3u);
}

// A phase off by less than the tolerance reads; one off by the tolerance does
// not (the comparison is strict, as the class's).
TEST(RowDecoderRows, TheToleranceIsAShareOfTheMeasuredPulse) {
    const Row row = gateRow();
    const Word word{0xA5C, 12, false};
    const uint32_t window = 320 * 60 / 100;
    for (const auto& [offBy, reads] :
         {std::pair<uint32_t, bool>{window - 1, true}, {window, false}}) {
        SCOPED_TRACE(offBy);
        app::Waveform send = app::sendWaveform(row, word, 320, 1);
        send[5] += offBy;  // a data low
        Recorder rec({row});
        rec.feedPhases(received(send));
        rec.decoder.onIdle(rec.nowUs + 30000);
        EXPECT_EQ(rec.reports.size(), reads ? 1u : 0u);
    }
}

// Rows are tried in their order and a frame is reported once; a row whose end
// cannot be found is never read, and the rest still are.
TEST(RowDecoderRows, TheFirstRowThatReadsAFrameReportsIt) {
    Row twin = gateRow();
    twin.name = "twin";
    Row broken = gateRow();
    broken.name = "broken";
    broken.trailer = Symbol{1, 2};  // shorter than the sync's low
    Recorder rec({broken, twin, gateRow()});
    rec.feedPhases(received(app::sendWaveform(gateRow(), Word{0xA5C, 12, false}, 320, 4)));
    rec.decoder.onIdle(rec.nowUs + 30000);
    ASSERT_EQ(rec.reports.size(), 4u);
    for (const auto& r : rec.reports) {
        EXPECT_EQ(r.decode.row, 1u);
    }
}

// The family's frames come as words of its own row, and of no other: a
// frame with a pair that is neither 01 nor 10, or a mark outside the dim
// form, is no frame of it.
TEST(RowDecoderRows, TheFamilyRefusesPairsItNeverSends) {
    const Row& row = app::familyRow();
    app::SwitchE on;
    on.house = 777;
    const Word word = app::wordOf(on);
    const auto symbols = app::frameSymbols(row, word);
    for (const size_t bit : {size_t{0}, size_t{27}, size_t{31}}) {
        SCOPED_TRACE(bit);
        app::Waveform frame;
        for (size_t i = 0; i < symbols.size(); i++) {
            // The bit's two symbols, one after the sync, both short: a mark.
            const bool inBit = i == 1 + 2 * bit || i == 2 + 2 * bit;
            const Symbol s = inBit ? row.zero : symbols[i];
            frame.push_back(row.pulseUs * s.high);
            frame.push_back(row.pulseUs * s.low);
        }
        Recorder rec({row});
        rec.feedPhases(received(frame));
        rec.decoder.onIdle(rec.nowUs + 20000);
        EXPECT_TRUE(rec.reports.empty());
    }
}

// --- on the virtual-time board ----------------------------------------------

// The receive pin's edges, as the edge tap hands them on: each level with its
// duration and the board time at which it ended.
struct PinEdges {
    explicit PinEdges(std::vector<Row> rows) : rec(std::move(rows)) {}
    static void handler() {
        const uint32_t now = micros();
        const auto ended = static_cast<uint8_t>(vt::level(kRxPin) ^ 1);
        self->durations.push_back(now - self->lastUs);
        self->rec.feed({Edge{now, now - self->lastUs, ended}});
        self->lastUs = now;
    }
    static PinEdges* self;
    Recorder rec;
    std::vector<uint32_t> durations;
    uint32_t lastUs = 0;
};
PinEdges* PinEdges::self = nullptr;

class RowDecoderOnTheBoard : public VirtualBoard {};

// What the encoder plays on the transmit pin, wired to the receive pin, the
// row decoder reads; the class, hearing the same edges, reads nothing of the
// family's frames, so they are never reported twice.
TEST_F(RowDecoderOnTheBoard, ReadsWhatTheEncoderPlays) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.what);
        vt::reset();
        vt::wire(kTxPin, kRxPin);
        PinEdges pin({k.row});
        PinEdges::self = &pin;
        pinMode(kTxPin, 1);
        wiringPiISR(kRxPin, 3, PinEdges::handler);
        vt::advance(100000);
        app::playWaveform(kTxPin, app::sendWaveform(k.row, k.word, k.row.pulseUs, k.row.repeat));
        vt::advance(100000);
        pin.rec.decoder.onIdle(micros());
        ASSERT_EQ(pin.rec.reports.size(), k.decoded);
        for (const auto& r : pin.rec.reports) {
            EXPECT_EQ(r.decode.word, k.word);
        }
        if (k.row.coding == app::BitCoding::pairs) {
            EXPECT_EQ(Ondrel::decodeDurations(pin.durations.data(), pin.durations.size(),
                                              Ondrel::kDefaultReceiveTolerance, nullptr, nullptr),
                      0u);
        }
        PinEdges::self = nullptr;
    }
}

}  // namespace
}  // namespace ondrel::test
