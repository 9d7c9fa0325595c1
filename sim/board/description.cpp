// The YAML machine-description loader: the machine part of a description
// (sockets, coherent links, chains and devices), syntax errors, and reading
// the file. The host block is read in host_loader.cpp, the values by the
// readers of yaml_reader.h. The first problem ends the load with one
// DescriptionError that names the file, the line, the key path and the problem.
#include "board/description.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "board/printable.h"
#include "board/yaml_guard.h"
#include "board/yaml_reader.h"
#include "model/validate.h"

namespace sim {

// The parts come from the input (a key as written, a value quoted in the
// problem): they are kept as a terminal may show them.
// A problem of the file as a whole (line 0) names the file alone.
DescriptionError::DescriptionError(std::string file, int line, std::string key, std::string problem)
    : std::runtime_error(line == 0 ? printable(file) + ": " + printable(problem)
                                   : printable(file) + ":" + std::to_string(line) + ": " +
                                         printable(key) + ": " + printable(problem)),
      file_(printable(file)),
      line_(line),
      key_(printable(key)),
      problem_(printable(problem)) {}

namespace {

using namespace yaml;

class DescriptionParser {
  public:
    DescriptionParser(const Loader &loader) : loader_(loader) {}

    Scenario parse(const YAML::Node &root, const std::string &source) {
        Scenario scenario;
        scenario.source = source;
        if (!root.IsDefined() || root.IsNull()) {
            loader_.fail(loader_.root(root), "the description is empty");
        }
        Map top(loader_, loader_.root(root));
        if (auto f = top.take("boot_processor")) {
            scenario.machine.boot_processor = boolean(loader_, *f);
        }
        const Field sockets = top.need("sockets");
        for (const Field &item : sequence(loader_, sockets)) {
            scenario.machine.sockets.push_back(socket(item));
        }
        machine_ = &scenario.machine;
        if (auto f = top.take("links")) {
            for (const Field &item : sequence(loader_, *f)) {
                scenario.machine.links.push_back(coherent_link(item));
            }
        }
        if (auto f = top.take("chains")) {
            for (const Field &item : sequence(loader_, *f)) {
                scenario.machine.chains.push_back(chain(item));
            }
        }
        if (auto f = top.take("host")) {
            scenario.host = parse_host(loader_, *f, scenario.machine);
        }
        top.finish();
        // The rules that span entries (a link end used twice, both ends on
        // one socket, the number of sockets) are the machine's own: checked
        // once, on the finished description, and named at their line.
        if (const auto problem = find_problem(scenario.machine)) {
            loader_.fail({root, problem->path, loader_.line_of_path(problem->path)},
                         problem->problem);
        }
        return scenario;
    }

