#include "app/codes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "app/command.h"
#include "app/event.h"
#include "app/protocols_toml.h"
#include "app/selflearning.h"
#include "app/text.h"

namespace ondrel::app {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNameLength = 64;
// The top-level table of the protocols the file defines.
constexpr std::string_view kProtocolsKey = "protocols";

std::string at(const std::string& source, uint32_t line) {
    return source + " line " + std::to_string(line) + ": ";
}

// The line reported is where the given node begins, so callers pass the offending value when there
// is one and the entry's table when a key is missing. Since this does not return, callers go on to
// dereference the pointer they have just tested.
[[noreturn]] void fail(const std::string& source, const toml::node& node,
                       const std::string& message) {
    throw CodesError(at(source, node.source().begin.line) + message);
}

// One whole number of a table, checked against [lo, hi]; nothing when absent.
std::optional<int64_t> number(const toml::table& t, const std::string& name, const char* key,
                              int64_t lo, int64_t hi, const std::string& source) {
    const toml::node* node = t.get(key);
    if (node == nullptr) {
        return std::nullopt;
    }
    // as_integer gives null for any other TOML type, so bits = 24.0 or bits = "24" is refused
    // rather than converted.
    const auto* v = node->as_integer();
    if (v == nullptr) {
        fail(source, *node, name + ": " + key + " must be a whole number");
    }
    const int64_t n = v->get();
    if (n < lo || n > hi) {
        fail(source, *node,
             name + ": " + key + " must be " + std::to_string(lo) + " to " + std::to_string(hi) +
                 " (got " + std::to_string(n) + ")");
    }
    return n;
}

// The protocol of an entry, read in the file's protocols.
const Row& readEntryProtocol(const toml::table& t, const std::string& name,
                             const Protocols& protocols, const std::string& source) {
    const toml::node* node = t.get("protocol");
    if (node == nullptr) {
        return *protocols.byNumber(1);
    }
    if (const auto* text = node->as_string()) {
        const Row* row = protocols.find(text->get());
        if (row == nullptr) {
            fail(source, *node,
                 name + ": protocol '" + quoteBytes(text->get()) + "' is not defined (" +
                     protocols.numbersText() + ", or " + protocols.namesText() + ")");
        }
        return *row;
    }
    const auto* n = node->as_integer();
    if (n == nullptr) {
        fail(source, *node,
             name + ": protocol must be a whole number, or the name of a protocol in quotes");
    }
    const Row* row = n->get() >= 1 && n->get() <= INT32_MAX
                         ? protocols.byNumber(static_cast<int>(n->get()))
                         : nullptr;
    if (row == nullptr) {
        fail(source, *node,
             name + ": protocol must be " + protocols.numbersText() + " (got " +
                 std::to_string(n->get()) + ")");
    }
    return *row;
}

// A device's id or channel: a whole number or a string.
std::optional<DeviceValue> readDeviceValue(const toml::table& t, const std::string& name,
                                           const char* key, const std::string& source) {
    const toml::node* given = t.get(key);
    if (given == nullptr) {
        return std::nullopt;
    }
    if (const auto* n = given->as_integer()) {
        return DeviceValue{std::to_string(n->get()), true};
    }
    if (const auto* text = given->as_string()) {
        return DeviceValue{text->get(), false};
    }
    fail(source, *given, name + ": " + key + " must be a whole number or a string");
}

// The rest of a [name] table of kind "device".
LearnedCode readDevice(LearnedCode& c, const toml::table& t, const toml::node& node,
                       const std::string& source) {
    for (const char* key : {"protocol", "bits", "pulse_us", "on", "off", "code"}) {
        if (const toml::node* given = t.get(key)) {
            fail(source, *given,
                 c.name + ": a device has model, id and channel, not " + std::string(key));
        }
    }
    const toml::node* model = t.get("model");
    if (model == nullptr) {
        fail(source, node, c.name + ": a device needs its model");
    }
    if (!model->is_string() || model->as_string()->get().empty()) {
        fail(source, *model, c.name + ": model must be a string, as rtl_433 names the device");
    }
    c.model = model->as_string()->get();
    c.id = readDeviceValue(t, c.name, "id", source);
    c.channel = readDeviceValue(t, c.name, "channel", source);
    if (const toml::node* keys = t.get("keys")) {
        const toml::array* list = keys->as_array();
        if (list == nullptr) {
            fail(source, *keys, c.name + ": keys must be a list of strings");
        }
        for (const toml::node& k : *list) {
            if (!k.is_string() || k.as_string()->get().empty()) {
                fail(source, k, c.name + ": keys must be a list of strings");
            }
            c.keys.push_back(k.as_string()->get());
        }
    }
    if (const auto expire = number(t, c.name, "expire_after", 0, kMaxExpireAfterSeconds, source)) {
        c.expireAfterSeconds = static_cast<int>(*expire);
    }
    return c;
}

LearnedCode readEntry(const std::string& name, const toml::node& node, const std::string& source,
                      const Protocols& protocols) {
    const toml::table* t = node.as_table();
    if (t == nullptr) {
        fail(source, node,
             "'" + quoteBytes(name) + "' must be a table: [" + quoteBytes(name) + "]");
    }
    if (!validName(name)) {
        fail(source, node, notANameText(name));
    }
    static const char* const known[] = {"kind", "protocol", "bits", "pulse_us",
                                        "on",   "off",      "code", "model",
                                        "id",   "channel",  "keys", "expire_after"};
    for (auto&& [key, value] : *t) {
        if (std::find(std::begin(known), std::end(known), key.str()) == std::end(known)) {
            fail(source, value, name + ": unknown key '" + std::string(key.str()) + "'");
        }
    }

    LearnedCode c;
    c.name = name;
    const toml::node* kind = t->get("kind");
    if (kind == nullptr) {
        fail(source, node, name + ": kind is missing (pair, button or sensor)");
    }
    const auto parsedKind =
        kind->is_string() ? kindFromName(kind->as_string()->get()) : std::optional<Kind>{};
    if (!parsedKind) {
        fail(source, *kind, name + ": kind must be \"pair\", \"button\" or \"sensor\"");
    }
    c.kind = *parsedKind;
    static const char* const deviceKeys[] = {"model", "id", "channel", "keys", "expire_after"};
    if (c.kind == Kind::device) {
        return readDevice(c, *t, node, source);
    }
    for (const char* key : deviceKeys) {
        if (const toml::node* given = t->get(key)) {
            fail(source, *given,
                 name + ": " + key + " is a device's, not a " + kindName(c.kind) + "'s");
        }
    }
    const Row& row = readEntryProtocol(*t, name, protocols, source);
    c.protocol = ProtocolLabel::of(row);
    if (row.number != 0) {
        c.bits = static_cast<int>(
            number(*t, name, "bits", kMinBits, kMaxBits, source).value_or(kDefaultBits));
    } else {
        const int64_t bits =
            number(*t, name, "bits", INT64_MIN, INT64_MAX, source).value_or(row.bits);
        if (auto e = checkBits("bits", row, bits)) {
            fail(source, *t->get("bits"), name + ": " + *e);
        }
        c.bits = static_cast<int>(bits);
    }
    c.pulseUs = static_cast<int>(
        number(*t, name, "pulse_us", kMinPulseUs, kMaxPulseUs, source).value_or(row.pulseUs));

    const uint64_t most = mostCode(row);
    const uint64_t top = c.bits >= 64 ? UINT64_MAX : (uint64_t{1} << c.bits) - 1;
    auto code = [&](const char* key) -> std::optional<uint64_t> {
        const toml::node* at = t->get(key);
        if (at == nullptr) {
            return std::nullopt;
        }
        uint64_t n = 0;
        const auto* text = at->as_string();
        if (text != nullptr && text->get().rfind("0x", 0) == 0) {
            // A code beyond a TOML integer (2^63 and more) is written so.
            const auto parsed = parseCodeText(text->get(), most);
            if (!parsed) {
                fail(source, *at,
                     name + ": " + key + " must be 0x and hex digits, at most " +
                         hexCode(most, 64) + " (got '" + quoteBytes(text->get()) + "')");
            }
            n = *parsed;
        } else if (const auto* integer = at->as_integer()) {
            if (integer->get() < 0 || static_cast<uint64_t>(integer->get()) > most) {
                fail(source, *at,
                     name + ": " + key + " must be 0 to " + std::to_string(most) + " (got " +
                         std::to_string(integer->get()) + ")");
            }
            n = static_cast<uint64_t>(integer->get());
        } else {
            fail(source, *at, name + ": " + key + " must be a whole number");
        }
        if (n > top) {
            fail(source, *at,
                 name + ": " + key + " " + std::to_string(n) + " does not fit in " +
                     std::to_string(c.bits) + " bits");
        }
        return n;
    };
    if (c.kind == Kind::pair) {
        if (t->contains("code")) {
            fail(source, *t->get("code"), name + ": a pair has on and off, not code");
        }
        c.on = code("on");
        c.off = code("off");
        if (!c.on && !c.off) {
            fail(source, node, name + ": a pair needs on, off or both");
        }
    } else {
        for (const char* key : {"on", "off"}) {
            if (t->contains(key)) {
                fail(source, *t->get(key),
                     name + ": a " + kindName(c.kind) + " has code, not " + key);
            }
        }
        c.code = code("code");
        if (!c.code) {
            fail(source, node, name + ": code is missing");
        }
    }
    return c;
}

// A code as the file has it: a TOML integer where it fits one.
std::string codeText(uint64_t value) {
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
        return std::to_string(value);
    }
    return "\"" + hexCode(value, 64) + "\"";
}

