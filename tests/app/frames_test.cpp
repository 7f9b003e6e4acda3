// The encoder in virtual time: for the class's rows it writes to the pin
// exactly what the class's own send writes, call for call; for the other
// kinds of row the frames are written out here by hand.
#include "app/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/protocols.h"
#include "gpio/sim/vtime.h"
#include "tests/app/rows.h"
#include "tests/library/board.h"

namespace ondrel::test {
namespace {

using app::Waveform;
using app::Word;

std::vector<vt::Segment> segments(const Waveform& w) {
    std::vector<vt::Segment> out;
    int level = 1;
    for (const uint32_t us : w) {
        out.push_back({level, us});
        level ^= 1;
    }
    return out;
}

// The rows are the class's own, in its numbering: checked against the table
// the class's tests write out independently.
TEST(ClassRows, AreTheClassTableReadFromTheClass) {
    const std::vector<Row> rows = app::classRows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(Ondrel::builtinProtocolCount()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        const Ondrel::Protocol& p = kRow[row.number];
        EXPECT_EQ(row.pulseUs, static_cast<uint32_t>(p.pulseLength));
        EXPECT_EQ(row.sync, (Symbol{p.sync.high, p.sync.low}));
        EXPECT_EQ(row.zero, (Symbol{p.zero.high, p.zero.low}));
        EXPECT_EQ(row.one, (Symbol{p.one.high, p.one.low}));
        EXPECT_FALSE(row.syncFirst);
        EXPECT_EQ(row.label(), std::to_string(row.number));
    }
    // An unknown number is protocol 1, as setProtocol() has it.
    EXPECT_EQ(Ondrel::builtinProtocol(0).pulseLength, 350);
    EXPECT_EQ(Ondrel::builtinProtocol(Ondrel::builtinProtocolCount() + 1).sync.low, 31);
}

class EncoderOnThePin : public VirtualBoard {};

TEST_F(EncoderOnThePin, WritesWhatTheClassSendsCallForCall) {
    for (const Row& row : app::classRows()) {
        for (const uint32_t pulse : {row.pulseUs, 123u}) {
            for (const unsigned bitCount : {1u, 24u, 32u}) {
                for (const int frames : {1, 10}) {
                    SCOPED_TRACE("P" + std::to_string(row.number) + " " + std::to_string(pulse) +
                                 " us " + std::to_string(bitCount) + " bits " +
                                 std::to_string(frames) + " frames");
                    const uint32_t value =
                        0xC0FFEE25u & (bitCount == 32 ? ~0u : (1u << bitCount) - 1);
                    vt::reset();
                    Ondrel tx;
                    tx.enableTransmit(kTxPin);
                    tx.setProtocol(row.number, static_cast<int>(pulse));
                    tx.setRepeatTransmit(frames);
                    tx.send(value, bitCount);
                    const auto byClass = vt::waveform(kTxPin);
                    const vt::Counts classCounts = vt::counts();

                    const Waveform w = app::sendWaveform(row, Word{value, bitCount, false}, pulse,
                                                         static_cast<unsigned>(frames));
                    EXPECT_EQ(segments(w), byClass);

                    vt::reset();
                    vt::Counts expected = classCounts;
                    expected.pinMode = 0;
                    app::playWaveform(kTxPin, w);
                    EXPECT_EQ(vt::waveform(kTxPin), byClass);
                    EXPECT_EQ(vt::counts(), expected);
                    EXPECT_EQ(vt::level(kTxPin), 0);
                }
            }
        }
    }
}

TEST(Encoder, BuildsEveryKindOfFrame) {
    Row pairs = app::familyRow();
    pairs.pulseUs = 10;
    struct Case {
        const char* what;
        Row row;
        Word word;
        Waveform frame;  // at the row's pulse length
    };
    Row x10 = x10Row();
    x10.pulseUs = 10;
    x10.bits = 3;
    Row bell = bellRow();
    bell.pulseUs = 10;
    bell.bits = 3;
    Row gate = gateRow();
    gate.pulseUs = 10;
    gate.bits = 2;
    Row trailedLast = bell;
    trailedLast.trailer = Symbol{2, 30};
    const Case cases[] = {
        // sync, 1 0 1, trailer
        {"sync first, trailer", x10, Word{5, 3, false}, {160, 80, 10, 30, 10, 10, 10, 30, 10, 720}},
        // complemented: 1 0 1 goes out as 0 1 0, then the sync
        {"sync last, inverted", bell, Word{5, 3, false}, {10, 20, 10, 60, 10, 20, 10, 200}},
        {"sync last, trailer",
         trailedLast,
         Word{5, 3, false},
         {10, 20, 10, 60, 10, 20, 10, 200, 20, 300}},
        {"pulse widths", gate, Word{2, 2, false}, {10, 360, 20, 10, 10, 20, 10, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app::frameWaveform(c.row, c.word, c.row.pulseUs), c.frame);
        EXPECT_EQ(app::checkWord(c.row, c.word), std::nullopt);
    }

    // The family: a 0 is 01, a 1 is 10, the mark 00, each symbol T high and
    // T (0) or 5T (1) low.
    const auto symbols = [&](const Word& w) {
        std::string s;
        for (const Symbol& sym : app::frameSymbols(pairs, w)) {
            s += sym == pairs.zero ? '0' : sym == pairs.one ? '1' : sym == pairs.sync ? 'S' : 'P';
        }
        return s;
    };
    const uint64_t value = 0xC0000009;  // 1 1 0 ... 0 1 0 0 1
    std::string expected = "S";
    for (unsigned i = 0; i < 32; i++) {
        expected += ((value >> (31 - i)) & 1u) != 0 ? "10" : "01";
    }
    expected += "P";
    EXPECT_EQ(symbols(Word{value, 32, false}), expected);
    std::string dim = "S";
    const uint64_t dimValue = 0x123456789 & ~(uint64_t{1} << 8);
    for (unsigned i = 0; i < 36; i++) {
        dim += i == 27 ? "00" : ((dimValue >> (35 - i)) & 1u) != 0 ? "10" : "01";
    }
    dim += "P";
    EXPECT_EQ(symbols(Word{dimValue, 36, true}), dim);
    EXPECT_EQ(app::frameUs(pairs, Word{value, 32, false}, 265), uint64_t{265} * (11 + 32 * 8 + 41));
}

TEST(Encoder, RefusesAWordTheRowCannotSend) {
    const struct {
        Row row;
        Word word;
        const char* error;
    } cases[] = {
        {app::classRows()[0], Word{1, 33, false}, "bits must be 1 to 32 (got 33)"},
        {app::classRows()[0], Word{1, 0, false}, "bits must be 1 to 32 (got 0)"},
        {app::classRows()[0], Word{256, 8, false}, "value 256 does not fit in 8 bits"},
        {x10Row(), Word{1, 24, false}, "protocol x10 sends 32 bits (got 24)"},
        {x10Row(), Word{1, 32, true}, "protocol x10 has no marked form"},
        {app::familyRow(), Word{1, 32, true},
         "the marked form of protocol selflearning has 36 bits (got 32)"},
        {wideRow(), Word{~uint64_t{0}, 64, false}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.label());
        const auto error = app::checkWord(c.row, c.word);
        if (c.error == nullptr) {
            EXPECT_EQ(error, std::nullopt);
        } else {
            EXPECT_EQ(error, std::optional<std::string>(c.error));
        }
    }
}

}  // namespace
}  // namespace ondrel::test
