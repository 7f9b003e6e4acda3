// ondrel forget: removes a learned code from the codes file.
#include <memory>
#include <string>

#include "app/codes.h"
#include "common.h"

namespace ondrel::tool {
namespace {

void runForget(const Context& ctx, const std::string& name) {
    if (!app::validName(name)) {
        throw UsageError("'" + name +
                         "' is not a name: a letter, then letters, digits, '-' and '_'");
    }
    (void)openCodes(ctx);  // one that cannot be read or parsed, as every command says it
    bool removed = false;
    try {
        removed =
            app::updateCodes(ctx.codesPath, [&](app::Codes& codes) { return codes.remove(name); });
    } catch (const app::CodesError& e) {
        throw RunError(e.what());
    }
    if (!removed) {
        throw UsageError("no learned code '" + name + "' in " + ctx.codesPath +
                         " (see 'ondrel codes')");
    }
    writeOut("forgot " + name + "\n");
}

}  // namespace

void addForgetCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "forget", "Remove a learned code");
    auto name = std::make_shared<std::string>();
    sub->add_option("NAME", *name, "The learned code to remove")->required();
    sub->callback([&ctx, name] { runForget(ctx, *name); });
}

}  // namespace ondrel::tool