// What a code of the family says, as `ondrel switch e` takes it.
std::string familyComment(const LearnedCode& c, uint64_t value) {
    if (c.protocol != ProtocolLabel(kFamilyName)) {
        return "";
    }
    const auto command = readWord(wordIn(familyRow(), value, static_cast<unsigned>(c.bits)));
    if (!command) {
        return "";
    }
    std::string s = "  # switch e " + std::to_string(command->house) + " " +
                    std::to_string(command->unit) + " ";
    if (command->action == SwitchE::Action::dim) {
        return s + "dim " + std::to_string(command->level);
    }
    return s + (command->action == SwitchE::Action::on ? "on" : "off") +
           (command->group ? " --group" : "");
}

// A TOML basic string: what rtl_433 names a device comes from any
// transmitter, so every quote, backslash and control character is escaped.
std::string tomlString(std::string_view text) {
    std::string s = "\"";
    for (const char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            s += '\\';
            s += ch;
        } else if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
            s += escaped;
        } else {
            s += ch;
        }
    }
    return s + "\"";
}

std::string deviceValueText(const DeviceValue& v) { return v.number ? v.text : tomlString(v.text); }

std::string deviceBody(const LearnedCode& c) {
    std::string s = "kind = \"device\"\nmodel = " + tomlString(c.model) + "\n";
    if (c.id) {
        s += "id = " + deviceValueText(*c.id) + "\n";
    }
    if (c.channel) {
        s += "channel = " + deviceValueText(*c.channel) + "\n";
    }
    s += "keys = [";
    for (size_t i = 0; i < c.keys.size(); i++) {
        s += (i == 0 ? "" : ", ") + tomlString(c.keys[i]);
    }
    s += "]\n";
    if (c.expireAfterSeconds) {
        s += "expire_after = " + std::to_string(*c.expireAfterSeconds) + "\n";
    }
    return s;
}

