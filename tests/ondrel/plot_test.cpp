// `ondrel plot` as a command: a file in, SVG out (to a file or standard
// output, with the tri-state and switch readings in the caption); bad input
// and an unwritable target end with one line.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace ondrel_test {
namespace {

// Pulse files built with frames() and toOok() are run through the built tool, and its status and
// output are checked. The first test draws one code to a file, then feeds the same input through
// standard input. The second walks a table of argument lists that must fail with an exact error
// and an empty standard output.
const char* tool() { return ONDREL_TOOL; }

class Plot : public AirTest {};

TEST_F(Plot, WritesTheSvgWithTheCodesReadings) {
    writeFile(path("in.ook"), toOok({frames(1, 350, 0x000015, 24, 3)}));
    Outcome r = runOnAir(tool(), {"plot", path("in.ook"), "-o", path("out.svg")});
    EXPECT_EQ(r.ending.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string svg = readFile(path("out.svg"));
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
    // The 24 bits of 0x000015 end in 010101. Read in pairs, 00 gives 0 and 01 gives F, hence nine
    // zeros and FFF.
    EXPECT_NE(svg.find("value 21 (0x000015), pulse 350 \u00b5s, tri-state 000000000FFF, switch "
                       "c:a/1/1/on"),
              std::string::npos);

    // The redirection needs a shell. Without -o the SVG goes to standard output, and the title
    // names the stream in place of a file.
    r = runOnAir("/bin/sh", {"-c", std::string(tool()) + " plot - < " + path("in.ook")});
    EXPECT_EQ(r.ending.status, 0) << r.err;
    EXPECT_NE(r.out.find("value 21 (0x000015)"), std::string::npos);
    EXPECT_NE(r.out.find("<text class=\"title\" x=\"10\" y=\"20\">standard input</text>"),
              std::string::npos);
}

TEST_F(Plot, BadInputAndUnwritableTargets) {
    writeFile(path("bad.ook"), ";ook 1 pulses\n1 2 3\n;end\n");
    writeFile(path("good.ook"), toOok({frames(1, 350, 613, 24, 2)}));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The folder no/dir is not made here, so that write fails at run time with status 1.
    // Unreadable pulses and an empty range are bad input, status 2.
    const Case cases[] = {
        {{path("bad.ook")},
         2,
         "ondrel: plot: cannot read '" + path("bad.ook") + "' line 2: expected two durations\n"},
        {{path("good.ook"), "-o", path("no/dir/x.svg")},
         1,
         "ondrel: plot: cannot write '" + path("no/dir/x.svg") + "': No such file or directory\n"},
        {{path("good.ook"), "--from", "20", "--to", "10"},
         2,
         "ondrel: plot: --to must be after --from\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"plot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = runOnAir(tool(), args);
        EXPECT_EQ(r.ending.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace ondrel_test
