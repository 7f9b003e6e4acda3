// The bit-string and tri-state parsers, the four code-word builders and the
// switch operations, with arbitrary bytes. Sends run on the virtual-time
// board and the whole waveform is compared with one built here from the
// framing rules; every word is compared with one built from the schemes'
// tables, and a rejected call must leave the builder's buffer alone.
// Strings are passed in heap buffers of their exact size, so a read past the
// terminating NUL is an AddressSanitizer report.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"

namespace {

namespace vtime = ondrel::vtime;

constexpr int kTxPin = 1;
constexpr int kRxPin = 7;
constexpr size_t kWordSize = 13;  // 12 characters and the NUL

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "words_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// A NUL-terminated copy in a buffer of exactly its size.
struct CString {
    // strlen on c_str() stops at the first NUL, so fuzzed text with a NUL inside is cut there:
    // "ab", NUL, "cd" becomes a 3-byte buffer. The block then ends right at its terminator.
    explicit CString(const std::string& s) : bytes(new char[std::strlen(s.c_str()) + 1]) {
        std::memcpy(bytes.get(), s.c_str(), std::strlen(s.c_str()) + 1);
    }
    const char* get() const { return bytes.get(); }
    // The unique_ptr makes this type movable but not copyable. A move hands over the block itself,
    // so its address stays the same.
    std::unique_ptr<char[]> bytes;
};

// Both phases are counted in pulse lengths, not microseconds.
struct Shape {
    uint32_t high;
    uint32_t low;
};
// The sign is kept apart because pulseBits is unsigned: a pulse length of -1 is stored as
// 4294967295 and no longer looks negative. A negative length means that nothing is expected on
// air.
struct Framing {
    uint32_t pulseBits;  // the pulse length as stored, reinterpreted
    bool negative;
    Shape sync, zero, one;
};
// Protocol n is at index n - 1. The values are repeated here so that the expected waveform does
// not depend on the library's own table.
constexpr std::array<Framing, 5> kBuiltIn = {{
    {350, false, {1, 31}, {1, 3}, {3, 1}},
    {650, false, {1, 10}, {1, 2}, {2, 1}},
    {100, false, {30, 71}, {4, 11}, {9, 6}},
    {380, false, {1, 6}, {1, 3}, {3, 1}},
    {500, false, {6, 14}, {1, 2}, {2, 1}},
}};

// What goes on air for a frame of data symbols (true: a one): every symbol a
// high then a low phase, the frame closed by the sync symbol, repeated.
std::vector<vtime::Segment> waveformOf(const Framing& f, const std::vector<bool>& symbols,
                                       int repeats) {
    std::vector<vtime::Segment> out;
    auto put = [&](const Shape& s) {
        // Multiplied in 64 bits and cut to the low 32, so a huge pulse length wraps in a defined
        // way. With pulse 350 the sync {1, 31} gives 350 high and 10850 low. A phase of 0 units
        // still yields a segment of length 0.
        out.push_back({1, static_cast<uint32_t>(uint64_t{f.pulseBits} * s.high)});
        out.push_back({0, static_cast<uint32_t>(uint64_t{f.pulseBits} * s.low)});
    };
    // A repeat count of zero or less leaves the waveform empty.
    for (int r = 0; r < repeats; r++) {
        for (const bool one : symbols) {
            put(one ? f.one : f.zero);
        }
        put(f.sync);
    }
    return out;
}

// Data symbols of a bit string: one per character, '0' a zero and anything
// else a one, except that only the last 32 characters are kept.
std::vector<bool> bitStringSymbols(const char* s) {
    const size_t n = std::strlen(s);
    std::vector<bool> symbols;
    for (size_t i = 0; i < n; i++) {
        // n - i is the character's place counted from the end. In a string of 34 the first two
        // have 34 and 33, so they go out as zeros whatever they hold; they still take up a symbol,
        // and 34 are sent.
        symbols.push_back(n - i <= 32 && s[i] != '0');
    }
    return symbols;
}

// Two per character: '0' zero zero, '1' one one, 'F' zero one, anything else
// zero zero; only the last 16 characters are kept.
std::vector<bool> triStateSymbols(const char* s) {
    const size_t n = std::strlen(s);
    std::vector<bool> symbols;
    for (size_t i = 0; i < n; i++) {
        // Sixteen characters of two symbols each fill the same 32 bits that limit a bit string.
        // Earlier characters still add two zero symbols.
        const bool kept = n - i <= 16;
        symbols.push_back(kept && s[i] == '1');
        symbols.push_back(kept && (s[i] == '1' || s[i] == 'F'));
    }
    return symbols;
}

std::string describe(const std::vector<vtime::Segment>& w) {
    std::string s;
    for (const auto& seg : w) {
        // Each entry starts with a space, as in " H350 L1050", which is why the message in check()
        // puts none before the list.
        s += (seg.level ? " H" : " L") + std::to_string(seg.us);
    }
    return s;
}

using Word = std::optional<std::string>;

// A missing or short string is filled up with '0' and characters past the fifth are ignored, so
// this scheme rejects nothing. Group 11011 and device 00100 switched on give 00F00, FF0FF and 0F,
// that is 00F00FF0FF0F.
Word wordA(const char* group, const char* device, bool on) {
    std::string w;
    for (const char* s : {group, device}) {
        const size_t n = s == nullptr ? 0 : std::strlen(s);
        for (size_t i = 0; i < 5; i++) {
            w += i < n && s[i] == '0' ? 'F' : '0';
        }
    }
    return w + (on ? "0F" : "F0");
}

// Address and channel each mark one place with '0', the address in places 0 to 3 and the channel
// in 4 to 7. Address 2, channel 3, on: places 1 and 6 are cleared and the last stays 'F', giving
// F0FFFF0FFFFF.
Word wordB(int address, int channel, bool on) {
    if (address < 1 || address > 4 || channel < 1 || channel > 4) {
        return std::nullopt;
    }
    std::string w(12, 'F');
    w[static_cast<size_t>(address - 1)] = '0';
    w[static_cast<size_t>(channel) + 3] = '0';
    w[11] = on ? 'F' : '0';
    return w;
}

// Only 'a' to 'p' are families; a capital gives a negative index and is rejected. Numbers are
// written lowest bit first, and the device comes before the group although the arguments are the
// other way round. Family 'c', group 3, device 2, on: 0F00, F0, 0F, 0FF and F make 0F00F00F0FFF.
Word wordC(char family, int group, int device, bool on) {
    const int index = static_cast<int>(static_cast<unsigned char>(family)) - 'a';
    if (index < 0 || index > 15 || group < 1 || group > 4 || device < 1 || device > 4) {
        return std::nullopt;
    }
    std::string w;
    auto bits = [&](int v, int n) {
        for (int b = 0; b < n; b++) {
            w += (v >> b) & 1 ? 'F' : '0';
        }
    };
    bits(index, 4);
    bits(device - 1, 2);
    bits(group - 1, 2);
    return w + "0FF" + (on ? 'F' : '0');
}

// Both cases of the letters A to D are accepted: codes up to 96 are measured from 'A', the rest
// from 'a', and whatever lands outside 0 to 3 is rejected. Group 'B', device 3, on: places 1 and 6
// become '1', giving F1FFFF100010.
Word wordD(char group, int device, bool on) {
    const int code = static_cast<unsigned char>(group);
    const int index = code <= 96 ? code - 'A' : code - 'a';
    if (index < 0 || index > 3 || device < 1 || device > 3) {
        return std::nullopt;
    }
    std::string w = "FFFFFFF000";
    w[static_cast<size_t>(index)] = '1';
    w[static_cast<size_t>(device) + 3] = '1';
    return w + (on ? "10" : "01");
}

// One builder's buffer as this test last saw it filled.
struct Buffer {
    // Null until checkBuilder() has seen this builder accept a call; before that there is nothing
    // to compare with.
    const char* pointer = nullptr;
    std::array<char, kWordSize> contents{};
};
std::array<Buffer, 4> buffers;  // A to D; builders keep theirs across inputs too

// Without an expected word the builder must return null and leave its last word intact. With one,
// it must return the same buffer as before holding exactly that word, which is then remembered for
// the next call.
void checkBuilder(size_t which, const char* got, const Word& expected) {
    Buffer& buf = buffers.at(which);
    if (!expected) {
        if (got != nullptr) {
            fail("builder accepted what its scheme rejects", got);
        }
        if (buf.pointer != nullptr &&
            std::memcmp(buf.pointer, buf.contents.data(), kWordSize) != 0) {
            fail("a rejected call changed the buffer", buf.contents.data());
        }
        return;
    }
    if (got == nullptr) {
        fail("builder rejected", *expected);
    }
    // buildOne() makes a new Ondrel for each call, so an unchanged address also means that the
    // buffer outlives the object and is shared between objects.
    if (buf.pointer != nullptr && got != buf.pointer) {
        fail("builder returned another buffer", got);
    }
    // All 13 bytes are compared, the NUL included, so a word that runs on past 12 characters fails
    // as well. The message uses strnlen because such a word may have no terminator within the
    // buffer.
    if (std::memcmp(got, expected->c_str(), kWordSize) != 0) {
        fail("word", std::string(got, strnlen(got, kWordSize)) + " instead of " + *expected);
    }
    buf.pointer = got;
    std::memcpy(buf.contents.data(), got, kWordSize);
}

// Half the values lie in or just around the valid ranges, which start at 1 and end at 3, 4 or 5;
// the other half can be any int, extremes included.
int smallOrAny(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 6) : in.ConsumeIntegral<int>();
}

