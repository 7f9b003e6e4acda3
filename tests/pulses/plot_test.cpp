// The SVG plot: well-formed, each decoded frame's bits under it, undecoded
// frames without labels, the window.
#include "pulses/plot.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ondrel::ook::Package;
using ondrel::ook::Pulse;

// Each parsed by an XML parser that is not ours, in one run of it: "" when
// all are well-formed SVG, else what is wrong.
std::string xmlErrors(const std::vector<std::string>& svgs) {
    std::vector<std::string> paths;
    for (const std::string& svg : svgs) {
        char path[] = "/tmp/ondrel-plot-test.XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, svg.data(), svg.size()), static_cast<ssize_t>(svg.size()));
        close(fd);
        paths.emplace_back(path);
    }
    std::string command =
        "python3 -c 'import sys, xml.etree.ElementTree as E\n"
        "for f in sys.argv[1:]:\n"
        "    r = E.parse(f).getroot()\n"
        "    if r.tag != \"{http://www.w3.org/2000/svg}svg\": print(f, r.tag)'";
    for (const auto& p : paths) {
        command += " " + p;
    }
    command += " 2>&1";
    FILE* p = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): the test's own command
    std::string out;
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    if (p == nullptr || pclose(p) != 0) {
        out += "(python3 failed)";
    }
    for (const auto& path : paths) {
        unlink(path.c_str());
    }
    return out;
}
std::string xmlErrors(const std::string& svg) { return xmlErrors(std::vector<std::string>{svg}); }

// The texts of the elements of one class, in document order.
std::vector<std::string> texts(const std::string& svg, const std::string& cls) {
    std::vector<std::string> out;
    const std::string open = "<text class=\"" + cls + "\"";
    for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
        const size_t start = svg.find('>', at) + 1;
        out.push_back(svg.substr(start, svg.find("</text>", start) - start));
    }
    return out;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) {
        s += x;
    }
    return s;
}

// Protocol 1 frames of `code`, 24 bits, as the sender puts them on air.
Package frames(uint32_t code, int count) {
    Package p;
    for (int f = 0; f < count; f++) {
        for (int bit = 23; bit >= 0; bit--) {
            p.push_back((code >> bit) & 1 ? Pulse{1050, 350} : Pulse{350, 1050});
        }
        p.push_back({350, 10850});
    }
    return p;
}

TEST(Plot, LabelsEachDecodedFrameWithItsBitsAndCaption) {
    const std::string svg = ondrel::plot::renderPackages({frames(613, 4)}, {});
    EXPECT_EQ(xmlErrors(svg), "");
    // The first frame has no gap before it that opened it, so the receiver
    // cannot read it; the three after it are decoded.
    const std::string bits613 = "000000000000001001100101";
    EXPECT_EQ(join(texts(svg, "sym")), bits613 + bits613 + bits613);
    EXPECT_EQ(texts(svg, "sync").size(), 3u);
    const auto captions = texts(svg, "caption");
    ASSERT_FALSE(captions.empty());
    for (const auto& c : captions) {
        EXPECT_EQ(c.rfind("protocol 1, 24 bits, value 613 (0x000265), pulse 350 \u00b5s", 0), 0u)
            << c;
    }
}

TEST(Plot, DrawsAReceiversRawFrameAndAddsTheCallersReadings) {
    // An event's durations: the gap that opened the frame, then its phases.
    std::vector<uint32_t> raw = {10850};
    for (const Pulse& p : frames(0x555551, 1)) {
        raw.push_back(p.pulseUs);
        raw.push_back(p.gapUs);
    }
    raw.pop_back();  // the closing gap is not part of a capture
    ondrel::plot::Options o;
    o.describeCode = [](uint32_t value, uint32_t bits) {
        return "read " + std::to_string(value) + "/" + std::to_string(bits);
    };
    const std::string svg = ondrel::plot::renderDurations(raw, false, o);
    EXPECT_EQ(xmlErrors(svg), "");
    EXPECT_EQ(join(texts(svg, "sym")), "010101010101010101010001");
    EXPECT_EQ(texts(svg, "caption"),
              std::vector<std::string>{
                  "protocol 1, 24 bits, value 5592401 (0x555551), pulse 350 \u00b5s, read "
                  "5592401/24"});
}

