// ondrel: listens for, learns and sends the codes of 433 MHz remotes.
//
// Each subcommand lives in its own file and registers itself here. This file
// owns what they share: help, version, and the mapping of every error to one
// line `ondrel: SUB: message` with exit status 2 (usage) or 1 (run time).
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"

#ifndef ONDREL_VERSION
#error "ONDREL_VERSION must come from the build"
#endif

namespace ondrel::tool {
// One registration function per subcommand file.
void addListenCommand(CLI::App& app, Context& ctx);
void addCaptureCommand(CLI::App& app, Context& ctx);
void addReplayCommand(CLI::App& app, Context& ctx);
void addPlotCommand(CLI::App& app, Context& ctx);
void addAnalyzeCommand(CLI::App& app, Context& ctx);
void addSendCommand(CLI::App& app, Context& ctx);
void addSwitchCommand(CLI::App& app, Context& ctx);
void addLearnCommand(CLI::App& app, Context& ctx);
void addCodesCommand(CLI::App& app, Context& ctx);
void addForgetCommand(CLI::App& app, Context& ctx);
void addServeCommand(CLI::App& app, Context& ctx);
}  // namespace ondrel::tool

namespace {

using ondrel::tool::Context;

// The subcommand that the command line selected, for messages; empty when none.
std::string selectedCommand(const CLI::App& app) {
    const auto selected = app.get_subcommands();
    return selected.empty() ? std::string() : selected.front()->get_name();
}

// Arguments that nobody took, in the order they were typed (CLI11's own
// message lists them backwards): the program's own, else the subcommand's.
// `command` is left empty for the program's own: they came before any
// subcommand, which is not to blame.
std::string describeExtras(const CLI::App& app, std::string& command) {
    std::vector<std::string> extras = app.remaining(false);
    if (extras.empty()) {
        for (const CLI::App* sub : app.get_subcommands()) {
            extras = sub->remaining(false);
            command = sub->get_name();
        }
    } else {
        command.clear();
        if (extras.front().compare(0, 1, "-") != 0) {
            return "unknown command '" + extras.front() + "' (see 'ondrel help')";
        }
    }
    std::string list;
    for (const std::string& a : extras) {
        list += (list.empty() ? "" : " ") + a;
    }
    return std::string(extras.size() == 1 ? "unexpected argument '" : "unexpected arguments '") +
           list + "'";
}

// CLI11 words its errors for itself; say them the tool's way, on one line.
std::string describeParseError(const CLI::ParseError& e) {
    std::string message = e.what();
    // "--window: 1 required MS:INT 1 to 60000 missing"
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
        message.find(" missing") != std::string::npos && message.find(':') != std::string::npos) {
        return message.substr(0, message.find(':')) + " needs a value";
    }
    // A check's message follows the option's name: "--bits: must be ...".
    const size_t must = message.find(": must be ");
    if (must != std::string::npos && message.compare(0, 2, "--") == 0) {
        message.erase(must, 1);
    }
    for (char& c : message) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return message;
}

void addHelpCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = app.add_subcommand("help", "Show the help of ondrel or of one command");
    auto topic = std::make_shared<std::string>();
    sub->add_option("COMMAND", *topic, "Command to explain");
    sub->callback([&app, &ctx, topic] {
        // help() itself would explain the help command, the one selected.
        if (topic->empty()) {
            ondrel::tool::writeOut(
                app.get_formatter()->make_help(&app, "ondrel", CLI::AppFormatMode::Normal));
            return;
        }
        CLI::App* target = nullptr;
        try {
            target = app.get_subcommand(*topic);
        } catch (const CLI::OptionNotFound&) {
            ctx.command = "help";
            throw ondrel::tool::UsageError("no command '" + *topic + "' (see 'ondrel help')");
        }
        ondrel::tool::writeOut(target->get_formatter()->make_help(target, "ondrel " + *topic,
                                                                  CLI::AppFormatMode::Normal));
    });
}

// Parses the command line and runs the subcommand; the exit status.
int dispatch(CLI::App& app, Context& ctx, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        if (app.get_subcommands().empty()) {
            ctx.warn("no command given (see 'ondrel help')");
            return 2;
        }
        return ctx.exitStatus;
    } catch (const CLI::CallForHelp&) {
        ctx.command = selectedCommand(app);  // the help shown is its own
        ondrel::tool::writeOut(app.help());
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        ctx.command = selectedCommand(app);
        ondrel::tool::writeOut(app.help("", CLI::AppFormatMode::All));
        return 0;
    } catch (const CLI::CallForVersion& e) {
        ondrel::tool::writeOut(std::string(e.what()) + "\n");
        return 0;
    } catch (const CLI::ExtrasError&) {
        ctx.command = selectedCommand(app);
        ctx.warn(describeExtras(app, ctx.command));
        return 2;
    } catch (const CLI::ParseError& e) {
        ctx.command = selectedCommand(app);
        ctx.warn(describeParseError(e));
        return 2;
    } catch (const ondrel::tool::UsageError& e) {
        if (ctx.command.empty()) {
            ctx.command = selectedCommand(app);
        }
        ctx.warn(e.what());
        return 2;
    } catch (const ondrel::tool::RunError& e) {
        ctx.warn(e.what());
        return 1;
    } catch (const std::exception& e) {
        ctx.warn(e.what());
        return 1;
    }
}

int run(int argc, char** argv) {
    // A line printed reaches a pipe or a log at once: listen runs until it is
    // stopped by a signal.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Context ctx;
    ctx.codesPath = ondrel::tool::defaultCodesPath();

    CLI::App app("Listens for, learns and sends the codes of 433 MHz remotes.", "ondrel");
    app.set_version_flag("--version", "ondrel " ONDREL_VERSION);
    app.require_subcommand(0, 1);
    ondrel::tool::addCommonOptions(app, ctx);
    app.footer(
        "--rx, --tx and --codes go before or after the command's name.\n"
        "Run 'ondrel help COMMAND' or 'ondrel COMMAND --help' for one command's options.\n"
        "Exit status: 0 success, 1 failure at run time, 2 wrong usage.");

    addHelpCommand(app, ctx);
    ondrel::tool::addListenCommand(app, ctx);
    ondrel::tool::addCaptureCommand(app, ctx);
    ondrel::tool::addReplayCommand(app, ctx);
    ondrel::tool::addPlotCommand(app, ctx);
    ondrel::tool::addAnalyzeCommand(app, ctx);
    ondrel::tool::addSendCommand(app, ctx);
    ondrel::tool::addSwitchCommand(app, ctx);
    ondrel::tool::addLearnCommand(app, ctx);
    ondrel::tool::addCodesCommand(app, ctx);
    ondrel::tool::addForgetCommand(app, ctx);
    ondrel::tool::addServeCommand(app, ctx);

    for (CLI::App* sub : app.get_subcommands({})) {
        sub->parse_complete_callback([&ctx, sub] { ctx.command = sub->get_name(); });
    }

    return ondrel::tool::finishOutput(ctx, dispatch(app, ctx, argc, argv));
}

}  // namespace

int main(int argc, char** argv) {
    ondrel::tool::openStandardDescriptors();
    try {
        return run(argc, argv);
    } catch (...) {
        // Only running out of memory while the command line is set up gets
        // here; every error of a command is caught inside run().
        std::fputs("ondrel: out of memory\n", stderr);
        return 1;
    }
}
