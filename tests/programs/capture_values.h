// What each recording of a real remote in the captures folder holds: the one
// table that the tests of Tamblor and of `ondrel listen` both judge by.
#ifndef ONDREL_TESTS_PROGRAMS_CAPTURE_VALUES_H
#define ONDREL_TESTS_PROGRAMS_CAPTURE_VALUES_H

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ondrel_test {

struct CaptureValues {
    const char* file;
    // Every distinct value the recording decodes to, in the order they come;
    // none for a recording of another coding. Each is a press of its own.
    std::vector<uint32_t> values;
};

inline const CaptureValues kCaptureValues[] = {
    {"PT2262_01_gfile001.ook", {7689557}},
    {"PT2262_01_gfile002.ook", {7689557}},
    {"PT2262_01_gfile003.ook", {7689557}},
    {"generic_remote_01_gfile001.ook", {1297856}},
    {"generic_remote_01_gfile002.ook", {1297676}},
    {"generic_remote_01_gfile003.ook", {1297667}},
    {"generic_remote_01_gfile004.ook", {1297712}},
    {"door_bell_01_gfile002.ook", {9524879}},
    {"door_bell_01_gfile003.ook", {9524879}},
    {"chuango_01_gfile001.ook", {9398699}},
    {"chuango_01_gfile002.ook", {2943638}},
    {"chuango_01_gfile003.ook", {12289991}},
    {"silvercrest_01_gfile001.ook", {2212040653u}},
    {"silvercrest_01_gfile002.ook", {2212038595u}},
    {"silvercrest_01_gfile003.ook", {2212039627u}},
    {"silvercrest_02_gfile001_Silvercrest_Z30914.ook", {15947817}},
    {"waveman_01_gfile001.ook", {21}},
    {"waveman_01_gfile002.ook", {20}},
    {"waveman_01_gfile003.ook", {16405}},
    {"waveman_01_gfile004.ook", {16404}},
    {"waveman_01_gfile010.ook", {4194325}},
    {"waveman_01_gfile011.ook", {4194324}},
    {"waveman_01_gfile027.ook", {5242901}},
    {"waveman_01_gfile028.ook", {5242900}},
    // These remotes change their code at the end of a press.
    {"brennstuhl_rcs_2044_01_gfile003.ook", {5591377, 5591391, 5592415}},
    {"brennstuhl_rcs_2044_01_gfile004.ook", {5591380, 5592415}},
    {"brennstuhl_rcs_2044_01_gfile009.ook", {}},
    {"brennstuhl_rcs_2044_01_gfile010.ook", {1361}},
    {"brennstuhl_rcs_2044_01_gfile014.ook", {4433}},
    {"brennstuhl_rcs_2044_01_gfile015.ook", {4436}},
    {"brennstuhl_rcs_2044_01_gfile020.ook", {1394001, 1394015}},
    {"brennstuhl_rcs_2044_01_gfile021.ook", {1394004}},
    {"brennstuhl_rcs_2044_01_gfile036.ook", {5326161, 5330271}},
    {"brennstuhl_rcs_2044_01_gfile093.ook", {1115473, 1119583}},
    {"cardin_01_S466-TX2_01.ook", {}},
    {"x10_01_record-x10-b1-on-001.ook", {}},
};

inline void PrintTo(const CaptureValues& c, std::ostream* os) { *os << c.file; }

// A test's name for a recording: its file name without .ook, in the letters
// and digits GoogleTest takes.
template <typename Info>
std::string captureTestName(const Info& info) {
    std::string name = info.param.file;
    name.resize(name.size() - 4);
    for (char& ch : name) {
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
            ch = '_';
        }
    }
    return name;
}

}  // namespace ondrel_test

#endif