// The key lines of an entry, after its header.
std::string body(const LearnedCode& c) {
    if (c.kind == Kind::device) {
        return deviceBody(c);
    }
    std::string s = "kind = \"" + std::string(kindName(c.kind)) + "\"\n";
    s += "protocol = " +
         (c.protocol.isNumber() ? c.protocol.text() : "\"" + c.protocol.name() + "\"") + "\n";
    s += "bits = " + std::to_string(c.bits) + "\n";
    s += "pulse_us = " + std::to_string(c.pulseUs) + "\n";
    const auto line = [&](const char* key, uint64_t value) {
        return std::string(key) + " = " + codeText(value) + familyComment(c, value) + "\n";
    };
    if (c.kind == Kind::pair) {
        if (c.on) {
            s += line("on", *c.on);
        }
        if (c.off) {
            s += line("off", *c.off);
        }
    } else if (c.code) {
        s += line("code", *c.code);
    }
    return s;
}

// The name needs no quoting: what validName accepts is also a valid bare TOML key.
std::string whole(const LearnedCode& c) { return "[" + c.name + "]\n" + body(c); }

// Byte offsets where each line begins; entry n is line n + 1.
std::vector<size_t> lineStarts(std::string_view text) {
    // There is at least one line, even for empty text. Text ending in a newline gets a last, empty
    // line that starts at text.size(): "a\nb\n" gives 0, 2, 4.
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n') {
            starts.push_back(i + 1);
        }
    }
    return starts;
}

