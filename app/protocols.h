// Protocols as data: one row per protocol, and the table of them that every
// front end shares. The class's built-in protocols are rows read from the
// class itself, numbered as it numbers them; then the self-learning family;
// then the rows the user defines in the codes file ([protocols.NAME]).
//
// A row says how one frame goes on air. Each symbol is a high time, then a
// low time, in pulse units (1 unit = pulseUs). A frame is
//   sync first:  sync, the bits, [trailer]
//   sync last:   the bits, sync, [trailer]   (the class's five)
// with the bits most significant first, each one symbol (zero or one), or for
// the self-learning family two symbols (see BitCoding). A send is the frame
// repeated back to back.
#ifndef ONDREL_APP_PROTOCOLS_H
#define ONDREL_APP_PROTOCOLS_H

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::app {

struct Row;

// How events, learned codes and commands name a protocol: the class's number
// (1 to its count), or the name of any other row. Written as the number or the
// name ("1", "x10"); in JSON and TOML a class protocol is a number
// (`"protocol":1`, `protocol = 1`) and any other a string (`"x10"`). A name is
// never all digits (validProtocolName), so the text alone says which.
class ProtocolLabel {
public:
    // No protocol.
    ProtocolLabel() = default;
    // Implicit, so that a number or a name is a label wherever one is taken:
    // the class's protocols are numbers, the others names.
    // A class protocol.
    // cppcheck-suppress noExplicitConstructor ; see above
    ProtocolLabel(int number) : number_(number) {}  // NOLINT(google-explicit-constructor)
    // As written: up to 9 decimal digits is a number, anything else a name.
    // cppcheck-suppress noExplicitConstructor ; see above
    ProtocolLabel(std::string_view text);  // NOLINT(google-explicit-constructor)
    // cppcheck-suppress noExplicitConstructor ; see above
    ProtocolLabel(const char* text)  // NOLINT(google-explicit-constructor)
        : ProtocolLabel(std::string_view(text)) {}
    // cppcheck-suppress noExplicitConstructor ; see above
    ProtocolLabel(const std::string& text)  // NOLINT(google-explicit-constructor)
        : ProtocolLabel(std::string_view(text)) {}
    static ProtocolLabel of(const Row& row);

    bool empty() const { return number_ == 0 && name_.empty(); }
    bool isNumber() const { return number_ != 0; }
    int number() const { return number_; }             // 0 for a name
    const std::string& name() const { return name_; }  // empty for a number
    std::string text() const;

    friend bool operator==(const ProtocolLabel& a, const ProtocolLabel& b) {
        return a.number_ == b.number_ && a.name_ == b.name_;
    }
    friend bool operator!=(const ProtocolLabel& a, const ProtocolLabel& b) { return !(a == b); }
    // Numbers first, in order; then names.
    friend bool operator<(const ProtocolLabel& a, const ProtocolLabel& b);

private:
    int number_ = 0;
    std::string name_;
};

std::ostream& operator<<(std::ostream& os, const ProtocolLabel& label);

// The JSON form (nlohmann/json finds it): a number for the class's protocols,
// else the name.
template <typename Json>
void to_json(Json& j, const ProtocolLabel& label) {
    if (label.isNumber()) {
        j = label.number();
    } else {
        j = label.name();
    }
}

// One symbol: high for `high` pulse units, then low for `low` units.
struct Symbol {
    uint8_t high = 0;
    uint8_t low = 0;
    bool operator==(const Symbol& o) const { return high == o.high && low == o.low; }
    bool operator!=(const Symbol& o) const { return !(*this == o); }
};

enum class BitCoding {
    // One symbol per bit: `zero` for a 0, `one` for a 1.
    single,
    // Two symbols per bit: a 0 is zero then one, a 1 is one then zero. In a
    // frame of markBits bits the bit at markIndex is the mark instead: zero
    // then zero (the family's dim form).
    pairs,
};

constexpr unsigned kMaxRowBits = 64;

struct Row {
    // The class's rows: empty, and `number` is 1 to the class's count. Every
    // other row: a word (validProtocolName), and number 0.
    std::string name;
    int number = 0;

    uint32_t pulseUs = 0;  // nominal; a decoder measures each frame's own
    Symbol sync;
    Symbol zero;
    Symbol one;
    bool syncFirst = false;
    // The bits go out complemented: a 0 as `one`, a 1 as `zero`.
    bool inverted = false;
    // Bits per frame, 1 to 64. 0 for the class's rows, whose frames carry
    // any count: a decoder reads as many as a frame holds, as the class does.
    unsigned bits = 0;
    std::optional<Symbol> trailer;
    unsigned repeat = 10;  // frames per send

    BitCoding coding = BitCoding::single;
    unsigned markBits = 0;   // pairs: the bit count of the marked form; 0 for none
    unsigned markIndex = 0;  // pairs: the marked bit, 0 the first sent

    // How far (% of the measured pulse length) a phase may stray from the
    // row's and still read; 0: the decoder's tolerance (by default the
    // class's, 60).
    int tolerancePercent = 0;

    // A phase longer than this (us) separates two frames. 0 for every row
    // but the class's (which take the class's own limit): the decoder then
    // places it halfway between the longest phase inside a frame and the low
    // that ends one (separationUs()).
    uint32_t separationUs = 0;

    // The class's rows and the family's; false for the user's.
    bool builtin = false;

    // What events and `--protocol` call it: the class's number, or the name.
    std::string label() const;
};

// What one frame carries: the low `bits` bits of value, most significant
// first. `marked`: the row's marked form (bits == row.markBits), whose bit at
// markIndex is the mark and reads as 0 in value.
struct Word {
    uint64_t value = 0;
    unsigned bits = 0;
    bool marked = false;
    bool operator==(const Word& o) const {
        return value == o.value && bits == o.bits && marked == o.marked;
    }
};

// Whether a word of `bits` bits is the row's marked form: it is when the row
// has one and bits is its markBits (36 for the family, whose plain form has
// 32). A code stored or typed as value and bits says no more, and needs none.
bool isMarkedForm(const Row& row, unsigned bits);
// The word of value and bits in the row, its form told by isMarkedForm().
Word wordIn(const Row& row, uint64_t value, unsigned bits);

// The name the self-learning family has as a protocol (events, --protocol,
// the codes file); `switch` calls it scheme e.
constexpr const char* kFamilyName = "selflearning";

// The class's rows, read from the class, numbered 1 to its count.
std::vector<Row> classRows();
// The self-learning family.
const Row& familyRow();
// True for the family's row (and only for it: no other row may take its name).
bool isFamily(const Row& row);

// The phase that ends a frame of the row, in pulse units: the trailer's low,
// or with no trailer the sync's low (which then straddles two frames, as the
// class reads them).
unsigned closingLowPulses(const Row& row);
// The longest phase (pulse units) of a frame other than the one that ends it.
unsigned longestInnerPulses(const Row& row);
// The separation limit (us) at the row's own pulse length, as the decoder
// uses it.
uint32_t separationUs(const Row& row);

// Why the row cannot be sent or decoded, or nothing when it can: a field out
// of range, zero equal to one, or a frame whose end cannot be found (the low
// that ends a frame must be longer than every other phase of it).
std::optional<std::string> checkRow(const Row& row);

// A protocol name: a word of ASCII letters, digits, '-' and '_' that begins
// with a letter (so it is never a number), at most 64 characters, and not a
// built-in name in any case.
bool validProtocolName(std::string_view name);

// The table: the built-in rows, then the user's, in the order added.
class Protocols {
public:
    // The built-in rows alone.
    Protocols();

    const std::vector<Row>& rows() const { return rows_; }
    // A class protocol by number; nullptr for any other number.
    const Row* byNumber(int number) const;
    // A row by name (the family's, a user's); nullptr when none.
    const Row* byName(std::string_view name) const;
    // As typed for --protocol or in JSON: a decimal number (the class's) or
    // a name.
    const Row* find(std::string_view text) const;
    // The row a label names; nullptr when none.
    const Row* byLabel(const ProtocolLabel& label) const;

    // The class's protocols are numbered 1 to classCount().
    int classCount() const;
    // The same as messages give it: "1 to 5".
    std::string numbersText() const;
    // The names of every row that has one, in the table's order:
    // "selflearning, x10".
    std::string namesText() const;

    // The rows that the row decoder reads in the receive stream: every row
    // but the class's, which the class decodes itself.
    std::vector<Row> decoderRows() const;

    // Adds a user row: an error when its name is not valid or taken, or the
    // row does not pass checkRow(); the table is then unchanged.
    std::optional<std::string> add(Row row);

private:
    std::vector<Row> rows_;
};

// The built-in rows alone (the class's and the family's), made once: for what
// needs no codes file.
const Protocols& builtinProtocols();

}  // namespace ondrel::app

#endif
