/*
 * Turns pulse text into packages and packages back into text. One line parser holds the rules and
 * reports each line as an event; it is fed either by a loop over text in memory or by a reader
 * that cuts lines out of chunks from a descriptor or stream. A shared collector assembles the
 * events into packages and drops what it has gathered when an error arrives. Errors are final: the
 * parser and the reader keep returning them once one has occurred. The formatting functions at the
 * end write the same layout without going through the parser.
 */
#include "pulses/ook.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <sstream>

namespace ondrel::ook {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Strips '\r' as well as blanks, so lines ending in CRLF read like lines ending in LF. nextWord()
// does not split at '\r', so one in the middle of a line stays part of its word.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (isSpace(s.front()) || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (isSpace(s.back()) || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Splits off the next blank-separated word.
std::string_view nextWord(std::string_view* s) {
    // Consumes the leading blanks and the word but leaves the blanks after it. When only blanks
    // are left the word is empty, which callers treat as missing.
    size_t i = 0;
    while (i < s->size() && isSpace((*s)[i])) {
        i++;
    }
    size_t j = i;
    while (j < s->size() && !isSpace((*s)[j])) {
        j++;
    }
    const std::string_view word = s->substr(i, j - i);
    s->remove_prefix(j);
    return word;
}

enum class Number { Ok, NotANumber, Negative, TooLarge };

// Writes *value only on Ok; the other results tell the caller which message to give. A lone '-' or
// "-x" is NotANumber, while "-5" is Negative.
Number readNumber(std::string_view word, uint32_t* value) {
    if (word.empty()) {
        return Number::NotANumber;
    }
    if (word.front() == '-' && word.size() > 1 && word[1] >= '0' && word[1] <= '9') {
        return Number::Negative;
    }
    uint64_t v = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') {
            return Number::NotANumber;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after every digit keeps the 64-bit sum from overflowing: the largest v carried
        // into the next round is 4294967295, which gives at most 42949672959. It also means an
        // overlong number is TooLarge even if a letter follows later.
        if (v > UINT32_MAX) {
            return Number::TooLarge;
        }
    }
    *value = static_cast<uint32_t>(v);
    return Number::Ok;
}

// Makes input fit for a one-line message: bytes outside printable ASCII become '?', and text
// beyond 40 characters is cut and marked with "...".
std::string quoted(std::string_view s) {
    std::string out = "'";
    for (const char c : s.substr(0, 40)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out + (s.size() > 40 ? "...'" : "'");
}

}  // namespace

// Overwrites line_, so line() afterwards gives the line at fault, which can be an earlier one than
// the last line read, or 0 when reading failed.
LineParser::Event LineParser::fail(unsigned line, std::string message) {
    failed_ = true;
    line_ = line;
    error_ = std::move(message);
    return Event::Error;
}

LineParser::Event LineParser::lineTooLong() {
    return fail(line_ + 1,
                "line longer than " + std::to_string(kMaxLineBytes) + " bytes: not pulse data");
}

