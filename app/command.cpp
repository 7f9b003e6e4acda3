#include "app/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/event.h"
#include "app/frames.h"
#include "app/text.h"

namespace ondrel::app {
namespace {

using nlohmann::json;

std::string inQuotes(std::string_view s) { return "'" + quoteBytes(s) + "'"; }

// A value from the line as it shows in a message: JSON text, quoted and cut
// short (a string of the line may be most of 64 KiB).
std::string shown(const json& v) { return quoteBytes(v.dump()); }

bool fits(uint64_t value, int bits) { return bits >= 64 || (value >> bits) == 0; }

// A JSON number that is a whole one, as a signed 64-bit value; a float like
// 24.0 counts as 24, 24.5 does not.
std::optional<long long> wholeNumber(const json& v) {
    // Unsigned comes first because the library's is_number_integer is true for unsigned numbers
    // too, and one above INT64_MAX would turn negative in the signed read.
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) {
        return v.get<long long>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is tested before the cast, as converting a double that does not fit is
        // undefined; 9.0e18 lies just below 2 to the 63rd. NaN fails the comparisons.
        if (d >= -9.0e18 && d <= 9.0e18 && d == static_cast<double>(static_cast<long long>(d))) {
            return static_cast<long long>(d);
        }
    }
    return std::nullopt;
}

// Reads an optional whole-number field; an error names it.
std::optional<std::string> readNumber(const json& obj, const char* key, long long& out,
                                      bool& given) {
    const auto it = obj.find(key);
    given = it != obj.end();
    if (!given) {
        return std::nullopt;
    }
    const auto n = wholeNumber(*it);
    if (!n) {
        return std::string(key) + " must be a whole number (got " + shown(*it) + ")";
    }
    out = *n;
    return std::nullopt;
}

// A code of at most `most` (mostCode()): a JSON number, or a string of
// decimal or 0x hex digits.
std::optional<std::string> readCode(const json& v, const char* key, uint64_t most, uint64_t& out) {
    if (v.is_string()) {
        const auto parsed = parseCodeText(v.get<std::string>(), most);
        if (!parsed) {
            return std::string(key) + " must be a decimal number or 0x and hex digits, at most " +
                   hexCode(most, most > UINT32_MAX ? 64 : 32) + " (got " + shown(v) + ")";
        }
        out = *parsed;
        return std::nullopt;
    }
    std::optional<uint64_t> n;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (const auto whole = wholeNumber(v); whole && *whole >= 0) {
        n = static_cast<uint64_t>(*whole);
    }
    if (!n || *n > most) {
        return std::string(key) + " must be 0 to " + std::to_string(most) + " (got " + shown(v) +
               ")";
    }
    out = *n;
    return std::nullopt;
}

// The protocol key of a command line, read in the table: nothing when it
// names a row (then in row), else why not.
std::optional<std::string> readProtocol(const json& obj, const Protocols& protocols,
                                        const Row*& row) {
    row = protocols.byNumber(1);
    const auto it = obj.find("protocol");
    if (it == obj.end()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        row = protocols.find(text);
        if (row == nullptr) {
            return "protocol: no protocol " + inQuotes(text) + " (" + protocols.numbersText() +
                   ", or " + protocols.namesText() + ")";
        }
        return std::nullopt;
    }
    const auto n = wholeNumber(*it);
    row = nullptr;
    if (!it->is_number()) {
        return "protocol must be " + protocols.numbersText() + " or the name of a protocol (got " +
               shown(*it) + ")";
    }
    if (!n) {
        return "protocol must be a whole number (got " + shown(*it) + ")";
    }
    if (*n >= INT32_MIN && *n <= INT32_MAX) {
        row = protocols.byNumber(static_cast<int>(*n));
    }
    if (row == nullptr) {
        return "protocol must be " + protocols.numbersText() + " (got " + std::to_string(*n) + ")";
    }
    return std::nullopt;
}

ParseResult failed(const std::string& message) {
    ParseResult r;
    r.status = ParseResult::Status::error;
    // What each message shows of the line is quoted already; this keeps the
    // promise for every message, one added later included.
    r.error = quoteBytes(message, message.size());
    return r;
}

ParseResult skipped() {
    ParseResult r;
    r.status = ParseResult::Status::skip;
    return r;
}

// What makes a line no command before its keys are read, or nothing.
std::optional<std::string> checkText(std::string_view line) {
    if (line.size() > kMaxCommandBytes) {
        return "longer than " + std::to_string(kMaxCommandBytes) + " bytes (got " +
               std::to_string(line.size()) + ")";
    }
    const size_t nul = line.find('\0');
    if (nul != std::string_view::npos) {
        return "not text: a NUL byte at byte " + std::to_string(nul + 1);
    }
    if (!validUtf8(line)) {
        return "not UTF-8 (got '" + quoteBytes(line) + "')";
    }
    return std::nullopt;
}

// Thrown from the parser's callback to stop at the first key given twice or
// the first level too deep; the parser lets it through.
struct Refused {
    std::string why;
};

// The parser's callback: keeps the keys of each object being read, so that
// a key given twice is refused where the library would keep the last one.
class KeyCheck {
public:
    bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (open_.size() >= static_cast<size_t>(kMaxCommandDepth)) {
                    throw Refused{"nested deeper than " + std::to_string(kMaxCommandDepth) +
                                  " levels"};
                }
                open_.emplace_back();
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                open_.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open_.empty() && !open_.back().insert(parsed.get<std::string>()).second) {
                    throw Refused{"key " + inQuotes(parsed.get<std::string>()) + " given twice"};
                }
                break;
            case json::parse_event_t::value:
                break;
        }
        return true;
    }

