// ondrel analyze: from a capture of an unknown remote, the protocol row that
// reads it, as a table for the codes file, with the codes it reads and the
// same row as an rtl_433 flex decoder.
#include "app/analyze.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "app/protocols.h"
#include "common.h"
#include "pulse_files.h"
#include "pulses/recorder.h"
#include "pulses/source.h"

namespace ondrel::tool {
namespace {

struct AnalyzeOptions {
    std::string file;
    std::string format;
    std::string signal;
    std::string name;
    bool json = false;
};

// The row's name when --name is not given: the file's name without its
// folder and extension, with what a protocol name cannot hold made '_'; or
// "remote".
std::string nameOf(const std::string& path) {
    std::string stem = path.substr(path.find_last_of('/') + 1);
    stem.resize(std::min(stem.size(), stem.find('.')));
    for (char& c : stem) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        c = word ? c : '_';
    }
    return path != "-" && app::validProtocolName(stem) ? stem : "remote";
}

// Interrupted while it reads a stream (Ctrl-C on `ondrel capture - | ondrel
// analyze -`, which stops both), it reads on to the end of what the capture
// writes as it stops, and analyses that; a second interrupt ends it at once.
void onFirstInterrupt(int) { std::signal(SIGINT, SIG_DFL); }

app::Capture readCapture(const PulseInput& in, const std::string& signal) {
    auto source = pulses::openSource(in.format, in.fd, signal, pulses::kDefaultGapUs);
    app::Capture capture;
    uint64_t pulses = 0;
    for (;;) {
        ook::Pulse p{};
        const auto e = source->next(&p);
        if (e == ook::LineParser::Event::Error) {
            throw UsageError(readErrorText(in, *source));
        }
        if (e == ook::LineParser::Event::End) {
            return capture;
        }
        if (e == ook::LineParser::Event::PackageStart) {
            capture.emplace_back();
        } else if (e == ook::LineParser::Event::Pulse) {
            if (++pulses > app::kMaxAnalyzedPulses) {
                throw UsageError(in.shown + " holds more than " +
                                 std::to_string(app::kMaxAnalyzedPulses) +
                                 " pulses: capture a few presses of one remote, a few seconds");
            }
            capture.back().push_back(app::CapturedPulse{p.pulseUs, p.gapUs});
        }
    }
}

void runAnalyze(Context& ctx, const AnalyzeOptions& o) {
    if (!o.name.empty() && !app::validProtocolName(o.name)) {
        throw UsageError("--name must be a letter, then letters, digits, '-' and '_', and not " +
                         std::string(app::kFamilyName) + " (got '" + o.name + "')");
    }
    const auto in = openPulseInput(o.file, o.format);
    if (!in->regular) {
        struct sigaction action {};
        action.sa_handler = onFirstInterrupt;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
    }
    const app::Capture capture = readCapture(*in, o.signal);
    std::signal(SIGINT, SIG_DFL);

    const std::string source = o.file == "-" ? "standard input" : o.file;
    const app::Analysis a = app::analyze(capture, o.name.empty() ? nameOf(o.file) : o.name);
    writeOut(o.json ? app::analysisJson(a, source).dump() + "\n" : app::analysisText(a, source));
    if (!a.row) {
        ctx.warn("no protocol row for " + in->shown + ": " + a.reason);
        ctx.exitStatus = 1;
    }
}

}  // namespace

void addAnalyzeCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "analyze",
                                  "Propose a protocol for an unknown remote from a capture of it");
    auto o = std::make_shared<AnalyzeOptions>();
    sub->add_option("FILE", o->file,
                    "Pulse file of the remote (.ook or .vcd; - for .ook on standard input)")
        ->required();
    sub->add_option("--name", o->name,
                    "The protocol's name in the table (default: FILE's name, or remote)")
        ->type_name("NAME");
    sub->add_option("--format", o->format, "ook or vcd (default: by the file's extension)")
        ->type_name("FORMAT");
    sub->add_option("--signal", o->signal,
                    "The .vcd signal to read (default: the first one-bit one)")
        ->type_name("NAME");
    sub->add_flag("--json", o->json, "One JSON object instead of the text");
    sub->footer(
        "It clusters the pulse and gap widths, finds the frames (cut at the gaps longer\n"
        "than everything inside them) and their repeats, tells the sync, the trailer and\n"
        "the two bit symbols apart (zero: the shorter pulse, or the shorter gap), finds\n"
        "the pulse unit, and checks the row it proposes by reading the capture with it.\n"
        "The text is a TOML document: the findings as comments, then the table to paste\n"
        "into the codes file. It ends with status 1, saying why, when no row of this form\n"
        "describes the capture: noise only, a single frame, or frames whose bits take more\n"
        "than two pulse-and-gap pairs.\n"
        "Live: ondrel capture - | ondrel analyze -, press the button a few times, then\n"
        "Ctrl-C: the analysis reads what the capture wrote up to then.\n"
        "Examples:\n"
        "  ondrel analyze remote.ook\n"
        "  ondrel capture --seconds 10 - | ondrel analyze --name gate -");
    sub->callback([&ctx, o] { runAnalyze(ctx, *o); });
}

}  // namespace ondrel::tool