// Any byte can come out, including those that are negative where char is signed.
char letter(FuzzedDataProvider& in) { return static_cast<char>(in.ConsumeIntegral<uint8_t>()); }

std::optional<std::string> optionalString(FuzzedDataProvider& in, size_t maxLength) {
    // About one call in eight gives null. When the input has run out, the provider returns the low
    // end of the range, which is null here too.
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        return std::nullopt;  // a null pointer
    }
    return in.ConsumeRandomLengthString(maxLength);
}

// A transmitter configured from the input, and the framing the reference
// expects of it.
struct Transmitter {
    Ondrel tx;
    Framing framing = kBuiltIn[0];
    int repeats = 10;
    bool enabled = true;
    bool receiving = false;

    explicit Transmitter(FuzzedDataProvider& in) {
        // Comes before any other call, because check() compares the waveform, the write count and
        // the registrations as totals for this one transmitter.
        vtime::reset();
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0:
                break;
            case 1: {
                const int n =
                    in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 7) : in.ConsumeIntegral<int>();
                tx.setProtocol(n);
                // A number outside 1 to 5 is expected to select protocol 1.
                framing = kBuiltIn.at(n >= 1 && n <= 5 ? static_cast<size_t>(n - 1) : 0);
                break;
            }
            default: {
                Ondrel::Protocol p{};
                // The range reaches below zero to cover pulse lengths with which nothing may be
                // sent, and includes zero, which sends segments of no length.
                p.pulseLength = in.ConsumeIntegralInRange<int32_t>(-2, 3000);
                p.sync = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
                p.zero = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
                p.one = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
                tx.setProtocol(p);
                framing = {static_cast<uint32_t>(p.pulseLength),
                           p.pulseLength < 0,
                           {p.sync.high, p.sync.low},
                           {p.zero.high, p.zero.low},
                           {p.one.high, p.one.low}};
                break;
            }
        }
        if (in.ConsumeIntegralInRange(0, 3) == 0) {
            const int us = in.ConsumeIntegral<int>();
            // Applied after the protocol, since choosing one sets the pulse length too. Only pulse
            // length and sign change in the framing; the shapes stay.
            tx.setPulseLength(us);
            framing.pulseBits = static_cast<uint32_t>(us);
            framing.negative = us < 0;
        }
        // Zero and negative counts are tried as well; waveformOf() then expects an empty waveform.
        repeats = in.ConsumeIntegralInRange(-2, 3);
        tx.setRepeatTransmit(repeats);
        enabled = in.ConsumeIntegralInRange(0, 7) != 0;
        if (enabled) {
            tx.enableTransmit(kTxPin);
        }
        receiving = in.ConsumeBool();
        if (receiving) {
            tx.enableReceive(kRxPin);
        }
    }

    // After a send of `symbols` (nothing, when the word was rejected).
    void check(const std::optional<std::vector<bool>>& symbols) {
        // A rejected word and an empty one differ: nullopt means no send at all, while an empty
        // list of symbols is a send whose frames are the sync alone. With a repeat count of zero
        // or less this is still true, so reception is expected to be suspended and resumed though
        // nothing goes on air.
        const bool sent = symbols && enabled && !framing.negative;
        const std::vector<vtime::Segment> expected =
            sent ? waveformOf(framing, *symbols, repeats) : std::vector<vtime::Segment>{};
        const std::vector<vtime::Segment> got = vtime::waveform(kTxPin);
        if (got != expected) {
            fail("waveform", "expected" + describe(expected) + ", got" + describe(got));
        }
        // Exactly one write per segment is expected, so a write too many counts as an error even
        // if the level stays the same.
        if (vtime::counts().digitalWrite != expected.size()) {
            fail("level writes", std::to_string(vtime::counts().digitalWrite));
        }
        // A send that goes ahead suspends and then resumes reception, which
        // registers the handler once more.
        const int registrations = receiving ? (sent ? 2 : 1) : 0;
        if (vtime::registrations(kRxPin) != registrations) {
            fail("registrations", std::to_string(vtime::registrations(kRxPin)));
        }
    }
};

