// Log lines: journald priorities when standard error is the journal's stream,
// plain lines otherwise, and whole lines whatever the threads.
#include "service/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using ondrel::log::Level;

// Sets (or, with nullptr, unsets) a variable; the tests run on one thread.
void setEnv(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
        unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    }
}

// Joins device and inode number with a colon, the form systemd gives JOURNAL_STREAM, so that a
// test can pass any open file off as the journal.
std::string streamOf(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Standard error goes to a scratch file for the life of the object.
class CapturedStderr {
public:
    // The flush comes before dup2() so that text still buffered goes to the old standard error,
    // not into the scratch file; saved_ keeps the old one open for the destructor.
    CapturedStderr() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    // Descriptor 2 is pointed back first; only then can the spare duplicate go. Closing the
    // tmpfile() stream also deletes the file.
    ~CapturedStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::fclose(file_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Descriptor 2 and file_ share one file offset, since dup2() made them the same open file.
    // Reading moves the place where the next write lands, so the writers have to be finished; once
    // read to the end, the offset is back behind the last line.
    std::string text() const {
        std::string out;
        char buffer[4096];
        std::rewind(file_);
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            out.append(buffer, n);
        }
        return out;
    }

private:
    FILE* file_;
    int saved_;
};

TEST(LogFormat, PrefixesEveryLineWithItsPriorityOrTheIdent) {
    struct Case {
        Level level;
        const char* message;
        bool journal;
        const char* ident;
        const char* lines;
    };
    // For the journal each line gets its level's number, 3 for error to 7 for debug, and the ident
    // is left out. Otherwise the ident and ': ' come first, or nothing when it is empty. A final
    // break adds no line of its own, yet an empty message still makes one.
    const Case cases[] = {
        {Level::error, "broker refused the login", true, "ondrel: serve",
         "<3>broker refused the login\n"},
        {Level::warning, "w", true, "", "<4>w\n"},
        {Level::notice, "n", true, "", "<5>n\n"},
        {Level::info, "i", true, "", "<6>i\n"},
        {Level::debug, "d", true, "", "<7>d\n"},
        {Level::error, "broker refused the login", false, "ondrel: serve",
         "ondrel: serve: broker refused the login\n"},
        {Level::info, "bare", false, "", "bare\n"},
        // A payload with a line break cannot forge a line of another priority.
        {Level::info, "topic x: <0>forged\nsecond", true, "", "<6>topic x: <0>forged\n<6>second\n"},
        {Level::info, "one\ntwo", false, "id", "id: one\nid: two\n"},
        {Level::info, "ends in a break\n", true, "", "<6>ends in a break\n"},
        {Level::info, "", true, "", "<6>\n"},
        {Level::info, "a\n\nb", true, "", "<6>a\n<6>\n<6>b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ondrel::log::formatLines(c.level, c.message, c.journal, c.ident), c.lines);
    }
}

TEST(LogTarget, JournalOnlyWhenJournalStreamNamesTheDescriptorsFile) {
    FILE* file = std::tmpfile();
    // Open at the same time as file, so the two cannot share a device and inode pair.
    FILE* other = std::tmpfile();
    const int fd = fileno(file);
    const std::string own = streamOf(fd);
    struct Case {
        const char* value;  // nullptr: unset
        bool journal;
    };
    const std::string otherStream = streamOf(fileno(other));
    const std::string trailing = own + "x";
    const Case cases[] = {
        {own.c_str(), true},
        {nullptr, false},
        {otherStream.c_str(), false},  // inherited from a service by a child started elsewhere
        {"", false},
        {":", false},
        {trailing.c_str(), false},
        {"-1:-1", false},
        {"99999999999999999999999:1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        setEnv("JOURNAL_STREAM", c.value);
        EXPECT_EQ(ondrel::log::isJournalStream(fd), c.journal);
    }
    setEnv("JOURNAL_STREAM", nullptr);
    std::fclose(other);
    std::fclose(file);
}

TEST(LogWrite, WritesJournalLinesWhenStderrIsTheJournalAndDropsLessUrgentLevels) {
    const CapturedStderr captured;
    // Taken after the redirection, so it names the scratch file, not the runner's own standard
    // error.
    setEnv("JOURNAL_STREAM", streamOf(STDERR_FILENO).c_str());
    ondrel::log::init("ondrel: serve");
    ondrel::log::warning("queue full: %u events dropped", 3U);
    ondrel::log::debug("not shown at the default level");
    ondrel::log::setMaxLevel(Level::debug);
    ondrel::log::debug("edge %s", "seen");
    setEnv("JOURNAL_STREAM", nullptr);
    EXPECT_EQ(captured.text(), "<4>queue full: 3 events dropped\n<7>edge seen\n");
}

TEST(LogWrite, WritesPlainLinesOtherwise) {
    const CapturedStderr captured;
    setEnv("JOURNAL_STREAM", nullptr);
    // The limit includes its own level: notice gets through, info does not.
    ondrel::log::init("ondrel: serve", Level::notice);
    ondrel::log::error("cannot read '%s'", "/etc/ondrel/serve.conf");
    ondrel::log::notice("connected");
    ondrel::log::info("dropped at notice");
    EXPECT_EQ(captured.text(),
              "ondrel: serve: cannot read '/etc/ondrel/serve.conf'\nondrel: serve: connected\n");
}

TEST(LogWrite, LinesOfSeveralThreadsNeverMix) {
    const CapturedStderr captured;
    setEnv("JOURNAL_STREAM", streamOf(STDERR_FILENO).c_str());
    ondrel::log::init("");
    const std::string filler(300, 'x');
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; filler can be a reference since the
        // threads are joined before it goes away.
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kLines; ++i) {
                ondrel::log::info("%d %s", t, filler.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    setEnv("JOURNAL_STREAM", nullptr);
    const std::string text = captured.text();
    int lines = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Has to stop the test here: npos + 1 wraps to 0, and the loop would start over from the
        // first line for ever.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.substr(0, 3), "<6>");
        // Skips '<6>', one digit of t and the space: 3 + 1 + 1 = 5. With more than ten threads the
        // number could take two digits and the offset would no longer fit.
        EXPECT_EQ(line.substr(5), filler) << line;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