// The line must be below starts.size(); callers check that first. The result includes the newline
// and points into text.
std::string_view lineAt(std::string_view text, const std::vector<size_t>& starts, size_t line) {
    const size_t begin = starts[line];
    const size_t end = line + 1 < starts.size() ? starts[line + 1] : text.size();
    return text.substr(begin, end - begin);
}

// Returns a view into s, not a copy. Stripping '\r' lets files with CRLF line ends be treated like
// the others.
std::string_view trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return {};
    }
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Takes the error number as an argument, so that a caller can save errno before cleanup that might
// overwrite it.
[[noreturn]] void failIo(const std::string& what, const std::string& path, int err) {
    throw CodesError("cannot " + what + " " + path + ": " + errnoText(err));
}

// The file's text, or nothing when it does not exist.
std::optional<std::string> readFile(const std::string& path) {
    SmallFile file = readSmallFile(path, kMaxCodesFileBytes);
    switch (file.status) {
        case SmallFile::Status::ok:
            return std::move(file.text);
        case SmallFile::Status::missing:
            return std::nullopt;
        case SmallFile::Status::refused:
            break;
    }
    throw CodesError(file.error);
}

// A symlink is followed to the file it names, link by link, so that writing
// replaces the target and leaves the link in place.
fs::path resolveLinks(fs::path p) {
    // The bound ends a cycle such as a -> b -> a, which would otherwise loop for ever.
    for (int hops = 0; hops < 40; hops++) {
        std::error_code ec;
        // symlink_status looks at the link itself. A path that does not exist is no symlink and is
        // returned as it is, so a first write can create the file, also behind a link whose target
        // is missing.
        if (!fs::is_symlink(fs::symlink_status(p, ec))) {
            return p;
        }
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) {
            return p;
        }
        // A relative target counts from the link's own directory, not from the working directory:
        // /x/codes.toml pointing to d/c.toml becomes /x/d/c.toml.
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    throw CodesError("cannot write " + p.string() + ": too many levels of symbolic links");
}

// Owns one descriptor and closes it at the end of its scope, also when an exception passes
// through. Copying is off because two owners would close the same number twice. A negative value
// means nothing to close, so the result of a failed open may be put in and tested afterwards.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it. This is for a caller that needs the
    // result of close(), which the destructor drops.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// write() may take fewer bytes than asked, so the view is shortened by what was written and the
// rest is tried again.
void writeAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failIo("write", path, errno);
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Temporary file beside the target, fsync, rename over it, fsync of the
// directory: a crash or a full disk leaves either the old file or the new one.
void replaceAtomically(int dirFd, const fs::path& target, const std::string& text) {
    const std::string display = target.string();
    const std::string base = target.filename().string();
    struct stat old {};
    const bool exists = ::fstatat(dirFd, base.c_str(), &old, 0) == 0;

    std::random_device random;
    std::string tmpName;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        tmpName = "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(random() % 1000000);
        fd = ::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            failIo("write", display, errno);
        }
    }
    if (fd < 0) {
        failIo("write", display, EEXIST);
    }
    Fd file(fd);
    try {
        if (exists) {
            // Keep the owner where we may (root editing a user's file), and
            // the mode always. (A cast to void does not quiet GCC's
            // warn_unused_result, which fortified builds put on fchown.)
            if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
                [[maybe_unused]] const int kept = ::fchown(file.get(), old.st_uid, old.st_gid);
            }
            if (::fchmod(file.get(), old.st_mode & 07777) != 0) {
                failIo("write", display, errno);
            }
        }
        writeAll(file.get(), text, display);
        if (::fsync(file.get()) != 0) {
            failIo("write", display, errno);
        }
        if (::close(file.release()) != 0) {
            failIo("write", display, errno);
        }
        if (::renameat(dirFd, tmpName.c_str(), dirFd, base.c_str()) != 0) {
            failIo("write", display, errno);
        }
    } catch (...) {
        ::unlinkat(dirFd, tmpName.c_str(), 0);
        throw;
    }
    if (::fsync(dirFd) != 0) {
        failIo("write", display, errno);
    }
}

}  // namespace

