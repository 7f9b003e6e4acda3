/*
 * Turns pulses into the text of a value change dump and back. On the way back, queued events are
 * handed out first; when the queue is empty, one line is read, cut into tokens and fed to the
 * header parser until $enddefinitions is closed, then to the body parser. Time stamps move the
 * clock, and level changes against that clock yield the pulses and package borders that are
 * queued. A failure drops the queue and is final. At the end of the input, a pulse or package
 * still open is closed.
 */
#include "pulses/vcd.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace ondrel::vcd {
namespace {

using Event = ook::LineParser::Event;

// '\n' is not here because lines are split off before they are cut into tokens.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Durations are handed on in 32 bits: one above about 71 minutes sticks at UINT32_MAX instead of
// wrapping round to a short one.
uint32_t clamp(uint64_t us) { return static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)); }

// Keeps a message short and on one line even for binary input: at most 40 bytes are shown, with
// '?' for each one that is not printable ASCII.
std::string quoted(std::string_view s) {
    std::string out = "'";
    for (const char c : s.substr(0, 40)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out + (s.size() > 40 ? "...'" : "'");
}

bool readDecimal(std::string_view s, uint64_t* v) {
    // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the sum below
    // cannot overflow.
    if (s.empty() || s.size() > 19) {
        return false;
    }
    uint64_t x = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    *v = x;
    return true;
}

}  // namespace

std::string formatHeader(std::string_view signal, std::string_view createdBy) {
    std::string s = "$version ";
    s += createdBy.empty() ? std::string_view("ondrel") : createdBy;
    s += " $end\n$timescale 1us $end\n$scope module ondrel $end\n$var wire 1 ! ";
    s += signal;
    // Writer builds on this ending: it uses the same identifier '!', and takes stamp 0 and a low
    // line as already written.
    s += " $end\n$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n0!\n$end\n";
    return s;
}

std::string Writer::package(const ook::Package& package) {
    std::string s;
    // Changes at the same moment cancel out (a gap of 0 between two pulses
    // is one longer pulse), so each is written only once the next is known.
    bool pending = false;
    bool pendingHigh = false;
    uint64_t pendingUs = 0;
    // Holds one change back until the next is known. For pulses of 300 and 200 us with a gap of 0
    // between them, the fall and the rise at 300 cancel out, leaving one pulse of 500 us.
    auto change = [&](uint64_t us, bool high) {
        if (pending && pendingUs == us && pendingHigh != high) {
            pending = false;
            return;
        }
        if (pending) {
            // The header has already given "#0", so a very first change at 0 goes without a stamp.
            if (started_ || pendingUs != 0) {
                s += '#' + std::to_string(pendingUs) + '\n';
            }
            s += pendingHigh ? "1!\n" : "0!\n";
            started_ = true;
        }
        pending = true;
        pendingHigh = high;
        pendingUs = us;
    };
    for (const ook::Pulse& p : package) {
        // A pulse of length 0 changes no level; only its gap moves the clock.
        if (p.pulseUs != 0) {
            change(nowUs_, true);
            nowUs_ += p.pulseUs;
            change(nowUs_, false);
        }
        nowUs_ += p.gapUs;
    }
    change(UINT64_MAX, false);  // writes the last real one
    return s;
}

std::string Writer::end() const { return '#' + std::to_string(nowUs_) + '\n'; }

Reader::Reader(int fd, std::string signal, uint64_t gapUs, const std::atomic<int>* stop)
    : fd_(fd), signal_(std::move(signal)), gapUs_(gapUs), stop_(stop) {}

// Clears the queue so that the next call reports the error at once, and sets done_ so that no more
// input is read.
Event Reader::fail(unsigned line, std::string message) {
    failed_ = true;
    done_ = true;
    line_ = line;
    error_ = std::move(message);
    out_.clear();
    outPos_ = 0;
    return Event::Error;
}

void Reader::emit(Event e, ook::Pulse p) { out_.push_back({e, p}); }

