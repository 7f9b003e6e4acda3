#include "app/protocols_toml.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "app/codes.h"
#include "app/command.h"

namespace ondrel::app {
namespace {

class TableReader {
public:
    TableReader(const std::string& name, const toml::table& table, const std::string& source)
        : prefix_("protocols." + name + ": "), table_(table), source_(source) {}

    [[noreturn]] void fail(const toml::node& node, const std::string& message) const {
        throw CodesError(source_ + " line " + std::to_string(node.source().begin.line) + ": " +
                         prefix_ + message);
    }

    const toml::node& required(const char* key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) {
            fail(table_, std::string(key) + " is missing");
        }
        return *node;
    }

    int64_t number(const toml::node& node, const char* key, int64_t lo, int64_t hi) const {
        const auto* v = node.as_integer();
        if (v == nullptr) {
            fail(node, std::string(key) + " must be a whole number");
        }
        const int64_t n = v->get();
        if (n < lo || n > hi) {
            fail(node, std::string(key) + " must be " + std::to_string(lo) + " to " +
                           std::to_string(hi) + " (got " + std::to_string(n) + ")");
        }
        return n;
    }

    int64_t number(const char* key, int64_t lo, int64_t hi, int64_t otherwise) const {
        const toml::node* node = table_.get(key);
        return node == nullptr ? otherwise : number(*node, key, lo, hi);
    }

    bool flag(const char* key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) {
            return false;
        }
        const auto* v = node->as_boolean();
        if (v == nullptr) {
            fail(*node, std::string(key) + " must be true or false");
        }
        return v->get();
    }

    Symbol symbol(const toml::node& node, const char* key) const {
        const auto* array = node.as_array();
        const auto pulses = [](const toml::node* n) -> std::optional<uint8_t> {
            const auto* v = n != nullptr ? n->as_integer() : nullptr;
            if (v == nullptr || v->get() < 1 || v->get() > 255) {
                return std::nullopt;
            }
            return static_cast<uint8_t>(v->get());
        };
        std::optional<uint8_t> high;
        std::optional<uint8_t> low;
        if (array != nullptr && array->size() == 2) {
            high = pulses(array->get(0));
            low = pulses(array->get(1));
        }
        if (!high || !low) {
            fail(node, std::string(key) + " must be two numbers of pulses, 1 to 255");
        }
        return Symbol{*high, *low};
    }

    const toml::table& table() const { return table_; }

private:
    std::string prefix_;
    const toml::table& table_;
    const std::string& source_;
};

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

}  // namespace

Row readProtocolTable(const std::string& name, const toml::node& node, const std::string& source) {
    const std::string at = source + " line " + std::to_string(node.source().begin.line) + ": ";
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        throw CodesError(at + "protocols." + name + " must be a table: [protocols." + name + "]");
    }
    if (!validProtocolName(name)) {
        const std::string why =
            allDigits(name)    ? "a protocol name is a word, not a number"
            : !validName(name) ? "a protocol name is a letter, then letters, digits, '-' and '_'"
                               : std::string("'") + name + "' is the name of a built-in protocol";
        throw CodesError(at + "protocols." + name + ": " + why);
    }
    const TableReader in(name, *table, source);
    static const char* const known[] = {"pulse_us", "sync",    "zero",   "one",     "sync_first",
                                        "bits",     "trailer", "repeat", "inverted"};
    for (auto&& [key, value] : *table) {
        if (std::find(std::begin(known), std::end(known), key.str()) == std::end(known)) {
            in.fail(value, "unknown key '" + std::string(key.str()) + "'");
        }
    }

    Row row;
    row.name = name;
    row.pulseUs = static_cast<uint32_t>(
        in.number(in.required("pulse_us"), "pulse_us", kMinPulseUs, kMaxPulseUs));
    row.sync = in.symbol(in.required("sync"), "sync");
    row.zero = in.symbol(in.required("zero"), "zero");
    row.one = in.symbol(in.required("one"), "one");
    row.syncFirst = in.flag("sync_first");
    row.bits = static_cast<unsigned>(in.number(in.required("bits"), "bits", 1, kMaxRowBits));
    if (const toml::node* trailer = table->get("trailer")) {
        row.trailer = in.symbol(*trailer, "trailer");
    }
    row.repeat = static_cast<unsigned>(in.number("repeat", kMinRepeat, kMaxRepeat, kDefaultRepeat));
    row.inverted = in.flag("inverted");
    if (auto error = checkRow(row)) {
        in.fail(*table, *error);
    }
    return row;
}

std::string protocolTableText(const Row& row) {
    const auto pair = [](const Symbol& s) {
        return "[" + std::to_string(s.high) + ", " + std::to_string(s.low) + "]";
    };
    std::string s = "[protocols." + row.name + "]\n";
    s += "pulse_us = " + std::to_string(row.pulseUs) + "\n";
    s += "sync = " + pair(row.sync) + "\n";
    s += "zero = " + pair(row.zero) + "\n";
    s += "one = " + pair(row.one) + "\n";
    if (row.syncFirst) {
        s += "sync_first = true\n";
    }
    s += "bits = " + std::to_string(row.bits) + "\n";
    if (row.trailer) {
        s += "trailer = " + pair(*row.trailer) + "\n";
    }
    if (row.repeat != static_cast<unsigned>(kDefaultRepeat)) {
        s += "repeat = " + std::to_string(row.repeat) + "\n";
    }
    if (row.inverted) {
        s += "inverted = true\n";
    }
    return s;
}

}  // namespace ondrel::app
