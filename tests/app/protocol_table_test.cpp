// protocolTable(): a user row written as its [protocols.NAME] table reads back
// through readProtocolTable() as the very same row, every field of it.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

#include "app/protocols_toml.h"
#include "tests/app/rows.h"

namespace ondrel::test {
namespace {

TEST(ProtocolTable, ReadsBackAsTheSameRow) {
    Row x10 = x10Row();
    x10.inverted = true;
    x10.repeat = 100;
    Row gate = gateRow();
    gate.pulseUs = 10000;
    gate.sync = {254, 254};
    gate.trailer = Symbol{1, 255};
    for (const Row& row : {x10, bellRow(), gate, wideRow()}) {
        SCOPED_TRACE(row.name);
        const std::string text = app::protocolTable(row);
        EXPECT_EQ(text.rfind("[protocols." + row.name + "]\n", 0), 0u) << text;
        const toml::table doc = toml::parse(std::string_view(text), std::string_view("codes.toml"));
        const toml::node* node = doc["protocols"][row.name].node();
        ASSERT_NE(node, nullptr) << text;
        const Row back = app::readProtocolTable(row.name, *node, "codes.toml");
        EXPECT_EQ(back.name, row.name);
        EXPECT_EQ(back.pulseUs, row.pulseUs);
        EXPECT_EQ(back.sync, row.sync);
        EXPECT_EQ(back.zero, row.zero);
        EXPECT_EQ(back.one, row.one);
        EXPECT_EQ(back.syncFirst, row.syncFirst);
        EXPECT_EQ(back.bits, row.bits);
        EXPECT_EQ(back.trailer, row.trailer);
        EXPECT_EQ(back.repeat, row.repeat);
        EXPECT_EQ(back.inverted, row.inverted);
    }
}

}  // namespace
}  // namespace ondrel::test
