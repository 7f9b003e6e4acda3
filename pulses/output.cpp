#include "pulses/output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace ondrel::pulses {
namespace {

std::string errnoText(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path with its symlinks followed as far as they lead, also to a target
// that does not exist yet (a shell's `>` creates it there). Empty with errno
// ELOOP for a loop.
std::string followLinks(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return p;
        }
        char buf[PATH_MAX];
        const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
        if (n < 0) {
            return p;
        }
        const std::string link(buf, static_cast<size_t>(n));
        p = link.front() == '/' ? link : dirOf(p) + "/" + link;
    }
    errno = ELOOP;
    return {};
}

// A new file beside target, created exclusively with `mode` less the umask.
int createTemp(const std::string& target, mode_t mode, std::string* name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, GRND_NONBLOCK) !=
            static_cast<ssize_t>(sizeof random)) {
            // No randomness yet (early boot): O_EXCL keeps it safe anyway,
            // the pid and attempt keep it from colliding.
            const auto seed = static_cast<unsigned>(getpid()) * 2654435761u +
                              static_cast<unsigned>(attempt) * 40503u;
            for (size_t i = 0; i < sizeof random; i++) {
                random[i] = static_cast<unsigned char>(seed >> (4 * i));
            }
        }
        *name = target + ".";
        for (const unsigned char r : random) {
            *name += kLetters[r % (sizeof kLetters - 1)];
        }
        const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

Output::~Output() { abandon(); }

std::string Output::failure(int err) const {
    return "cannot write '" + path_ + "': " + errnoText(err);
}

bool Output::open(const std::string& path, std::string* error) {
    path_ = path;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        ownFd_ = false;
        struct stat st {};
        streams_ = fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
        return true;
    }
    target_ = followLinks(path);
    if (target_.empty()) {
        *error = failure(errno);
        return false;
    }
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = failure(EISDIR);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device or FIFO is the reader itself: write into it, and let
            // it block until a FIFO's reader comes, as a shell's `>` does.
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd_ < 0) {
                *error = failure(errno);
                return false;
            }
            ownFd_ = true;
            streams_ = true;
            return true;
        }
        fd_ = createTemp(target_, 0600, &temp_);
        if (fd_ < 0) {
            temp_.clear();
            *error = failure(errno);
            return false;
        }
        // The replacement keeps the old file's mode, and its owner where we
        // may give it (root writing into someone's file).
        if (fchmod(fd_, st.st_mode & 07777) != 0) {
            const int err = errno;
            abandon();
            *error = failure(err);
            return false;
        }
        if (geteuid() == 0) {
            // Root that may not give it away (a user namespace, say) keeps it.
            const int kept = fchown(fd_, st.st_uid, st.st_gid);
            static_cast<void>(kept);
        }
    } else {
        fd_ = createTemp(target_, 0666, &temp_);
        if (fd_ < 0) {
            temp_.clear();
            *error = failure(errno);
            return false;
        }
    }
    ownFd_ = true;
    streams_ = false;
    return true;
}

bool Output::write(std::string_view text, std::string* error) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = failure(errno);
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool Output::commit(std::string* error) {
    if (fd_ < 0) {
        return true;
    }
    bool ok = true;
    int err = 0;
    if (ownFd_) {
        if (::close(fd_) != 0 && errno != EINTR) {
            ok = false;
            err = errno;
        }
    }
    fd_ = -1;
    if (!temp_.empty()) {
        if (ok && std::rename(temp_.c_str(), target_.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            unlink(temp_.c_str());
        }
        temp_.clear();
    }
    if (!ok) {
        *error = failure(err);
    }
    return ok;
}

void Output::abandon() {
    if (fd_ >= 0 && ownFd_) {
        ::close(fd_);
    }
    fd_ = -1;
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace ondrel::pulses
