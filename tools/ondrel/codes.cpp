// ondrel codes: lists the learned codes, as text or JSON lines.
#include "app/codes.h"

#include <nlohmann/json.hpp>
#include <string>

#include "app/event.h"
#include "common.h"

namespace ondrel::tool {
namespace {

std::string shown(uint32_t value, int bits) {
    return app::hexCode(value, static_cast<uint32_t>(bits)) + " (" + std::to_string(value) + ")";
}

void runCodes(const Context& ctx) {
    const app::Codes codes = openCodes(ctx);
    const bool json = ctx.json();
    if (!json && codes.entries().empty()) {
        writeOut("no learned codes in " + ctx.codesPath + " (see 'ondrel learn --help')\n");
        return;
    }
    for (const app::LearnedCode& c : codes.entries()) {
        if (json) {
            nlohmann::ordered_json j;
            j["name"] = c.name;
            j["kind"] = app::kindName(c.kind);
            j["protocol"] = c.protocol;
            j["bits"] = c.bits;
            j["pulse_us"] = c.pulseUs;
            for (const auto& [key, value] :
                 {std::pair<const char*, const std::optional<uint32_t>&>{"on", c.on},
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
                           std::to_string(c.protocol) + ", " + std::to_string(c.bits) + " bits, " +
                           std::to_string(c.pulseUs) + " us";
        if (c.kind == app::Kind::pair) {
            line += "  on " + (c.on ? shown(*c.on, c.bits) : std::string("-"));
            line += "  off " + (c.off ? shown(*c.off, c.bits) : std::string("-"));
        } else if (c.code) {
            line += "  " + shown(*c.code, c.bits);
        }
        writeOut(line + "\n");
    }
}

}  // namespace

void addCodesCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "codes", "List the learned codes");
    addFormatOptions(sub, ctx);
    sub->footer(
        "JSON lines have name, kind, protocol, bits, pulse_us, and on/off (a pair) or code.");
    sub->callback([&ctx] { runCodes(ctx); });
}

}  // namespace ondrel::tool
