// A row as a flex decoder of rtl_433 (its -X option), so that rtl_433 reads
// the frames of any row as an independent check, and so that a user who
// defined a row from `rtl_433 -A` can go back to it.
#ifndef ONDREL_APP_FLEX_H
#define ONDREL_APP_FLEX_H

#include <cstdint>
#include <string>

#include "app/protocols.h"

namespace ondrel::app {

struct FlexOptions {
    uint32_t pulseUs = 0;  // 0: the row's own
    // The frame's bits: 0 for the row's own (24 for the class's rows, whose
    // frames carry any count); the family's marked form has markBits.
    unsigned bits = 0;
    // rtl_433's tolerance `t` as a share of the narrower of the two widths
    // that tell a 0 from a 1. 0.18 reads ideal timings; a recording of a
    // real-time sender needs about 0.3.
    double toleranceShare = 0.18;
    // repeats>=2 for a row that repeats its frame. rtl_433 counts repeats
    // within one package, so pulse data that holds each frame in a package
    // of its own (as some recordings do) needs it off.
    bool repeats = true;
};

// "n=NAME,m=OOK_PWM|OOK_PPM,s=..,l=..[,y=..],t=..,g=..,r=..,bits=..
// [,repeats>=2][,invert],unique[,get=@OFFSET:{BITS}:code]", NAME being the
// row's name or P and the class's number. A row whose pulse widths differ
// between zero and one is pulse-width coded (the class's five); one whose
// widths agree is read by its gaps. Each row of rtl_433 then holds one frame
// of a send written as one package; `code` is its value in decimal (up to
// 32 bits; a longer frame shows in `data`). The family's two symbols per bit
// read as two bits each (a 0 as 01, a 1 as 10), and there is no `code`.
std::string flexSpec(const Row& row, const FlexOptions& options = FlexOptions{});

}  // namespace ondrel::app

#endif
