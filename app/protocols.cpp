#include "app/protocols.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "app/command.h"
#include "library/Ondrel.h"

namespace ondrel::app {
namespace {

Symbol symbolOf(Ondrel::HighLow s) { return Symbol{s.high, s.low}; }

// The family's frame as its remotes send it and rtl_433's -R 51 reads it.
// Pulse: the remotes' own lie between 250 and 275 us, and rtl_433 22.11 reads
// these frames from 246 to 284 us: 265 stands in the middle of both. The pause
// of 40 units (10.6 ms) is what the remotes leave between frames; 5 frames are
// a press of one of their buttons, and at 82 ms each they take about as long
// as the class's 10 frames of protocol 1.
Row makeFamilyRow() {
    Row r;
    r.name = kFamilyName;
    r.builtin = true;
    r.pulseUs = 265;
    r.sync = {1, 10};
    r.zero = {1, 1};
    r.one = {1, 5};
    r.syncFirst = true;
    r.bits = 32;
    r.trailer = Symbol{1, 40};
    r.repeat = 5;
    r.coding = BitCoding::pairs;
    r.markBits = 36;
    r.markIndex = 27;  // the on/off bit's place, after the house code and the group bit
    // Every symbol is one pulse high and one or five low: a whole pulse
    // either way keeps each phase apart from every other it could be, and
    // reads frames of 148 phases through a receiver's jitter as rtl_433
    // reads them (the class's 60 % lose most frames at 80 us of jitter).
    r.tolerancePercent = 100;
    return r;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string pulsesText(unsigned n) { return std::to_string(n) + (n == 1 ? " pulse" : " pulses"); }

}  // namespace

std::string Row::label() const { return number != 0 ? std::to_string(number) : name; }

ProtocolLabel::ProtocolLabel(std::string_view text) {
    const bool digits =
        !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    if (digits) {
        number_ = std::stoi(std::string(text));
        if (number_ != 0) {
            return;
        }
    }
    name_ = std::string(text);
}

ProtocolLabel ProtocolLabel::of(const Row& row) {
    return row.number != 0 ? ProtocolLabel(row.number) : ProtocolLabel(row.name);
}

std::string ProtocolLabel::text() const { return number_ != 0 ? std::to_string(number_) : name_; }

bool operator<(const ProtocolLabel& a, const ProtocolLabel& b) {
    if (a.isNumber() != b.isNumber()) {
        return a.isNumber();
    }
    return a.isNumber() ? a.number() < b.number() : a.name() < b.name();
}

std::ostream& operator<<(std::ostream& os, const ProtocolLabel& label) {
    return os << label.text();
}

std::vector<Row> classRows() {
    std::vector<Row> rows;
    const int count = Ondrel::builtinProtocolCount();
    for (int n = 1; n <= count; n++) {
        const Ondrel::Protocol p = Ondrel::builtinProtocol(n);
        Row r;
        r.number = n;
        r.builtin = true;
        r.pulseUs = static_cast<uint32_t>(p.pulseLength);
        r.sync = symbolOf(p.sync);
        r.zero = symbolOf(p.zero);
        r.one = symbolOf(p.one);
        r.separationUs = Ondrel::nSeparationLimit;
        rows.push_back(r);
    }
    return rows;
}

const Row& familyRow() {
    static const Row row = makeFamilyRow();
    return row;
}

bool isFamily(const Row& row) { return row.builtin && row.number == 0 && row.name == kFamilyName; }

bool isMarkedForm(const Row& row, unsigned bits) {
    return row.coding == BitCoding::pairs && row.markBits != 0 && row.markBits != row.bits &&
           bits == row.markBits;
}

Word wordIn(const Row& row, uint64_t value, unsigned bits) {
    return Word{value, bits, isMarkedForm(row, bits)};
}

unsigned closingLowPulses(const Row& row) { return row.trailer ? row.trailer->low : row.sync.low; }

unsigned longestInnerPulses(const Row& row) {
    unsigned most =
        std::max({row.zero.high, row.zero.low, row.one.high, row.one.low, row.sync.high});
    if (row.trailer) {
        most = std::max<unsigned>({most, row.sync.low, row.trailer->high});
    }
    return most;
}

uint32_t separationUs(const Row& row) {
    if (row.separationUs != 0) {
        return row.separationUs;
    }
    const uint64_t us =
        uint64_t{row.pulseUs} * (longestInnerPulses(row) + closingLowPulses(row)) / 2;
    return static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX));
}