  private:
    SocketDesc socket(const Field &field) {
        Map map(loader_, field);
        SocketDesc s;
        if (auto f = map.take("name")) {
            s.name = text_value(loader_, *f);
        }
        if (auto f = map.take("family")) {
            const std::string text = lower(scalar_text(loader_, *f, "a family (10h or 0Fh)"));
            if (text == "10h" || text == "0x10" || text == "16") {
                s.family = Family::F10h;
            } else if (text == "0fh" || text == "fh" || text == "0x0f" || text == "0xf" ||
                       text == "15") {
                s.family = Family::F0Fh;
            } else {
                loader_.fail(*f,
                             "expected 10h or 0Fh (also written 0x10 or 16, 0x0F or 15), "
                             "found '" +
                                 f->node.Scalar() + "'" +
                                 (text == "10" || text == "0f" || text == "f"
                                      ? ": write the family in hex with its h, as 10h or 0Fh"
                                      : ""));
            }
        }
        if (auto f = map.take("cores")) {
            s.cores = byte(loader_, *f, rules::CORES);
        }
        if (auto f = map.take("disabled_cores")) {
            s.disabled_cores = byte(loader_, *f, rules::DISABLED_CORES);
        }
        if (auto f = map.take("mp_capability")) {
            s.mp_capability = static_cast<uint8_t>(one_of(loader_, *f, rules::MP_CAPABILITIES));
        }
        if (auto f = map.take("model_stepping")) {
            s.model_stepping = byte(loader_, *f);
        }
        if (auto f = map.take("nb_clock")) {
            Map clock(loader_, *f);
            if (auto g = clock.take("f3xd4_fid")) {
                s.nb_clock.f3xd4_fid = byte(loader_, *g, 0, 31);
            }
            if (auto g = clock.take("f3x1fc_valid")) {
                s.nb_clock.f3x1fc_valid = boolean(loader_, *g);
            }
            if (auto g = clock.take("f3x1fc_fid")) {
                s.nb_clock.f3x1fc_fid = byte(loader_, *g, 0, 31);
            }
            if (auto g = clock.take("f3x1fc_offset")) {
                s.nb_clock.f3x1fc_offset = byte(loader_, *g, 0, 7);
            }
            if (auto g = clock.take("f3xa0_bit8")) {
                s.nb_clock.f3xa0_bit8 = boolean(loader_, *g);
            }
            if (auto g = clock.take("halved")) {
                s.nb_clock.halved = boolean(loader_, *g);
            }
            clock.finish();
        }
        if (auto f = map.take("sb_link")) {
            s.sb_link = byte(loader_, *f, rules::links(s.family));
        }
        if (auto f = map.take("cpuid_ecx")) {
            s.cpuid_ecx = dword(loader_, *f);
        }
        if (auto f = map.take("stale_token")) {
            s.stale_token = byte(loader_, *f, rules::STALE_TOKEN);
        }
        if (auto f = map.take("registers")) {
            Map regs(loader_, *f);
            std::map<uint32_t, std::string> names;  // F3xE8 and f3xe8 are one register
            for (auto it = f->node.begin(); it != f->node.end(); ++it) {
                const std::string name = it->first.Scalar();
                const Field value = *regs.take(name);
                const uint32_t key = register_key(value, name);
                if (const auto [at, fresh] = names.emplace(key, name); !fresh) {
                    loader_.fail(value, "the same register as " + at->second);
                }
                s.overrides[key] = dword(loader_, value);
            }
            regs.finish();
        }
        map.finish();
        return s;
    }

    // "F3xE8" -> (3 << 12) | 0xE8. A northbridge answers in functions 0 to 4.
    uint32_t register_key(const Field &field, const std::string &name) const {
        const bool shape = name.size() >= 4 && (name[0] == 'F' || name[0] == 'f') &&
                           name[1] >= '0' && name[1] <= '9' && (name[2] == 'x' || name[2] == 'X') &&
                           name.size() <= 6;
        const auto offset = shape ? parse_number_text("0x" + name.substr(3)) : std::nullopt;
        if (!offset) {
            loader_.fail(field,
                         "not a register name (write it as F3xE8: function, x, offset in hex)");
        }
        if (name[1] > '4') {
            loader_.fail(field, std::string("function ") + name[1] +
                                    " does not exist (a northbridge has functions 0 to 4)");
        }
        if (*offset > 0xFFC || (*offset & 3) != 0) {
            loader_.fail(field, "register offset " + hex(*offset) +
                                    " is not a dword offset from 0x0 to 0xFFC");
        }
        return (static_cast<uint32_t>(name[1] - '0') << 12) | static_cast<uint32_t>(*offset);
    }

    // The value of a socket or link number, when the field holds a number.
    static std::optional<uint64_t> index_text(const Field &field) {
        return field.node.IsScalar() ? parse_number_text(field.node.Scalar()) : std::nullopt;
    }

