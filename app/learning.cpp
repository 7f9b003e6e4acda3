#include "app/learning.h"

#include <algorithm>

#include "app/command.h"
#include "app/selflearning.h"
#include "app/text.h"

namespace ondrel::app {
namespace {

std::string hex(uint64_t value, int bits) { return hexCode(value, static_cast<uint32_t>(bits)); }

// "a pair (on 0x000015, off 0x000014)", "a button (0x91568F)", "a device
// (Nexus-TH id 181)".
std::string describe(const LearnedCode& c) {
    std::string what;
    if (c.kind == Kind::device) {
        what = deviceText(c);
    } else if (c.kind == Kind::pair) {
        what = (c.on ? "on " + hex(*c.on, c.bits) : "") + (c.on && c.off ? ", " : "") +
               (c.off ? "off " + hex(*c.off, c.bits) : "");
    } else if (c.code) {
        what = hex(*c.code, c.bits);
    }
    return std::string("a ") + kindName(c.kind) + " (" + what + ")";
}

// Why storing an entry of `kind` (the `state` half of a pair, or a whole pair
// when state is empty) under old's name drops what old holds.
std::optional<std::string> kindChange(const LearnedCode& old, Kind kind, const std::string& state) {
    if (old.kind == kind) {
        return std::nullopt;
    }
    const bool both = old.kind == Kind::pair && old.on && old.off;
    const std::string learning = kind != Kind::pair ? std::string("a ") + kindName(kind)
                                 : state.empty()    ? std::string("a pair")
                                                    : "the " + state + " half of a pair";
    return old.name + " is " + describe(old) + ": learning " + learning + " there drops " +
           (both ? "both" : "it") + "; give --replace to do it";
}

// Why storing one half of a pair of another protocol or bit count than the
// other half drops that half.
std::optional<std::string> shapeChange(const LearnedCode& old, const LearnedCode& half,
                                       const std::string& state) {
    const std::string other = state == "on" ? "off" : "on";
    const std::optional<uint64_t>& kept = state == "on" ? old.off : old.on;
    if (old.kind != Kind::pair || !kept ||
        (old.protocol == half.protocol && old.bits == half.bits)) {
        return std::nullopt;
    }
    return old.name + " is a pair of protocol " + old.protocol.text() + ", " +
           std::to_string(old.bits) + " bits (" + other + " " + hex(*kept, old.bits) +
           "): learning an " + state + " code of protocol " + half.protocol.text() + ", " +
           std::to_string(half.bits) + " bits there drops " + other + "; give --replace to do it";
}

// The press of the self-learning family as the pair of its house, unit and
// group; nothing for a word that is none of its forms.
std::optional<std::pair<uint64_t, uint64_t>> familyPair(const Event& press) {
    if (press.protocol != ProtocolLabel(kFamilyName)) {
        return std::nullopt;
    }
    std::optional<SwitchE> command = readWord(wordIn(familyRow(), press.value, press.bits));
    if (!command) {
        return std::nullopt;
    }
    command->level = 0;
    command->action = SwitchE::Action::on;
    const uint64_t on = wordOf(*command).value;
    command->action = SwitchE::Action::off;
    return std::make_pair(on, wordOf(*command).value);
}

// The other names of the codes learned now (`learned`) or of the device,
// leaving out what storing entry replaces.
std::vector<std::string> alsoLearnedAs(const Codes& codes, const LearnedCode& entry,
                                       const std::string& state,
                                       const std::vector<uint64_t>& learned) {
    std::vector<std::string> warnings;
    for (const LearnedCode& c : codes.entries()) {
        if (entry.kind == Kind::device) {
            if (c.kind == Kind::device && c.name != entry.name && c.model == entry.model &&
                c.id == entry.id && c.channel == entry.channel) {
                warnings.push_back("the device " + deviceText(entry) + " is learned as " + c.name +
                                   " too");
            }
            continue;
        }
        const bool replacedWhole =
            c.name == entry.name && (c.kind != entry.kind || entry.kind != Kind::pair);
        if (replacedWhole || c.kind == Kind::device || c.protocol != entry.protocol ||
            c.bits != entry.bits) {
            continue;
        }
        const std::pair<std::string, std::optional<uint64_t>> halves[] = {
            {"on", c.on}, {"off", c.off}, {"", c.code}};
        for (const auto& [half, value] : halves) {
            if (!value || (c.name == entry.name && (state.empty() || half == state))) {
                continue;
            }
            for (const uint64_t mine : learned) {
                if (mine == *value) {
                    warnings.push_back("the code " + hex(*value, entry.bits) + " is learned as " +
                                       c.name + (half.empty() ? "" : " " + half) + " too");
                }
            }
        }
    }
    return warnings;
}

}  // namespace

LearnCheck checkLearn(std::string_view name, std::string_view state, std::string_view kind) {
    LearnCheck check;
    auto problem = [&](LearnProblem p, std::string text) {
        check.problem = p;
        check.text = std::move(text);
        return check;
    };
    if (!validName(name)) {
        return problem(LearnProblem::name, notANameText(name));
    }
    LearnRequest& r = check.request;
    r.name = std::string(name);
    if (!state.empty()) {
        const auto st = stateFromText(state);
        if (!st) {
            return problem(LearnProblem::state,
                           "state must be on or off (got '" + quoteBytes(state) + "')");
        }
        r.state = *st;
    }
    if (kind.empty()) {
        r.kind = r.state.empty() ? Kind::button : Kind::pair;
    } else {
        const auto k = kindFromName(kind);
        if (!k || *k == Kind::device) {
            return problem(LearnProblem::kind,
                           "kind must be pair, button or sensor (got '" + quoteBytes(kind) + "')");
        }
        r.kind = *k;
    }
    if (r.kind == Kind::pair && r.state.empty()) {
        return problem(LearnProblem::pairWithoutState,
                       "a pair learns its on or its off code: give state on or off");
    }
    if (r.kind != Kind::pair && !r.state.empty()) {
        return problem(LearnProblem::stateOfSingle,
                       std::string("a ") + kindName(r.kind) +
                           " has no on or off: leave out state, or give state on or off for a "
                           "half of a pair");
    }
    return check;
}

bool learnTakes(const LearnRequest& request, const Event& press) {
    if (!isDeviceReading(press)) {
        return true;
    }
    LearnedCode device;
    return request.kind != Kind::pair && deviceFromReading(press.fields, device);
}

std::optional<std::string> learnDrops(const Codes& codes, const LearnRequest& request) {
    const LearnedCode* old = codes.find(request.name);
    if (old == nullptr) {
        return std::nullopt;
    }
    return kindChange(*old, request.kind, request.state);
}

Learned learnPress(Codes& codes, const LearnRequest& request, const Event& press, bool replace,
                   const std::vector<std::string>& deviceKeys) {
    const std::string& name = request.name;
    Learned out;
    LearnedCode& entry = out.entry;
    entry.name = name;
    std::string state = request.state;  // the half stored; empty for a whole entry
    std::string what = name + (state.empty() ? "" : " " + state);

    const auto pair = familyPair(press);
    // A remote of the family switches sockets: its press is their pair, but
    // for a sensor, which keeps the one code it sends.
    const bool wholePair = pair && request.kind != Kind::sensor;
    if (isDeviceReading(press)) {
        if (request.kind == Kind::pair || !deviceFromReading(press.fields, entry)) {
            throw LearnRefused("a reading of " + quoteBytes(press.fields.value("model", "?")) +
                               " is no code: " + name + " is not learned");
        }
        entry.keys = deviceKeys;
        state.clear();
        what = name + " (" + deviceText(entry) + ")";
    } else {
        entry.kind = wholePair ? Kind::pair : request.kind;
        entry.protocol = press.protocol;
        entry.bits = static_cast<int>(press.bits);
        // The measured pulse, within what a send can take.
        entry.pulseUs = std::clamp(static_cast<int>(press.pulseUs), kMinPulseUs, kMaxPulseUs);
        if (wholePair) {
            entry.bits = 32;  // a dimmer's press too: its on and off are plain words
            entry.on = pair->first;
            entry.off = pair->second;
            state.clear();
            what = name + " on and off";
        } else if (entry.kind == Kind::pair) {
            (state == "on" ? entry.on : entry.off) = press.value;
        } else {
            entry.code = press.value;
        }
    }

    std::vector<uint64_t> learned;
    for (const std::optional<uint64_t>& v : {entry.on, entry.off, entry.code}) {
        if (v) {
            learned.push_back(*v);
        }
    }
    const LearnedCode* old = codes.find(name);
    std::string dropped;
    if (old != nullptr) {
        if (!replace) {
            if (auto e = kindChange(*old, entry.kind, state)) {
                throw LearnRefused(*e);
            }
            if (auto e = shapeChange(*old, entry, state)) {
                throw LearnRefused(*e);
            }
        }
        if (entry.kind == Kind::pair && !state.empty() && old->kind == Kind::pair) {
            // The other half stays, when it is of the same protocol and bits.
            const std::optional<uint64_t>& other = state == "on" ? old->off : old->on;
            if (other && old->protocol == entry.protocol && old->bits == entry.bits) {
                (state == "on" ? entry.off : entry.on) = other;
            } else if (other) {
                dropped = "; its " + std::string(state == "on" ? "off" : "on") +
                          " code was for protocol " + old->protocol.text() + ", " +
                          std::to_string(old->bits) + " bits, and is dropped";
            }
        }
        if (entry.kind == Kind::device && old->kind == Kind::device) {
            entry.expireAfterSeconds = old->expireAfterSeconds;  // a person's setting
        }
    }
    out.warnings = alsoLearnedAs(codes, entry, state, learned);

    if (old == nullptr) {
        out.said = "learned " + what + dropped;
    } else if (old->kind != entry.kind) {
        out.replaced = true;
        out.said = "replaced " + std::string(kindName(old->kind)) + " " + name + " with a " +
                   kindName(entry.kind) + ": learned " + what + dropped;
    } else if (entry.kind == Kind::device) {
        out.replaced = true;
        out.said = "replaced " + what + " (was " + deviceText(*old) + ")";
    } else if (entry.kind == Kind::pair && state.empty()) {
        out.replaced = old->on || old->off;
        const std::string was = describe(*old);
        out.said = "replaced " + what + " (was " + was.substr(was.find('(') + 1);
    } else {
        const std::optional<uint64_t>& was = entry.kind != Kind::pair ? old->code
                                             : state == "on"          ? old->on
                                                                      : old->off;
        // A pair's other half of another shape goes whole: that is a replacement too.
        out.replaced = was.has_value() || !dropped.empty();
        out.said =
            (was ? "replaced " + what + " (was " + hex(*was, old->bits) + ")" : "learned " + what) +
            dropped;
    }
    codes.put(entry);
    return out;
}

}  // namespace ondrel::app