// *line points into buffer_, so it holds only until the next call, which may erase or extend the
// buffer. A last line without a line break is still returned.
bool Reader::readLine(std::string_view* line) {
    for (;;) {
        const size_t nl = buffer_.find('\n', pos_);
        if (nl != std::string::npos || (eof_ && pos_ < buffer_.size())) {
            const size_t end = nl != std::string::npos ? nl : buffer_.size();
            *line = std::string_view(buffer_.data() + pos_, end - pos_);
            pos_ = std::min(end + 1, buffer_.size());
            line_++;
            if (line->size() > ook::kMaxLineBytes) {
                fail(line_, "line longer than " + std::to_string(ook::kMaxLineBytes) +
                                " bytes: not a value change dump");
                return false;
            }
            return true;
        }
        // Gives up before a line break is found, so that input without any cannot grow buffer_
        // without limit. The line is not counted yet, hence the + 1.
        if (buffer_.size() - pos_ > ook::kMaxLineBytes) {
            fail(line_ + 1, "line longer than " + std::to_string(ook::kMaxLineBytes) +
                                " bytes: not a value change dump");
            return false;
        }
        if (eof_) {
            return false;
        }
        buffer_.erase(0, pos_);
        pos_ = 0;
        char chunk[16384];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            // A signal that left *stop_ at 0 only restarts the read.
            if (errno == EINTR && (stop_ == nullptr || stop_->load() == 0)) {
                continue;
            }
            if (errno == EINTR) {
                interrupted_ = true;
                fail(0, "interrupted");
            } else {
                // The GNU strerror_r returns the text, which need not lie in this array, so the
                // returned pointer is what gets passed on.
                char text[128];
                fail(0, strerror_r(errno, text, sizeof text));
            }
            return false;
        }
        if (n == 0) {
            eof_ = true;
        } else {
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
}

// Collects the words of a section, which may span several lines, and acts on them only at its
// $end. A $end with no section open changes nothing.
bool Reader::headerToken(std::string_view token) {
    if (token == "$end") {
        const std::string section = std::move(section_);
        section_.clear();
        if (section == "timescale") {
            // The words are joined, so "1 us" and "1us" read alike.
            std::string all;
            for (const auto& w : words_) {
                all += w;
            }
            size_t digits = 0;
            while (digits < all.size() && all[digits] >= '0' && all[digits] <= '9') {
                digits++;
            }
            const std::string number = all.substr(0, digits);
            const std::string unit = all.substr(digits);
            static const std::pair<const char*, int> kUnits[] = {{"s", 0},  {"ms", 3},  {"us", 6},
                                                                 {"ns", 9}, {"ps", 12}, {"fs", 15}};
            int exp = -1;
            for (const auto& [name, e] : kUnits) {
                if (unit == name) {
                    exp = e;
                }
            }
            if ((number != "1" && number != "10" && number != "100") || exp < 0) {
                fail(line_, "unsupported timescale " + quoted(all));
                return false;
            }
            // number * 10^-exp s = number * 10^(6-exp) us.
            num_ = std::stoull(number);
            den_ = 1;
            // For 10ns, exp is 9, so num_ is 10 and den_ 1000: stamp 135000 becomes 1350 us. For
            // units above us the second loop scales num_ instead: 1ms gives 1000 over 1.
            for (int e = 6; e < exp; e++) {
                den_ *= 10;
            }
            for (int e = exp; e < 6; e++) {
                num_ *= 10;
            }
        } else if (section == "scope") {
            // A scope without a name is pushed too, so that its $upscope does not remove the
            // parent.
            scopes_.push_back(words_.size() >= 2 ? words_[1] : std::string());
        } else if (section == "upscope") {
            if (!scopes_.empty()) {
                scopes_.pop_back();
            }
        } else if (section == "var") {
            if (words_.size() < 4) {
                fail(line_, "expected '$var TYPE WIDTH ID NAME $end'");
                return false;
            }
            // The first match wins, since a set id_ shuts out later ones. full is the dotted path,
            // such as "ondrel.rx"; the first one-bit name is kept for the message when nothing
            // matches.
            if (words_[1] == "1" && id_.empty()) {
                std::string full;
                for (const auto& s : scopes_) {
                    full += s + ".";
                }
                full += words_[3];
                if (firstName_.empty()) {
                    firstName_ = full;
                }
                if (signal_.empty() || signal_ == words_[3] || signal_ == full) {
                    id_ = words_[2];
                }
            }
        } else if (section == "enddefinitions") {
            inDefinitions_ = false;
            if (id_.empty()) {
                fail(line_,
                     signal_.empty()
                         ? std::string("no one-bit signal in the dump")
                         : "no one-bit signal named " + quoted(signal_) +
                               (firstName_.empty() ? std::string()
                                                   : " (the first is " + quoted(firstName_) + ")"));
                return false;
            }
        }
        words_.clear();
        return true;
    }
    if (!section_.empty()) {
        if (section_ == "timescale" || section_ == "scope" || section_ == "var") {
            // Bounds the memory used when a $end is missing. Sections whose words are not needed,
            // such as $version, are skipped at any length.
            if (words_.size() >= 16) {
                fail(line_, "a $" + section_ + " section too long");
                return false;
            }
            words_.emplace_back(token);
        }
        return true;
    }
    if (token.front() == '$') {
        section_ = std::string(token.substr(1));
        if (section_.empty()) {
            fail(line_, "unexpected '$'");
            return false;
        }
        return true;
    }
    fail(line_, "unexpected " + quoted(token) + " before $enddefinitions");
    return false;
}

// A pulse is complete only once its gap is known, so a fall just notes it and the next rise emits
// it. With rises at 1000 and 2400 and a fall at 1350, the second rise emits 350 us with a gap of
// 1050; if gapUs_ is 1000, that also ends the package.
void Reader::level(bool high) {
    if (high == high_) {
        return;
    }
    high_ = high;
    if (high) {
        if (pendingPulse_) {
            // Kept in 64 bits for the comparison with gapUs_; only the emitted copy is clamped.
            const uint64_t gap = nowUs_ - fallUs_;
            emit(Event::Pulse, {pulseUs_, clamp(gap)});
            pendingPulse_ = false;
            // A package at most as long as a pulse file's.
            if (gap > gapUs_ || ++packagePulses_ >= ook::kMaxPackagePulses) {
                packagePulses_ = 0;
                emit(Event::PackageEnd);
                inPackage_ = false;
            }
        }
        riseUs_ = nowUs_;
        sawRise_ = true;
        return;
    }
    if (!sawRise_) {
        return;
    }
    if (!inPackage_) {
        emit(Event::PackageStart);
        inPackage_ = true;
    }
    pulseUs_ = clamp(nowUs_ - riseUs_);
    pendingPulse_ = true;
    fallUs_ = nowUs_;
}

bool Reader::bodyToken(std::string_view token) {
    if (section_ == "comment") {
        if (token == "$end") {
            section_.clear();
        }
        return true;
    }
    // Tested before the token's first character is looked at, since an identifier may itself begin
    // with '#', '$' or a digit.
    if (vectorPending_) {
        vectorPending_ = false;
        if (token == id_ && !vectorValue_.empty()) {
            // The last digit is the lowest bit, the only one that a one-bit signal has: "b01 !"
            // means high.
            level(vectorValue_.back() == '1');
        }
        return true;
    }
    const char c = token.front();
    if (c == '$') {
        if (token == "$comment") {
            section_ = "comment";
        }
        return true;  // $dumpvars, $dumpall, $dumpon, $dumpoff, $end
    }
    if (c == '#') {
        uint64_t t = 0;
        // The bound on t keeps t * num_ below within 64 bits.
        if (!readDecimal(token.substr(1), &t) || t > UINT64_MAX / num_) {
            fail(line_, "bad time stamp " + quoted(token));
            return false;
        }
        // Rounds down to whole us: at 1ns, stamp 1999 is 1 us. Stamps that fall on the same us are
        // accepted.
        const uint64_t us = t * num_ / den_;
        if (us < nowUs_) {
            fail(line_, "time stamp " + quoted(token) + " goes back in time");
            return false;
        }
        nowUs_ = us;
        return true;
    }
    if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
        if (token.substr(1) == id_) {
            level(c == '1');
        }
        return true;
    }
    if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
        // A real number leaves the value empty, so the identifier after it is consumed without a
        // level change.
        vectorValue_ = (c == 'b' || c == 'B') ? std::string(token.substr(1)) : std::string();
        vectorPending_ = true;
        return true;
    }
    fail(line_, "unexpected " + quoted(token));
    return false;
}

