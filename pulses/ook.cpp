#include "pulses/ook.h"

#include <exception>
#include <iterator>
#include <sstream>

namespace ondrel::ook {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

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
        if (v > UINT32_MAX) {
            return Number::TooLarge;
        }
    }
    *value = static_cast<uint32_t>(v);
    return Number::Ok;
}

std::string quoted(std::string_view s) {
    std::string out = "'";
    for (const char c : s.substr(0, 40)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out + (s.size() > 40 ? "...'" : "'");
}

ParseResult fail(unsigned line, std::string error) {
    ParseResult r;
    r.line = line;
    r.error = std::move(error);
    return r;
}

}  // namespace

ParseResult parse(std::string_view text) {
    ParseResult result;
    bool inPackage = false;
    unsigned packageLine = 0;
    uint32_t expected = 0;
    Package package;
    unsigned lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        lineNo++;
        if (line.empty()) {
            continue;
        }
        if (line.front() == ';') {
            std::string_view rest = line.substr(1);
            const std::string_view keyword = nextWord(&rest);
            const std::string_view arg = trim(rest);
            if (keyword == "version") {
                if (arg != "1") {
                    return fail(lineNo, "unsupported version " + quoted(arg) + " (only 1)");
                }
            } else if (keyword == "timescale") {
                if (arg != "1us") {
                    return fail(lineNo, "unsupported timescale " + quoted(arg) + " (only 1us)");
                }
            } else if (keyword == "fsk") {
                return fail(lineNo, "FSK packages are not supported, only OOK");
            } else if (keyword == "ook") {
                if (inPackage) {
                    return fail(lineNo, "';ook' inside the package of line " +
                                            std::to_string(packageLine) + ", which has no ';end'");
                }
                std::string_view words = arg;
                const std::string_view count = nextWord(&words);
                const std::string_view unit = nextWord(&words);
                if (readNumber(count, &expected) != Number::Ok ||
                    (unit != "pulses" && unit != "pulse") || !trim(words).empty()) {
                    return fail(lineNo, "expected ';ook N pulses'");
                }
                inPackage = true;
                packageLine = lineNo;
                package.clear();
            } else if (keyword == "end") {
                if (!inPackage) {
                    return fail(lineNo, "';end' without a package");
                }
                if (package.size() != expected) {
                    return fail(lineNo, "package has " + std::to_string(package.size()) +
                                            " pulses, its ';ook' line says " +
                                            std::to_string(expected));
                }
                result.packages.push_back(std::move(package));
                package = Package{};
                inPackage = false;
            }
            continue;  // any other ';' line is a comment
        }
        if (!inPackage) {
            return fail(lineNo, "pulse outside a package (no ';ook N pulses' before it)");
        }
        std::string_view words = line;
        const std::string_view first = nextWord(&words);
        const std::string_view second = nextWord(&words);
        if (second.empty() || !trim(words).empty()) {
            return fail(lineNo, "expected two durations");
        }
        Pulse p{};
        for (const auto& [word, value] :
             {std::pair{first, &p.pulseUs}, std::pair{second, &p.gapUs}}) {
            switch (readNumber(word, value)) {
                case Number::Ok:
                    break;
                case Number::Negative:
                    return fail(lineNo, "negative duration " + quoted(word));
                case Number::TooLarge:
                    return fail(lineNo, "duration " + quoted(word) +
                                            " out of range (at most 4294967295 us)");
                case Number::NotANumber:
                    return fail(lineNo, "expected two durations, not " + quoted(word));
            }
        }
        if (package.size() >= expected) {
            return fail(lineNo, "more pulses than the " + std::to_string(expected) +
                                    " that the ';ook' line of line " + std::to_string(packageLine) +
                                    " says");
        }
        package.push_back(p);
    }
    if (inPackage) {
        return fail(packageLine, "package has no ';end'");
    }
    result.ok = true;
    return result;
}

ParseResult parse(std::istream& in) {
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // A file stream throws on a read error (a directory, say) whatever
        // its exception mask.
        return fail(0, "read error");
    }
    if (in.bad()) {
        return fail(0, "read error");
    }
    return parse(text);
}

std::string formatHeader(std::string_view createdBy) {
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