    // socket, link and sublink of an end; checks that both exist.
    std::pair<uint8_t, uint8_t> socket_and_link(Map &map) {
        const Field socket_field = map.need("socket");
        const size_t n = machine_->sockets.size();
        if (const auto index = index_text(socket_field)) {
            if (const auto problem = rules::socket_problem(*index, n)) {
                loader_.fail(socket_field, *problem);
            }
        }
        const uint8_t socket = byte(loader_, socket_field, 0, static_cast<uint8_t>(n - 1));
        const Family family = machine_->sockets[socket].family;
        const Field link_field = map.need("link");
        if (const auto index = index_text(link_field)) {
            if (const auto problem = rules::link_problem(*index, family)) {
                loader_.fail(link_field, *problem);
            }
        }
        uint8_t link = byte(loader_, link_field, rules::links(family));
        if (auto f = map.take("sublink")) {
            const uint8_t sublink = byte(loader_, *f, 0, 1);
            if (family != Family::F10h) {
                loader_.fail(*f, "only family 10h links have sublinks");
            }
            if (link > 3) {
                loader_.fail(*f, "give the sublink with link 0 to 3 (link " + std::to_string(link) +
                                     " is already sublink 1)");
            }
            link = static_cast<uint8_t>(link + 4 * sublink);
        }
        return {socket, link};
    }

    LinkEnd link_end(const Field &field) {
        Map map(loader_, field);
        LinkEnd end;
        std::tie(end.socket, end.link) = socket_and_link(map);
        link_end_details(loader_, map, end.caps, end.faults);
        if (auto f = map.take("link_type")) {
            end.link_type = dword(loader_, *f);
        }
        map.finish();
        return end;
    }

    CoherentLinkDesc coherent_link(const Field &field) {
        Map map(loader_, field);
        CoherentLinkDesc link;
        link.a = link_end(map.need("a"));
        const Field b = map.need("b");
        link.b = link_end(b);
        map.finish();
        return link;
    }

    ChainDesc chain(const Field &field) {
        Map map(loader_, field);
        ChainDesc c;
        std::tie(c.socket, c.link) = socket_and_link(map);
        if (auto f = map.take("host")) {
            Map end(loader_, *f);
            link_end_details(loader_, end, c.host_caps, c.host_faults);
            end.finish();
        }
        if (auto f = map.take("devices")) {
            for (const Field &item : sequence(loader_, *f)) {
                c.devices.push_back(device(item));
            }
        }
        if (auto f = map.take("reachable_devices")) {
            const uint64_t n = number(loader_, *f, 0, c.devices.size());
            c.reachable_devices = static_cast<size_t>(n);
        }
        map.finish();
        return c;
    }

    DeviceDesc device(const Field &field) {
        Map map(loader_, field);
        DeviceDesc d;
        if (auto f = map.take("name")) {
            d.name = text_value(loader_, *f);
        }
        if (auto f = map.take("vendor_device_id")) {
            d.vendor_device_id = dword(loader_, *f);
        }
        if (auto f = map.take("unit_count")) {
            d.unit_count = byte(loader_, *f, rules::UNIT_COUNT);
        }
        if (auto f = map.take("upstream_link")) {
            d.upstream_link = byte(loader_, *f, rules::UPSTREAM_LINK);
        }
        for (size_t i = 0; i < 2; ++i) {
            if (auto f = map.take("link" + std::to_string(i))) {
                Map end(loader_, *f);
                link_end_details(loader_, end, d.links[i].caps, d.links[i].faults);
                if (auto e = end.take("errors")) {
                    d.links[i].pending_errors = byte(loader_, *e, rules::LINK_ERRORS);
                }
                end.finish();
            }
        }
        if (auto f = map.take("retry_capability")) {
            d.retry_capability = boolean(loader_, *f);
        }
        if (auto f = map.take("gen3_capability")) {
            d.gen3_capability = boolean(loader_, *f);
        }
        if (auto f = map.take("ht_revision")) {
            d.ht_revision = ht_revision(loader_, *f);
        }
        if (auto f = map.take("unit_id_sticks")) {
            d.unit_id_sticks = boolean(loader_, *f);
        }
        if (auto f = map.take("slave_capability")) {
            d.slave_capability = boolean(loader_, *f);
        }
        if (auto f = map.take("capability_loop")) {
            d.capability_loop = boolean(loader_, *f);
        }
        if (auto f = map.take("capabilities")) {
            for (const Field &item : sequence(loader_, *f)) {
                d.capabilities.push_back(capability(item));
            }
            if (d.capabilities.empty()) {
                loader_.fail(*f,
                             "an empty list: leave the key out for the default layout, or "
                             "give slave_capability: false for a device without capabilities");
            }
        }
        if (auto f = map.take("capability_loop_to")) {
            d.capability_loop_to = static_cast<size_t>(number(loader_, *f, 0, 47));
        }
        map.finish();
        return d;
    }

