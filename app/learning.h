// Learning a code under a name, the same from every front end (`ondrel
// learn`, the service's learn topic, the web page): the request checked once,
// which clean presses it takes, and the entry a press becomes in the codes
// file. Which press is the clean one is the receive stream's rule
// (app/stream.h); what is stored for it is decided here.
//
// What a press becomes:
//   a code of the class or of a row   a button or sensor (its code), or the
//                                      half of a pair asked for;
//   a press of the self-learning family, learned as a button or a pair:
//                                      the whole pair, both words of its
//                                      house, unit and group, whichever button
//                                      was pressed (a dimmer's press too); as
//                                      a sensor, the code as heard;
//   a device's reading (rtl_433)       a device: model, id, channel and the
//                                      keys its reading announces. A half of
//                                      a pair never takes one.
#ifndef ONDREL_APP_LEARNING_H
#define ONDREL_APP_LEARNING_H

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/codes.h"
#include "app/event.h"

namespace ondrel::app {

struct LearnRequest {
    std::string name;
    Kind kind = Kind::button;  // pair, button or sensor
    std::string state;         // a pair: "on" or "off", the half asked for
};

enum class LearnProblem {
    none,
    name,              // not a name (validName)
    state,             // neither on nor off
    kind,              // not pair, button or sensor
    pairWithoutState,  // a pair learns one half: on or off
    stateOfSingle,     // a button or sensor has no on or off
};

struct LearnCheck {
    LearnProblem problem = LearnProblem::none;
    std::string text;      // the problem in words, for the service and its page
    LearnRequest request;  // when there is no problem
};

// The request as typed: name; state "" or on/off in any case; kind "" (a
// pair when a state is given, else a button), "pair", "button" or "sensor".
LearnCheck checkLearn(std::string_view name, std::string_view state, std::string_view kind);

// Whether the request can learn this clean press: a half of a pair takes a
// code only; anything else takes a code or a device's reading that names its
// model.
bool learnTakes(const LearnRequest& request, const Event& press);

// Why learning what the request asks would drop what its name holds (a name
// of another kind), worded for `ondrel learn`; nothing when it would not.
// The kind is the one asked for: checked before the wait, and again by
// learnPress() with the kind the press turned out to need.
std::optional<std::string> learnDrops(const Codes& codes, const LearnRequest& request);

struct Learned {
    LearnedCode entry;      // as stored
    bool replaced = false;  // what the name held (that half, or the whole entry) is replaced
    // "learned kitchen on", "replaced kitchen on (was 0x000015)", "learned
    // lamp on and off", "replaced button garden with a device: learned
    // garden (Nexus-TH id 181 channel 2)".
    std::string said;
    // The same code or device learned under another name already:
    // "the code 0x000015 is learned as hall too".
    std::vector<std::string> warnings;
};

// learnPress() would drop codes the name holds, and was not told to.
class LearnRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stores the press under the request's name in codes (Codes::put), and says
// what it did. Unless replace, throws LearnRefused where that would drop what
// the name holds (another kind, or a pair's other half of another protocol or
// bit count: kept when it is of the same). deviceKeys: for a device's
// reading, the keys to store with it (those that announce something).
// Throws std::invalid_argument for an entry Codes::put refuses.
Learned learnPress(Codes& codes, const LearnRequest& request, const Event& press, bool replace,
                   const std::vector<std::string>& deviceKeys = {});

}  // namespace ondrel::app

#endif
