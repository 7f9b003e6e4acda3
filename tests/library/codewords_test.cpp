// Switch code words: the words of the four schemes, their buffers, and the
// 24-bit codes that the switch operations put on air, decoded by a receiver
// wired to the transmit pin.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"

namespace ondrel::test {
namespace {

using CodeWords = VirtualBoard;

using Build = std::function<const char*(Ondrel&)>;
using Switch = std::function<void(Ondrel&)>;

// One row drives one check from both ends: build yields the word directly, op sends it, and word
// and code are the expected results.
struct Accepted {
    const char* name;
    Build build;  // the word, from an object without pins
    Switch op;    // the switch operation that sends it
    const char* word;
    // Each symbol of the word becomes two bits, first symbol highest: 0 is 00, F is 01, 1 is 11.
    // So "0F0FFF0FFF0F" gives 0001 0001 0101 0001 0101 0001, which is 0x115151.
    uint32_t code;  // as sendTriState puts it on air
};

// The word a (const char*, int) operation builds, read through the A builder's
// one buffer after the operation, which has no transmit pin to send on.
Build wordOf(const Switch& op) {
    // The operation is captured by copy, so the returned builder may outlive the argument it was
    // made from.
    return [op](Ondrel& o) -> const char* {
        // This call only fetches the address of the buffer and fills it with "00000000000F". The
        // operation then overwrites it. No indexed row expects that filler, so an operation that
        // built nothing would fail the comparison.
        const char* buffer = o.getCodeWordA("", "", true);
        op(o);
        return buffer;
    };
}

// The indexed operations have names because a row needs each of them twice, once inside wordOf and
// once as its op. The index picks the device symbol that becomes 0: group "11011" gives 00F00,
// index 3 gives FF0FF, and "on" ends with 0F.
const Switch onA1 = [](Ondrel& o) { o.switchOn("11011", 3); };
const Switch offA1 = [](Ondrel& o) { o.switchOff("11011", 3); };
// Index 0 is accepted and selects no device, so all five device symbols stay F.
const Switch onA2 = [](Ondrel& o) { o.switchOn("00000", 0); };
// Index 5 is the highest accepted and puts the 0 on the last device symbol, FFFF0.
const Switch onA3 = [](Ondrel& o) { o.switchOn("11111", 5); };

const std::vector<Accepted>& accepted() {
    // Built on the first call, which comes from a running test, so the named operations above are
    // already initialised when the rows copy them. Scheme C rows with unequal numbers show the
    // symbol order: k is 10, lowest bit first 0F0F; then 3 gives 0F and 2 gives F0, the second
    // number ahead of the first. Equal numbers alone would not reveal a swap.
    static const std::vector<Accepted> rows = {
        {"A 10100 01000 on", [](Ondrel& o) { return o.getCodeWordA("10100", "01000", true); },
         [](Ondrel& o) { o.switchOn("10100", "01000"); }, "0F0FFF0FFF0F", 0x115151},
        {"A 10100 01000 off", [](Ondrel& o) { return o.getCodeWordA("10100", "01000", false); },
         [](Ondrel& o) { o.switchOff("10100", "01000"); }, "0F0FFF0FFFF0", 0x115154},
        {"A 11011 index 3 on", wordOf(onA1), onA1, "00F00FF0FF0F", 0x041451},
        {"A 11011 index 3 off", wordOf(offA1), offA1, "00F00FF0FFF0", 0x041454},
        {"A 00000 index 0 on", wordOf(onA2), onA2, "FFFFFFFFFF0F", 0x555551},
        {"A 11111 index 5 on", wordOf(onA3), onA3, "00000FFFF00F", 0x001541},
        {"B 1 1 on", [](Ondrel& o) { return o.getCodeWordB(1, 1, true); },
         [](Ondrel& o) { o.switchOn(1, 1); }, "0FFF0FFFFFFF", 0x151555},
        {"B 1 1 off", [](Ondrel& o) { return o.getCodeWordB(1, 1, false); },
         [](Ondrel& o) { o.switchOff(1, 1); }, "0FFF0FFFFFF0", 0x151554},
        {"B 4 3 on", [](Ondrel& o) { return o.getCodeWordB(4, 3, true); },
         [](Ondrel& o) { o.switchOn(4, 3); }, "FFF0FF0FFFFF", 0x545155},
        {"B 2 4 off", [](Ondrel& o) { return o.getCodeWordB(2, 4, false); },
         [](Ondrel& o) { o.switchOff(2, 4); }, "F0FFFFF0FFF0", 0x455454},
        {"C a 1 1 on", [](Ondrel& o) { return o.getCodeWordC('a', 1, 1, true); },
         [](Ondrel& o) { o.switchOn('a', 1, 1); }, "000000000FFF", 0x000015},
        {"C a 1 1 off", [](Ondrel& o) { return o.getCodeWordC('a', 1, 1, false); },
         [](Ondrel& o) { o.switchOff('a', 1, 1); }, "000000000FF0", 0x000014},
        {"C p 4 4 on", [](Ondrel& o) { return o.getCodeWordC('p', 4, 4, true); },
         [](Ondrel& o) { o.switchOn('p', 4, 4); }, "FFFFFFFF0FFF", 0x555515},
        {"C k 2 3 on", [](Ondrel& o) { return o.getCodeWordC('k', 2, 3, true); },
         [](Ondrel& o) { o.switchOn('k', 2, 3); }, "0F0F0FF00FFF", 0x111415},
        {"C f 2 3 off", [](Ondrel& o) { return o.getCodeWordC('f', 2, 3, false); },
         [](Ondrel& o) { o.switchOff('f', 2, 3); }, "F0F00FF00FF0", 0x441414},
        {"D a 1 on", [](Ondrel& o) { return o.getCodeWordD('a', 1, true); },
         [](Ondrel& o) { o.switchOn('a', 1); }, "1FFF1FF00010", 0xD5D40C},
        {"D A 1 on", [](Ondrel& o) { return o.getCodeWordD('A', 1, true); },
         [](Ondrel& o) { o.switchOn('A', 1); }, "1FFF1FF00010", 0xD5D40C},
        {"D a 1 off", [](Ondrel& o) { return o.getCodeWordD('a', 1, false); },
         [](Ondrel& o) { o.switchOff('a', 1); }, "1FFF1FF00001", 0xD5D403},
        {"D A 1 off", [](Ondrel& o) { return o.getCodeWordD('A', 1, false); },
         [](Ondrel& o) { o.switchOff('A', 1); }, "1FFF1FF00001", 0xD5D403},
        {"D b 2 on", [](Ondrel& o) { return o.getCodeWordD('b', 2, true); },
         [](Ondrel& o) { o.switchOn('b', 2); }, "F1FFF1F00010", 0x75740C},
        {"D d 3 on", [](Ondrel& o) { return o.getCodeWordD('d', 3, true); },
         [](Ondrel& o) { o.switchOn('d', 3); }, "FFF1FF100010", 0x575C0C},
        {"D D 3 off", [](Ondrel& o) { return o.getCodeWordD('D', 3, false); },
         [](Ondrel& o) { o.switchOff('D', 3); }, "FFF1FF100001", 0x575C03},
    };
    return rows;
}

// The word is compared before the operation runs, because the operation writes to the same
// class-wide buffer and would hide a wrong result from the builder.
TEST_F(CodeWords, AcceptedArgumentsGiveTheWordAndItsCodeGoesOnAir) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    Ondrel tx;
    tx.enableTransmit(kTxPin);
    vt::wire(kTxPin, kRxPin);
    for (const Accepted& row : accepted()) {
        SCOPED_TRACE(row.name);
        // This object gets no pins, so the builders must work without a transmitter.
        Ondrel plain;
        const char* word = row.build(plain);
        ASSERT_NE(word, nullptr);
        EXPECT_STREQ(word, row.word);

        // Drops the result of the previous row, so that a waiting result below can only come from
        // this row's send. The 100 ms of silence that follows is a gap long enough to open a new
        // capture at the first edge sent.
        toStartState(rx);
        vt::advance(100000);
        row.op(tx);
        EXPECT_TRUE(rx.available());
        EXPECT_EQ(rx.getReceivedValue(), row.code);
        // Twelve symbols of two bits each.
        EXPECT_EQ(rx.getReceivedBitlength(), 24u);
    }
}

// The name is a std::string, unlike the one in Accepted, because it is put together from the
// arguments at run time.
struct Rejected {
    std::string name;
    std::function<const char*(Ondrel&, bool)> build;  // null: the (const char*, int) operations
    std::function<void(Ondrel&, bool)> op;
};

// The helpers below append to rows by reference, but the functions they store copy their
// arguments, so the rows stay valid after this function returns.
std::vector<Rejected> rejected() {
    std::vector<Rejected> rows;
    const auto b = [&](int first, int second) {
        rows.push_back({"B " + std::to_string(first) + " " + std::to_string(second),
                        [=](Ondrel& o, bool on) { return o.getCodeWordB(first, second, on); },
                        [=](Ondrel& o, bool on) {
                            on ? o.switchOn(first, second) : o.switchOff(first, second);
                        }});
    };
    const auto c = [&](char letter, int first, int second) {
        // The letter is shown as its number, converted through unsigned char, so that unprintable
        // characters can be read in a trace: 0xE1 appears as 225 whether char is signed or not.
        rows.push_back(
            {"C code " + std::to_string(static_cast<unsigned char>(letter)) + " " +
                 std::to_string(first) + " " + std::to_string(second),
             [=](Ondrel& o, bool on) { return o.getCodeWordC(letter, first, second, on); },
             [=](Ondrel& o, bool on) {
                 on ? o.switchOn(letter, first, second) : o.switchOff(letter, first, second);
             }});
    };
    const auto d = [&](char letter, int number) {
        rows.push_back({"D code " + std::to_string(static_cast<unsigned char>(letter)) + " " +
                            std::to_string(number),
                        [=](Ondrel& o, bool on) { return o.getCodeWordD(letter, number, on); },
                        [=](Ondrel& o, bool on) {
                            on ? o.switchOn(letter, number) : o.switchOff(letter, number);
                        }});
    };
    const auto index = [&](int i) {
        // The null builder makes an empty std::function, which the test below recognises and
        // skips.
        rows.push_back({"A index " + std::to_string(i), nullptr, [=](Ondrel& o, bool on) {
                            on ? o.switchOn("11011", i) : o.switchOff("11011", i);
                        }});
    };
    // The nearest values on both sides of the accepted range 1 to 4, and a negative one. The
    // second argument stays valid, so only the first can cause the rejection.
    for (const int n : {0, 5, -1}) {
        b(n, 1);
    }
    b(1, 0);
    b(1, 5);
    // 97 + 128 = 225. A check that ignored the top bit would take it for an 'a'.
    const char above127 = static_cast<char>(0xE1);  // 'a' + 128
    // The neighbours of 'a' to 'p' on either side, and a capital, which scheme C does not accept
    // although scheme D does.
    for (const char letter : {'q', '`', 'A', above127}) {
        c(letter, 1, 1);
    }
    c('a', 0, 1);
    c('a', 5, 1);
    c('a', 1, 0);
    c('a', 1, 5);
    // Scheme D takes a to d in both cases, so both ranges are probed just outside their ends; 0xC1
    // is 'A' + 128.
    for (const char letter : {'e', 'E', '@', '`', '[', static_cast<char>(0xC1)}) {
        d(letter, 1);
    }
    d('a', 0);
    // Scheme D has three devices per group, so 4 is already out of range here, unlike in schemes B
    // and C.
    d('a', 4);
    d('a', -1);
    // 0 and 5 are accepted above, so -1 and 6 are the first values outside. INT32_MIN is the
    // extreme that cannot be negated in an int.
    for (const int i : {-1, 6, INT32_MIN}) {
        index(i);
    }
    return rows;
}

TEST_F(CodeWords, RejectedArgumentsGiveNullAndSendNothing) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    o.enableReceive(kRxPin);
    // Puts a decoded 24-bit result in waiting before the loop. Nothing below takes it, so every
    // rejected call must leave it there.
    vt::feed(kRxPin, transmission(kRow[1], bits(613, 24), 10));
    ASSERT_TRUE(o.available());
    // Points into the shared A buffer. A word built for group "11011" would begin with 00F00, so
    // any build by an index row would change this text.
    const char* lastA = o.getCodeWordA("10100", "01000", true);
    for (const Rejected& row : rejected()) {
        for (const bool on : {true, false}) {
            SCOPED_TRACE(row.name + (on ? " on" : " off"));
            if (row.build) {
                EXPECT_EQ(row.build(o, on), nullptr);
            }
            // Taken after the builder and just before the operation, so the comparison covers the
            // operation alone.
            const vt::Counts before = vt::counts();
            row.op(o, on);
            EXPECT_EQ(vt::counts(), before);
            EXPECT_TRUE(o.available());
            EXPECT_EQ(o.getReceivedBitlength(), 24u);
            EXPECT_STREQ(lastA, "0F0FFF0FFF0F");  // an index out of range built nothing
        }
    }
}