CodesError::CodesError(const std::string& message)
    : std::runtime_error(quoteBytes(message, message.size())) {}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::pair:
            return "pair";
        case Kind::button:
            return "button";
        case Kind::sensor:
            return "sensor";
        case Kind::device:
            return "device";
    }
    return "button";
}

std::optional<Kind> kindFromName(std::string_view name) {
    if (name == "pair") {
        return Kind::pair;
    }
    if (name == "button") {
        return Kind::button;
    }
    if (name == "sensor") {
        return Kind::sensor;
    }
    if (name == "device") {
        return Kind::device;
    }
    return std::nullopt;
}

bool validName(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.empty() || name.size() > kMaxNameLength || !letter(name[0]) || name == kProtocolsKey) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string notANameText(std::string_view name) {
    if (name == kProtocolsKey) {
        return "'protocols' is not a name for a code: the file's [protocols.NAME] tables are its "
               "protocols";
    }
    return "'" + quoteBytes(name) + "' is not a name: a letter, then letters, digits, '-' and '_'";
}

bool LearnedCode::operator==(const LearnedCode& o) const {
    return name == o.name && kind == o.kind && protocol == o.protocol && bits == o.bits &&
           pulseUs == o.pulseUs && on == o.on && off == o.off && code == o.code &&
           model == o.model && id == o.id && channel == o.channel && keys == o.keys &&
           expireAfterSeconds == o.expireAfterSeconds;
}

std::optional<DeviceValue> deviceValue(const nlohmann::ordered_json& fields, const char* key) {
    if (!fields.is_object()) {
        return std::nullopt;
    }
    const auto it = fields.find(key);
    if (it == fields.end() || it->is_null()) {
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        return DeviceValue{it->dump(), true};
    }
    if (it->is_string()) {
        return DeviceValue{it->get<std::string>(), false};
    }
    return DeviceValue{it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                       false};
}

bool deviceFromReading(const nlohmann::ordered_json& fields, LearnedCode& out) {
    if (!fields.is_object()) {
        return false;
    }
    const auto model = fields.find("model");
    if (model == fields.end() || !model->is_string() || model->get<std::string>().empty()) {
        return false;
    }
    out.kind = Kind::device;
    out.model = model->get<std::string>();
    out.id = deviceValue(fields, "id");
    out.channel = deviceValue(fields, "channel");
    out.on.reset();
    out.off.reset();
    out.code.reset();
    return true;
}

std::string deviceText(const LearnedCode& device) {
    std::string s = device.model;
    if (device.id) {
        s += " id " + device.id->text;
    }
    if (device.channel) {
        s += " channel " + device.channel->text;
    }
    return s;
}