    // One entry of a device's capability list: one of the module's kinds, or
    // a foreign capability by its ID or its whole header; and its offset.
    CapabilityDesc capability(const Field &field) {
        Map map(loader_, field);
        CapabilityDesc c;
        auto kind = map.take("kind");
        auto id = map.take("id");
        auto header = map.take("header");
        const int given = (kind ? 1 : 0) + (id ? 1 : 0) + (header ? 1 : 0);
        if (given != 1) {
            loader_.fail(given == 0 ? field : (kind && id ? *id : *header),
                         "give one of kind (slave, retry or gen3), id or header");
        }
        if (kind) {
            const std::string k = text_value(loader_, *kind);
            if (k == "slave") {
                c.kind = CapabilityDesc::Kind::Slave;
            } else if (k == "retry") {
                c.kind = CapabilityDesc::Kind::Retry;
            } else if (k == "gen3") {
                c.kind = CapabilityDesc::Kind::Gen3;
            } else {
                loader_.fail(*kind, "expected slave, retry or gen3, found '" + k +
                                        "' (a foreign capability is given by id or header)");
            }
        } else if (id) {
            c.header = byte(loader_, *id);
        } else {
            c.header = dword(loader_, *header);
        }
        c.offset = static_cast<uint16_t>(number(loader_, map.need("offset"), 0, 0xFC));
        map.finish();
        return c;
    }