// Comparisons with EXPECT_EQ are of addresses, those with EXPECT_STREQ of contents; the test needs
// both to tell a reused buffer from an equal word.
TEST_F(CodeWords, EachBuilderKeepsItsOwnBufferAndARejectedCallLeavesIt) {
    Ondrel o;
    const char* b1 = o.getCodeWordB(1, 1, true);
    const char* c1 = o.getCodeWordC('a', 1, 1, true);
    const char* d1 = o.getCodeWordD('a', 1, true);
    const char* a1 = o.getCodeWordA("10100", "01000", true);

    EXPECT_EQ(o.getCodeWordB(4, 3, true), b1);  // the same buffer, the new word
    EXPECT_STREQ(b1, "FFF0FF0FFFFF");
    EXPECT_EQ(o.getCodeWordB(0, 1, true), nullptr);
    EXPECT_STREQ(b1, "FFF0FF0FFFFF");

    EXPECT_EQ(o.getCodeWordC('k', 2, 3, true), c1);
    EXPECT_EQ(o.getCodeWordC('q', 1, 1, true), nullptr);
    EXPECT_EQ(o.getCodeWordD('b', 2, true), d1);
    EXPECT_EQ(o.getCodeWordD('e', 1, true), nullptr);
    EXPECT_EQ(o.getCodeWordA("11011", "00100", false), a1);
    // Another object shares them: they are the class's, not the object's.
    EXPECT_EQ(Ondrel().getCodeWordA("00000", "00000", true), a1);

    // Read only after all the calls: four different words standing at once show that no builder
    // wrote over another's buffer.
    EXPECT_STREQ(b1, "FFF0FF0FFFFF");
    EXPECT_STREQ(c1, "0F0F0FF00FFF");
    EXPECT_STREQ(d1, "F1FFF1F00010");
    EXPECT_STREQ(a1, "FFFFFFFFFF0F");
    EXPECT_NE(a1, b1);
    EXPECT_NE(b1, c1);
    EXPECT_NE(c1, d1);
}

