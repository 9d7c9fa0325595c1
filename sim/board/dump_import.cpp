// Import of a board's lspci hex dump into a machine description: the text
// parser first, then the reading of the northbridges and devices, then the
// YAML.
#include "board/dump_import.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "board/printable.h"

namespace sim {

// The parts come from the input (a token of the dump quoted in the problem):
// they are kept as a terminal may show them. A problem of the dump as a whole
// (line 0) names the file alone.
DumpError::DumpError(std::string file, int line, std::string problem)
    : std::runtime_error(printable(file) + (line == 0 ? "" : ":" + std::to_string(line)) + ": " +
                         printable(problem)),
      file_(printable(file)),
      line_(line),
      problem_(printable(problem)) {}

std::optional<uint32_t> DumpFunction::dword(uint16_t offset) const {
    if (!has(offset)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1u]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2u]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3u]) << 24;
}

namespace {

std::string hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
    return buffer;
}

std::string upper_hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", value);
    return buffer;
}

std::string lower_hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    return buffer;
}

}  // namespace

std::string DumpFunction::address() const {
    std::string text = domain != 0 ? lower_hex(domain, 4) + ":" : "";
    return text + lower_hex(bus, 2) + ":" + lower_hex(device, 2) + "." + std::to_string(function);
}

const DumpFunction *LspciDump::find(uint32_t domain, uint8_t bus, uint8_t device,
                                    uint8_t function) const {
    for (const DumpFunction &f : functions) {
        if (f.domain == domain && f.bus == bus && f.device == device && f.function == function) {
            return &f;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The text
// ---------------------------------------------------------------------------

namespace {

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

unsigned hex_value(std::string_view digits) {
    unsigned value = 0;
    for (char c : digits) {
        value = value * 16 +
                static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                          ? c - '0'
                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return value;
}

size_t hex_run(std::string_view text, size_t from) {
    size_t end = from;
    while (end < text.size() && is_hex_digit(text[end])) {
        ++end;
    }
    return end - from;
}

// "[DDDD:]BB:DD.F " at the start of a line: the address of a device header.
std::optional<DumpFunction> parse_header(std::string_view line) {
    DumpFunction f;
    size_t pos = 0;
    const size_t first = hex_run(line, 0);
    if (first >= 4 && first <= 8 && first < line.size() && line[first] == ':') {
        f.domain = hex_value(line.substr(0, first));
        pos = first + 1;
    }
    if (hex_run(line, pos) != 2 || line.size() < pos + 7 || line[pos + 2] != ':' ||
        hex_run(line, pos + 3) != 2 || line[pos + 5] != '.' || line[pos + 6] < '0' ||
        line[pos + 6] > '7') {
        return std::nullopt;
    }
    const unsigned device = hex_value(line.substr(pos + 3, 2));
    if (device > 31 || (line.size() > pos + 7 && line[pos + 7] != ' ')) {
        return std::nullopt;
    }
    f.bus = static_cast<uint8_t>(hex_value(line.substr(pos, 2)));
    f.device = static_cast<uint8_t>(device);
    f.function = static_cast<uint8_t>(line[pos + 6] - '0');
    const size_t text = line.find_first_not_of(' ', pos + 7);
    f.description = text == std::string_view::npos ? "" : std::string(line.substr(text));
    return f;
}

std::string excerpt(std::string_view line) {
    std::string text(line.substr(0, 40));
    if (line.size() > 40) {
        text += "...";
    }
    return "'" + text + "'";
}

class DumpParser {
  public:
    explicit DumpParser(const std::string &file) : file_(file) {}

    LspciDump parse(std::string_view text) {
        int number = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            ++number;
            take_line(line, number);
            start = end + 1;
        }
        close_block();
        if (dump_.functions.empty()) {
            throw DumpError(file_, 0,
                            "not an lspci hex dump: no device header with hex lines "
                            "(lspci -xxx or -xxxx shows them)");
        }
        return std::move(dump_);
    }

  private:
    enum class State { Outside, Header, Hex };

    [[noreturn]] void fail(int line, const std::string &problem) const {
        throw DumpError(file_, line, problem);
    }

    void take_line(std::string_view line, int number) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) {
            // A blank line ends a hex block; lspci separates devices by one.
            if (state_ == State::Hex) {
                close_block();
            }
            return;
        }
        if (line[first] == '#') {
            return;
        }
        if (first > 0) {
            // The indented description lines of lspci -v sit between a
            // header and its hex lines.
            if (state_ == State::Header) {
                return;
            }
            unexpected(line, number);
        }
        const size_t digits = hex_run(line, 0);
        if ((digits == 2 || digits == 3) && line.size() > digits && line[digits] == ':' &&
            (line.size() == digits + 1 || line[digits + 1] == ' ')) {
            hex_line(line, digits, number);
            return;
        }
        if (auto header = parse_header(line)) {
            close_block();
            header->line = number;
            for (const DumpFunction &f : dump_.functions) {
                if (f.domain == header->domain && f.bus == header->bus &&
                    f.device == header->device && f.function == header->function) {
                    fail(number, header->address() + " appears twice (first at line " +
                                     std::to_string(f.line) + ")");
                }
            }
            current_ = std::move(*header);
            state_ = State::Header;
            return;
        }
        unexpected(line, number);
    }

    [[noreturn]] void unexpected(std::string_view line, int number) const {
        if (state_ == State::Hex) {
            fail(number, "expected the hex line at offset " +
                             lower_hex(static_cast<uint32_t>(current_.bytes.size()), 2) + " of " +
                             current_.address() + ", found " + excerpt(line));
        }
        fail(number,
             "not a line of an lspci hex dump: expected a device header "
             "'BB:DD.F Class: Name', a hex line 'OFF: 16 bytes', or a comment; found " +
                 excerpt(line));
    }

    void hex_line(std::string_view line, size_t digits, int number) {
        if (state_ == State::Outside) {
            fail(number, "hex line without a device header before it");
        }
        const unsigned offset = hex_value(line.substr(0, digits));
        const size_t expected = current_.bytes.size();
        if (offset != expected) {
            fail(number, "offset " + lower_hex(offset, 2) + " out of order: " + current_.address() +
                             " expects " + lower_hex(static_cast<uint32_t>(expected), 2) + " next");
        }
        if (expected >= 4096) {
            fail(number, current_.address() + " has more than 4096 bytes");
        }
        std::vector<uint8_t> bytes;
        size_t pos = digits + 1;
        while (pos < line.size()) {
            if (line[pos] != ' ') {
                fail(number, "bytes of a hex line are separated by single spaces: " +
                                 excerpt(line.substr(pos)));
            }
            ++pos;
            const size_t run = line.find(' ', pos);
            const std::string_view token = line.substr(
                pos, run == std::string_view::npos ? std::string_view::npos : run - pos);
            if (token.size() != 2 || !is_hex_digit(token[0]) || !is_hex_digit(token[1])) {
                fail(number, "'" + std::string(token) + "' is not a hex byte");
            }
            bytes.push_back(static_cast<uint8_t>(hex_value(token)));
            pos += token.size();
        }
        if (bytes.size() != 16) {
            fail(number,
                 "hex line at offset " + lower_hex(offset, 2) + " holds " +
                     std::to_string(bytes.size()) + " bytes, not 16: " +
                     (bytes.size() < 16 ? "truncated" : "too many; lspci shows 16 bytes a line"));
        }
        current_.bytes.insert(current_.bytes.end(), bytes.begin(), bytes.end());
        state_ = State::Hex;
        last_hex_line_ = number;
    }

    void close_block() {
        if (state_ == State::Header) {
            fail(current_.line,
                 current_.address() + " has no hex lines (lspci -xxx or -xxxx shows them)");
        }
        if (state_ == State::Hex) {
            const size_t size = current_.bytes.size();
            if (size != 64 && size != 256 && size != 4096) {
                fail(last_hex_line_, "the hex block of " + current_.address() +
                                         " ends after offset " +
                                         lower_hex(static_cast<uint32_t>(size - 16), 2) + " (" +
                                         std::to_string(size) +
                                         " bytes): truncated; lspci shows 64, 256 or 4096 bytes");
            }
            dump_.functions.push_back(std::move(current_));
        }
        current_ = DumpFunction{};
        state_ = State::Outside;
    }

    const std::string &file_;
    LspciDump dump_;
    DumpFunction current_;
    State state_ = State::Outside;
    int last_hex_line_ = 0;
};

}  // namespace

LspciDump parse_lspci(std::string_view text, const std::string &file_name) {
    return DumpParser(file_name).parse(text);
}

// ---------------------------------------------------------------------------
// The board
// ---------------------------------------------------------------------------

namespace {

enum class Fam { F10h, F0Fh };

constexpr uint32_t KEY_10H = 0x0F01;
constexpr uint32_t KEY_0FH = 0x0F00;
// Function 0 device IDs of the two families' northbridges.
constexpr uint32_t NB_DEVICE_10H = 0x1200;
constexpr uint32_t NB_DEVICE_0FH = 0x1100;

uint32_t field(uint32_t value, int hi, int lo) {
    return (value >> lo) & ((hi - lo == 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1));
}

const char *family_name(Fam f) { return f == Fam::F10h ? "10h" : "0Fh"; }

// One processor link end as the dump shows it.
struct LinkEndRegs {
    uint8_t link = 0;
    uint32_t control = 0;    // B+0x04
    uint32_t frequency = 0;  // B+0x08
    uint32_t buses = 0;      // B+0x14
    uint32_t type = 0;       // B+0x18

    bool connected() const { return (type & 1) != 0; }
    bool noncoherent() const { return (type & 4) != 0; }
    bool failed() const { return field(control, 4, 4) != 0; }
};

struct Node {
    int index = 0;  // socket, = device - 24
    std::array<const DumpFunction *, 5> fn{};
    Fam family = Fam::F10h;
    std::string family_source;
    std::optional<uint32_t> f3xfc;
    bool key_unusable = false;  // F3xFC names neither family
    uint8_t link_limit = 3;     // links 0 to link_limit - 1 are in the dump
    std::vector<LinkEndRegs> links;
    bool routing_on = false;
    std::array<int, 8> request{};  // per target: link, 15 self, -1 none or several

    const DumpFunction *f(int n) const { return fn[static_cast<size_t>(n)]; }
    std::optional<uint32_t> reg(int function, uint16_t offset) const {
        const DumpFunction *d = f(function);
        return d ? d->dword(offset) : std::nullopt;
    }
    const LinkEndRegs *link(int l) const {
        for (const LinkEndRegs &e : links) {
            if (e.link == l) {
                return &e;
            }
        }
        return nullptr;
    }
    int line() const { return fn[0]->line; }
    int line_of(int function) const { return f(function) ? f(function)->line : line(); }
};

struct End {
    int socket = 0;
    int link = 0;
};

struct Pair {
    End a, b;
    std::string why;  // the comment
};

struct Chain {
    int socket = 0;
    int link = 0;
    std::optional<uint8_t> bus;  // the chain's secondary bus on the board
    std::vector<const DumpFunction *> devices;
};

struct BoardMap {
    int index = 0;
    uint32_t value = 0;
    uint8_t secondary = 0, subordinate = 0, node = 0, link = 0;
};

// The slave capability of a device function, and what else its list holds.
struct DeviceCaps {
    uint16_t slave = 0;
    bool retry = false;
    bool gen3 = false;
};

std::optional<DeviceCaps> device_caps(const DumpFunction &f) {
    const auto status = f.dword(0x04);
    if (!status || field(*status, 20, 20) == 0 || !f.has(0x34)) {
        return std::nullopt;
    }
    DeviceCaps caps;
    bool found = false;
    std::set<uint16_t> seen;
    uint16_t p = f.bytes[0x34] & 0xFC;
    while (p >= 0x40 && f.has(p) && seen.insert(p).second) {
        const uint32_t h = *f.dword(p);
        if ((h & 0xE00000FF) == 0x08 && !found) {
            caps.slave = p;
            found = true;
        } else if ((h & 0xF80000FF) == 0xC0000008) {
            caps.retry = true;
        } else if ((h & 0xF80000FF) == 0xD0000008) {
            caps.gen3 = true;
        }
        p = static_cast<uint16_t>(field(h, 15, 8) & 0xFC);
    }
    if (!found) {
        return std::nullopt;
    }
    return caps;
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
    return out + "\"";
}

std::string width_key(const char *key, uint32_t code) {
    static const std::map<uint32_t, int> bits = {{0, 8}, {1, 16}, {4, 2}, {5, 4}};
    const auto it = bits.find(code);
    if (it != bits.end()) {
        return std::string(key) + ": " + std::to_string(it->second);
    }
    return std::string(key) + "_code: " + std::to_string(code);
}

// width_in, width_out and freq_cap of a link from its control and frequency registers.
std::string caps_keys(uint32_t control, uint32_t frequency) {
    return width_key("width_in", field(control, 18, 16)) + ", " +
           width_key("width_out", field(control, 22, 20)) +
           ", freq_cap: " + hex(field(frequency, 31, 16), 4);
}

// Lines of YAML with their comments lined up.
class Yaml {
  public:
    void line(const std::string &text, const std::string &comment = "") {
        std::string out = text;
        if (!comment.empty()) {
            out += std::string(out.size() < 33 ? 33 - out.size() : 2, ' ') + "# " + comment;
        }
        text_ += out + "\n";
    }
    void comment(const std::string &indent, const std::string &text) {
        text_ += indent + "# " + text + "\n";
    }
    void blank() { text_ += "\n"; }
    const std::string &text() const { return text_; }

  private:
    std::string text_;
};

class Importer {
  public:
    Importer(const LspciDump &dump, const std::string &file) : dump_(dump), file_(file) {}

    ImportResult run() {
        find_nodes();
        for (Node &n : nodes_) {
            read_node(n);
        }
        check_node_ids();
        pair_links();
        find_chains();
        read_board_maps();
        assign_devices();
        module_numbering();
        plan_bus_ranges();
        write();
        return {out_.text(), warnings_};
    }

    std::vector<DumpNode> nodes() {
        find_nodes();
        std::vector<DumpNode> found;
        for (Node &n : nodes_) {
            read_node(n);
            found.push_back({n.index, "00:" + lower_hex(static_cast<uint32_t>(24 + n.index), 2),
                             family_name(n.family)});
        }
        return found;
    }

  private:
    [[noreturn]] void fail(int line, const std::string &problem) const {
        throw DumpError(file_, line, problem);
    }
    void warn(int line, const std::string &text) {
        warnings_.push_back(printable(file_ + ":" + std::to_string(line) + ": warning: " + text));
    }

    static bool is_northbridge(const DumpFunction &f) {
        return f.domain == 0 && f.bus == 0 && f.device >= 24;
    }

    void find_nodes() {
        std::map<int, Node> found;
        for (const DumpFunction &f : dump_.functions) {
            if (!is_northbridge(f)) {
                continue;
            }
            Node &n = found[f.device - 24];
            n.index = f.device - 24;
            if (f.function <= 4) {
                n.fn[f.function] = &f;
            }
        }
        if (found.empty()) {
            fail(0,
                 "no northbridge in the dump: bus 0 devices 24 to 31 (00:18.0 to 00:1f.4) "
                 "are absent");
        }
        int expected = 0;
        for (auto &[index, node] : found) {
            const DumpFunction *any = nullptr;
            for (const DumpFunction *f : node.fn) {
                if (f && (!any || f->line < any->line)) {
                    any = f;
                }
            }
            const int line = any ? any->line : 0;
            if (index != expected) {
                fail(line, "northbridge of node " + std::to_string(index) +
                               " (00:" + lower_hex(static_cast<uint32_t>(24 + index), 2) +
                               ") without node " + std::to_string(expected) +
                               " (00:" + lower_hex(static_cast<uint32_t>(24 + expected), 2) +
                               "): the nodes must be numbered from 0 without a gap");
            }
            if (!node.fn[0]) {
                fail(line, "node " + std::to_string(index) + ": function 0 (00:" +
                               lower_hex(static_cast<uint32_t>(24 + index), 2) +
                               ".0) is not in the dump: its links and routing are unknown");
            }
            for (const DumpFunction *f : node.fn) {
                if (f && f->bytes.size() < 256) {
                    fail(f->line, f->address() + " shows only " + std::to_string(f->bytes.size()) +
                                      " bytes: its northbridge registers are missing (lspci "
                                      "shows 256 bytes with -xxx when run as root)");
                }
            }
            nodes_.push_back(node);
            ++expected;
        }
    }

    void read_node(Node &n) {
        const uint32_t device_id = field(*n.reg(0, 0x00), 31, 16);
        std::optional<Fam> by_device;
        if (device_id == NB_DEVICE_10H) {
            by_device = Fam::F10h;
        } else if (device_id == NB_DEVICE_0FH) {
            by_device = Fam::F0Fh;
        }
        n.f3xfc = n.reg(3, 0xFC);
        const std::string who = "node " + std::to_string(n.index);
        if (n.f3xfc) {
            const uint32_t key = field(*n.f3xfc, 11, 8) << 8 | field(*n.f3xfc, 27, 20);
            if (key == KEY_10H || key == KEY_0FH) {
                n.family = key == KEY_10H ? Fam::F10h : Fam::F0Fh;
                n.family_source = "F3xFC family key " + hex(key, 4);
            } else if (by_device) {
                n.family = *by_device;
                n.key_unusable = true;
                n.family_source = "F3xFC names no family; the northbridge device ID " +
                                  hex(device_id, 4) + " does";
            } else {
                fail(n.line_of(3), who + ": F3xFC = " + hex(*n.f3xfc, 8) + " and device ID " +
                                       hex(device_id, 4) +
                                       " name neither family 0Fh nor family 10h");
            }
        } else if (by_device) {
            n.family = *by_device;
            n.family_source = "assumed from the northbridge device ID " + hex(device_id, 4) +
                              ": F3 is not in the dump";
        } else {
            fail(n.line(), who + ": F3 is not in the dump and device ID " + hex(device_id, 4) +
                               " names neither family 0Fh nor family 10h");
        }

        n.link_limit = n.family == Fam::F0Fh ? 3 : (n.f(4) ? 8 : 4);
        for (int l = 0; l < n.link_limit; ++l) {
            const int function = l < 4 ? 0 : 4;
            const uint16_t base = static_cast<uint16_t>(0x80 + 0x20 * (l % 4));
            LinkEndRegs e;
            e.link = static_cast<uint8_t>(l);
            e.control = *n.reg(function, base + 0x04);
            e.frequency = *n.reg(function, base + 0x08);
            e.buses = *n.reg(function, base + 0x14);
            e.type = *n.reg(function, base + 0x18);
            n.links.push_back(e);
        }

        n.routing_on = field(*n.reg(0, 0x6C), 0, 0) == 0;
        const int link_bits = n.family == Fam::F10h ? 8 : 3;
        for (int t = 0; t < 8; ++t) {
            const uint32_t request =
                field(*n.reg(0, static_cast<uint16_t>(0x40 + 4 * t)), link_bits, 0);
            if (request == 1) {
                n.request[static_cast<size_t>(t)] = 15;
            } else if (std::popcount(request) == 1) {
                n.request[static_cast<size_t>(t)] = std::countr_zero(request) - 1;
            } else {
                n.request[static_cast<size_t>(t)] = -1;
            }
        }
    }

    void check_node_ids() {
        const int count = static_cast<int>(nodes_.size());
        for (const Node &n : nodes_) {
            const uint32_t f0x60 = *n.reg(0, 0x60);
            if (static_cast<int>(field(f0x60, 2, 0)) != n.index) {
                warn(n.line(), "node " + std::to_string(n.index) + ": F0x60[2:0] holds node ID " +
                                   std::to_string(field(f0x60, 2, 0)) +
                                   ", not its device number less 24: the routing entries are "
                                   "read as naming device numbers");
            }
            if (n.index == 0 && static_cast<int>(field(f0x60, 6, 4)) + 1 != count) {
                warn(n.line(), "node 0: F0x60[6:4] counts " +
                                   std::to_string(field(f0x60, 6, 4) + 1) +
                                   " nodes, the dump holds " + std::to_string(count) +
                                   ": the description has only the nodes of the dump");
            }
        }
    }

    bool coherent_end(const Node &n, const LinkEndRegs &e) const {
        (void)n;
        return e.connected() && !e.noncoherent();
    }

    // Targets t that node n sends to over link l.
    std::vector<int> targets_over(const Node &n, int l) const {
        std::vector<int> out;
        if (!n.routing_on) {
            return out;
        }
        for (int t = 0; t < static_cast<int>(nodes_.size()); ++t) {
            if (t != n.index && n.request[static_cast<size_t>(t)] == l) {
                out.push_back(t);
            }
        }
        return out;
    }

    // Which link end meets which. Ends that the routing entries name are
    // paired so that each end's far node is one that the end's node sends to
    // over it, and that node sends back over the far end; a unique such
    // pairing is taken as read from the routing entries. Ends the routing
    // entries name for no node (a second link between two nodes, a failed
    // link, a link the firmware left unused) are paired among themselves,
    // and the pairing is marked as inferred.
    void pair_links() {
        std::vector<End> routed, rest;
        for (const Node &n : nodes_) {
            for (const LinkEndRegs &e : n.links) {
                if (!coherent_end(n, e)) {
                    continue;
                }
                (targets_over(n, e.link).empty() ? rest : routed).push_back({n.index, e.link});
            }
        }
        auto candidate = [&](const End &x, const End &y) {
            if (x.socket == y.socket) {
                return false;
            }
            const auto tx = targets_over(nodes_[static_cast<size_t>(x.socket)], x.link);
            const auto ty = targets_over(nodes_[static_cast<size_t>(y.socket)], y.link);
            return std::find(tx.begin(), tx.end(), y.socket) != tx.end() &&
                   std::find(ty.begin(), ty.end(), x.socket) != ty.end();
        };

        // Largest pairing of the routed ends; count whether it is the only one.
        std::vector<int> partner(routed.size(), -1), best;
        int best_count = -1, solutions = 0;
        long steps = 0;
        std::function<void(size_t, int)> search = [&](size_t i, int matched) {
            if (++steps > 200000) {
                return;
            }
            while (i < routed.size() && partner[i] != -1) {
                ++i;
            }
            int open = 0;
            for (size_t k = i; k < routed.size(); ++k) {
                open += partner[k] == -1 ? 1 : 0;
            }
            if (matched + open / 2 < best_count) {
                return;
            }
            if (i >= routed.size()) {
                if (matched > best_count) {
                    best_count = matched;
                    best = partner;
                    solutions = 1;
                } else if (matched == best_count) {
                    ++solutions;
                }
                return;
            }
            for (size_t k = i + 1; k < routed.size(); ++k) {
                if (partner[k] == -1 && candidate(routed[i], routed[k])) {
                    partner[i] = static_cast<int>(k);
                    partner[k] = static_cast<int>(i);
                    search(i + 1, matched + 1);
                    partner[i] = partner[k] = -1;
                }
            }
            partner[i] = -2;  // left unpaired
            search(i + 1, matched);
            partner[i] = -1;
        };
        search(0, 0);
        const bool unique = solutions == 1 && steps <= 200000;
        for (size_t i = 0; i < routed.size(); ++i) {
            const int k = best.empty() ? -2 : best[i];
            if (k < 0) {
                rest.push_back(routed[i]);
                continue;
            }
            if (static_cast<size_t>(k) < i) {
                continue;
            }
            const End &a = routed[i];
            const End &b = routed[static_cast<size_t>(k)];
            std::string why = "node " + std::to_string(a.socket) + " sends to node " +
                              std::to_string(b.socket) + " over link " + std::to_string(a.link) +
                              ", node " + std::to_string(b.socket) + " to node " +
                              std::to_string(a.socket) + " over link " + std::to_string(b.link);
            if (unique) {
                why = "from the routing entries: " + why;
            } else {
                why = "inferred: " + why + "; the routing entries allow other pairings";
            }
            pairs_.push_back({a, b, why});
        }
        if (!unique && !routed.empty()) {
            warn(nodes_[0].line(),
                 "the routing entries allow more than one pairing of the "
                 "coherent links: check the links marked inferred");
        }

        std::sort(rest.begin(), rest.end(), [](const End &x, const End &y) {
            return std::tie(x.socket, x.link) < std::tie(y.socket, y.link);
        });
        std::vector<bool> used(rest.size(), false);
        auto joined = [&](int x, int y) {
            for (const Pair &p : pairs_) {
                if ((p.a.socket == x && p.b.socket == y) || (p.a.socket == y && p.b.socket == x)) {
                    return true;
                }
            }
            return false;
        };
        for (size_t i = 0; i < rest.size(); ++i) {
            if (used[i]) {
                continue;
            }
            std::vector<size_t> choices, preferred;
            for (size_t k = i + 1; k < rest.size(); ++k) {
                if (!used[k] && rest[k].socket != rest[i].socket) {
                    choices.push_back(k);
                    if (joined(rest[i].socket, rest[k].socket)) {
                        preferred.push_back(k);
                    }
                }
            }
            const End &a = rest[i];
            const Node &node = nodes_[static_cast<size_t>(a.socket)];
            if (choices.empty()) {
                warn(node.line(), "node " + std::to_string(a.socket) + " link " +
                                      std::to_string(a.link) +
                                      " is a connected coherent link (B+0x18 = " +
                                      hex(node.link(a.link)->type, 8) +
                                      ") whose far end is not in the dump: left out, it reads as "
                                      "unconnected");
                unpaired_.push_back(a);
                used[i] = true;
                continue;
            }
            const std::vector<size_t> &pool = preferred.empty() ? choices : preferred;
            const size_t k = pool.front();
            used[i] = used[k] = true;
            const End &b = rest[k];
            std::string why = "inferred: the routing entries send nothing over these links; ";
            if (choices.size() == 1) {
                why += "the only unpaired coherent link ends";
            } else {
                why += "paired in link order (assumed)";
                warn(node.line(), "node " + std::to_string(a.socket) + " link " +
                                      std::to_string(a.link) +
                                      ": its far end is not told by the routing entries; paired "
                                      "with node " +
                                      std::to_string(b.socket) + " link " + std::to_string(b.link) +
                                      " in link order (check the cabling)");
            }
            pairs_.push_back({a, b, why});
        }
        // Two links between the same two nodes: which end meets which is
        // not in the routing entries.
        for (Pair &p : pairs_) {
            int between = 0;
            for (const Pair &q : pairs_) {
                between +=
                    (std::minmax(p.a.socket, p.b.socket) == std::minmax(q.a.socket, q.b.socket))
                        ? 1
                        : 0;
            }
            if (between > 1 && p.why.rfind("from the routing", 0) == 0) {
                p.why =
                    "inferred: " + p.why.substr(std::string("from the routing entries: ").size()) +
                    "; " + std::to_string(between) + " links join these nodes";
            }
        }
        std::sort(pairs_.begin(), pairs_.end(), [](const Pair &x, const Pair &y) {
            return std::tie(x.a.socket, x.a.link) < std::tie(y.a.socket, y.a.link);
        });
    }

    void find_chains() {
        for (const Node &n : nodes_) {
            for (const LinkEndRegs &e : n.links) {
                if (e.connected() && e.noncoherent()) {
                    chains_.push_back({n.index, e.link, std::nullopt, {}});
                    if (field(e.type, 4, 0) != 0x07) {
                        warn(n.line(), "node " + std::to_string(n.index) + " link " +
                                           std::to_string(e.link) +
                                           ": link type B+0x18 = " + hex(e.type, 8) +
                                           " is taken as a non-coherent link; the description "
                                           "gives it the plain type 0x07");
                    }
                }
            }
        }
    }

    void read_board_maps() {
        const Node *source = nullptr;
        for (const Node &n : nodes_) {
            if (n.f(1)) {
                source = &n;
                break;
            }
        }
        if (!source) {
            map_source_ = "none";
            return;
        }
        map_source_node_ = source->index;
        for (int i = 0; i < 4; ++i) {
            const uint32_t v = *source->reg(1, static_cast<uint16_t>(0xE0 + 4 * i));
            if (field(v, 1, 0) != 3) {
                continue;
            }
            BoardMap m;
            m.index = i;
            m.value = v;
            m.secondary = static_cast<uint8_t>(field(v, 23, 16));
            m.subordinate = static_cast<uint8_t>(field(v, 31, 24));
            m.link = static_cast<uint8_t>(field(v, 10, 8));
            m.node = static_cast<uint8_t>(field(v, 6, 4));
            maps_.push_back(m);
        }
        for (const Node &n : nodes_) {
            if (!n.f(1) || n.index == source->index) {
                continue;
            }
            for (int i = 0; i < 4; ++i) {
                const uint16_t offset = static_cast<uint16_t>(0xE0 + 4 * i);
                if (*n.reg(1, offset) != *source->reg(1, offset)) {
                    warn(n.line_of(1), "node " + std::to_string(n.index) + ": F1x" +
                                           upper_hex(offset) + " = " + hex(*n.reg(1, offset), 8) +
                                           " differs from node " + std::to_string(source->index) +
                                           "'s " + hex(*source->reg(1, offset), 8) + ": node " +
                                           std::to_string(source->index) + "'s maps are taken");
                    break;
                }
            }
        }
        for (const BoardMap &m : maps_) {
            if (!find_chain(m.node, m.link)) {
                warn(source->line_of(1),
                     "F1x" + upper_hex(static_cast<uint32_t>(0xE0 + 4 * m.index)) + " = " +
                         hex(m.value, 8) + " sends buses " + hex(m.secondary, 2) + " to " +
                         hex(m.subordinate, 2) + " to node " + std::to_string(m.node) + " link " +
                         std::to_string(m.link) +
                         ", which is no non-coherent link in the dump: not reproduced");
            }
        }
    }

    Chain *find_chain(int socket, int link) {
        for (Chain &c : chains_) {
            if (c.socket == socket && c.link == link) {
                return &c;
            }
        }
        return nullptr;
    }

    const BoardMap *board_map(int socket, int link) const {
        for (const BoardMap &m : maps_) {
            if (m.node == socket && m.link == link) {
                return &m;
            }
        }
        return nullptr;
    }

    void assign_devices() {
        for (Chain &c : chains_) {
            if (const BoardMap *m = board_map(c.socket, c.link)) {
                c.bus = m->secondary;
            } else {
                c.bus = static_cast<uint8_t>(
                    field(nodes_[static_cast<size_t>(c.socket)].link(c.link)->buses, 15, 8));
            }
        }
        for (const DumpFunction &f : dump_.functions) {
            if (is_northbridge(f)) {
                continue;
            }
            if (f.bytes.size() < 256) {
                short_devices_ = true;
            }
            const auto caps = device_caps(f);
            if (!caps) {
                continue;
            }
            Chain *home = nullptr;
            int homes = 0;
            for (Chain &c : chains_) {
                if (f.domain == 0 && c.bus == f.bus) {
                    ++homes;
                    if (!home ||
                        (!board_map(home->socket, home->link) && board_map(c.socket, c.link))) {
                        home = &c;
                    }
                }
            }
            if (!home) {
                warn(f.line, f.address() +
                                 " has a HyperTransport slave capability but lies on the bus of "
                                 "no chain of the dump: left out");
                continue;
            }
            if (homes > 1) {
                warn(f.line, f.address() + ": several chains have bus " + hex(f.bus, 2) +
                                 "; taken as a device of node " + std::to_string(home->socket) +
                                 " link " + std::to_string(home->link));
            }
            home->devices.push_back(&f);
        }
        for (Chain &c : chains_) {
            std::stable_sort(c.devices.begin(), c.devices.end(),
                             [](const DumpFunction *x, const DumpFunction *y) {
                                 auto unit = [](const DumpFunction *d) {
                                     return field(*d->dword(device_caps(*d)->slave), 20, 16);
                                 };
                                 return std::make_pair(unit(x), x->device) <
                                        std::make_pair(unit(y), y->device);
                             });
        }
    }

    bool end_failed(const End &e) const {
        return nodes_[static_cast<size_t>(e.socket)].link(e.link)->failed();
    }

    // The order in which the module will number the nodes of this
    // description: breadth first from node 0, each node's links in order,
    // skipping links whose failure flag stays set and links of another type.
    void module_numbering() {
        number_.assign(nodes_.size(), -1);
        std::vector<int> order = {0};
        number_[0] = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            const int s = order[i];
            const Node &n = nodes_[static_cast<size_t>(s)];
            for (const LinkEndRegs &e : n.links) {
                if (e.failed() || field(e.type, 4, 0) != 0x03) {
                    continue;
                }
                for (const Pair &p : pairs_) {
                    int far = -1;
                    if (p.a.socket == s && p.a.link == e.link) {
                        far = p.b.socket;
                    } else if (p.b.socket == s && p.b.link == e.link) {
                        far = p.a.socket;
                    }
                    if (far >= 0 && number_[static_cast<size_t>(far)] < 0) {
                        number_[static_cast<size_t>(far)] = static_cast<int>(order.size());
                        order.push_back(far);
                    }
                }
            }
        }
        module_order_ = order;
        for (const Node &n : nodes_) {
            if (number_[static_cast<size_t>(n.index)] < 0) {
                warn(n.line(), "node " + std::to_string(n.index) +
                                   " is not reachable from node 0 over working coherent links: "
                                   "the module will not find it");
            }
        }
    }

    uint8_t sb_link(const Node &n) const {
        return static_cast<uint8_t>(field(*n.reg(0, 0x64), 10, 8));
    }

    // How the board's bus ranges come out of the module: the automatic
    // numbering with its defaults, with another start and increment, or
    // one bus_range rule per chain.
    void plan_bus_ranges() {
        if (maps_.empty() && map_source_ == "none") {
            return;
        }
        // The chains in the order the module enumerates them: node 0's
        // southbridge link first, then every node's chain links in order.
        struct Visit {
            int socket, link;
            std::optional<std::pair<uint8_t, uint8_t>> board;
        };
        std::vector<Visit> visits;
        const int sb = sb_link(nodes_[0]);
        auto add = [&](int socket, int link) {
            Visit v{socket, link, std::nullopt};
            if (const BoardMap *m = board_map(socket, link)) {
                v.board = std::make_pair(m->secondary, m->subordinate);
            }
            visits.push_back(v);
        };
        add(0, sb);
        for (int s : module_order_) {
            for (const Chain &c : chains_) {
                if (c.socket == s && !(s == 0 && c.link == sb) &&
                    !nodes_[static_cast<size_t>(s)].link(c.link)->failed()) {
                    add(c.socket, c.link);
                }
            }
        }
        auto automatic = [&](unsigned start, unsigned increment) {
            unsigned next = start;
            for (size_t i = 0; i < visits.size(); ++i) {
                if (!visits[i].board) {
                    if (visits[i].socket == 0 && visits[i].link == sb && !find_chain(0, sb)) {
                        next = (next + increment) &
                               0xFF;  // an empty southbridge link takes a range too
                        continue;
                    }
                    return false;
                }
                if (next >= 0xFF || i >= 4) {
                    return false;
                }
                const auto range =
                    std::make_pair(static_cast<uint8_t>(next),
                                   static_cast<uint8_t>((next + increment - 1) & 0xFF));
                if (range != *visits[i].board) {
                    return false;
                }
                next = (next + increment) & 0xFF;
            }
            return true;
        };
        if (automatic(0x00, 0x40)) {
            bus_plan_ = BusPlan::Defaults;
            return;
        }
        if (visits[0].board) {
            const unsigned start = visits[0].board->first;
            const unsigned increment = (visits[0].board->second - start + 1u) & 0xFFu;
            if (increment >= 1 && visits[0].board->second >= start && automatic(start, increment)) {
                bus_plan_ = BusPlan::StartIncrement;
                bus_start_ = static_cast<uint8_t>(start);
                bus_increment_ = static_cast<uint8_t>(increment);
                return;
            }
        }
        bus_plan_ = BusPlan::Rules;
        for (const Visit &v : visits) {
            if (v.board) {
                range_rules_.push_back({v.socket, v.link, v.board->first, v.board->second});
            }
        }
    }

    // ---- writing ----

    std::vector<std::string> missing_functions(const Node &n) const {
        std::vector<std::string> out;
        const bool f10 = n.family == Fam::F10h;
        static const char *what_10h[5] = {
            "", "configuration maps: the automatic bus numbering assumed",
            "the module reads nothing there",
            "assumed: 4 cores, none disabled, MP capability 8, model/stepping 0x02",
            "assumed: links 4 to 7 unconnected, northbridge clock not halved"};
        static const char *what_0fh[5] = {"",
                                          "configuration maps: the automatic bus numbering assumed",
                                          "the module reads nothing there",
                                          "assumed: 4 cores, MP capability 8, model/stepping 0x02",
                                          "the module reads nothing there on family 0Fh"};
        for (int i = 1; i < 5; ++i) {
            if (!n.f(i)) {
                out.push_back("F" + std::to_string(i) + " (" + (f10 ? what_10h[i] : what_0fh[i]) +
                              ")");
            }
        }
        return out;
    }

    std::string faults_keys(const LinkEndRegs &e, std::vector<std::string> &notes) const {
        std::string out;
        if (e.failed()) {
            out += ", failure: persistent";
            notes.push_back("link " + std::to_string(e.link) +
                            ": B+0x04[4] link failure still set after the firmware ran: "
                            "persistent assumed");
        }
        if (field(e.control, 9, 8) != 0) {
            out += ", crc_errors: " + std::to_string(field(e.control, 9, 8));
        }
        return out;
    }

    std::string end_text(const End &end, std::vector<std::string> &notes) const {
        const Node &n = nodes_[static_cast<size_t>(end.socket)];
        const LinkEndRegs &e = *n.link(end.link);
        std::string text = "{socket: " + std::to_string(end.socket) +
                           ", link: " + std::to_string(end.link) + ", " +
                           caps_keys(e.control, e.frequency) + faults_keys(e, notes);
        if (field(e.type, 4, 0) != 0x03) {
            text += ", link_type: " + hex(e.type, 8);
        }
        return text + "}";
    }

    void write_header() {
        std::set<size_t> sizes;
        for (const Node &n : nodes_) {
            for (const DumpFunction *f : n.fn) {
                if (f) {
                    sizes.insert(f->bytes.size());
                }
            }
        }
        std::string size_text;
        for (size_t s : sizes) {
            size_text += (size_text.empty() ? "" : " and ") + std::to_string(s);
        }
        out_.comment("", "Imported from " + file_ + " (lspci hex dump, " + size_text +
                             " bytes per northbridge function): " + std::to_string(nodes_.size()) +
                             (nodes_.size() == 1 ? " node." : " nodes."));
        out_.comment("", "What the board's firmware programmed (routing, node IDs, maps, widths,");
        out_.comment("", "frequencies) is left to the module; the dump gives what the parts are");
        out_.comment("", "and how they are wired. Review every line marked assumed or inferred.");
        out_.comment("", "Assumed for every socket: CPUID 0x80000008 ECX of the family's default.");
        write_build_setting();
    }

    // Which module build the board needs: F3xFC that names no family on a
    // node whose northbridge device ID names one is what
    // HTFABRIC_FAMILY_FROM_DEVICE_ID=1 is for.
    void write_build_setting() {
        std::string unusable;
        for (const Node &n : nodes_) {
            if (n.key_unusable) {
                unusable += (unusable.empty() ? "" : ", ") + std::to_string(n.index);
            }
        }
        if (unusable.empty()) {
            out_.comment("",
                         "Module build: the default HTFABRIC_FAMILY_FROM_DEVICE_ID=0 serves this");
            out_.comment("", "board (F3xFC of every node names its family).");
            return;
        }
        out_.comment("",
                     "Module build: this board needs HTFABRIC_FAMILY_FROM_DEVICE_ID=1: F3xFC of");
        out_.comment("", "node(s) " + unusable +
                             " names no family (older family 0Fh parts), the northbridge device");
        out_.comment("", "ID does. Without it the module stops at node 0, or leaves the node out;");
        out_.comment("", "the commented-out F3xFC lines below stand in for it in a simulation.");
    }

    void write_sockets() {
        out_.blank();
        out_.line("sockets:");
        for (const Node &n : nodes_) {
            const std::string who = "node " + std::to_string(n.index);
            out_.line(
                "  - name: " +
                quoted(who + " (00:" + lower_hex(static_cast<uint32_t>(24 + n.index), 2) + ")"));
            out_.line(std::string("    family: ") + family_name(n.family), n.family_source);
            const auto e8 = n.reg(3, 0xE8);
            if (e8) {
                out_.line("    cores: " + std::to_string(field(*e8, 13, 12) + 1),
                          "F3xE8[13:12] = " + std::to_string(field(*e8, 13, 12)));
                int mp;
                std::string from;
                if (n.family == Fam::F10h) {
                    const uint32_t v = field(*e8, 18, 16);
                    mp = 8 >> (v & 3);
                    from = "F3xE8[18:16] = " + std::to_string(v);
                } else {
                    const uint32_t v = field(*e8, 2, 1);
                    mp = v == 0 ? 1 : v == 1 ? 2 : 8;
                    from = "F3xE8[2:1] = " + std::to_string(v);
                }
                out_.line("    mp_capability: " + std::to_string(mp), from);
            }
            if (n.family == Fam::F10h && n.f(3)) {
                if (const auto f190 = n.reg(3, 0x190)) {
                    out_.line("    disabled_cores: " + hex(field(*f190, 3, 0), 1), "F3x190[3:0]");
                } else {
                    out_.line("    disabled_cores: 0x0", "assumed: F3x190 is not in the dump");
                }
            }
            if (n.f3xfc) {
                out_.line("    model_stepping: " + hex(field(*n.f3xfc, 7, 0), 2), "F3xFC[7:0]");
            }
            if (n.family == Fam::F10h) {
                write_nb_clock(n);
            }
            const uint8_t sb = sb_link(n);
            if (sb < (n.family == Fam::F10h ? 8 : 3)) {
                out_.line("    sb_link: " + std::to_string(sb), "F0x64[10:8]");
            } else {
                warn(n.line(), who + ": F0x64[10:8] = " + std::to_string(sb) +
                                   " is no link of a family 0Fh node: left out, link 0 assumed");
                out_.line("    sb_link: 0",
                          "assumed: F0x64[10:8] = " + std::to_string(sb) + " is no link");
            }
            if (n.key_unusable) {
                const uint32_t fixed = (*n.f3xfc & ~0x0FF00F00u) | 0x00000F00u |
                                       (n.family == Fam::F10h ? 0x00100000u : 0u);
                out_.line("    registers:");
                out_.line("      F3xFC: " + hex(*n.f3xfc, 8),
                          "the dump's value: no family key, the module " +
                              std::string(n.index == 0 ? "stops at node 0"
                                                       : "takes this node for another family") +
                              " unless built with HTFABRIC_FAMILY_FROM_DEVICE_ID=1");
                out_.line("      # F3xFC: " + hex(fixed, 8),
                          "to run on: this line in place of the one above");
                warn(n.line_of(3),
                     who + ": F3xFC reads " + hex(*n.f3xfc, 8) +
                         ", which names neither family 0Fh nor 10h (older family 0Fh parts read 0 "
                         "there): " +
                         (n.index == 0
                              ? "the module takes node 0 for a processor of neither "
                                "family and stops"
                              : "the module takes " + who +
                                    " for a node of another family and goes on with node 0 alone") +
                         ", unless it is built with HTFABRIC_FAMILY_FROM_DEVICE_ID=1, which takes "
                         "the family from the northbridge device ID (" +
                         hex(field(*n.reg(0, 0x00), 31, 16), 4) +
                         " here). The description keeps the dump's value; the commented-out "
                         "F3xFC: " +
                         hex(fixed, 8) + " under it lets the run go on");
            }
            const auto missing = missing_functions(n);
            for (const std::string &m : missing) {
                out_.comment("    ", "not in the dump: " + m);
            }
            write_extended_warning(n);
        }
    }

    void write_nb_clock(const Node &n) {
        std::vector<std::string> assumed;
        std::string text = "    nb_clock: {";
        if (const auto d4 = n.reg(3, 0xD4)) {
            text += "f3xd4_fid: " + hex(field(*d4, 4, 0), 2);
        } else {
            text += "f3xd4_fid: 0x0A";
            assumed.push_back("F3xD4");
        }
        if (const auto a0 = n.reg(3, 0xA0)) {
            text += std::string(", f3xa0_bit8: ") + (field(*a0, 8, 8) ? "true" : "false");
        } else {
            text += ", f3xa0_bit8: false";
            assumed.push_back("F3xA0");
        }
        if (const auto fc = n.reg(3, 0x1FC)) {
            text += std::string(", f3x1fc_valid: ") + (field(*fc, 0, 0) ? "true" : "false") +
                    ", f3x1fc_fid: " + std::to_string(field(*fc, 6, 2)) +
                    ", f3x1fc_offset: " + std::to_string(field(*fc, 16, 14));
        } else {
            text += ", f3x1fc_valid: false";
            assumed.push_back("F3x1FC");
        }
        bool halved = false;
        bool seen = false;
        for (uint16_t r = 0x1E0; r <= 0x1F0; r += 4) {
            if (const auto v = n.reg(4, r)) {
                seen = true;
                halved = halved || field(*v, 16, 16) != 0;
            }
        }
        if (!seen) {
            assumed.push_back("F4x1E0-F4x1F0");
        }
        text += std::string(", halved: ") + (halved ? "true" : "false") + "}";
        out_.line(
            text, assumed.empty() ? "F3xD4, F3xA0, F3x1FC, F4x1E0-F4x1F0"
                                  : "assumed, not in the dump: " + [&] {
                                        std::string s;
                                        for (const auto &a : assumed) {
                                            s += (s.empty() ? "" : ", ") + a;
                                        }
                                        return s;
                                    }());
    }

    void write_extended_warning(const Node &n) {
        if (n.family != Fam::F10h) {
            return;
        }
        std::vector<std::string> missing;
        if (n.f(3) && !n.f(3)->has(0x190)) {
            missing.push_back("F3x190 (disabled cores: none assumed)");
        }
        if (n.f(3) && !n.f(3)->has(0x1FC)) {
            missing.push_back("F3x1FC (northbridge clock: not valid assumed)");
        }
        if (n.f(4) && !n.f(4)->has(0x1E0)) {
            missing.push_back("F4x1E0-F4x1F0 (northbridge clock: not halved assumed)");
        }
        if (missing.empty()) {
            return;
        }
        std::string text;
        for (const auto &m : missing) {
            text += (text.empty() ? "" : ", ") + m;
        }
        warn(n.line_of(3), "node " + std::to_string(n.index) +
                               ": extended registers are not in the dump (lspci -xxx shows 256 "
                               "bytes, -xxxx 4096): " +
                               text);
        out_.comment("    ", "not in the dump (256 bytes): " + text);
    }

    void write_links() {
        if (pairs_.empty() && unpaired_.empty()) {
            return;
        }
        out_.blank();
        if (pairs_.empty()) {
            out_.comment("", "links: none that both ends of are in the dump");
        } else {
            out_.line("links:");
        }
        for (const Pair &p : pairs_) {
            std::vector<std::string> notes;
            out_.line("  - a: " + end_text(p.a, notes));
            out_.line("    b: " + end_text(p.b, notes));
            out_.comment("    ", p.why);
            for (const std::string &note : notes) {
                out_.comment("    ", note);
            }
        }
        for (const End &e : unpaired_) {
            out_.comment("  ", "left out: node " + std::to_string(e.socket) + " link " +
                                   std::to_string(e.link) +
                                   " is connected and coherent, its far end is not in the dump");
        }
    }

    void write_chains() {
        if (chains_.empty()) {
            return;
        }
        out_.blank();
        out_.line("chains:");
        for (const Chain &c : chains_) {
            const LinkEndRegs &e = *nodes_[static_cast<size_t>(c.socket)].link(c.link);
            std::vector<std::string> notes;
            out_.line("  - socket: " + std::to_string(c.socket));
            out_.line("    link: " + std::to_string(c.link),
                      "B+0x18 = " + hex(e.type, 8) + ": non-coherent" +
                          (c.bus ? ", bus " + hex(*c.bus, 2) : ""));
            out_.line("    host: {" + caps_keys(e.control, e.frequency) + faults_keys(e, notes) +
                      "}");
            for (const std::string &note : notes) {
                out_.comment("    ", note);
            }
            out_.line("    devices:", c.devices.empty()
                                          ? "assumed: the dump holds no device of this chain"
                                          : "in the order of their unit IDs (assumed chain order)");
            if (c.devices.empty()) {
                out_.line("      - name: \"assumed device\"",
                          "one device with the default capabilities");
                continue;
            }
            for (const DumpFunction *d : c.devices) {
                write_device(*d);
            }
        }
    }

    void write_device(const DumpFunction &d) {
        const DeviceCaps caps = *device_caps(d);
        const uint32_t h = *d.dword(caps.slave);
        out_.line("      - name: " + quoted(d.address()), d.description.substr(0, 60));
        out_.line("        vendor_device_id: " + hex(*d.dword(0), 8));
        out_.line("        unit_count: " + std::to_string(field(h, 25, 21)),
                  "slave capability at " + hex(caps.slave, 2) + ": unit ID " +
                      std::to_string(field(h, 20, 16)));
        out_.line("        upstream_link: " + std::to_string(field(h, 26, 26)), "Master Host [26]");
        for (int l = 0; l < 2; ++l) {
            const auto control = d.dword(static_cast<uint16_t>(caps.slave + 4 + 4 * l));
            const auto frequency = d.dword(static_cast<uint16_t>(caps.slave + 0x0C + 4 * l));
            if (control && frequency) {
                out_.line("        link" + std::to_string(l) + ": {" +
                          caps_keys(*control, *frequency) + "}");
            }
        }
        if (caps.retry) {
            out_.line("        retry_capability: true");
        }
        if (caps.gen3) {
            out_.line("        gen3_capability: true");
        }
    }

    void write_host() {
        out_.blank();
        if (map_source_ == "none") {
            out_.comment("",
                         "host: F1 is not in the dump: the board's bus ranges are unknown; the "
                         "automatic numbering assumed");
            return;
        }
        switch (bus_plan_) {
            case BusPlan::Defaults:
                out_.comment("",
                             "host: the board's bus ranges (F1xE0-F1xEC) are the automatic ones");
                return;
            case BusPlan::StartIncrement:
                out_.line("host:",
                          "the board's bus ranges (F1xE0-F1xEC) in the automatic numbering");
                if (bus_start_ != 0x00) {
                    out_.line("  bus_start: " + hex(bus_start_, 2));
                }
                if (bus_increment_ != 0x40) {
                    out_.line("  bus_increment: " + hex(bus_increment_, 2));
                }
                return;
            case BusPlan::Rules:
                break;
        }
        if (range_rules_.empty()) {
            out_.comment("",
                         "host: the board programmed no configuration map (F1xE0-F1xEC); the "
                         "automatic numbering assumed");
            return;
        }
        out_.line("host:");
        out_.line("  bus_range:", "the board's bus ranges (F1xE0-F1xEC), not the automatic ones");
        for (const RangeRule &r : range_rules_) {
            const BoardMap &m = *board_map(r.socket, r.link);
            const int node = number_[static_cast<size_t>(r.socket)];
            std::string comment = "F1x" + upper_hex(static_cast<uint32_t>(0xE0 + 4 * m.index)) +
                                  " = " + hex(m.value, 8);
            if (node != r.socket) {
                comment += "; socket " + std::to_string(r.socket) + " is the module's node " +
                           std::to_string(node);
            }
            out_.line("    - {node: " + std::to_string(node < 0 ? r.socket : node) + ", link: " +
                          std::to_string(r.link) + ", secondary: " + hex(r.secondary, 2) +
                          ", subordinate: " + hex(r.subordinate, 2) + "}",
                      comment);
        }
        for (const Chain &c : chains_) {
            if (!board_map(c.socket, c.link)) {
                out_.comment("    ", "node " + std::to_string(c.socket) + " link " +
                                         std::to_string(c.link) +
                                         ": no configuration map on the board; the automatic "
                                         "numbering gives it a range");
            }
        }
    }

    void write() {
        write_header();
        bool any_device = false;
        for (const Chain &c : chains_) {
            any_device = any_device || !c.devices.empty();
        }
        bool any_io = false;
        for (const DumpFunction &f : dump_.functions) {
            any_io = any_io || !is_northbridge(f);
        }
        if (!any_io) {
            out_.comment("", "The dump holds no I/O device: one device per chain assumed.");
        }
        if (short_devices_) {
            out_.comment(
                "", "Some devices show only 64 bytes: their capabilities are not in the dump.");
        }
        write_sockets();
        write_links();
        write_chains();
        write_host();
        (void)any_device;
    }

    enum class BusPlan { Defaults, StartIncrement, Rules };
    struct RangeRule {
        int socket, link;
        uint8_t secondary, subordinate;
    };

    const LspciDump &dump_;
    const std::string &file_;
    std::vector<Node> nodes_;
    std::vector<Pair> pairs_;
    std::vector<End> unpaired_;
    std::vector<Chain> chains_;
    std::vector<BoardMap> maps_;
    std::string map_source_;
    int map_source_node_ = 0;
    std::vector<int> number_;
    std::vector<int> module_order_;
    BusPlan bus_plan_ = BusPlan::Defaults;
    uint8_t bus_start_ = 0, bus_increment_ = 0x40;
    std::vector<RangeRule> range_rules_;
    bool short_devices_ = false;
    Yaml out_;
    std::vector<std::string> warnings_;
};

}  // namespace

ImportResult import_dump(const LspciDump &dump, const std::string &file_name) {
    return Importer(dump, file_name).run();
}

std::vector<DumpNode> dump_nodes(const LspciDump &dump, const std::string &file_name) {
    return Importer(dump, file_name).nodes();
}

ImportResult import_lspci(std::string_view text, const std::string &file_name) {
    return import_dump(parse_lspci(text, file_name), file_name);
}

}  // namespace sim