private:
    std::vector<std::set<std::string>> open_;  // the keys of each open object (arrays: none)
};

}  // namespace

int defaultPulseUs(int protocol) {
    const Row* row = builtinProtocols().byNumber(protocol);
    return row != nullptr ? static_cast<int>(row->pulseUs) : 0;
}

const Row* rowOf(const SendCommand& command) {
    if (command.row && ProtocolLabel::of(*command.row) == command.protocol) {
        return &*command.row;
    }
    return builtinProtocols().byLabel(command.protocol);
}

void setRow(SendCommand& command, const Row& row) {
    command.protocol = ProtocolLabel::of(row);
    command.row = row;
    command.pulseUs = static_cast<int>(row.pulseUs);
    command.repeat = static_cast<int>(row.repeat);
    if (row.bits != 0) {
        command.bits = static_cast<int>(row.bits);
        command.marked = false;
    }
}

std::optional<std::string> checkBits(std::string_view field, const Row& row, long long bits) {
    if (row.number != 0) {
        return checkRange(field, bits, kMinBits, kMaxBits);
    }
    if (bits == row.bits ||
        (bits >= 1 && bits <= kMaxRowBits && isMarkedForm(row, static_cast<unsigned>(bits)))) {
        return std::nullopt;
    }
    std::string s = std::string(field) + " must be " + std::to_string(row.bits);
    if (isMarkedForm(row, row.markBits)) {
        s += " or " + std::to_string(row.markBits) + " (its dim form)";
    }
    return s + " for protocol " + row.label() + " (got " + std::to_string(bits) + ")";
}

uint64_t mostCode(const Row& row) { return row.number != 0 ? UINT32_MAX : UINT64_MAX; }

// Both ends are allowed. The number is a long long, so that callers can check it before narrowing
// it to int; a cast made first could bring a huge number back into range.
std::optional<std::string> checkRange(std::string_view field, long long n, long long lo,
                                      long long hi) {
    if (n >= lo && n <= hi) {
        return std::nullopt;
    }
    return std::string(field) + " must be " + std::to_string(lo) + " to " + std::to_string(hi) +
           " (got " + std::to_string(n) + ")";
}