// Strings of exactly their own length on the heap, so that a read past a NUL
// is an error under AddressSanitizer.
std::unique_ptr<char[]> exact(const char* s) {
    auto p = std::make_unique<char[]>(std::strlen(s) + 1);
    // The copy includes the terminator, which is the last byte of the allocation.
    std::memcpy(p.get(), s, std::strlen(s) + 1);
    return p;
}

TEST_F(CodeWords, WordAReadsEachStringOnlyUpToItsNul) {
    Ondrel o;
    struct Case {
        const char* group;  // nullptr: a null pointer
        const char* device;
        const char* word;
    };
    // A missing character reads as a NUL does: not '0', so '0' in the word.
    const Case cases[] = {
        {"", "",
         "0000000000"
         "0F"},
        {"0", "00",
         "F0000"
         "FF000"
         "0F"},
        {"0000", "10",
         "FFFF0"
         "0F000"
         "0F"},
        {nullptr, "00000",
         "00000"
         "FFFFF"
         "0F"},
        {"00000", nullptr,
         "FFFFF"
         "00000"
         "0F"},
        {nullptr, nullptr,
         "0000000000"
         "0F"},
        {"0000000", "000001",
         "FFFFF"
         "FFFFF"
         "0F"},  // only five characters count
        {"x0", "2",
         "0F000"
         "00000"
         "0F"},  // any character but '0' is a switch on
    };
    for (const Case& c : cases) {
        // The null check is needed because a std::string must not be constructed from a null
        // pointer.
        SCOPED_TRACE(std::string(c.group ? c.group : "(null)") + " / " +
                     (c.device ? c.device : "(null)"));
        // A null case leaves the unique_ptr empty, so get() passes a real null pointer on. The
        // copies live to the end of the iteration, past the call that reads them.
        const auto group = c.group ? exact(c.group) : nullptr;
        const auto device = c.device ? exact(c.device) : nullptr;
        EXPECT_STREQ(o.getCodeWordA(group.get(), device.get(), true), c.word);
    }
}