void Reader::finishInput() {
    if (inDefinitions_) {
        fail(line_ == 0 ? 1 : line_, "no $enddefinitions: not a value change dump");
        return;
    }
    if (pendingPulse_) {
        emit(Event::Pulse, {pulseUs_, clamp(nowUs_ - fallUs_)});
        // The line is still high at the end: the pulse runs to the last time stamp and has a gap
        // of 0.
        pendingPulse_ = false;
    } else if (high_ && sawRise_) {
        if (!inPackage_) {
            emit(Event::PackageStart);
            inPackage_ = true;
        }
        emit(Event::Pulse, {clamp(nowUs_ - riseUs_), 0});
    }
    if (inPackage_) {
        emit(Event::PackageEnd);
        inPackage_ = false;
    }
    emit(Event::End);
}

Event Reader::next(ook::Pulse* pulse) {
    for (;;) {
        if (outPos_ < out_.size()) {
            const Out o = out_[outPos_++];
            if (outPos_ == out_.size()) {
                out_.clear();
                outPos_ = 0;
            }
            // Set on delivery, not when queued, so everything ahead of End goes out first. Later
            // calls keep returning End.
            if (o.event == Event::End) {
                done_ = true;
            }
            *pulse = o.pulse;
            return o.event;
        }
        if (done_) {
            return failed_ ? Event::Error : Event::End;
        }
        std::string_view text;
        if (!readLine(&text)) {
            if (failed_) {
                return Event::Error;
            }
            // Either queues End or fails, so the loop cannot come back here for more input.
            finishInput();
            if (failed_) {
                return Event::Error;
            }
            continue;
        }
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && isSpace(text[i])) {
                i++;
            }
            size_t j = i;
            while (j < text.size() && !isSpace(text[j])) {
                j++;
            }
            if (j > i) {
                const std::string_view token = text.substr(i, j - i);
                // Chosen anew for each token, as values may follow the end of the header on the
                // same line.
                const bool ok = inDefinitions_ ? headerToken(token) : bodyToken(token);
                if (!ok) {
                    return Event::Error;
                }
            }
            i = j;
        }
    }
}

}  // namespace ondrel::vcd