void sendOne(FuzzedDataProvider& in) {
    Transmitter t(in);
    const bool triState = in.ConsumeBool();
    const std::optional<std::string> text = optionalString(in, 80);
    if (!text) {
        triState ? t.tx.sendTriState(nullptr) : t.tx.send(static_cast<const char*>(nullptr));
        // A null text must send nothing, unlike an empty string, which still sends sync symbols.
        t.check(std::nullopt);
        return;
    }
    const CString s(*text);
    if (triState) {
        t.tx.sendTriState(s.get());
        t.check(triStateSymbols(s.get()));
    } else {
        t.tx.send(s.get());
        t.check(bitStringSymbols(s.get()));
    }
}

void buildOne(FuzzedDataProvider& in) {
    Ondrel o;
    const bool on = in.ConsumeBool();
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: {
            // Up to 12 characters, so that rows both shorter and longer than the five switches
            // occur.
            const auto g = optionalString(in, 12);
            const auto d = optionalString(in, 12);
            const std::optional<CString> gs =
                g ? std::optional<CString>(CString(*g)) : std::nullopt;
            const std::optional<CString> ds =
                d ? std::optional<CString>(CString(*d)) : std::nullopt;
            // These pointers lead into gs and ds, which have to live until the builder and the
            // reference have both read them.
            const char* gp = gs ? gs->get() : nullptr;
            const char* dp = ds ? ds->get() : nullptr;
            checkBuilder(0, o.getCodeWordA(gp, dp, on), wordA(gp, dp, on));
            break;
        }
        case 1: {
            const int a = smallOrAny(in);
            const int c = smallOrAny(in);
            checkBuilder(1, o.getCodeWordB(a, c, on), wordB(a, c, on));
            break;
        }
        case 2: {
            const char f = letter(in);
            const int g = smallOrAny(in);
            const int d = smallOrAny(in);
            checkBuilder(2, o.getCodeWordC(f, g, d, on), wordC(f, g, d, on));
            break;
        }
        default: {
            const char g = letter(in);
            const int d = smallOrAny(in);
            checkBuilder(3, o.getCodeWordD(g, d, on), wordD(g, d, on));
            break;
        }
    }
}