LineParser::Event LineParser::line(std::string_view text, Pulse* pulse) {
    if (failed_) {
        return Event::Error;
    }
    line_++;
    if (text.size() > kMaxLineBytes) {
        // lineTooLong() adds one itself because a reader calls it for a line that was never
        // counted. Stepping back here keeps the number right: for the eighth line, line_ goes 7,
        // 8, 7 and the error says 8.
        line_--;
        return lineTooLong();
    }
    const std::string_view line = trim(text);
    if (line.empty()) {
        return Event::None;
    }
    if (line.front() == ';') {
        std::string_view rest = line.substr(1);
        // Blanks after the ';' are skipped, so "; end" closes a package just as ";end" does.
        const std::string_view keyword = nextWord(&rest);
        const std::string_view arg = trim(rest);
        if (keyword == "version") {
            if (arg != "1") {
                return fail(line_, "unsupported version " + quoted(arg) + " (only 1)");
            }
        } else if (keyword == "timescale") {
            if (arg != "1us") {
                return fail(line_, "unsupported timescale " + quoted(arg) + " (only 1us)");
            }
        } else if (keyword == "fsk") {
            return fail(line_, "FSK packages are not supported, only OOK");
        } else if (keyword == "ook") {
            if (inPackage_) {
                return fail(line_, "';ook' inside the package of line " +
                                       std::to_string(packageLine_) + ", which has no ';end'");
            }
            std::string_view words = arg;
            const std::string_view count = nextWord(&words);
            const std::string_view unit = nextWord(&words);
            // For ";ook 2 pulses", arg is "2 pulses", count "2", unit "pulses" and words ends up
            // empty; anything left over is an error. On a bad number expected_ keeps its previous
            // value.
            if (readNumber(count, &expected_) != Number::Ok ||
                (unit != "pulses" && unit != "pulse") || !trim(words).empty()) {
                return fail(line_, "expected ';ook N pulses'");
            }
            if (expected_ > kMaxPackagePulses) {
                return fail(line_, "a package of " + std::to_string(expected_) +
                                       " pulses is beyond the limit of " +
                                       std::to_string(kMaxPackagePulses));
            }
            inPackage_ = true;
            packageLine_ = line_;
            seen_ = 0;
            return Event::PackageStart;
        } else if (keyword == "end") {
            if (!inPackage_) {
                return fail(line_, "';end' without a package");
            }
            // Only a shortfall can show up here, since a surplus pulse is already refused when its
            // own line is read.
            if (seen_ != expected_) {
                return fail(line_, "package has " + std::to_string(seen_) +
                                       " pulses, its ';ook' line says " +
                                       std::to_string(expected_));
            }
            inPackage_ = false;
            return Event::PackageEnd;
        }
        return Event::None;  // any other ';' line is a comment
    }
    if (!inPackage_) {
        return fail(line_, "pulse outside a package (no ';ook N pulses' before it)");
    }
    std::string_view words = line;
    const std::string_view first = nextWord(&words);
    const std::string_view second = nextWord(&words);
    if (second.empty() || !trim(words).empty()) {
        return fail(line_, "expected two durations");
    }
    // Filled locally and copied out at the end, so the caller's pulse is untouched when either
    // number is rejected or the count is exceeded.
    Pulse p{};
    for (const auto& [word, value] : {std::pair{first, &p.pulseUs}, std::pair{second, &p.gapUs}}) {
        switch (readNumber(word, value)) {
            case Number::Ok:
                break;
            case Number::Negative:
                return fail(line_, "negative duration " + quoted(word));
            case Number::TooLarge:
                return fail(line_,
                            "duration " + quoted(word) + " out of range (at most 4294967295 us)");
            case Number::NotANumber:
                return fail(line_, "expected two durations, not " + quoted(word));
        }
    }
    if (seen_ >= expected_) {
        return fail(line_, "more pulses than the " + std::to_string(expected_) +
                               " that the ';ook' line of line " + std::to_string(packageLine_) +
                               " says");
    }
    seen_++;
    *pulse = p;
    return Event::Pulse;
}

LineParser::Event LineParser::end() {
    if (failed_) {
        return Event::Error;
    }
    if (inPackage_) {
        return fail(packageLine_, "package has no ';end'");
    }
    return Event::End;
}

LineParser::Event LineParser::readFailed(std::string reason) { return fail(0, std::move(reason)); }

Reader::Reader(int fd, const std::atomic<int>* stop)
    : read_([this, fd, stop](char* buf, size_t size, std::string* error) -> long {
          for (;;) {
              const ssize_t n = ::read(fd, buf, size);
              if (n >= 0) {
                  return static_cast<long>(n);
              }
              // A signal without a stop request just restarts the read. With *stop non-zero the
              // read fails instead, and interrupted_ lets the caller tell this from a real I/O
              // error.
              if (errno == EINTR && (stop == nullptr || stop->load() == 0)) {
                  continue;
              }
              if (errno == EINTR) {
                  interrupted_ = true;
                  *error = "interrupted";
              } else {
                  char text[128];
                  *error = strerror_r(errno, text, sizeof text);
              }
              return -1;
          }
      }) {}

Reader::Reader(std::istream& in)
    : read_([&in](char* buf, size_t size, std::string* error) -> long {
          try {
              in.read(buf, static_cast<std::streamsize>(size));
          } catch (const std::exception&) {
              // A file stream throws on a read error (a directory, say)
              // whatever its exception mask.
              *error = "read error";
              return -1;
          }
          if (in.bad()) {
              *error = "read error";
              return -1;
          }
          // A short last read sets the stream's fail and eof bits but not bad, so its bytes are
          // still delivered; the call after it gets a count of 0, which next() takes as the end.
          return static_cast<long>(in.gcount());
      }) {}

LineParser::Event Reader::finish(LineParser::Event e) {
    done_ = true;
    last_ = e;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return e;
}

