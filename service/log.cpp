/*
 * Formats log messages into prefixed lines and writes them to standard error. The printf-style
 * functions go through vwrite(), which expands the format, to write(), which drops what is not
 * urgent enough, has formatLines() build the text and hands it to writeAll(). The level, the ident
 * and the choice between journal and plain form sit in one State behind a mutex; init() may set
 * them, and otherwise the first line written decides the form.
 */
#include "service/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace ondrel::log {
namespace {

struct State {
    std::mutex mutex;
    bool decided = false;
    bool journal = false;
    std::string ident;
    Level maxLevel = Level::info;
};

// A static inside the function is built on first use, so logging works even from another file's
// static initialisers.
State& state() {
    static State s;
    return s;
}

// Takes plain digits alone, no sign or space, and leaves out untouched on failure.
bool parseUnsigned(std::string_view text, unsigned long long& out) {
    if (text.empty()) {
        return false;
    }
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        // Tests before multiplying, so v cannot wrap: with v at 1844674407370955161 a further 5
        // just fits in 64 bits, and a 6 is refused.
        if (v > (~0ULL - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// write(2) may take just part of the text or be interrupted by a signal, so this goes on with the
// rest.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a log that cannot be written has nowhere to complain
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

bool isJournalStream(int fd) {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) {
        return false;
    }
    const std::string_view value(env);
    const size_t colon = value.find(':');
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    // A value that is not two numbers around a colon counts as no journal, which leaves the plain
    // form.
    if (colon == std::string_view::npos || !parseUnsigned(value.substr(0, colon), dev) ||
        !parseUnsigned(value.substr(colon + 1), ino)) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

void init(std::string_view ident, Level maxLevel) {
    const bool journal = isJournalStream(STDERR_FILENO);
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.decided = true;
    s.journal = journal;
    s.ident = std::string(ident);
    s.maxLevel = maxLevel;
}

void setMaxLevel(Level maxLevel) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.maxLevel = maxLevel;
}

Level maxLevel() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.maxLevel;
}

// With journal set, a warning of "a\n\nb\n" becomes "<4>a\n<4>\n<4>b\n": the empty line in the
// middle keeps its own prefix.
std::string formatLines(Level level, std::string_view message, bool journal,
                        std::string_view ident) {
    std::string prefix;
    if (journal) {
        prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
    } else if (!ident.empty()) {
        prefix = std::string(ident) + ": ";
    }
    // A trailing line break ends the last line; it does not open another.
    if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
    }
    std::string out;
    out.reserve(message.size() + prefix.size() + 1);
    while (true) {
        const size_t end = message.find('\n');
        out += prefix;
        out += message.substr(0, end);
        out += '\n';
        if (end == std::string_view::npos) {
            break;
        }
        message.remove_prefix(end + 1);
    }
    return out;
}

void write(Level level, std::string_view message) {
    State& s = state();
    std::string lines;
    {
        // The lock covers the settings and the formatting but not the write itself, so a slow
        // standard error does not hold up threads that need State.
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (static_cast<int>(level) > static_cast<int>(s.maxLevel)) {
            return;
        }
        if (!s.decided) {
            s.decided = true;
            s.journal = isJournalStream(STDERR_FILENO);
        }
        lines = formatLines(level, message, s.journal, s.ident);
    }
    writeAll(STDERR_FILENO, lines);
}

void vwrite(Level level, const char* format, va_list args) {
    // Spares the formatting of a line that would be dropped; write() tests the level again.
    if (static_cast<int>(level) > static_cast<int>(maxLevel())) {
        return;
    }
    va_list copy;
    // The measuring pass uses up its va_list, so it gets a copy and args stays fresh for the
    // second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        write(level, format);
        return;
    }
    // One byte more than the text, for the final NUL: "%d" with 42 measures 2 and needs 3. The NUL
    // is not passed on.
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    write(level, std::string_view(buffer.data(), static_cast<size_t>(n)));
}

// printf-style rather than a parameter pack, so that the compiler checks each
// format against its arguments.
// NOLINTBEGIN(cert-dcl50-cpp)
#define ONDREL_LOG_AT(name)                \
    void name(const char* format, ...) {   \
        va_list args;                      \
        va_start(args, format);            \
        vwrite(Level::name, format, args); \
        va_end(args);                      \
    }
// The one name serves as both the function and its Level, so each must be an enumerator of Level.
ONDREL_LOG_AT(error)
ONDREL_LOG_AT(warning)
ONDREL_LOG_AT(notice)
ONDREL_LOG_AT(info)
ONDREL_LOG_AT(debug)
#undef ONDREL_LOG_AT
// NOLINTEND(cert-dcl50-cpp)

}  // namespace ondrel::log