Codes Codes::parse(std::string_view text, const std::string& source) {
    toml::table table;
    try {
        table = toml::parse(text, std::string_view(source));
    } catch (const toml::parse_error& e) {
        throw CodesError(at(source, e.source().begin.line) + std::string(e.description()));
    }

    Codes codes;
    codes.source_ = std::string(text);
    std::vector<std::pair<std::string, const toml::node*>> inOrder;
    const toml::node* protocolsNode = nullptr;
    for (auto&& [key, node] : table) {
        if (key.str() == kProtocolsKey) {
            protocolsNode = &node;
            continue;
        }
        inOrder.emplace_back(std::string(key.str()), &node);
    }
    // The tables are kept in key order; the file's order is its lines'.
    const auto byLine = [](const auto& a, const auto& b) {
        return a.second->source().begin.line < b.second->source().begin.line;
    };
    std::stable_sort(inOrder.begin(), inOrder.end(), byLine);

    const std::vector<size_t> starts = lineStarts(text);
    const auto isHeader = [&](size_t line) {
        return line < starts.size() && trimmed(lineAt(text, starts, line)).substr(0, 1) == "[";
    };
    // 0-based lines where a table of the file begins, [name] or [protocols.NAME].
    std::vector<size_t> boundaries;

    // The protocols first: an entry may use one defined after it.
    if (protocolsNode != nullptr) {
        const toml::table* all = protocolsNode->as_table();
        if (all == nullptr) {
            fail(source, *protocolsNode, "protocols must be tables: [protocols.NAME]");
        }
        const uint32_t own = protocolsNode->source().begin.line;
        if (own >= 1 && trimmed(lineAt(text, starts, own - 1)).rfind("[protocols]", 0) == 0) {
            boundaries.push_back(own - 1);  // an explicit [protocols] header
        }
        std::vector<std::pair<std::string, const toml::node*>> defined;
        for (auto&& [key, node] : *all) {
            defined.emplace_back(std::string(key.str()), &node);
        }
        std::stable_sort(defined.begin(), defined.end(), byLine);
        for (const auto& [name, node] : defined) {
            if (auto e = codes.protocols_.add(readProtocolTable(name, *node, source))) {
                fail(source, *node, "protocols." + name + ": " + *e);
            }
            const size_t line = node->source().begin.line - 1;
            boundaries.push_back(line);
            if (!isHeader(line)) {
                codes.spansUsable_ = false;
            }
        }
    }

    std::vector<size_t> headers;  // 0-based line of each entry's [name]
    for (const auto& [name, node] : inOrder) {
        codes.entries_.push_back(readEntry(name, *node, source, codes.protocols_));
        const size_t line = node->source().begin.line - 1;
        headers.push_back(line);
        boundaries.push_back(line);
        if (!isHeader(line)) {
            codes.spansUsable_ = false;  // an inline table or dotted keys: rewrite whole
        }
    }
    std::sort(boundaries.begin(), boundaries.end());

    // Each entry's text: its header and the lines after it, up to the next
    // table's header, less the blank and comment lines at its end. Comments
    // above a header are left out, so that removing an entry never takes away
    // what a person wrote about the file or about the table after it.
    for (const size_t header : headers) {
        Origin origin;
        if (codes.spansUsable_) {
            const auto next = std::upper_bound(boundaries.begin(), boundaries.end(), header);
            size_t last = next != boundaries.end() ? *next : starts.size();
            while (last > header + 1) {
                const std::string_view line = trimmed(lineAt(text, starts, last - 1));
                if (!line.empty() && line[0] != '#') {
                    break;
                }
                last--;
            }
            auto offset = [&](size_t line) {
                return line < starts.size() ? starts[line] : text.size();
            };
            origin.span = Span{offset(header), offset(last), offset(header + 1)};
        }
        codes.origins_.push_back(origin);
    }
    return codes;
}

// Takes no lock: updateCodes swaps in a finished file by rename, so a reader has either the old
// content or the new.
Codes Codes::load(const std::string& path) {
    const std::optional<std::string> content = readFile(path);
    return content ? parse(*content, path) : Codes{};
}

