// ondrel plot: an SVG picture of a pulse file, with each frame decoded by the
// class's own rules.
#include "pulses/plot.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/readings.h"
#include "common.h"
#include "pulse_files.h"
#include "pulses/output.h"
#include "pulses/recorder.h"

namespace ondrel::tool {
namespace {

// Draws a pulse file as one SVG picture, without using the board. The input is read completely
// into packages, these are rendered into a string in memory, and the output is opened last, so a
// failure to read or parse the input comes before the output is touched. Problems with the input
// are reported as wrong usage, problems with the output as run-time failures.
struct PlotOptions {
    std::string file;
    std::string out = "-";
    std::string format;
    std::string signal;
    double fromMs = 0;
    // Negative means up to the end of the file. The check on --to refuses negative values, so a
    // typed one cannot be mistaken for it.
    double toMs = -1;
    int tolerance = 60;
};

void runPlot(const PlotOptions& o) {
    // An empty window is refused too: `--to 0` fails even without --from.
    if (o.toMs >= 0 && o.toMs <= o.fromMs) {
        throw UsageError("--to must be after --from");
    }
    app::warmReadings();
    auto in = openPulseInput(o.file, o.format);
    auto source = pulses::openSource(in->format, in->fd, o.signal, pulses::kDefaultGapUs);
    std::vector<ook::Package> packages;
    if (!pulses::readAll(*source, &packages)) {
        throw UsageError(readErrorText(*in, *source));
    }
    plot::Options options;
    options.fromMs = o.fromMs;
    options.toMs = o.toMs;
    options.tolerancePercent = o.tolerance;
    options.title = o.file == "-" ? "standard input" : o.file;
    // The title names the window if one was asked for: `--from 10 --to 20.50` on door.ook gives
    // "door.ook, 10 to 20.5 ms", as %g drops the trailing zero.
    if (o.fromMs > 0 || o.toMs >= 0) {
        auto ms = [](double v) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%g", v);
            return std::string(buf);
        };
        options.title += ", " + ms(o.fromMs) + " to " +
                         (o.toMs < 0 ? std::string("the end") : ms(o.toMs)) + " ms";
    }
    options.describeCode = app::describeCode;
    const std::string svg = plot::renderPackages(packages, options);

    pulses::Output out;
    std::string error;
    // The chain stops at the first step that fails, so the error text belongs to that step and
    // commit() is reached after a complete write.
    if (!out.open(o.out, &error) || !out.write(svg, &error) || !out.commit(&error)) {
        throw RunError(error);
    }
}

}  // namespace

void addPlotCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "plot",
                                  "Draw a pulse file (.ook or .vcd) as an SVG picture, each "
                                  "frame decoded");
    auto o = std::make_shared<PlotOptions>();
    sub->add_option("FILE", o->file, "Pulse file to draw (- for standard input, as .ook)")
        ->required();
    sub->add_option("-o,--output", o->out, "Write the SVG here (default: standard output)")
        ->type_name("OUT.svg");
    sub->add_option("--from", o->fromMs, "Start of the window, in ms from the file's start")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--to", o->toMs, "End of the window, in ms (default: the end)")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--format", o->format, "ook or vcd (default: by the file's extension)")
        ->type_name("FORMAT");
    sub->add_option("--signal", o->signal,
                    "The .vcd signal to draw (default: the first one-bit one)")
        ->type_name("NAME");
    sub->add_option("--tolerance", o->tolerance,
                    "Receive tolerance in percent of the pulse length (default 60)")
        ->type_name("PERCENT")
        ->check(wholeRange(1, 99));
    sub->callback([o] { runPlot(*o); });
}

}  // namespace ondrel::tool
