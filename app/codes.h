// The learned codes file: named codes that `ondrel learn` stores and `ondrel
// send NAME` and the events read back. A TOML file that a person can read and
// edit, one table per name:
//
//   [kitchen]            # a socket
//   kind = "pair"
//   protocol = 1
//   bits = 24
//   pulse_us = 369
//   on = 21
//   off = 20
//
//   [bell]
//   kind = "button"      # or "sensor"
//   protocol = 1
//   bits = 24
//   pulse_us = 368
//   code = 9524879
//
//   [lamp]               # a remote of the self-learning family
//   kind = "pair"
//   protocol = "selflearning"
//   bits = 32
//   pulse_us = 265
//   on = 790123410  # switch e 12345678 3 on
//   off = 790123394  # switch e 12345678 3 off
//
//   [garden]             # a device that rtl_433 reads
//   kind = "device"
//   model = "Nexus-TH"
//   id = 181             # a whole number or a string, as rtl_433 prints it
//   channel = 2          # left out when the device has none
//   keys = ["battery_ok", "temperature_C", "humidity"]
//   expire_after = 1800  # optional: seconds (0: never)
//
//   [protocols.x10]      # a protocol of the user's (app/protocols_toml.h)
//   pulse_us = 560
//   ...
//
// protocol is a number of the class's protocols, or the name of another: the
// family's, or one that a [protocols.NAME] table of the file defines (before
// or after the codes that use it). A device has no protocol, bits, pulse or
// code: it is known by its model, id and channel, and keys are those of its
// readings that announce something (the service's discovery). bits is 1 to 32 for the class's
// protocols; any other has its own count (the family's dim form 36). A code is a whole number; one
// beyond a TOML integer (2^63 and more, of a protocol of 64 bits) is written as a string of 0x and
// hex digits. A pair of the family keeps the frames of its two buttons as on and off, and each line
// says what its word reads as (the comment is written anew with the entry).
//
// Reading checks every entry; a file that does not parse is reported with its
// line and is never written. Every write is atomic (a temporary file beside the
// target, fsync, rename, fsync of the directory), keeps the file's mode,
// follows a symlink to write its target, and runs under a lock with a fresh
// read, so two writers never lose each other's change. In a file of [name]
// tables a write changes only the text of the entry it touches (its header
// line kept): comments, other entries and the protocol tables stay as the
// person wrote them. A file laid out otherwise (inline tables, dotted keys)
// is written out anew, protocol tables first.
#ifndef ONDREL_APP_CODES_H
#define ONDREL_APP_CODES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/protocols.h"

namespace ondrel::app {

// A device is what rtl_433 reads: it is heard, never sent.
enum class Kind { pair, button, sensor, device };

// "pair", "button", "sensor", "device".
const char* kindName(Kind kind);
std::optional<Kind> kindFromName(std::string_view name);

// A name begins with an ASCII letter, then letters, digits, '-' and '_', so
// that a name is never a number. At most 64 characters. "protocols" is not
// one: the file's [protocols] tables hold its protocols.
bool validName(std::string_view name);
// Why name is not valid, worded for people: "'1st' is not a name: a letter,
// then letters, digits, '-' and '_'".
std::string notANameText(std::string_view name);

// A device's id or channel as rtl_433 prints it: a whole number, or text.
struct DeviceValue {
    std::string text;     // the number in decimal, or the text as it is
    bool number = false;  // a number: written bare in the file
    bool operator==(const DeviceValue& o) const { return text == o.text && number == o.number; }
    bool operator!=(const DeviceValue& o) const { return !(*this == o); }
};

// The id or channel of a reading (rtl_433's fields): an integer is a number,
// a string is kept as it is, anything else as its JSON text. None when the
// reading has no such key.
std::optional<DeviceValue> deviceValue(const nlohmann::ordered_json& fields, const char* key);

struct LearnedCode {
    std::string name;
    Kind kind = Kind::button;
    ProtocolLabel protocol = 1;  // a protocol of the file's protocols()
    int bits = 24;               // 1 to 32 for the class's; the row's for others
    int pulseUs = 350;           // 10 to 10000
    // A pair has on and off (either may be missing while only one half is
    // learned); a button or sensor has code.
    std::optional<uint64_t> on;
    std::optional<uint64_t> off;
    std::optional<uint64_t> code;

