/*
 * Finds the GPIO chip whose label marks it as a supported board's, and words failures as one-line
 * messages with a remedy. The search collects candidate names from a directory, sorts them by
 * number, then opens each and asks the kernel for its label until one is in the table. A match
 * hands its open descriptor to the caller; otherwise the result carries an error text built during
 * the search. The message builders take the error number as an argument, so their own system calls
 * cannot disturb it. They share only the constant label table, so no order of calls is needed.
 */
#include "gpio/cdev/chip.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ondrel::cdev {
namespace {

// The pin controllers of the boards' SoCs (and the RP1 I/O chip of the
// newest), whose lines are the header's GPIO numbers.
const char* const kBoardLabels[] = {
    "pinctrl-bcm2835",
    "pinctrl-bcm2711",
    "pinctrl-rp1",
};

// Empty only when the node cannot be examined. A group without a readable entry comes back as its
// number in text, so gid 997 gives "997".
std::string groupOf(const std::string& node) {
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) {
        return {};
    }
    std::vector<char> buf(4096);
    group gr{};
    group* found = nullptr;
    if (getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(st.st_gid);
}

bool isChipName(const char* name) {
    // Once the first eight characters match, name[8] is at worst the terminator, so reading it
    // stays in bounds. A bare "gpiochip" is refused here, "gpiochip0a" by the digit test below.
    if (std::strncmp(name, "gpiochip", 8) != 0 || name[8] == '\0') {
        return false;
    }
    return std::all_of(name + 8, name + std::strlen(name),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Compares the digits after "gpiochip" as numbers of any length: fewer
// significant digits is smaller, the same count compares as text.
bool chipNumberBefore(const std::string& a, const std::string& b) {
    auto digits = [](const std::string& name) {
        // Position 8 is just past "gpiochip", so both names must have passed isChipName. An
        // all-zero number becomes an empty string and therefore sorts first.
        const size_t first = name.find_first_not_of('0', 8);
        return first == std::string::npos ? std::string() : name.substr(first);
    };
    const std::string x = digits(a);
    const std::string y = digits(b);
    if (x.size() != y.size()) {
        return x.size() < y.size();
    }
    // gpiochip01 and gpiochip1 both reduce to "1"; comparing the full names then puts gpiochip01
    // first, so distinct names never tie.
    return x != y ? x < y : a < b;
}

}  // namespace

bool isBoardChipLabel(const std::string& label) {
    // The whole label must match: a longer one that merely begins with a known label is refused.
    return std::any_of(std::begin(kBoardLabels), std::end(kBoardLabels),
                       [&](const char* known) { return label == known; });
}

std::string errnoText(int err) {
    // The text is copied into the returned std::string before this buffer goes out of scope.
    char buf[256];
    // The GNU strerror_r: returns the text, in buf or a static string.
    return strerror_r(err, buf, sizeof buf);
}

std::string explainErrno(int err, const std::string& what, const std::string& node) {
    std::string line = "cannot " + what + " " + node + ": " + errnoText(err);
    switch (err) {
        case EACCES:
        case EPERM: {
            const std::string group = groupOf(node);
            // Group 0 appears as "root", or as "0" when its entry cannot be read. Both, and an
            // unknown group, get the root-only advice instead of a suggestion to join that group.
            if (!group.empty() && group != "root" && group != "0") {
                line += " (the node belongs to group '" + group +
                        "': join it with 'sudo usermod -aG " + group +
                        " $USER' and log in again, or run as root)";
            } else {
                line +=
                    " (only root may use it: run as root, or give the node to a group "
                    "such as 'gpio' with a udev rule and join that group)";
            }
            break;
        }
        case EBUSY:
            line +=
                " (the line is in use by another program or a kernel driver: stop it, or "
                "free the pin in the board's device tree)";
            break;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            line += " (the device is gone: is this the board?)";
            break;
        case ENOTTY:
        case EINVAL:
            line += " (not a GPIO chip of the kernel's character-device interface)";
            break;
        default:
            break;
    }
    return line;
}

std::string explainLineRequest(int err, int offset, const std::string& purpose,
                               const std::string& node, unsigned chipLines,
                               const std::string& holder) {
    const std::string what = "request GPIO line " + std::to_string(offset) + " " + purpose + " on";
    // A busy line with no known holder skips this branch and gets the general EBUSY advice from
    // explainErrno.
    if (err == EBUSY && !holder.empty()) {
        std::string line = "cannot " + what + " " + node + ": " + errnoText(err);
        // A prefix test: rfind from position 0 can match only at the start, so a label with more
        // text after "ondrel serve" also counts.
        if (holder.rfind("ondrel serve", 0) == 0) {
            return line +
                   " (the line is in use by another program, 'ondrel serve': while the service "
                   "runs, send and listen through it, on its MQTT topics "
                   "ondrel/<host>/send and ondrel/<host>/events or its web page, or stop it "
                   "with 'systemctl stop ondrel')";
        }
        return line + " (the line is in use by another program, '" + holder +
               "': stop it, or free the pin in the board's device tree)";
    }
    if (err != EINVAL) {
        return explainErrno(err, what, node);
    }
    // The chip answered its information request, so it is one: the request
    // itself is what the kernel did not take.
    std::string line = "cannot " + what + " " + node + ": " + errnoText(err);
    const std::string oldKernel =
        "a kernel older than 5.10, whose GPIO character device lacks the version 2 "
        "interface this program needs";
    // Zero means the count is unknown, so both causes are offered. Testing it first also keeps
    // chipLines - 1 below from wrapping.
    if (chipLines == 0) {
        line += " (" + oldKernel + ", or a line beyond the chip's)";
    } else if (offset < 0 || static_cast<unsigned>(offset) >= chipLines) {
        // With 54 lines, offset 54 is the first one refused, and the text says "0 to 53".
        line += " (the line is beyond the chip's " + std::to_string(chipLines) + " lines, 0 to " +
                std::to_string(chipLines - 1) + ")";
    } else {
        line += " (probably " + oldKernel + ")";
    }
    return line;
}

ChipSearch findBoardChip(const std::string& devDir) {
    ChipSearch result;
    std::vector<std::string> names;
    // A directory that cannot be opened leaves the list empty, which ends in the "no gpiochip
    // nodes at all" message.
    if (DIR* dir = opendir(devDir.c_str())) {
        while (const dirent* e = readdir(dir)) {
            if (isChipName(e->d_name)) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(dir);
    }
    // gpiochip10 after gpiochip9: the number, not the text, orders them,
    // however many digits it has.
    std::sort(names.begin(), names.end(), chipNumberBefore);

    std::string unopenable;  // the first node that could not be read, and why
    std::string seen;        // labels of the chips that are not the board's
    for (const std::string& name : names) {
        const std::string path = devDir + "/" + name;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (unopenable.empty()) {
                unopenable = explainErrno(errno, "open", path);
            }
            continue;
        }
        gpiochip_info info{};
        if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
            if (unopenable.empty()) {
                // The message is built before close, which could overwrite errno.
                unopenable = explainErrno(errno, "read the chip information of", path);
            }
            close(fd);
            continue;
        }
        // The length is bounded by the array, so a label that fills it without a terminator is not
        // read past its end.
        const std::string label(info.label, strnlen(info.label, sizeof info.label));
        if (isBoardChipLabel(label)) {
            // The descriptor stays open and now belongs to the caller; later nodes are not tried.
            result.fd = fd;
            result.path = path;
            result.label = label;
            result.lines = info.lines;
            return result;
        }
        seen += (seen.empty() ? "" : ", ") + name + " '" + label + "'";
        close(fd);
    }

    // A node that failed takes precedence: its message replaces the list of labels seen, because
    // that node might have been the board's chip.
    if (!unopenable.empty()) {
        result.error = unopenable;
    } else {
        std::string known;
        for (const char* k : kBoardLabels) {
            known += (known.empty() ? "" : ", ") + std::string(k);
        }
        result.error = "no GPIO chip of a Raspberry Pi-class board in " + devDir + " (" +
                       (seen.empty() ? std::string("no gpiochip nodes at all") : "found " + seen) +
                       "; looked for " + known + ")";
    }
    return result;
}

}  // namespace ondrel::cdev