TEST(Plot, ShowsNoiseAndBrokenFramesWithoutLabels) {
    // The same noise every run: a fixed linear congruential sequence.
    uint32_t state = 7;
    auto random = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    Package noise;
    for (int i = 0; i < 300; i++) {
        noise.push_back({random() % 900 + 30, random() % 9000 + 30});
    }
    Package broken = frames(613, 3);
    broken[30].gapUs = 2500;  // a bit that no protocol has, in the second frame
    ondrel::plot::Options o;
    o.title = "a <noisy> & \"broken\" capture \x01";
    const std::string svg = ondrel::plot::renderPackages({noise, broken}, o);
    EXPECT_EQ(xmlErrors(svg), "");
    const std::string bits613 = "000000000000001001100101";
    EXPECT_EQ(join(texts(svg, "sym")), bits613) << "only the third frame of the broken three";
    EXPECT_NE(svg.find("a &lt;noisy&gt; &amp; &quot;broken&quot; capture ?"), std::string::npos);
}

TEST(Plot, DrawsOnlyTheWindow) {
    // Two transmissions a second apart: a window on the second shows it alone.
    Package first = frames(613, 3);
    first.back().gapUs = 1'000'000;
    const Package second = frames(1361, 3);
    const double secondStartMs = 0.001 * (3 * 24 * 1400 + 2 * 11200 + 350 + 1'000'000);
    ondrel::plot::Options o;
    o.fromMs = secondStartMs - 1;
    const std::string svg = ondrel::plot::renderPackages({first, second}, o);
    EXPECT_EQ(xmlErrors(svg), "");
    for (const auto& c : texts(svg, "caption")) {
        EXPECT_EQ(c.find("value 613 "), std::string::npos) << c;
    }
    EXPECT_NE(join(texts(svg, "caption")).find("value 1361 (0x000551)"), std::string::npos);
    o.fromMs = 1e7;
    EXPECT_NE(ondrel::plot::renderPackages({first, second}, o).find("nothing in this window"),
              std::string::npos);
}

TEST(Plot, EveryCaptureIsWellFormedAndShowsWhatItDecodesTo) {
    const std::string dir = ONDREL_CAPTURES_DIR;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        GTEST_SKIP() << "no captures at " << dir << " (set ONDREL_SHARED_DIR)";
    }
    // The first value each decodes to, from the captures' README; 0: none.
    const std::vector<std::pair<std::string, std::string>> known = {
        {"PT2262_01_gfile001.ook", "value 7689557 (0x755555)"},
        {"waveman_01_gfile001.ook", "value 21 (0x000015)"},
        {"silvercrest_01_gfile001.ook", "32 bits, value 2212040653 (0x83D90FCD)"},
        {"brennstuhl_rcs_2044_01_gfile003.ook", "value 5591377 (0x555151)"},
        {"chuango_01_gfile001.ook", "value 9398699 (0x8F69AB)"},
        {"cardin_01_S466-TX2_01.ook", ""},
        {"x10_01_record-x10-b1-on-001.ook", ""},
    };
    std::vector<std::string> files;
    std::vector<std::string> svgs;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ook") == 0) {
            files.push_back(name);
        }
    }
    closedir(d);
    for (const auto& name : files) {
        SCOPED_TRACE(name);
        std::ifstream in(dir + "/" + name);
        const auto parsed = ondrel::ook::parse(in);
        ASSERT_TRUE(parsed.ok);
        const std::string svg = ondrel::plot::renderPackages(parsed.packages, {});
        svgs.push_back(svg);
        EXPECT_EQ(svg.find("href"), std::string::npos) << "an external resource";
        for (const auto& [file, caption] : known) {
            if (file != name) {
                continue;
            }
            const auto captions = texts(svg, "caption");
            if (caption.empty()) {
                EXPECT_TRUE(captions.empty());
                EXPECT_TRUE(texts(svg, "sym").empty());
                EXPECT_FALSE(texts(svg, "none").empty());
            } else {
                ASSERT_FALSE(captions.empty());
                EXPECT_NE(captions.front().find(caption), std::string::npos) << captions.front();
            }
        }
    }
    EXPECT_EQ(xmlErrors(svgs), "");
}

}  // namespace
