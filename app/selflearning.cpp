#include "app/selflearning.h"

#include <cctype>

#include "app/command.h"

namespace ondrel::app {

Word wordOf(const SwitchE& c) {
    const uint64_t head = (uint64_t{c.house} << 1) | (c.group ? 1u : 0u);
    const auto unitField = static_cast<uint64_t>(c.unit - 1);
    if (c.action == SwitchE::Action::dim) {
        // The mark's place reads as 0 in the value.
        const uint64_t value = (head << 9) | (unitField << 4) | static_cast<uint64_t>(c.level);
        return Word{value, familyRow().markBits, true};
    }
    const uint64_t on = c.action == SwitchE::Action::on ? 1u : 0u;
    return Word{(head << 5) | (on << 4) | unitField, familyRow().bits, false};
}

std::optional<SwitchE> readWord(const Word& word) {
    SwitchE c;
    if (word.marked && word.bits == familyRow().markBits) {
        c.action = SwitchE::Action::dim;
        c.level = static_cast<int>(word.value & 0xF);
        c.unit = static_cast<int>((word.value >> 4) & 0xF) + 1;
        c.group = ((word.value >> 9) & 1u) != 0;
        c.house = static_cast<uint32_t>((word.value >> 10) & kMaxHouse);
        return c;
    }
    if (word.marked || word.bits != familyRow().bits) {
        return std::nullopt;
    }
    c.unit = static_cast<int>(word.value & 0xF) + 1;
    c.action = ((word.value >> 4) & 1u) != 0 ? SwitchE::Action::on : SwitchE::Action::off;
    c.group = ((word.value >> 5) & 1u) != 0;
    c.house = static_cast<uint32_t>((word.value >> 6) & kMaxHouse);
    return c;
}

nlohmann::ordered_json switchJson(const SwitchE& c) {
    nlohmann::ordered_json j;
    j["scheme"] = "e";
    j["house"] = c.house;
    j["unit"] = c.unit;
    j["group"] = c.group;
    if (c.action == SwitchE::Action::dim) {
        j["dim"] = c.level;
    } else {
        j["state"] = c.action == SwitchE::Action::on ? "on" : "off";
    }
    return j;
}

std::string switchText(const SwitchE& c) {
    std::string s = "e:" + std::to_string(c.house) + "/" + std::to_string(c.unit) + "/";
    if (c.action == SwitchE::Action::dim) {
        return s + "dim/" + std::to_string(c.level);
    }
    return s + (c.action == SwitchE::Action::on ? "on" : "off") + (c.group ? "/group" : "");
}

std::optional<nlohmann::ordered_json> switchJsonOf(const Row& row, const Word& word) {
    if (!isFamily(row)) {
        return std::nullopt;
    }
    const std::optional<SwitchE> command = readWord(word);
    if (!command) {
        return std::nullopt;
    }
    return switchJson(*command);
}

std::optional<std::string> readSwitchE(const std::vector<std::string>& args, bool group,
                                       SwitchE& out) {
    if (args.size() < 3) {
        return std::string("give HOUSE UNIT on|off, or HOUSE UNIT dim LEVEL");
    }
    SwitchE c;
    int house = 0;
    if (auto e = readRange("HOUSE", args[0], 0, kMaxHouse, house)) {
        return e;
    }
    c.house = static_cast<uint32_t>(house);
    if (auto e = readRange("UNIT", args[1], kMinUnit, kMaxUnit, c.unit)) {
        return e;
    }
    // In any case, as every scheme of `ondrel switch` reads its state.
    const std::optional<std::string> state = stateFromText(args[2]);
    std::string lower = args[2];
    for (char& ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    const bool dim = lower == "dim";
    const std::string& action = args[2];
    if (state) {
        if (args.size() > 3) {
            return "LEVEL goes with dim only (got '" + args[3] + "' after " + action + ")";
        }
        c.action = *state == "on" ? SwitchE::Action::on : SwitchE::Action::off;
        c.group = group;
    } else if (dim) {
        if (args.size() < 4) {
            return "dim needs a LEVEL, 0 to " + std::to_string(kMaxDimLevel);
        }
        if (args.size() > 4) {
            return "too many arguments after LEVEL (got '" + args[4] + "')";
        }
        if (group) {
            return std::string("--group goes with on or off, not dim");
        }
        if (auto e = readRange("LEVEL", args[3], 0, kMaxDimLevel, c.level)) {
            return e;
        }
        c.action = SwitchE::Action::dim;
    } else {
        return "the action must be on, off or dim (got '" + action + "')";
    }
    out = c;
    return std::nullopt;
}

}  // namespace ondrel::app