    // A device: the model, and id and channel where its readings have them;
    // the keys of its readings that announce something, in the order first
    // heard; its own expire_after (seconds, 0: never) when the file sets one.
    std::string model;
    std::optional<DeviceValue> id;
    std::optional<DeviceValue> channel;
    std::vector<std::string> keys;
    std::optional<int> expireAfterSeconds;

    bool operator==(const LearnedCode& o) const;
};

// A device learned from a reading: kind device, its model, id and channel.
// False when the reading has no model (a string) to know it by.
bool deviceFromReading(const nlohmann::ordered_json& fields, LearnedCode& out);
// "Nexus-TH id 181 channel 2", as messages name a device.
std::string deviceText(const LearnedCode& device);

// What a decoded code is called: the name, and "on"/"off" for a half of a pair
// (empty for a button or sensor).
struct CodeName {
    std::string name;
    std::string state;
};

// Thrown for a file that cannot be read, does not parse or holds an entry that
// is not valid. what() is one line naming the file and, when known, the line:
// "codes.toml line 4: bits must be 1 to 32 (got 40)"; what it shows of the
// file is quoted (app/text.h quoteBytes), so that it fits a log line and JSON.
class CodesError : public std::runtime_error {
public:
    explicit CodesError(const std::string& message);
};

// The largest codes file read: a person's list of remotes is a few kB; a
// device or a runaway file is refused rather than read without end.
constexpr size_t kMaxCodesFileBytes = 4 * 1024 * 1024;

// A device's expire_after, at most (a year).
constexpr int kMaxExpireAfterSeconds = 365 * 24 * 3600;

class Codes {
public:
    Codes() = default;

    // Parses TOML text; `source` names it in errors. Throws CodesError.
    static Codes parse(std::string_view text, const std::string& source);
    // Reads a file; a missing file is an empty list. Throws CodesError, also
    // for what is not a regular file of at most kMaxCodesFileBytes (a
    // directory, a FIFO, /dev/zero).
    static Codes load(const std::string& path);

    // In the file's order.
    const std::vector<LearnedCode>& entries() const { return entries_; }
    const LearnedCode* find(std::string_view name) const;
    // The learned name of a decode, if any: the first entry in the file's
    // order with that protocol, bit count and value.
    std::optional<CodeName> lookup(const ProtocolLabel& protocol, uint32_t bits,
                                   uint64_t value) const;
    // The device a reading (rtl_433's fields) comes from, if it is learned:
    // the first with its model, id and channel (each there in both or in
    // neither).
    const LearnedCode* findDevice(const nlohmann::ordered_json& fields) const;

    // The built-in protocols, then those the file defines, in its order.
    const Protocols& protocols() const { return protocols_; }
    // The rows that the file defines (not the built-in ones), in its order.
    std::vector<Row> definedProtocols() const;

    // Adds the entry, or replaces the one of that name in place. Throws
    // std::invalid_argument for an entry that would not read back (one of a
    // protocol that protocols() does not have, among others).
    void put(const LearnedCode& entry);
    // False when there is no such name.
    bool remove(std::string_view name);

    // The file's text: the text it was parsed from, with the entries changed
    // since rewritten in place, new ones at the end.
    std::string text() const;

private:
    void store(const LearnedCode& entry);

    struct Span {
        size_t begin;  // byte offsets of the entry's text in source_
        size_t end;
        size_t body;  // where the lines after its header begin
    };
    struct Origin {
        std::optional<Span> span;  // none for an entry added since parsing
        bool changed = false;
    };
    std::vector<LearnedCode> entries_;
    std::vector<Origin> origins_;  // one per entry
    Protocols protocols_;
    std::vector<Span> removed_;
    std::string source_;
    bool spansUsable_ = true;  // false when the file is not one [name] table per entry
};

// $XDG_CONFIG_HOME/ondrel/codes.toml, or ~/.config/ondrel/codes.toml when that
// is unset or not absolute.
std::string defaultCodesPath();

// Locks the file against other writers, reads it afresh, applies change and,
// when change returns true, writes the result atomically (creating the file
// and its directory as needed). Returns what change returned. Throws
// CodesError for a file that cannot be read, parsed or written; the file is
// then as it was.
bool updateCodes(const std::string& path, const std::function<bool(Codes&)>& change);

// Why updateCodes() could not write path, as far as can be told without
// writing: "cannot write PATH: Permission denied" for a directory (or, for a
// file not made yet, the nearest one that exists) that this process may not
// write; nothing when it may. For a check before a long wait.
std::optional<std::string> codesNotWritable(const std::string& path);

}  // namespace ondrel::app

#endif