// The pointer leads into entries_, so a later put() or remove() may leave it dangling.
const LearnedCode* Codes::find(std::string_view name) const {
    for (const LearnedCode& c : entries_) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

std::vector<Row> Codes::definedProtocols() const {
    std::vector<Row> rows;
    for (const Row& r : protocols_.rows()) {
        if (!r.builtin) {
            rows.push_back(r);
        }
    }
    return rows;
}

std::optional<CodeName> Codes::lookup(const ProtocolLabel& protocol, uint32_t bits,
                                      uint64_t value) const {
    for (const LearnedCode& c : entries_) {
        if (c.kind == Kind::device || c.protocol != protocol ||
            static_cast<uint32_t>(c.bits) != bits) {
            continue;
        }
        if (c.kind == Kind::pair) {
            if (c.on == value) {
                return CodeName{c.name, "on"};
            }
            if (c.off == value) {
                return CodeName{c.name, "off"};
            }
        } else if (c.code == value) {
            return CodeName{c.name, ""};
        }
    }
    return std::nullopt;
}

const LearnedCode* Codes::findDevice(const nlohmann::ordered_json& fields) const {
    LearnedCode heard;
    if (!deviceFromReading(fields, heard)) {
        return nullptr;
    }
    for (const LearnedCode& c : entries_) {
        if (c.kind == Kind::device && c.model == heard.model &&
            (c.id ? heard.id && c.id->text == heard.id->text : !heard.id) &&
            (c.channel ? heard.channel && c.channel->text == heard.channel->text
                       : !heard.channel)) {
            return &c;
        }
    }
    return nullptr;
}

void Codes::put(const LearnedCode& entry) {
    if (!validName(entry.name)) {
        throw std::invalid_argument(notANameText(entry.name));
    }
    if (entry.kind == Kind::device) {
        // What the file reads back: a model, ids of text or digits, keys.
        const auto bad = [](const std::string& s) { return s.empty() || !validUtf8(s); };
        const auto badValue = [&](const std::optional<DeviceValue>& v) {
            return v && (v->number ? v->text.empty() || v->text.find_first_not_of("-0123456789") !=
                                                            std::string::npos
                                   : !validUtf8(v->text));
        };
        if (bad(entry.model) || badValue(entry.id) || badValue(entry.channel) ||
            std::any_of(entry.keys.begin(), entry.keys.end(), bad) || entry.on || entry.off ||
            entry.code ||
            (entry.expireAfterSeconds && (*entry.expireAfterSeconds < 0 ||
                                          *entry.expireAfterSeconds > kMaxExpireAfterSeconds))) {
            throw std::invalid_argument(entry.name +
                                        ": a device has a model, id and channel, and no code");
        }
        store(entry);
        return;
    }
    const Row* row = protocols_.byLabel(entry.protocol);
    if (row == nullptr) {
        throw std::invalid_argument(entry.name + ": protocol '" + entry.protocol.text() +
                                    "' is not defined in this file");
    }
    SendCommand check;
    check.protocol = entry.protocol;
    check.row = *row;
    check.bits = entry.bits;
    check.marked = isMarkedForm(*row, static_cast<unsigned>(entry.bits));
    check.pulseUs = entry.pulseUs;
    for (const auto& half : {entry.on, entry.off, entry.code}) {
        check.value = half.value_or(0);
        if (auto e = checkCommand(check)) {
            throw std::invalid_argument(entry.name + ": " + *e);
        }
    }
    const bool pair = entry.kind == Kind::pair;
    if (pair ? (entry.code || (!entry.on && !entry.off)) : (!entry.code || entry.on || entry.off)) {
        throw std::invalid_argument(entry.name + ": a pair has on or off, a " +
                                    kindName(entry.kind) + " a code");
    }
    store(entry);
}

void Codes::store(const LearnedCode& entry) {
    for (size_t i = 0; i < entries_.size(); i++) {
        if (entries_[i].name == entry.name) {
            entries_[i] = entry;
            origins_[i].changed = true;
            return;
        }
    }
    entries_.push_back(entry);
    origins_.push_back(Origin{});
}

// The span is saved before the origin is erased, as text() needs it to cut the entry out of
// source_. Putting the same name again later makes a new entry at the end of the file.
bool Codes::remove(std::string_view name) {
    for (size_t i = 0; i < entries_.size(); i++) {
        if (entries_[i].name == name) {
            if (origins_[i].span) {
                removed_.push_back(*origins_[i].span);
            }
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            origins_.erase(origins_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

std::string Codes::text() const {
    if (!spansUsable_) {
        std::string out;
        for (const Row& r : definedProtocols()) {
            out += (out.empty() ? "" : "\n") + protocolTable(r);
        }
        for (const LearnedCode& c : entries_) {
            out += (out.empty() ? "" : "\n") + whole(c);
        }
        return out;
    }

    struct Edit {
        Span span;
        std::string replacement;
        bool removed;
    };
    std::vector<Edit> edits;
    for (const Span& s : removed_) {
        edits.push_back({s, "", true});
    }
    for (size_t i = 0; i < entries_.size(); i++) {
        const Origin& o = origins_[i];
        if (o.span && o.changed) {
            // Keeps its header line as written, comment and all.
            edits.push_back(
                {*o.span,
                 source_.substr(o.span->begin, o.span->body - o.span->begin) +
                     (o.span->body > o.span->begin && source_[o.span->body - 1] != '\n' ? "\n"
                                                                                        : "") +
                     body(entries_[i]),
                 false});
        }
    }
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.span.begin < b.span.begin; });

    std::string out;
    size_t pos = 0;
    for (const Edit& e : edits) {
        out.append(source_, pos, e.span.begin - pos);
        out += e.replacement;
        pos = e.span.end;
        if (e.removed) {
            // The blank lines that separated it go with it.
            while (pos < source_.size() && (source_[pos] == '\n' || source_[pos] == '\r')) {
                pos++;
            }
        }
    }
    out.append(source_, pos, std::string::npos);

    for (size_t i = 0; i < entries_.size(); i++) {
        if (!origins_[i].span) {
            if (!out.empty() && out.back() != '\n') {
                out += '\n';
            }
            if (!out.empty() && trimmed(out).size() > 0) {
                out += '\n';
            }
            out += whole(entries_[i]);
        }
    }
    return out;
}

std::string defaultCodesPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The first character also rules out an empty variable.
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/ondrel/codes.toml";
    }
    const char* home = std::getenv("HOME");
    // Without a usable HOME the path is relative to the working directory.
    return std::string(home != nullptr && home[0] != '\0' ? home : ".") +
           "/.config/ondrel/codes.toml";
}

std::optional<std::string> codesNotWritable(const std::string& path) {
    fs::path target;
    try {
        target = resolveLinks(fs::path(path));
    } catch (const CodesError& e) {
        return std::string(e.what());
    }
    auto refused = [&](int err) {
        return "cannot write " + target.string() + ": " + errnoText(err);
    };
    // updateCodes() makes the directories that are missing, in the nearest
    // one that exists, and writes a file beside the target.
    fs::path dir = target.parent_path();
    for (;;) {
        if (dir.empty()) {
            dir = ".";
        }
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return refused(ENOTDIR);
            }
            break;
        }
        if (errno != ENOENT || dir == dir.parent_path() || dir == ".") {
            return refused(errno);
        }
        dir = dir.parent_path();
    }
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return refused(errno);
    }
    return std::nullopt;
}

