/*
 * Puts the two pulse file formats behind one interface. A format is settled from the option or the
 * path, the reader for it is wrapped in a Source, and the source is drained event by event into
 * packages. The wrappers hold no state but their reader, so line, error and interruption are the
 * reader's own.
 */
#include "pulses/source.h"

#include "pulses/vcd.h"

namespace ondrel::pulses {
namespace {

// The size test is strict: a name that is nothing but the extension, such as ".ook", does not
// match, while "a.ook" does.
bool endsWith(const std::string& s, const char* tail) {
    const std::string t = tail;
    return s.size() > t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

class OokSource : public Source {
public:
    OokSource(int fd, const std::atomic<int>* stop) : reader_(fd, stop) {}
    ook::LineParser::Event next(ook::Pulse* pulse) override { return reader_.next(pulse); }
    unsigned line() const override { return reader_.line(); }
    const std::string& error() const override { return reader_.error(); }
    bool interrupted() const override { return reader_.interrupted(); }

private:
    ook::Reader reader_;
};

// The reader keeps the stop pointer, so the flag must outlive the source. Destroying the source
// leaves fd open.
class VcdSource : public Source {
public:
    VcdSource(int fd, const std::string& signal, uint64_t gapUs, const std::atomic<int>* stop)
        : reader_(fd, signal, gapUs, stop) {}
    ook::LineParser::Event next(ook::Pulse* pulse) override { return reader_.next(pulse); }
    unsigned line() const override { return reader_.line(); }
    const std::string& error() const override { return reader_.error(); }
    bool interrupted() const override { return reader_.interrupted(); }

private:
    vcd::Reader reader_;
};

}  // namespace

bool chooseFormat(const std::string& path, const std::string& option, Format* format,
                  std::string* error) {
    // A given option wins over the name: "x.vcd" with "ook" is read as .ook. The name counts only
    // when the option is empty.
    if (option == "ook" || (option.empty() && (path == "-" || endsWith(path, ".ook")))) {
        *format = Format::Ook;
        return true;
    }
    if (option == "vcd" || (option.empty() && endsWith(path, ".vcd"))) {
        *format = Format::Vcd;
        return true;
    }
    *error = option.empty() ? "cannot tell the format of '" + path +
                                  "' from its name (.ook or .vcd): give --format ook or vcd"
                            : "--format takes ook or vcd (got '" + option + "')";
    return false;
}

std::unique_ptr<Source> openSource(Format format, int fd, const std::string& signal, uint64_t gapUs,
                                   const std::atomic<int>* stop) {
    // signal and gapUs matter to a .vcd only and are dropped for the other format.
    if (format == Format::Vcd) {
        return std::make_unique<VcdSource>(fd, signal, gapUs, stop);
    }
    return std::make_unique<OokSource>(fd, stop);
}

bool readAll(Source& source, std::vector<ook::Package>* packages) {
    ook::Package package;
    for (;;) {
        ook::Pulse p{};
        switch (source.next(&p)) {
            case ook::LineParser::Event::PackageStart:
                package.clear();
                break;
            case ook::LineParser::Event::Pulse:
                package.push_back(p);
                break;
            case ook::LineParser::Event::PackageEnd:
                // The move leaves package in an unspecified state, hence the fresh one assigned
                // next.
                packages->push_back(std::move(package));
                package = ook::Package{};
                break;
            case ook::LineParser::Event::None:
                break;
            case ook::LineParser::Event::End:
                return true;
            case ook::LineParser::Event::Error:
                // Packages completed before the error stay in *packages; the unfinished one is
                // dropped.
                return false;
        }
    }
}

}  // namespace ondrel::pulses
