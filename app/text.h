// Text that comes from outside (a payload, a line of standard input, a file):
// checks and quoting that every front end shares, so that no message can carry
// a byte that breaks a log line or a JSON encoder.
#ifndef ONDREL_APP_TEXT_H
#define ONDREL_APP_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel::app {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool validUtf8(std::string_view text) noexcept;

// Text fit for one message line and for JSON: valid UTF-8 characters stay,
// control characters, DEL and every byte that is not part of a valid UTF-8
// character become \xHH. At most maxBytes of the input are shown, then "...".
std::string quoteBytes(std::string_view text, size_t maxBytes = 200);

// The words of an errno value: "Permission denied".
std::string errnoText(int err);

// A whole file that a person keeps (the codes file, serve.conf, a password
// or token file), read only when it is a regular file of at most maxBytes: a
// device, a FIFO or a runaway file is refused instead of read without end.
struct SmallFile {
    enum class Status { ok, missing, refused };
    Status status = Status::refused;
    std::string text;   // ok: the whole file
    std::string error;  // refused: "PATH: not a regular file", "PATH: larger than
                        // 1048576 bytes", "PATH: cannot read: Permission denied"
};
SmallFile readSmallFile(const std::string& path, size_t maxBytes);

}  // namespace ondrel::app

#endif