std::optional<std::string> checkCommand(const SendCommand& c, const FieldNames& names) {
    const Row* row = rowOf(c);
    if (row == nullptr) {
        if (c.protocol.isNumber() || c.protocol.empty()) {
            return names.protocol + " must be " + builtinProtocols().numbersText() + " (got " +
                   c.protocol.text() + ")";
        }
        return names.protocol + ": no protocol " + inQuotes(c.protocol.name());
    }
    if (auto e = checkBits(names.bits, *row, c.bits)) {
        return e;
    }
    if (auto e = checkRange(names.pulse, c.pulseUs, kMinPulseUs, kMaxPulseUs)) {
        return e;
    }
    if (auto e = checkRange(names.repeat, c.repeat, kMinRepeat, kMaxRepeat)) {
        return e;
    }
    if (!fits(c.value, c.bits)) {
        return names.value + " " + hexCode(c.value, row->number != 0 ? 32u : 64u) + " (" +
               std::to_string(c.value) + ") does not fit in " + std::to_string(c.bits) + " bits";
    }
    return checkWord(*row, Word{c.value, static_cast<unsigned>(c.bits), c.marked});
}

// Accepts an optional minus and 1 to 10 digits; "+5", " 5", "5x" and a lone "-" are refused. lo
// and hi must lie within int, as the result is narrowed to it.
std::optional<std::string> readRange(std::string_view field, std::string_view text, long long lo,
                                     long long hi, int& out) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    // Ten digits make at most 9999999999, so stoll below cannot throw. Leading zeros count towards
    // the ten.
    const bool whole = !digits.empty() && digits.size() <= 10 &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!whole) {
        return std::string(field) + " must be " + std::to_string(lo) + " to " + std::to_string(hi) +
               " (got '" + std::string(text) + "')";
    }
    long long n = std::stoll(std::string(digits));
    n = negative ? -n : n;
    if (auto e = checkRange(field, n, lo, hi)) {
        return e;
    }
    out = static_cast<int>(n);
    return std::nullopt;
}

std::optional<std::string> readProtocolText(std::string_view field, std::string_view text,
                                            const Protocols& protocols, const Row*& out) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '-') {
        digits.remove_prefix(1);
    }
    const bool number = !digits.empty() && digits.size() <= 9 &&
                        digits.find_first_not_of("0123456789") == std::string_view::npos;
    out = number ? protocols.byNumber(std::stoi(std::string(text))) : protocols.find(text);
    if (out != nullptr) {
        return std::nullopt;
    }
    if (number) {
        return std::string(field) + " must be " + protocols.numbersText() + " (got " +
               std::to_string(std::stoi(std::string(text))) + ")";
    }
    return std::string(field) + " must be " + protocols.numbersText() +
           " or the name of a protocol: " + protocols.namesText() + " (got " + inQuotes(text) + ")";
}

std::optional<uint64_t> parseCodeText(std::string_view text, uint64_t most) {
    uint64_t base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t v = 0;
    for (const char ch : text) {
        int digit = -1;
        if (ch >= '0' && ch <= '9') {
            digit = ch - '0';
        } else if (base == 16 && ch >= 'a' && ch <= 'f') {
            digit = ch - 'a' + 10;
        } else if (base == 16 && ch >= 'A' && ch <= 'F') {
            digit = ch - 'A' + 10;
        }
        if (digit < 0) {
            return std::nullopt;
        }
        const auto d = static_cast<uint64_t>(digit);
        if (v > (most - d) / base) {
            return std::nullopt;  // v * base + d would pass most (or wrap)
        }
        v = v * base + d;
    }
    return v;
}

std::optional<SendCommand> fromBitString(std::string_view word, int maxBits) {
    if (word.empty() || word.size() > static_cast<size_t>(std::clamp(maxBits, 0, 64))) {
        return std::nullopt;
    }
    SendCommand c;
    c.value = 0;
    for (const char ch : word) {
        if (ch != '0' && ch != '1') {
            return std::nullopt;
        }
        c.value = (c.value << 1) | (ch == '1' ? 1u : 0u);
    }
    c.bits = static_cast<int>(word.size());
    return c;
}

std::optional<SendCommand> fromTriState(std::string_view word) {
    if (word.empty() || word.size() > static_cast<size_t>(kMaxBits / 2)) {
        return std::nullopt;
    }
    SendCommand c;
    c.value = 0;
    for (const char ch : word) {
        uint64_t pair = 0;
        switch (ch) {
            case '0':
                pair = 0;
                break;
            case '1':
                pair = 3;
                break;
            case 'F':
                pair = 1;
                break;
            default:
                return std::nullopt;
        }
        c.value = (c.value << 2) | pair;
    }
    c.bits = static_cast<int>(word.size() * 2);
    return c;
}