    const Loader &loader_;
    MachineDesc *machine_ = nullptr;
};

std::vector<std::string> text_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The plain key that starts at `start` of the line ("cores" in "   cores: 2"),
// or empty.
std::string key_at(const std::string &line, size_t start) {
    const size_t colon = line.find(':', start);
    if (start >= line.size() || colon == std::string::npos || colon <= start) {
        return "";
    }
    const std::string key = line.substr(start, colon - start);
    const bool plain = std::all_of(key.begin(), key.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    return plain ? key : "";
}

size_t first_text(const std::string &line, size_t from = 0) {
    const size_t at = line.find_first_not_of(" \t", from);
    return at == std::string::npos ? line.size() : at;
}

bool blank_or_comment(const std::string &line) {
    const size_t at = first_text(line);
    return at == line.size() || line[at] == '#' || line[at] == '\r';
}

// The key path of the line of a syntax error ("sockets[0].cores"), read off
// the indentation of the lines above it; "(syntax)" when the line holds no
// key. The text does not parse, so this is a best reading of its layout: block
// keys and list items, and the first key after an opening brace.
std::string key_path_at(const std::vector<std::string> &lines, int line_number) {
    if (line_number < 1 || line_number > static_cast<int>(lines.size())) {
        return "(syntax)";
    }
    const auto n = static_cast<size_t>(line_number - 1);
    const std::string &current = lines[n];
    size_t start = first_text(current);
    // Dashes and opening braces before the key: list items and flow maps.
    std::vector<size_t> dashes;
    while (start < current.size() &&
           (current[start] == '-' || current[start] == '{' || current[start] == '[')) {
        if (current[start] == '-') {
            dashes.push_back(start);
        }
        start = first_text(current, start + 1);
    }
    const std::string key = key_at(current, start);
    if (key.empty()) {
        return "(syntax)";
    }
    std::vector<std::string> parts{key};
    // Index of the list item whose dash is at `column`, on line `at`.
    auto item_index = [&](size_t at, size_t column) {
        size_t index = 0;
        for (size_t i = at; i-- > 0;) {
            if (blank_or_comment(lines[i])) {
                continue;
            }
            const size_t c = first_text(lines[i]);
            if (c < column || (c == column && lines[i][c] != '-')) {
                break;
            }
            if (c == column) {
                ++index;
            }
        }
        return index;
    };
    size_t indent = start;
    for (auto it = dashes.rbegin(); it != dashes.rend(); ++it) {
        parts.back() = "[" + std::to_string(item_index(n, *it)) + "]." + parts.back();
        indent = *it;
    }
    bool in_item = !dashes.empty();
    for (size_t i = n; i-- > 0;) {
        const std::string &line = lines[i];
        if (blank_or_comment(line)) {
            continue;
        }
        const size_t c = first_text(line);
        // A list's dashes may stand at the indentation of its parent key.
        if (c > indent || (c == indent && !(in_item && line[c] != '-'))) {
            continue;
        }
        if (line[c] == '-') {
            parts.back() = "[" + std::to_string(item_index(i, c)) + "]." + parts.back();
            in_item = true;
        } else {
            const std::string parent = key_at(line, c);
            if (parent.empty()) {
                break;
            }
            parts.push_back(parent);
            in_item = false;
        }
        indent = c;
    }
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        path += (path.empty() || (*it)[0] == '[' ? "" : ".") + *it;
    }
    // "[0].cores" joins its list as "sockets[0].cores".
    std::string joined;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '.' && i + 1 < path.size() && path[i + 1] == '[') {
            continue;
        }
        joined += path[i];
    }
    return joined;
}

// The column of the first key of a line, past its dashes and braces.
size_t key_column(const std::string &line) {
    size_t start = first_text(line);
    while (start < line.size() &&
           (line[start] == '-' || line[start] == '{' || line[start] == '[')) {
        start = first_text(line, start + 1);
    }
    return start;
}

// The key path of line `line_number` as if its key stood at `column`.
std::string key_path_at_column(std::vector<std::string> lines, int line_number, size_t column) {
    std::string &line = lines[static_cast<size_t>(line_number - 1)];
    line = std::string(column, ' ') + line.substr(first_text(line));
    return key_path_at(lines, line_number);
}

// The last line above `line_number` that holds more than a comment; 0 when none.
int line_above(const std::vector<std::string> &lines, int line_number) {
    for (int i = line_number - 1; i >= 1; --i) {
        if (!blank_or_comment(lines[static_cast<size_t>(i - 1)])) {
            return i;
        }
    }
    return 0;
}

// Where a flow collection ('{' or '[') that is never closed was opened, at or
// before `line_number`: its line and column; none when every one is closed.
std::optional<std::pair<int, size_t>> unclosed_flow(const std::vector<std::string> &lines,
                                                    int line_number) {
    std::vector<std::pair<int, size_t>> open;
    for (int l = 1; l <= line_number && l <= static_cast<int>(lines.size()); ++l) {
        const std::string &line = lines[static_cast<size_t>(l - 1)];
        char quote = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
                break;
            } else if (c == '{' || c == '[') {
                open.emplace_back(l, i);
            } else if ((c == '}' || c == ']') && !open.empty()) {
                open.pop_back();
            }
        }
    }
    if (open.empty()) {
        return std::nullopt;
    }
    return open.front();
}

