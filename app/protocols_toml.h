// The protocols a user defines in the codes file, one table each:
//
//   [protocols.x10]
//   pulse_us = 560
//   sync = [16, 8]       # high, low, in pulses
//   zero = [1, 1]
//   one = [1, 3]
//   sync_first = true    # the sync opens each frame; false (the default): it closes it
//   bits = 32
//   trailer = [1, 72]    # optional: a symbol after the last bit
//   repeat = 5           # frames per send, default 10
//   inverted = false     # the bits go out complemented; default false
//
// For the codes file's parser: it hands each table under [protocols] here.
#ifndef ONDREL_APP_PROTOCOLS_TOML_H
#define ONDREL_APP_PROTOCOLS_TOML_H

#include <toml++/toml.h>

#include <string>

#include "app/protocols.h"

namespace ondrel::app {

// One [protocols.NAME] table as a row: name is the table's key, node its
// value, source what errors call the file. Every key is checked, unknown keys
// refused, and the name must pass validProtocolName(). Throws CodesError
// naming the line: "codes.toml line 14: protocols.x10: one must be two
// numbers of pulses, 1 to 255".
Row readProtocolTable(const std::string& name, const toml::node& node, const std::string& source);

// The table of a row that readProtocolTable() reads back as that row:
// "[protocols.x10]\npulse_us = 560\n..." with every key it has (optional ones
// only when they are not the default), for a file that is written out anew.
std::string protocolTableText(const Row& row);

}  // namespace ondrel::app

#endif