LineParser::Event Reader::next(Pulse* pulse) {
    for (;;) {
        if (done_) {
            return last_;
        }
        const size_t nl = buffer_.find('\n', pos_);
        // After the end of input, leftover bytes without a '\n' still count as a last line. In
        // that case end + 1 would lie past the buffer, hence the std::min below.
        if (nl != std::string::npos || (eof_ && pos_ < buffer_.size())) {
            const size_t end = nl != std::string::npos ? nl : buffer_.size();
            const std::string_view text(buffer_.data() + pos_, end - pos_);
            pos_ = std::min(end + 1, buffer_.size());
            const LineParser::Event e = parser_.line(text, pulse);
            if (e == LineParser::Event::Error) {
                return finish(e);
            }
            if (e != LineParser::Event::None) {
                return e;
            }
            // Blank lines and comments yield no event, so the loop goes on to the next buffered
            // line before it reads more input.
            continue;
        }
        // No '\n' is in sight here, so the unfinished line is already too long and is refused
        // before more is read. This bounds the buffer to about one line plus one chunk.
        if (buffer_.size() - pos_ > kMaxLineBytes) {
            return finish(parser_.lineTooLong());
        }
        if (eof_) {
            return finish(parser_.end());
        }
        // Consumed lines are dropped only when more input is needed, not after each line. No view
        // into the buffer is in use at this point, as the parser has finished with its text.
        buffer_.erase(0, pos_);
        pos_ = 0;
        char chunk[16384];
        std::string readError;
        const long n = read_(chunk, sizeof chunk, &readError);
        if (n < 0) {
            return finish(parser_.readFailed(readError));
        }
        if (n == 0) {
            eof_ = true;
        } else {
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
}

namespace {

// Collects every package of a reader's input.
template <typename Next, typename Source>
ParseResult collect(Next&& next, const Source& source) {
    ParseResult result;
    Package package;
    for (;;) {
        Pulse p{};
        switch (next(&p)) {
            case LineParser::Event::PackageStart:
                package.clear();
                break;
            case LineParser::Event::Pulse:
                package.push_back(p);
                break;
            case LineParser::Event::PackageEnd:
                // The vector is moved out, then replaced by a new one because a moved-from vector
                // has no specified content.
                result.packages.push_back(std::move(package));
                package = Package{};
                break;
            case LineParser::Event::None:
                break;
            case LineParser::Event::End:
                result.ok = true;
                return result;
            case LineParser::Event::Error:
                // A caller gets either every package or none, never the ones that came before the
                // error.
                result.packages.clear();
                result.line = source.line();
                result.error = source.error();
                return result;
        }
    }
}

}  // namespace

ParseResult parse(std::string_view text) {
    LineParser parser;
    size_t pos = 0;
    return collect(
        [&](Pulse* p) {
            for (;;) {
                if (pos >= text.size()) {
                    return parser.end();
                }
                size_t end = text.find('\n', pos);
                if (end == std::string_view::npos) {
                    end = text.size();
                }
                const LineParser::Event e = parser.line(text.substr(pos, end - pos), p);
                // For a last line without '\n' this goes one past the size, which the >= test
                // above catches. Text ending in '\n' produces no extra empty line, and empty text
                // is a valid input with no packages.
                pos = end + 1;
                if (e != LineParser::Event::None) {
                    return e;
                }
            }
        },
        parser);
}

ParseResult parse(std::istream& in) {
    Reader reader(in);
    return collect([&reader](Pulse* p) { return reader.next(p); }, reader);
}

std::string formatHeader(std::string_view createdBy) {
    // The parser checks the version and timescale lines and skips ";pulse data" and ";created" as
    // comments.
    std::string s = ";pulse data\n;version 1\n;timescale 1us\n";
    if (!createdBy.empty()) {
        s += ";created ";
        s += createdBy;
        s += '\n';
    }
    return s;
}

std::string formatPackage(const Package& package) {
    std::ostringstream out;
    // The count comes from the vector itself, so it matches the pulse lines that follow, as the
    // parser demands at ";end".
    out << ";ook " << package.size() << " pulses\n";
    for (const Pulse& p : package) {
        out << p.pulseUs << ' ' << p.gapUs << '\n';
    }
    out << ";end\n";
    return out.str();
}

std::string format(const std::vector<Package>& packages, std::string_view createdBy) {
    std::string s = formatHeader(createdBy);
    for (const Package& p : packages) {
        s += formatPackage(p);
    }
    return s;
}

}  // namespace ondrel::ook