std::optional<std::string> stateFromText(std::string_view text) {
    if (text.size() > 3) {
        return std::nullopt;
    }
    std::string lower(text);
    for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (lower == "on" || lower == "off") {
        return lower;
    }
    return std::nullopt;
}

std::optional<std::string> fromLearned(const LearnedCode& code, std::string_view typed,
                                       SendCommand& out, const Protocols& protocols) {
    if (code.kind == Kind::device) {
        return "name: " + inQuotes(code.name) + " is a device that rtl_433 reads: it is heard, " +
               "never sent";
    }
    const Row* row = protocols.byLabel(code.protocol);
    if (row == nullptr) {
        return "name: " + inQuotes(code.name) + " is of protocol " +
               inQuotes(code.protocol.text()) + ", which the codes file does not define";
    }
    out.name = code.name;
    out.protocol = code.protocol;
    out.row = *row;
    out.bits = code.bits;
    out.marked = isMarkedForm(*row, static_cast<unsigned>(code.bits));
    out.pulseUs = code.pulseUs;
    out.repeat = static_cast<int>(row->repeat);
    if (code.kind == Kind::pair) {
        const std::optional<std::string> state = stateFromText(typed);
        if (!state) {
            return "state: " + inQuotes(code.name) + " is a pair: give on or off" +
                   (typed.empty() ? "" : " (got " + inQuotes(typed) + ")");
        }
        const std::optional<uint64_t>& half = *state == "on" ? code.on : code.off;
        if (!half) {
            return "state: " + inQuotes(code.name) + " has no " + *state + " code learned yet";
        }
        out.value = *half;
        out.state = *state;
        return std::nullopt;
    }
    if (!typed.empty()) {
        return "state: " + inQuotes(code.name) + " is a " + kindName(code.kind) +
               ", it has no on or off (got " + inQuotes(typed) + ")";
    }
    if (!code.code) {
        return "name: " + inQuotes(code.name) + " has no code";
    }
    out.value = *code.code;
    out.state.clear();
    return std::nullopt;
}

