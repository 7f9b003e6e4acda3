#include "app/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace ondrel::app {
namespace {

// The length of the valid UTF-8 character at text[i], or 0 when the bytes
// there are not one.
size_t utf8Length(std::string_view text, size_t i) noexcept {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        return 1;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
        cp = b0 & 0x1fu;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        cp = b0 & 0x0fu;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    if (i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; k++) {
        const unsigned char b = byte(i + k);
        if ((b & 0xc0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3fu);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    if (overlong || surrogate || cp > 0x10ffff) {
        return 0;
    }
    return n;
}

}  // namespace

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

bool validUtf8(std::string_view text) noexcept {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8Length(text, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string quoteBytes(std::string_view text, size_t maxBytes) {
    const std::string_view shown = text.substr(0, maxBytes);
    std::string out;
    out.reserve(shown.size());
    for (size_t i = 0; i < shown.size();) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        const size_t n = utf8Length(shown, i);
        if (n == 0 || c < 0x20 || c == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            i++;
        } else {
            out.append(shown.substr(i, n));
            i += n;
        }
    }
    if (text.size() > maxBytes) {
        out += "...";
    }
    return out;
}

SmallFile readSmallFile(const std::string& path, size_t maxBytes) {
    SmallFile result;
    auto refuse = [&](const std::string& why) {
        result.status = SmallFile::Status::refused;
        result.error = path + ": " + why;
        return result;
    };
    // Non-blocking, so that opening a FIFO does not wait for a writer; the
    // type is checked before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            result.status = SmallFile::Status::missing;
            return result;
        }
        return refuse("cannot read: " + errnoText(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return refuse("cannot read: " + errnoText(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("not a regular file");
    }
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        return refuse(tooLarge);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return refuse("cannot read: " + errnoText(errno));
        }
        if (n == 0) {
            break;
        }
        // A file that grows while it is read is held to the same limit.
        if (text.size() + static_cast<size_t>(n) > maxBytes) {
            return refuse(tooLarge);
        }
        text.append(buf, static_cast<size_t>(n));
    }
    result.status = SmallFile::Status::ok;
    result.text = std::move(text);
    return result;
}

}  // namespace ondrel::app
