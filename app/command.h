// A send command in the one form that every front end takes: a line of JSON as
// `ondrel send -` reads it, and as MQTT and the web page receive it. The same
// checks serve the command-line forms of `ondrel send`, so that every front end
// refuses the same things with the same words.
//
//   {"value": 21, "protocol": 1, "bits": 24, "pulse_us": 350, "repeat": 10}
//   {"code": "0x000015"}                       the same, with the defaults
//   {"code": "0x708F00FF", "protocol": "x10"}  a protocol of the codes file
//   {"name": "kitchen", "state": "off", "id": 7}
//
// A line is text: valid UTF-8, no NUL byte, at most kMaxCommandBytes, each key
// of an object given once. Keys: value (decimal) or code ("0x" hex string, or
// a number); both given and different is an error. Or name (a learned code)
// with state (on/off in any case, for a pair). Then protocol (default 1): a
// number of the class's protocols (1 to 5), or the name of another
// (app/protocols.h: "selflearning", or one that the codes file defines).
// bits: 1 to 32 for the class's protocols (default 24); any other protocol
// has its own count, the default (the family also takes 36, its dim form).
// pulse_us (10 to 10000, default the protocol's), repeat (1 to 100, default
// the protocol's: 10 for the class's), each default when missing. The value
// fits in bits: at most 32 for the class's protocols, 64 for others. For a
// name the protocol, bits and pulse come from the learned code. id is kept
// for replies. Every other key is ignored, so each event line of `ondrel listen
// --json` is a command; a line whose event is "release" is skipped, so that a
// press is not sent twice.
#ifndef ONDREL_APP_COMMAND_H
#define ONDREL_APP_COMMAND_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/codes.h"
#include "app/protocols.h"

namespace ondrel::app {

// The bits of a code of the class's protocols (the class sends at most 32);
// a row of another protocol has its own count, up to kMaxRowBits.
constexpr int kMinBits = 1;
constexpr int kMaxBits = 32;
constexpr int kMinPulseUs = 10;
constexpr int kMaxPulseUs = 10000;
constexpr int kMinRepeat = 1;
constexpr int kMaxRepeat = 100;
constexpr int kDefaultBits = 24;
constexpr int kDefaultRepeat = 10;
// The longest command line, in bytes without its newline: as much as the
// service takes in one payload of MQTT or the web page.
constexpr size_t kMaxCommandBytes = 64 * 1024;
// Objects and arrays nest at most this deep in a command (an event line has 3).
constexpr int kMaxCommandDepth = 32;

// "on" or "off" for a state as typed: on, ON, On, off, OFF... Nothing for
// anything else. Every front end reads a state through this.
std::optional<std::string> stateFromText(std::string_view text);

// The pulse length (us) of the class's protocol of that number; 0 for any
// other number.
int defaultPulseUs(int protocol);

// One code to send, every field checked and resolved (no defaults left).
struct SendCommand {
    uint64_t value = 0;
    ProtocolLabel protocol = 1;
    // The protocol's row as it was when the command was read (the codes file
    // may change before it goes out). Unset: the built-in row of the label.
    std::optional<Row> row;
    int bits = kDefaultBits;
    int pulseUs = 350;
    int repeat = kDefaultRepeat;
    // The row's marked form (the family's dim): bits is the row's markBits.
    bool marked = false;
    std::string name;    // set when sent by name
    std::string state;   // "on" or "off" for a pair, else empty
    std::string idJson;  // the id as JSON text ("7", "\"abc\""), empty when none
};

// The row the command goes out in: its own row when that is the label's,
// else the built-in row of its label; nullptr when there is none (a name that
// no built-in row has, and no row given).
const Row* rowOf(const SendCommand& command);

// Sets the command's protocol to row, and its pulse, repeat and, for a row of
// one bit count, bits to the row's defaults.
void setRow(SendCommand& command, const Row& row);

struct ParseResult {
    enum class Status { command, skip, error };
    Status status = Status::error;
    SendCommand command;  // for command
    std::string error;    // for error: one line naming the field
};

// One line (without its newline), its protocol and name read in codes (its
// protocols() and entries()). A blank line, or one whose event is "release",
// is a skip. Errors name the field: "bits must be 1 to 32 (got 33)", "value
// 256 does not fit in 8 bits", "name: no learned code 'hall'", "key 'bits'
// given twice", "protocol: no protocol 'x11' (1 to 5, or selflearning)". An
// error is one line of valid UTF-8 without control characters, whatever the
// input: what it shows of the input is quoted (app/text.h quoteBytes). Never
// throws but for lack of memory.
ParseResult parseCommand(std::string_view line, const Codes& codes);

// The lines of a descriptor (standard input), each at most maxBytes: a longer
// line costs maxBytes of memory, and the rest of it is read and dropped.
class LineReader {
public:
    enum class Status {
        line,     // a line, without its newline (the last may have none)
        tooLong,  // a line longer than maxBytes; length() says how long
        end,      // end of the input
        failed,   // a read failed; error() is its errno (EINTR: a signal)
    };
    LineReader(int fd, size_t maxBytes);
    Status next(std::string& line);
    // The length in bytes of the last line read, the dropped part included.
    size_t length() const { return length_; }
    int error() const { return error_; }

private:
    bool fill();