ParseResult parseCommand(std::string_view line, const Codes& codes) {
    if (auto e = checkText(line)) {
        return failed(*e);
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
        return skipped();
    }
    json obj;
    try {
        obj = json::parse(line.begin(), line.end(), KeyCheck{});
    } catch (const Refused& e) {
        return failed(e.why);
    } catch (const json::exception& e) {
        // The library's message starts with its own tag; keep the part that
        // says where and what. Besides a parse error, a number too large for
        // a double (1e999) is thrown as out of range.
        std::string what = e.what();
        const auto tag = what.find("] ");
        if (tag != std::string::npos) {
            what = what.substr(tag + 2);
        }
        return failed((e.id < 200 ? "not JSON: " : "") + quoteBytes(what, 300));
    }
    if (!obj.is_object()) {
        return failed("not a JSON object (got " + std::string(obj.type_name()) + ")");
    }

    const auto event = obj.find("event");
    if (event != obj.end() && event->is_string() && event->get<std::string>() == "release") {
        return skipped();
    }

    SendCommand c;
    const auto idIt = obj.find("id");
    if (idIt != obj.end()) {
        c.idJson = idIt->dump();
    }

    long long repeat = kDefaultRepeat;
    bool repeatGiven = false;
    if (auto e = readNumber(obj, "repeat", repeat, repeatGiven)) {
        return failed(*e);
    }
    if (auto e = checkRange("repeat", repeat, kMinRepeat, kMaxRepeat)) {
        return failed(*e);
    }

    const auto valueIt = obj.find("value");
    const auto codeIt = obj.find("code");
    const bool byValue = valueIt != obj.end() || codeIt != obj.end();

    if (byValue) {
        const Row* row = nullptr;
        const std::optional<std::string> protocolError = readProtocol(obj, codes.protocols(), row);
        // A protocol that is not there says so after what is wrong with the
        // value, which is read as one of the class's until then.
        const uint64_t most = row != nullptr ? mostCode(*row) : UINT32_MAX;
        uint64_t value = 0;
        if (valueIt != obj.end()) {
            if (auto e = readCode(*valueIt, "value", most, value)) {
                return failed(*e);
            }
        }
        if (codeIt != obj.end()) {
            uint64_t code = 0;
            if (auto e = readCode(*codeIt, "code", most, code)) {
                return failed(*e);
            }
            if (valueIt != obj.end() && code != value) {
                return failed("code " + shown(*codeIt) + " and value " + shown(*valueIt) +
                              " differ: give one, or both the same");
            }
            value = code;
        }
        if (protocolError) {
            return failed(*protocolError);
        }
        setRow(c, *row);
        c.value = value;

        long long bits = row->bits != 0 ? row->bits : kDefaultBits;
        long long pulse = 0;
        bool given = false;
        if (auto e = readNumber(obj, "bits", bits, given)) {
            return failed(*e);
        }
        if (auto e = checkBits("bits", *row, bits)) {
            return failed(*e);
        }
        if (auto e = readNumber(obj, "pulse_us", pulse, given)) {
            return failed(*e);
        }
        if (!given) {
            pulse = row->pulseUs;
        }
        if (auto e = checkRange("pulse_us", pulse, kMinPulseUs, kMaxPulseUs)) {
            return failed(*e);
        }
        c.bits = static_cast<int>(bits);
        c.marked = isMarkedForm(*row, static_cast<unsigned>(bits));
        c.pulseUs = static_cast<int>(pulse);
    } else {
        const auto nameIt = obj.find("name");
        if (nameIt == obj.end()) {
            return failed("no code: give value, code or name");
        }
        if (!nameIt->is_string()) {
            return failed("name must be a string (got " + shown(*nameIt) + ")");
        }
        const std::string name = nameIt->get<std::string>();
        const LearnedCode* learned = codes.find(name);
        if (learned == nullptr) {
            return failed("name: no learned code " + inQuotes(name));
        }
        std::string state;
        const auto stateIt = obj.find("state");
        if (stateIt != obj.end()) {
            if (!stateIt->is_string()) {
                return failed("state must be \"on\" or \"off\" (got " + shown(*stateIt) + ")");
            }
            state = stateIt->get<std::string>();
        }
        if (auto e = fromLearned(*learned, state, c, codes.protocols())) {
            return failed(*e);
        }
    }
    if (repeatGiven) {
        c.repeat = static_cast<int>(repeat);
    }

    if (auto e = checkCommand(c)) {
        return failed(*e);
    }
    ParseResult r;
    r.status = ParseResult::Status::command;
    r.command = std::move(c);
    return r;
}

LineReader::LineReader(int fd, size_t maxBytes) : fd_(fd), maxBytes_(maxBytes) {
    buffer_.resize(size_t{64} * 1024);
}

bool LineReader::fill() {
    begin_ = 0;
    end_ = 0;
    // No retry on EINTR: a signal that was meant to stop the program ends
    // the wait for input too.
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
        error_ = errno;
        return false;
    }
    eof_ = n == 0;
    end_ = static_cast<size_t>(n);
    return n > 0;
}

LineReader::Status LineReader::next(std::string& line) {
    line.clear();
    length_ = 0;
    bool started = false;
    for (;;) {
        if (begin_ == end_ && (eof_ || !fill())) {
            if (!eof_) {
                return Status::failed;
            }
            if (!started) {
                return Status::end;
            }
            return length_ > maxBytes_ ? Status::tooLong : Status::line;
        }
        started = true;
        const char* from = buffer_.data() + begin_;
        const size_t n = end_ - begin_;
        const void* newline = std::memchr(from, '\n', n);
        const size_t take =
            newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - from) : n;
        if (line.size() < maxBytes_) {
            line.append(from, std::min(take, maxBytes_ - line.size()));
        }
        length_ += take;
        begin_ += take;
        if (newline != nullptr) {
            begin_++;
            return length_ > maxBytes_ ? Status::tooLong : Status::line;
        }
    }
}

}  // namespace ondrel::app