// A syntax error as a person would have it said: its line, the key path and
// the problem, read off the layout of a text that does not parse.
DescriptionError syntax_error(const std::string &name, const std::vector<std::string> &lines,
                              int line, const std::string &message) {
    const std::string &current =
        line <= static_cast<int>(lines.size()) ? lines[static_cast<size_t>(line - 1)] : "";
    const int above = line_above(lines, line);
    const std::string above_text = above > 0 ? lines[static_cast<size_t>(above - 1)] : "";
    // A flow map or list never closed: yaml-cpp notices at a later line; the
    // fault is where it opened.
    if (message.find("flow not found") != std::string::npos) {
        if (const auto opened = unclosed_flow(lines, line)) {
            const std::string &text = lines[static_cast<size_t>(opened->first - 1)];
            std::string path = key_path_at(lines, opened->first);
            // "- {cores: 2": the flow is the list item, not its first key.
            if (key_column(text) > opened->second && path.find('.') != std::string::npos) {
                path = path.substr(0, path.rfind('.'));
            }
            return DescriptionError(name, opened->first, path,
                                    std::string("YAML syntax error: the '") + text[opened->second] +
                                        "' opened here is never closed (" + message + ")");
        }
    }
    // Tabs: YAML takes no tab as indentation; the key is read as a sibling
    // of the key above it, which is what the writer meant.
    if (current.find('\t') != std::string::npos &&
        current.find_first_not_of(" \t") != std::string::npos &&
        current.substr(0, current.find_first_not_of(" \t")).find('\t') != std::string::npos &&
        above > 0) {
        return DescriptionError(
            name, line, key_path_at_column(lines, line, key_column(above_text)),
            "YAML syntax error: " + message + " (YAML does not allow tabs for indentation)");
    }
    // A key indented deeper than the key above it, which already has a value
    // on its line: the two were meant to line up.
    const size_t column = key_column(current);
    const std::string key = key_at(current, column);
    if (above > 0 && !key.empty() && column > key_column(above_text)) {
        const std::string above_key = key_at(above_text, key_column(above_text));
        const size_t colon = above_text.find(':', key_column(above_text));
        const bool has_value = !above_key.empty() && colon != std::string::npos &&
                               first_text(above_text, colon + 1) < above_text.size() &&
                               above_text[first_text(above_text, colon + 1)] != '#';
        if (has_value) {
            return DescriptionError(name, line,
                                    key_path_at_column(lines, line, key_column(above_text)),
                                    "YAML syntax error: '" + key + "' is indented further than '" +
                                        above_key + "' on line " + std::to_string(above) +
                                        ", which has a value already; keys of one map line up");
        }
    }
    std::string problem = "YAML syntax error: " + message;
    if (current.find('\t') != std::string::npos) {
        problem += " (YAML does not allow tabs for indentation)";
    }
    return DescriptionError(name, line, key_path_at(lines, line), problem);
}

// What is not a description at all, told before YAML reads it: binary data,
// and the register dump 'import' reads ("00:18.0 Host bridge: ..." followed
// by "00: 22 10 ...").
void refuse_what_is_no_description(const std::string &text, const std::string &name) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            char offset[32];
            std::snprintf(offset, sizeof offset, "0x%zX", i);
            throw DescriptionError(name, 0, "(file)",
                                   std::string("binary data (a control byte at offset ") + offset +
                                       "), not a machine description");
        }
    }
    const auto lines = text_lines(text);
    auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto device_header = [&](const std::string &l) {
        // bus:device.function, optionally after a domain: "0000:00:18.0 ".
        const size_t dot = l.find('.');
        return dot != std::string::npos && dot >= 5 && dot + 2 < l.size() && l[dot - 3] == ':' &&
               is_hex(l[dot - 1]) && is_hex(l[dot - 2]) && is_hex(l[dot + 1]) && l[dot + 2] == ' ';
    };
    auto hex_line = [&](const std::string &l) {
        return l.size() >= 6 && l.rfind("00: ", 0) == 0 && is_hex(l[4]) && is_hex(l[5]);
    };
    size_t first = 0;
    while (first < lines.size() && blank_or_comment(lines[first])) {
        ++first;
    }
    if (first + 1 < lines.size() && device_header(lines[first]) && hex_line(lines[first + 1])) {
        throw DescriptionError(name, static_cast<int>(first) + 1, "(document)",
                               "this looks like a register dump (lspci -xxx), not a machine "
                               "description: 'htfabric-sim import " +
                                   (name == STDIN_NAME ? std::string("-") : name) +
                                   "' makes a description of it");
    }
}

}  // namespace