// A switch operation builds its word with a builder too.
void noteBuilt(size_t which, const Word& word) {
    // Switch operations do not return the word, so it cannot be checked here, but the copy must
    // follow it. Otherwise the next rejected builder call would find the buffer different from the
    // copy and be blamed for the change. With no pointer known yet, checkBuilder() records the
    // first word itself.
    Buffer& buf = buffers.at(which);
    if (word && buf.pointer != nullptr) {
        std::memcpy(buf.contents.data(), word->c_str(), kWordSize);
    }
}

// A switch operation sends its scheme's word, or nothing when it is rejected.
void switchOne(FuzzedDataProvider& in) {
    Transmitter t(in);
    const bool on = in.ConsumeBool();
    Word word;
    size_t builder = 0;
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: {
            const CString g(in.ConsumeRandomLengthString(8));
            const CString d(in.ConsumeRandomLengthString(8));
            on ? t.tx.switchOn(g.get(), d.get()) : t.tx.switchOff(g.get(), d.get());
            word = wordA(g.get(), d.get(), on);
            break;
        }
        case 1: {
            // The channel number picks a row with that one switch on, and 0 a row with none.
            // Channel 2 is 01000, which wordA() turns into F0FFF. The builder index stays 0, as
            // the word follows the first scheme.
            static const char* const kChannels[] = {"00000", "10000", "01000",
                                                    "00100", "00010", "00001"};
            const CString g(in.ConsumeRandomLengthString(8));
            const int channel = smallOrAny(in);
            on ? t.tx.switchOn(g.get(), channel) : t.tx.switchOff(g.get(), channel);
            // Outside 0 to 5 the word stays empty, so check() expects silence.
            if (channel >= 0 && channel <= 5) {
                word = wordA(g.get(), kChannels[channel], on);
            }
            break;
        }
        case 2: {
            const int a = smallOrAny(in);
            const int c = smallOrAny(in);
            on ? t.tx.switchOn(a, c) : t.tx.switchOff(a, c);
            word = wordB(a, c, on);
            builder = 1;
            break;
        }
        case 3: {
            const char f = letter(in);
            const int g = smallOrAny(in);
            const int d = smallOrAny(in);
            on ? t.tx.switchOn(f, g, d) : t.tx.switchOff(f, g, d);
            word = wordC(f, g, d, on);
            builder = 2;
            break;
        }
        default: {
            const char g = letter(in);
            const int d = smallOrAny(in);
            // The group has to be passed as a char: as an int it would select the overload for
            // address and channel.
            on ? t.tx.switchOn(g, d) : t.tx.switchOff(g, d);
            word = wordD(g, d, on);
            builder = 3;
            break;
        }
    }
    // Done whether or not the transmitter is enabled, because the word is taken to be built before
    // it is known if anything goes on air.
    noteBuilt(builder, word);
    t.check(word ? std::optional<std::vector<bool>>(triStateSymbols(word->c_str())) : std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // One input runs many operations, each on a new Ondrel, so words left by one are still in the
    // builders' buffers for the next. Choosing the operation uses up input, so the loop comes to
    // an end.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0:
                sendOne(in);
                break;
            case 1:
                buildOne(in);
                break;
            default:
                switchOne(in);
                break;
        }
    }
    return 0;
}
