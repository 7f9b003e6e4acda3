// ondrel codes: lists the protocols that the codes file defines and the
// learned codes, as text or JSON lines.
#include "app/codes.h"

#include <nlohmann/json.hpp>
#include <string>

#include "app/event.h"
#include "app/protocols.h"
#include "app/selflearning.h"
#include "app/text.h"
#include "common.h"

namespace ondrel::tool {
namespace {

// "0x000015 (21)", and for the family what the word says:
// "0x2F185392 (790123410, e:12345678/3/on)".
std::string shown(const app::LearnedCode& c, uint64_t value) {
    std::string s =
        app::hexCode(value, static_cast<uint32_t>(c.bits)) + " (" + std::to_string(value);
    if (c.protocol == app::ProtocolLabel(app::kFamilyName)) {
        const auto command =
            app::readWord(app::wordIn(app::familyRow(), value, static_cast<unsigned>(c.bits)));
        if (command) {
            s += ", " + app::switchText(*command);
        }
    }
    return s + ")";
}

nlohmann::ordered_json symbolJson(const app::Symbol& s) {
    return nlohmann::ordered_json::array({s.high, s.low});
}

std::string symbolText(const app::Symbol& s) {
    return std::to_string(s.high) + "/" + std::to_string(s.low);
}

void printProtocol(const app::Row& r, bool json) {
    if (json) {
        nlohmann::ordered_json j;
        j["kind"] = "protocol";
        j["protocol"] = r.name;
        j["pulse_us"] = r.pulseUs;
        j["sync"] = symbolJson(r.sync);
        j["zero"] = symbolJson(r.zero);
        j["one"] = symbolJson(r.one);
        j["sync_first"] = r.syncFirst;
        j["bits"] = r.bits;
        if (r.trailer) {
            j["trailer"] = symbolJson(*r.trailer);
        }
        j["repeat"] = r.repeat;
        j["inverted"] = r.inverted;
        writeOut(j.dump() + "\n");
        return;
    }
    std::string line = r.name + "  protocol  " + std::to_string(r.bits) + " bits, " +
                       std::to_string(r.pulseUs) + " us, " + std::to_string(r.repeat) +
                       " frames  sync " + symbolText(r.sync) + (r.syncFirst ? " first" : " last") +
                       ", zero " + symbolText(r.zero) + ", one " + symbolText(r.one);
    if (r.trailer) {
        line += ", trailer " + symbolText(*r.trailer);
    }
    if (r.inverted) {
        line += ", inverted";
    }
    writeOut(line + "\n");
}

nlohmann::ordered_json deviceValueJson(const app::DeviceValue& v) {
    if (v.number) {
        auto n = nlohmann::ordered_json::parse(v.text, nullptr, false);
        if (n.is_number_integer()) {
            return n;
        }
    }
    return v.text;
}

// A device: who it is, and the keys of its readings that announce something.
void printDevice(const app::LearnedCode& c, bool json) {
    if (json) {
        nlohmann::ordered_json j;
        j["name"] = c.name;
        j["kind"] = "device";
        j["model"] = c.model;
        if (c.id) {
            j["id"] = deviceValueJson(*c.id);
        }
        if (c.channel) {
            j["channel"] = deviceValueJson(*c.channel);
        }
        j["keys"] = c.keys;
        if (c.expireAfterSeconds) {
            j["expire_after"] = *c.expireAfterSeconds;
        }
        writeOut(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
        return;
    }
    std::string line = c.name + "  device  " + app::quoteBytes(app::deviceText(c));
    std::string keys;
    for (const std::string& k : c.keys) {
        keys += (keys.empty() ? "" : ", ") + app::quoteBytes(k);
    }
    line += "  keys " + (keys.empty() ? std::string("-") : keys);
    if (c.expireAfterSeconds) {
        line += "  expire_after " + std::to_string(*c.expireAfterSeconds) + " s";
    }
    writeOut(line + "\n");
}

void runCodes(const Context& ctx) {
    const app::Codes codes = openCodes(ctx);
    const bool json = ctx.json();
    const std::vector<app::Row> defined = codes.definedProtocols();
    if (!json && codes.entries().empty() && defined.empty()) {
        writeOut("no learned codes in " + ctx.codesPath + " (see 'ondrel learn --help')\n");
        return;
    }
    for (const app::Row& r : defined) {
        printProtocol(r, json);
    }
    for (const app::LearnedCode& c : codes.entries()) {
        if (c.kind == app::Kind::device) {
            printDevice(c, json);
            continue;
        }
        if (json) {
            nlohmann::ordered_json j;
            j["name"] = c.name;
            j["kind"] = app::kindName(c.kind);
            j["protocol"] = c.protocol;
            j["bits"] = c.bits;
            j["pulse_us"] = c.pulseUs;
            for (const auto& [key, value] :
                 {std::pair<const char*, const std::optional<uint64_t>&>{"on", c.on},
                  {"off", c.off},
                  {"code", c.code}}) {
                if (value) {
                    j[key] = *value;
                }
            }
            writeOut(j.dump() + "\n");
            continue;
        }
        std::string line = c.name + "  " + app::kindName(c.kind) + "  protocol " +
                           c.protocol.text() + ", " + std::to_string(c.bits) + " bits, " +
                           std::to_string(c.pulseUs) + " us";
        if (c.kind == app::Kind::pair) {
            line += "  on " + (c.on ? shown(c, *c.on) : std::string("-"));
            line += "  off " + (c.off ? shown(c, *c.off) : std::string("-"));
        } else if (c.code) {
            line += "  " + shown(c, *c.code);
        }
        writeOut(line + "\n");
    }
}

}  // namespace

void addCodesCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub =
        addSubcommand(app, ctx, "codes", "List the learned codes and the protocols defined");
    addFormatOptions(sub, ctx);
    sub->footer(
        "JSON lines have name, kind, protocol, bits, pulse_us, and on/off (a pair) or code;\n"
        "a device (kind \"device\", learned from rtl_433's readings) has model, id and\n"
        "channel where it has them, keys, and expire_after when it is set. A protocol that\n"
        "the file defines comes first, as a line of kind \"protocol\" with the keys of its\n"
        "[protocols.NAME] table (protocol: the name).");
    sub->callback([&ctx] { runCodes(ctx); });
}

}  // namespace ondrel::tool
