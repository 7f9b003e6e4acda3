/*
 * Finds which switch settings could have produced a code. tristateWord() turns value and bits into
 * a word, and switchReadings() looks that word up in a table made by running the class's four word
 * builders over their arguments. The table is built once, on first use, and only read afterwards;
 * warmReadings() forces that build early. The remaining functions print a reading as JSON or text.
 */
#include "app/readings.h"

#include <algorithm>
#include <map>

#include "library/Ondrel.h"

namespace ondrel::app {

std::optional<std::string> tristateWord(uint32_t value, uint32_t bits) {
    // Letters stand for bit pairs, so an odd count has no word; above 32 the shift below would
    // leave the range of value.
    if (bits == 0 || bits > 32 || bits % 2 != 0) {
        return std::nullopt;
    }
    std::string word;
    // Takes pairs from the most significant end: 24 bits start at shift 22. Value 6 in 4 bits is
    // 01 10, and the pair 10 has no letter, so there is no word.
    for (int shift = static_cast<int>(bits) - 2; shift >= 0; shift -= 2) {
        switch ((value >> shift) & 3u) {
            case 0:
                word += '0';
                break;
            case 3:
                word += '1';
                break;
            case 1:
                word += 'F';
                break;
            default:
                return std::nullopt;
        }
    }
    return word;
}

namespace {

using Table = std::map<std::string, std::vector<SwitchReading>>;

// Files a reading under its word, where several readings may share one. The key is a std::string
// copy, so it does not depend on the builder's buffer; a null word is skipped because no string
// can be made from it.
void add(Table& table, const char* word, SwitchReading reading) {
    if (word != nullptr) {
        table[word].push_back(std::move(reading));
    }
}

// Five switches, most significant first: 5 becomes "00101".
std::string dipSwitches(unsigned bits) {
    std::string s;
    for (int i = 4; i >= 0; --i) {
        s += ((bits >> i) & 1u) != 0 ? '1' : '0';
    }
    return s;
}

// Every argument of every builder, through the class itself. The object is
// made once, before anything receives: constructing one resets the class-wide
// receive tolerance.
Table buildTable() {
    static Ondrel builder;
    Table table;
    for (int on = 1; on >= 0; --on) {
        for (unsigned group = 0; group < 32; ++group) {
            for (unsigned device = 0; device < 32; ++device) {
                const std::string g = dipSwitches(group);
                const std::string d = dipSwitches(device);
                add(table, builder.getCodeWordA(g.c_str(), d.c_str(), on != 0),
                    {'a', {g, d}, on != 0});
            }
        }
        for (int address = 1; address <= 4; ++address) {
            for (int channel = 1; channel <= 4; ++channel) {
                add(table, builder.getCodeWordB(address, channel, on != 0),
                    {'b', {std::to_string(address), std::to_string(channel)}, on != 0});
            }
        }
        for (char family = 'a'; family <= 'p'; ++family) {
            for (int group = 1; group <= 4; ++group) {
                for (int device = 1; device <= 4; ++device) {
                    add(table, builder.getCodeWordC(family, group, device, on != 0),
                        {'c',
                         {std::string(1, family), std::to_string(group), std::to_string(device)},
                         on != 0});
                }
            }
        }
        for (char group = 'a'; group <= 'd'; ++group) {
            for (int device = 1; device <= 3; ++device) {
                add(table, builder.getCodeWordD(group, device, on != 0),
                    {'d', {std::string(1, group), std::to_string(device)}, on != 0});
            }
        }
    }
    // Within a word, scheme order first; the loops above add on before off,
    // which a word never mixes.
    for (auto& entry : table) {
        // A stable sort by scheme alone keeps the order of the loops within each scheme, so the
        // output order does not vary between runs.
        std::stable_sort(
            entry.second.begin(), entry.second.end(),
            [](const SwitchReading& x, const SwitchReading& y) { return x.scheme < y.scheme; });
    }
    return table;
}

// A function-local static is initialised once even when threads race, but the first caller waits
// for the whole build.
const Table& readingTable() {
    static const Table t = buildTable();
    return t;
}

// Rows are indexed by scheme minus 'a', and their order must match the arguments that buildTable()
// stores; nullptr ends a shorter row.
const char* const kArgNames[4][3] = {
    {"group", "device", nullptr},
    {"address", "channel", nullptr},
    {"family", "group", "device"},
    {"group", "device", nullptr},
};

// Picks the arguments written as JSON numbers. Those of scheme a stay strings, since "00101" as a
// number would lose its leading zeros.
bool numeric(char scheme, size_t index) {
    return scheme == 'b' || (scheme == 'c' && index > 0) || (scheme == 'd' && index == 1);
}

}  // namespace

const std::vector<SwitchReading>& switchReadings(const std::string& tristate) {
    // Static, so that the reference returned for an unknown word stays valid.
    static const std::vector<SwitchReading> none;
    const auto it = readingTable().find(tristate);
    return it == readingTable().end() ? none : it->second;
}

void warmReadings() { (void)readingTable(); }

nlohmann::ordered_json readingJson(const SwitchReading& reading) {
    nlohmann::ordered_json j;
    j["scheme"] = std::string(1, reading.scheme);
    // The scheme must be 'a' to 'd', or this indexes outside the table.
    const auto& names = kArgNames[reading.scheme - 'a'];
    for (size_t i = 0; i < reading.args.size() && i < 3 && names[i] != nullptr; ++i) {
        if (numeric(reading.scheme, i)) {
            // std::stoi throws on text that is not a number; buildTable() fills these arguments
            // from std::to_string().
            j[names[i]] = std::stoi(reading.args[i]);
        } else {
            j[names[i]] = reading.args[i];
        }
    }
    j["state"] = reading.on ? "on" : "off";
    return j;
}

std::string describeCode(uint32_t value, uint32_t bits) {
    const auto word = tristateWord(value, bits);
    if (!word) {
        return {};
    }
    std::string s = "tri-state " + *word;
    const auto& readings = switchReadings(*word);
    // Five readings print the first three, joined by " or ", then " (and 2 more)".
    constexpr size_t kShown = 3;
    for (size_t i = 0; i < readings.size() && i < kShown; i++) {
        s += (i == 0 ? ", switch " : " or ") + readingText(readings[i]);
    }
    if (readings.size() > kShown) {
        s += " (and " + std::to_string(readings.size() - kShown) + " more)";
    }
    return s;
}

std::string readingText(const SwitchReading& reading) {
    std::string s(1, reading.scheme);
    s += ':';
    // Each argument brings its own slash, so the state follows directly, as in "c:a/1/1/on".
    for (const std::string& arg : reading.args) {
        s += arg;
        s += '/';
    }
    s += reading.on ? "on" : "off";
    return s;
}

}  // namespace ondrel::app