// change runs while the lock is held. It must not call updateCodes for a file in the same
// directory: that opens the directory anew, and the second lock would wait for the first for ever.
bool updateCodes(const std::string& path, const std::function<bool(Codes&)>& change) {
    // Resolved before the directory is chosen, so writers that come through different links to one
    // file lock the same directory.
    const fs::path target = resolveLinks(fs::path(path));
    fs::path dir = target.parent_path();
    // A bare file name has an empty parent path, which cannot be opened.
    if (dir.empty()) {
        dir = ".";
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw CodesError("cannot write " + target.string() + ": " + ec.message());
    }
    // The lock is on the directory: it holds no data and is never replaced,
    // where the file itself is replaced by every write.
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) {
        failIo("write", target.string(), errno);
    }
    while (::flock(dirFd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            failIo("lock", target.string(), errno);
        }
    }
    // Read afresh under the lock, so that another writer's change is kept.
    const std::optional<std::string> content = readFile(target.string());
    // Errors name the path the caller gave, not the link's target. A parse error leaves before
    // anything is written, so a file with a mistake in it is not overwritten.
    Codes codes = content ? Codes::parse(*content, path) : Codes{};
    // On false the file is not touched, though its directory may have been created above.
    if (!change(codes)) {
        return false;
    }
    replaceAtomically(dirFd.get(), target, codes.text());
    return true;  // closing the directory releases the lock
}

}  // namespace ondrel::app