Scenario load_scenario_text(const std::string &text, const std::string &name) {
    const Loader loader(name);
    YAML::Node root;
    refuse_what_is_no_description(text, name);
    try {
        refuse_unbounded_yaml(text);
        const std::vector<YAML::Node> documents = YAML::LoadAll(text);
        if (!documents.empty()) {
            root = documents.front();
        }
        // A second document would be silently ignored: refuse it. Empty
        // documents (a trailing "---") carry nothing and are let through.
        for (size_t i = 1; i < documents.size(); ++i) {
            if (documents[i].IsDefined() && !documents[i].IsNull()) {
                throw DescriptionError(name, Loader::line_of(documents[i], 1), "(document)",
                                       "a description is one YAML document; this is document " +
                                           std::to_string(i + 1));
            }
        }
    } catch (const YamlTooLarge &e) {
        throw DescriptionError(name, e.mark().is_null() ? 1 : e.mark().line + 1, "(document)",
                               e.what());
    } catch (const YAML::Exception &e) {
        const auto lines = text_lines(text);
        int line = e.mark.is_null() ? 1 : e.mark.line + 1;
        // An error found at the end of the text belongs to its last line.
        while (line > 1 && (line > static_cast<int>(lines.size()) ||
                            lines[static_cast<size_t>(line - 1)].find_first_not_of(" \t\r") ==
                                std::string::npos)) {
            --line;
        }
        throw syntax_error(name, lines, line, e.msg);
    }
    return DescriptionParser(loader).parse(root, name);
}

namespace {

std::string size_text(size_t limit) {
    return limit % (1024 * 1024) == 0 ? std::to_string(limit / (1024 * 1024)) + " MiB"
                                      : std::to_string(limit) + " bytes";
}

// Reads the whole of an open descriptor, refusing more than the limit as soon
// as it is passed (a device that never ends is not read into memory).
std::string read_all(int fd, const std::string &name, const InputKind &kind) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw DescriptionError(name, 0, "(file)",
                                   std::string("cannot be read: ") + std::strerror(errno));
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > kind.limit) {
            throw DescriptionError(
                name, 0, "(file)",
                "is larger than " + size_text(kind.limit) + ": not " + kind.what);
        }
    }
}

}  // namespace

const InputKind DESCRIPTION_INPUT{MAX_DESCRIPTION_BYTES, "a machine description"};

std::string read_input_file(const std::string &path, const InputKind &kind) {
    if (path == "-") {
        return read_all(STDIN_FILENO, STDIN_NAME, kind);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw DescriptionError(path, 0, "(file)",
                               std::string("cannot be read: ") + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            throw DescriptionError(path, 0, "(file)",
                                   std::string("is a directory, not ") + kind.what);
        }
        if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kind.limit) {
            throw DescriptionError(
                path, 0, "(file)",
                "is larger than " + size_text(kind.limit) + ": not " + kind.what);
        }
    }
    return read_all(fd, path, kind);
}

Scenario load_scenario_file(const std::string &path) {
    return load_scenario_text(read_input_file(path, DESCRIPTION_INPUT),
                              path == "-" ? STDIN_NAME : path);
}

Scenario builtin_example() {
    return load_scenario_text(builtin_example_text(), "(built-in example)");
}

}  // namespace sim