std::optional<std::string> checkRow(const Row& row) {
    if (row.pulseUs < static_cast<uint32_t>(kMinPulseUs) ||
        row.pulseUs > static_cast<uint32_t>(kMaxPulseUs)) {
        return "pulse_us must be " + std::to_string(kMinPulseUs) + " to " +
               std::to_string(kMaxPulseUs) + " (got " + std::to_string(row.pulseUs) + ")";
    }
    const Symbol* symbols[] = {&row.sync, &row.zero, &row.one};
    for (const Symbol* s : symbols) {
        if (s->high == 0 || s->low == 0) {
            return std::string("every phase must be 1 to 255 pulses");
        }
    }
    if (row.trailer && (row.trailer->high == 0 || row.trailer->low == 0)) {
        return std::string("every phase must be 1 to 255 pulses");
    }
    if (row.number == 0 && (row.bits < 1 || row.bits > kMaxRowBits)) {
        return "bits must be 1 to " + std::to_string(kMaxRowBits) + " (got " +
               std::to_string(row.bits) + ")";
    }
    if (row.repeat < static_cast<unsigned>(kMinRepeat) ||
        row.repeat > static_cast<unsigned>(kMaxRepeat)) {
        return "repeat must be " + std::to_string(kMinRepeat) + " to " +
               std::to_string(kMaxRepeat) + " (got " + std::to_string(row.repeat) + ")";
    }
    if (row.zero == row.one) {
        return std::string("zero and one must differ");
    }
    if (row.coding == BitCoding::pairs && row.markBits != 0 &&
        (row.markIndex >= row.markBits || row.markBits > kMaxRowBits)) {
        return std::string("the marked bit must lie inside the marked form");
    }
    // A decoder finds a frame by the low that ends it.
    const unsigned closing = closingLowPulses(row);
    const unsigned inner = longestInnerPulses(row);
    if (closing <= inner) {
        return std::string(row.trailer ? "trailer" : "sync") + ": its low (" + pulsesText(closing) +
               ") must be longer than every other phase of the frame (" + pulsesText(inner) + ")" +
               (row.trailer ? "" : ", or give a trailer");
    }
    return std::nullopt;
}

bool validProtocolName(std::string_view name) {
    if (name.empty() || name.size() > 64 ||
        std::isalpha(static_cast<unsigned char>(name[0])) == 0) {
        return false;
    }
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') {
            return false;
        }
    }
    return !equalsIgnoringCase(name, kFamilyName);
}

Protocols::Protocols() : rows_(classRows()) { rows_.push_back(familyRow()); }

const Row* Protocols::byNumber(int number) const {
    for (const Row& r : rows_) {
        if (r.number != 0 && r.number == number) {
            return &r;
        }
    }
    return nullptr;
}

const Row* Protocols::byName(std::string_view name) const {
    for (const Row& r : rows_) {
        if (r.number == 0 && r.name == name) {
            return &r;
        }
    }
    return nullptr;
}

const Row* Protocols::find(std::string_view text) const { return byLabel(ProtocolLabel(text)); }

const Row* Protocols::byLabel(const ProtocolLabel& label) const {
    return label.isNumber() ? byNumber(label.number()) : byName(label.name());
}

int Protocols::classCount() const {
    int most = 0;
    for (const Row& r : rows_) {
        most = std::max(most, r.number);
    }
    return most;
}

std::string Protocols::numbersText() const { return "1 to " + std::to_string(classCount()); }

std::string Protocols::namesText() const {
    std::string s;
    for (const Row& r : rows_) {
        if (r.number == 0) {
            s += (s.empty() ? "" : ", ") + r.name;
        }
    }
    return s;
}

std::vector<Row> Protocols::decoderRows() const {
    std::vector<Row> out;
    for (const Row& r : rows_) {
        if (r.number == 0) {
            out.push_back(r);
        }
    }
    return out;
}

std::optional<std::string> Protocols::add(Row row) {
    if (!validProtocolName(row.name)) {
        return "'" + row.name +
               "' is not a protocol name: a letter, then letters, digits, '-' and '_', and not " +
               kFamilyName;
    }
    if (byName(row.name) != nullptr) {
        return "protocol '" + row.name + "' is defined twice";
    }
    row.number = 0;
    row.builtin = false;
    if (auto error = checkRow(row)) {
        return error;
    }
    rows_.push_back(std::move(row));
    return std::nullopt;
}

const Protocols& builtinProtocols() {
    static const Protocols protocols;
    return protocols;
}

}  // namespace ondrel::app
