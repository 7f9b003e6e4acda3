// Whole-number arguments of the VM's test programs, checked.
#ifndef ONDREL_TESTS_CDEV_VM_ARGS_H
#define ONDREL_TESTS_CDEV_VM_ARGS_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Reads text as a whole decimal number into out; false (and a message) when
// it is not one.
inline bool numberArg(const char* text, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "not a whole number: '%s'\n", text);
        return false;
    }
    return true;
}

// strerror's text for err, safe from any thread.
inline std::string errnoText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // the GNU one: returns the text
}

#endif
