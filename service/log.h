// Log lines of the service, on standard error.
//
// Under systemd each line starts with its journald priority ("<3>" error to
// "<7>" debug), so `journalctl -p warning` shows what matters; on a terminal
// or in a file the line is plain text, "<ident>: <message>". Which of the two
// is decided once, by logTarget() below, when the first line is written (or
// by init()).
//
// Each call writes whole lines with one write(2), so lines of several threads
// never mix. A message with line breaks becomes several lines, each with its
// priority. Nothing here allocates in a way that can block on another thread
// for long, but it does allocate: do not log from a signal handler or from the
// board's edge handler.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace ondrel::log {

// journald's priorities (syslog's numbers), most urgent first.
enum class Level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// True when JOURNAL_STREAM ("<device>:<inode>", set by systemd) names the file
// that fd is open on: the stream is the journal's own, not one it was merely
// inherited from (a program started from a shell inside a service).
bool isJournalStream(int fd);

// Decides the form from JOURNAL_STREAM and standard error's device and inode,
// sets the ident of plain lines ("ondrel: serve" gives "ondrel: serve: ...";
// empty gives the bare message) and the least urgent level that is written
// (Level::info by default: debug lines are dropped). May be called again.
void init(std::string_view ident, Level maxLevel = Level::info);

// Lines less urgent than maxLevel are dropped.
void setMaxLevel(Level maxLevel);
Level maxLevel();

// The lines one message becomes, ready to write: each line of message with
// the priority prefix (journal) or the ident (plain), and a final '\n'. An
// empty message gives one empty line.
std::string formatLines(Level level, std::string_view message, bool journal,
                        std::string_view ident);

// Writes message at level (when level is not less urgent than maxLevel()).
void write(Level level, std::string_view message);

// printf-style forms.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vwrite(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace ondrel::log
