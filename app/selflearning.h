// The self-learning family of remote sockets, switch scheme e: a socket learns
// the 26-bit house code of the remote it hears first after it is plugged in,
// and obeys that remote's buttons from then on. Its frames are the built-in
// row familyRow() (protocol name "selflearning"):
//
//   bits (sent first to last)  house code (26), group (1), on/off (1), unit (4)
//   dim form (36 bits)         house code (26), group (1), the mark in the
//                              on/off bit's place, unit (4), level (4)
//
// The unit field is n - 1 for the button the remotes number n (1 to 16).
#ifndef ONDREL_APP_SELFLEARNING_H
#define ONDREL_APP_SELFLEARNING_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/protocols.h"

namespace ondrel::app {

constexpr uint32_t kMaxHouse = 67108863;  // 2^26 - 1
constexpr int kMinUnit = 1;
constexpr int kMaxUnit = 16;
constexpr int kMaxDimLevel = 15;

// One command of scheme e, or what a frame of it reads as.
struct SwitchE {
    enum class Action { off, on, dim };
    uint32_t house = 0;  // 0 to kMaxHouse
    int unit = 1;        // the button, 1 to 16
    bool group = false;  // every unit of the house code at once
    Action action = Action::on;
    int level = 0;  // dim only: 0 to 15

    bool operator==(const SwitchE& o) const {
        return house == o.house && unit == o.unit && group == o.group && action == o.action &&
               level == o.level;
    }
};

// The frame's word. The command must be in range (readSwitchE checks it).
Word wordOf(const SwitchE& command);
// A word of the family's row as the command it carries; nothing for a word
// of another bit count.
std::optional<SwitchE> readWord(const Word& word);

// The reading of a frame in an event's "switch":
//   {"scheme":"e","house":12345678,"unit":3,"group":false,"state":"on"}
//   {"scheme":"e","house":12345678,"unit":3,"group":false,"dim":7}
nlohmann::ordered_json switchJson(const SwitchE& command);
// The same on one line, as `ondrel switch e` takes its arguments:
// "e:12345678/3/on", "e:12345678/3/off/group", "e:12345678/3/dim/7".
std::string switchText(const SwitchE& command);
// The same for a decode: nothing unless the row is the family's and the word
// one of its forms.
std::optional<nlohmann::ordered_json> switchJsonOf(const Row& row, const Word& word);

// The arguments of `ondrel switch e HOUSE UNIT on|off [--group]` and
// `ondrel switch e HOUSE UNIT dim LEVEL`: args are HOUSE, UNIT, the action
// (on, off or dim, in any case) and, for dim, LEVEL; group is --group. Every
// argument is checked, and an
// error names it: "HOUSE must be 0 to 67108863 (got 67108864)", "UNIT must be
// 1 to 16 (got 0)", "LEVEL must be 0 to 15 (got 'x')".
std::optional<std::string> readSwitchE(const std::vector<std::string>& args, bool group,
                                       SwitchE& out);

}  // namespace ondrel::app

#endif
