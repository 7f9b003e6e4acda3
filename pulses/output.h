// Where a recording goes, treated as cp and shells treat a target path:
//  - "-" is standard output;
//  - a device node, FIFO or socket is written as it is (/dev/null stays a
//    device, a FIFO feeds its reader);
//  - a symlink is followed, and what it points to is the target;
//  - a regular file is written under a temporary name beside it and renamed
//    over it at commit(), so it is either as it was or complete, never
//    half-written; the new file keeps the old one's mode, and a file that
//    did not exist gets 0666 less the umask.
#ifndef ONDREL_PULSES_OUTPUT_H
#define ONDREL_PULSES_OUTPUT_H

#include <string>
#include <string_view>

namespace ondrel::pulses {

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();  // abandon()

    // false with a one-line reason, naming the path, in *error.
    bool open(const std::string& path, std::string* error);
    // Written as it comes to a reader that is waiting (a pipe, a FIFO, a
    // terminal, a device), rather than into a file for later.
    bool streams() const { return streams_; }
    bool write(std::string_view text, std::string* error);
    // Finishes the target: the rename of a regular file. Idempotent.
    bool commit(std::string* error);
    // Drops a temporary file not yet committed; leaves the target as it was.
    void abandon();

    const std::string& path() const { return path_; }

private:
    std::string failure(int err) const;

    std::string path_;    // as given
    std::string target_;  // with symlinks followed
    std::string temp_;    // non-empty while a temporary file is open
    int fd_ = -1;
    bool ownFd_ = false;
    bool streams_ = false;
};

}  // namespace ondrel::pulses

#endif
