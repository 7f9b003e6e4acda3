// A code read back into the words that people set on their remotes: the
// tri-state word of a PT2262-style encoder, and the switch-scheme arguments
// that build it. The schemes are read by running the class's own word
// builders (getCodeWordA to D) over their small input spaces, so there is no
// second copy of their rules here.
#ifndef ONDREL_APP_READINGS_H
#define ONDREL_APP_READINGS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::app {

// The tri-state word of the low `bits` bits, two bits per character, most
// significant first: 00 is '0', 11 is '1', 01 is 'F'. None when bits is odd,
// 0 or above 32, or a pair is 10.
std::optional<std::string> tristateWord(uint32_t value, uint32_t bits);

// One way a switch scheme builds a word: the scheme's arguments to `ondrel
// switch`, and the state.
//   a: GROUP DEVICE (five '0'/'1' each, one per DIP switch, '1' on)
//   b: ADDRESS CHANNEL (1 to 4)
//   c: FAMILY ('a' to 'p') GROUP DEVICE (1 to 4)
//   d: GROUP ('a' to 'd') DEVICE (1 to 3)
struct SwitchReading {
    char scheme = 'a';
    std::vector<std::string> args;
    bool on = false;
    bool operator==(const SwitchReading& o) const {
        return scheme == o.scheme && args == o.args && on == o.on;
    }
};

// Every reading of a 12-character tri-state word, schemes a to d in order,
// and within a scheme in the order its builder's arguments count up. Empty
// when no scheme builds the word.
//
// The first call builds the table with the class's builders, which share
// their buffers with every other caller: make it (or warmReadings()) before
// other threads build words.
const std::vector<SwitchReading>& switchReadings(const std::string& tristate);
void warmReadings();

// {"scheme":"a","group":"11011","device":"00100","state":"off"}; the other
// schemes name their arguments as above, numbers as JSON numbers:
// {"scheme":"c","family":"a","group":1,"device":1,"state":"on"}.
nlohmann::ordered_json readingJson(const SwitchReading& reading);
// a:11011/00100/off
std::string readingText(const SwitchReading& reading);

// A code's readings on one line, as captions give them: "tri-state 0FF0...,
// switch a:11011/00100/off or b:1/1/off (and 2 more)". Empty when the code
// has no tri-state word.
std::string describeCode(uint32_t value, uint32_t bits);

}  // namespace ondrel::app

#endif