TEST_F(CodeWords, ShortAndNullStringsSendTheWordTheyBuild) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    Ondrel tx;
    tx.enableTransmit(kTxPin);
    vt::wire(kTxPin, kRxPin);
    // No toStartState() is needed for a single send: the fixture has just left the handler in that
    // state.
    vt::advance(100000);
    // The two F symbols are the sixth and the eleventh, so the bits are 0000 0000 0001 0000 0000
    // 0100.
    tx.switchOff(nullptr, "0");  // "00000" "F0000" "F0"
    EXPECT_EQ(rx.getReceivedValue(), 0x001004u);
}

// The two real remotes of the captures: the words built for them decode to the
// codes that their recordings decode to.
TEST_F(CodeWords, WordsOfTheCapturedRemotesDecodeToTheirCodes) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    Ondrel tx;
    tx.enableTransmit(kTxPin);
    vt::wire(kTxPin, kRxPin);
    struct Case {
        // Used only to label a failure; the test does not open the recording.
        const char* capture;  // in the captures folder; code as its README lists it
        int pulseUs;          // measured in the capture
        Build build;
        Switch op;
        const char* word;
        uint32_t code;
    };
    const Case cases[] = {
        {"waveman_01_gfile001.ook", 369, [](Ondrel& o) { return o.getCodeWordC('a', 1, 1, true); },
         [](Ondrel& o) { o.switchOn('a', 1, 1); }, "000000000FFF", 21},
        {"waveman_01_gfile002.ook", 369, [](Ondrel& o) { return o.getCodeWordC('a', 1, 1, false); },
         [](Ondrel& o) { o.switchOff('a', 1, 1); }, "000000000FF0", 20},
        {"brennstuhl_rcs_2044_01_gfile003.ook", 324,
         [](Ondrel& o) { return o.getCodeWordA("00000", "01000", true); },
         [](Ondrel& o) { o.switchOn("00000", "01000"); }, "FFFFFF0FFF0F", 0x555151},
        {"brennstuhl_rcs_2044_01_gfile004.ook", 325,
         [](Ondrel& o) { return o.getCodeWordA("00000", "01000", false); },
         [](Ondrel& o) { o.switchOff("00000", "01000"); }, "FFFFFF0FFFF0", 0x555154},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        Ondrel plain;
        EXPECT_STREQ(c.build(plain), c.word);
        toStartState(rx);
        vt::advance(100000);
        // Must come before the operation, so that the send uses this remote's pulse length. Each
        // pass sets it anew, since tx is shared by all the cases.
        tx.setProtocol(1, c.pulseUs);
        c.op(tx);
        EXPECT_TRUE(rx.available());
        EXPECT_EQ(rx.getReceivedValue(), c.code);
        // The virtual board plays exact timings, so the reported pulse length is expected to match
        // to the microsecond, with no tolerance.
        EXPECT_EQ(rx.getReceivedDelay(), static_cast<uint32_t>(c.pulseUs));
    }
}

}  // namespace
}  // namespace ondrel::test
