// Finding the board's main GPIO chip among /dev/gpiochip*, and saying why not.
#ifndef ONDREL_GPIO_CDEV_CHIP_H
#define ONDREL_GPIO_CDEV_CHIP_H

#include <string>

namespace ondrel::cdev {

// True for the label of the chip that drives a Raspberry Pi-class 40-pin
// header (pinctrl-bcm2835, pinctrl-bcm2711, pinctrl-rp1, ...).
bool isBoardChipLabel(const std::string& label);

struct ChipSearch {
    int fd = -1;       // open chip (O_RDWR, close-on-exec), or -1
    std::string path;  // its node, when found
    std::string label;
    unsigned lines = 0;  // the chip's line count, as its information gives it
    std::string error;   // when not found: why, as one line for a person
};

// Opens, in name order, each gpiochip* node in devDir and returns the first
// whose label is a board chip's. A node that cannot be opened is skipped;
// when no board chip is found, the error names such nodes and the reason
// first, since one of them may be the board's.
ChipSearch findBoardChip(const std::string& devDir = "/dev");

// One line telling a person why `what` failed on node with errno err, and
// what to do about it (group membership for EACCES, and so on).
std::string explainErrno(int err, const std::string& what, const std::string& node);

// Why the line request (GPIO_V2_GET_LINE_IOCTL) for offset failed with err,
// as explainErrno does; EINVAL there comes from a kernel older than 5.10 or
// an offset beyond the chip's chipLines lines (0: unknown), not from a node
// that is no GPIO chip.
// For EBUSY, holder is the consumer label of the line's holder as the kernel
// reports it (empty: unknown); a line that `ondrel serve` holds points to the
// service instead.
std::string explainLineRequest(int err, int offset, const std::string& purpose,
                               const std::string& node, unsigned chipLines,
                               const std::string& holder = "");

// strerror's text for err, safe from any thread.
std::string errnoText(int err);

}  // namespace ondrel::cdev

#endif