    int fd_;
    size_t maxBytes_;
    std::string buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t length_ = 0;
    int error_ = 0;
    bool eof_ = false;
};

// The names that the checks below put into their messages: the JSON keys by
// default, the options ("--bits") for the command line.
struct FieldNames {
    std::string protocol = "protocol";
    std::string bits = "bits";
    std::string pulse = "pulse_us";
    std::string repeat = "repeat";
    std::string value = "value";
};

// Checks a command's fields against the limits above and its row, and the
// value against its bit count (checkWord()). Returns the first error, or
// nothing when the command is good.
std::optional<std::string> checkCommand(const SendCommand& command,
                                        const FieldNames& names = FieldNames{});

// Why a row does not take a code of `bits` bits, worded for `field`: "bits
// must be 1 to 32 (got 33)" for the class's protocols, "bits must be 32 for
// protocol x10 (got 24)" for a row of one count, "bits must be 32 or 36 (its
// dim form) for protocol selflearning (got 24)"; nothing when it does.
std::optional<std::string> checkBits(std::string_view field, const Row& row, long long bits);

// "field must be LO to HI (got N)", or nothing when lo <= n <= hi.
std::optional<std::string> checkRange(std::string_view field, long long n, long long lo,
                                      long long hi);

// A whole number as typed for `field` (an option of the command line), in
// [lo, hi]: "--bits must be 1 to 32 (got 33)", "--bits must be 1 to 32 (got
// 'x')".
std::optional<std::string> readRange(std::string_view field, std::string_view text, long long lo,
                                     long long hi, int& out);

// The largest code of a row: 2^32 - 1 for the class's protocols, 2^64 - 1 for
// any other.
uint64_t mostCode(const Row& row);

// A protocol as typed for `field` (an option of the command line): a number
// of the class's protocols, or the name of a row in protocols; out is then
// that row. Errors: "--protocol must be 1 to 5 (got 6)", "--protocol must be
// 1 to 5 or the name of a protocol: selflearning, x10 (got 'x11')".
std::optional<std::string> readProtocolText(std::string_view field, std::string_view text,
                                            const Protocols& protocols, const Row*& out);

// Reads a code as typed: decimal digits, or "0x"/"0X" and hex digits; at most
// `most` (by default 2^32 - 1, the class's). Nothing for anything else (a
// sign, spaces, other characters, an empty string, a larger number).
std::optional<uint64_t> parseCodeText(std::string_view text, uint64_t most = UINT32_MAX);

// A code word of '0'/'1' characters (1 to maxBits of them) as value and bit
// count, as the class sends it; nothing for any other character or length.
std::optional<SendCommand> fromBitString(std::string_view word, int maxBits = kMaxBits);
// A tri-state word of '0', '1', 'F' characters (1 to 16 of them): '0' is 00,
// '1' is 11, 'F' is 01, as the class sends it; nothing for any other
// character or length.
std::optional<SendCommand> fromTriState(std::string_view word);

// A learned code as a command, its protocol read in `protocols` (the codes
// file's): for a pair, state is on or off (in any case, as stateFromText()
// reads it); for a button or sensor, state is empty. The repeat is the
// protocol's. Errors name the field ("state: 'kitchen' is a pair: give on or
// off").
std::optional<std::string> fromLearned(const LearnedCode& code, std::string_view state,
                                       SendCommand& out, const Protocols& protocols);

}  // namespace ondrel::app

#endif
