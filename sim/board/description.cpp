// The YAML machine-description loader. Every value is checked where it is
// read, and the first problem ends the load with one DescriptionError that
// names the file, the line, the key path and the problem.
//
// Numbers are parsed from the scalar's own text (decimal, 0x hex, 0b binary):
// yaml-cpp's conversions would read a leading zero as octal and a uint8_t as
// a character.
#include "board/description.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/validate.h"

namespace sim {

DescriptionError::DescriptionError(std::string file, int line, std::string key, std::string problem)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + key + ": " + problem),
      file_(std::move(file)),
      line_(line),
      key_(std::move(key)),
      problem_(std::move(problem)) {}

namespace {

std::string hex(uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::uppercase << std::hex << value;
    return out.str();
}

// One value of the description, with where it sits.
struct Field {
    YAML::Node node;
    std::string path;
    int line;
};

class Loader {
  public:
    explicit Loader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const Field &field, const std::string &problem) const {
        throw DescriptionError(file_, field.line, field.path, problem);
    }

    Field root(const YAML::Node &node) const { return {node, "(document)", line_of(node, 1)}; }

    // Every entry the parser meets, by key path, so that a rule broken by the
    // finished description can be named at its line.
    const Field &note(const Field &field) const {
        lines_.emplace(field.path, field.line);
        return field;
    }
    // The line of the entry at `path`, or of the nearest entry around it.
    int line_of_path(std::string path) const {
        for (;;) {
            if (auto it = lines_.find(path); it != lines_.end()) {
                return it->second;
            }
            const size_t cut = path.find_last_of(".[");
            if (cut == std::string::npos || cut == 0) {
                return 1;
            }
            path.resize(cut);
        }
    }

    static int line_of(const YAML::Node &node, int fallback) {
        if (!node.IsDefined() || node.Mark().is_null()) {
            return fallback;
        }
        return node.Mark().line + 1;
    }

  private:
    std::string file_;
    mutable std::map<std::string, int> lines_;
};

// Whether `a` is `b` with at most two letters changed, added or dropped.
bool close_spelling(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()] <= 2;
}

// A map under parse: hands out its entries by key and refuses, at the end,
// every key that nobody asked for.
class Map {
  public:
    Map(const Loader &loader, const Field &field) : loader_(loader), field_(field) {
        if (!field.node.IsMap()) {
            loader.fail(field, field.node.IsNull() ? "expected a map of keys, found nothing"
                                                   : "expected a map of keys");
        }
        for (auto it = field.node.begin(); it != field.node.end(); ++it) {
            // The iterator hands out a temporary pair: keep copies of the nodes.
            const YAML::Node key = it->first;
            const YAML::Node value = it->second;
            const int line = Loader::line_of(key, field.line);
            if (!key.IsScalar()) {
                loader.fail({key, field.path, line}, "a key must be a plain name");
            }
            const std::string name = key.Scalar();
            if (entries_.count(name) != 0) {
                loader.fail({key, path_of(name), line}, "duplicate key");
            }
            order_.push_back(name);
            key_lines_[name] = line;
            // A value that is empty sits on its key's line.
            entries_[name] = loader.note(
                Field{value, path_of(name), value.IsNull() ? line : Loader::line_of(value, line)});
        }
    }

    std::optional<Field> take(const std::string &key) {
        taken_.insert(key);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    Field need(const std::string &key) {
        auto value = take(key);
        if (!value) {
            // A misspelt required key would otherwise be reported as missing
            // and its own line never named. Keys of one or two letters ("a",
            // "b") are close to too much to guess at.
            for (const auto &name : order_) {
                if (key.size() >= 4 && taken_.count(name) == 0 && close_spelling(name, key)) {
                    loader_.fail(key_field(name), "unknown key (did you mean " + key + "?)");
                }
            }
            loader_.fail({field_.node, path_of(key), field_.line}, "missing (required)");
        }
        return *value;
    }

    bool has(const std::string &key) const { return entries_.count(key) != 0; }

    // Refuses the first key that the parser did not ask for.
    void finish() const {
        for (const auto &name : order_) {
            if (taken_.count(name) == 0) {
                loader_.fail(key_field(name), "unknown key");
            }
        }
    }

    const Field &field() const { return field_; }

  private:
    // An entry as a complaint about its key: on the key's line, where a block
    // value starts only on the next one.
    Field key_field(const std::string &name) const {
        Field field = entries_.at(name);
        field.line = key_lines_.at(name);
        return field;
    }

    std::string path_of(const std::string &key) const {
        return field_.path == "(document)" ? key : field_.path + "." + key;
    }

    const Loader &loader_;
    Field field_;
    std::map<std::string, Field> entries_;
    std::vector<std::string> order_;
    std::map<std::string, int> key_lines_;
    std::set<std::string> taken_;
};

std::vector<Field> sequence(const Loader &loader, const Field &field) {
    if (!field.node.IsSequence()) {
        loader.fail(field, "expected a list");
    }
    std::vector<Field> items;
    for (size_t i = 0; i < field.node.size(); ++i) {
        const YAML::Node item = field.node[i];
        items.push_back(loader.note(
            {item, field.path + "[" + std::to_string(i) + "]", Loader::line_of(item, field.line)}));
    }
    return items;
}

std::string scalar_text(const Loader &loader, const Field &field, const char *what) {
    if (!field.node.IsScalar()) {
        loader.fail(field, std::string("expected ") + what);
    }
    return field.node.Scalar();
}

std::optional<uint64_t> parse_number_text(const std::string &text) {
    int base = 10;
    size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        start = 2;
    }
    if (start >= text.size()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= base) {
            return std::nullopt;
        }
        // A number too big for any key saturates, so that the range check
        // names it as out of range rather than as not a number.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            value = UINT64_MAX;
            continue;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return value;
}

bool negative_number(const std::string &text) {
    return text.size() > 1 && text[0] == '-' && parse_number_text(text.substr(1)).has_value();
}

[[noreturn]] void out_of_range(const Loader &loader, const Field &field, const std::string &text,
                               uint64_t lo, uint64_t hi) {
    loader.fail(field, rules::out_of_range(text, {lo, hi}));
}

uint64_t number(const Loader &loader, const Field &field, uint64_t lo, uint64_t hi) {
    const std::string text = scalar_text(loader, field, "a number");
    const auto value = parse_number_text(text);
    if (!value) {
        // Every key is unsigned: a negative number is below its range.
        if (negative_number(text)) {
            out_of_range(loader, field, text, lo, hi);
        }
        loader.fail(field,
                    "expected a number (decimal, 0x hex or 0b binary), found '" + text + "'");
    }
    if (*value < lo || *value > hi) {
        out_of_range(loader, field, text, lo, hi);
    }
    return *value;
}

uint8_t byte(const Loader &loader, const Field &field, uint8_t lo = 0, uint8_t hi = 0xFF) {
    return static_cast<uint8_t>(number(loader, field, lo, hi));
}

// A byte whose allowed values a rule of the description gives.
uint8_t byte(const Loader &loader, const Field &field, rules::Range range) {
    return static_cast<uint8_t>(number(loader, field, range.lo, range.hi));
}

uint16_t word16(const Loader &loader, const Field &field) {
    return static_cast<uint16_t>(number(loader, field, 0, 0xFFFF));
}

uint32_t dword(const Loader &loader, const Field &field) {
    return static_cast<uint32_t>(number(loader, field, 0, 0xFFFFFFFFu));
}

uint64_t one_of(const Loader &loader, const Field &field, const std::vector<uint64_t> &allowed) {
    const std::string text = scalar_text(loader, field, "a number");
    const auto value = parse_number_text(text);
    if (!value && !negative_number(text)) {
        loader.fail(field,
                    "expected a number (decimal, 0x hex or 0b binary), found '" + text + "'");
    }
    if (!value || std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
        loader.fail(field, rules::not_allowed(text, allowed));
    }
    return *value;
}

bool boolean(const Loader &loader, const Field &field) {
    const std::string text = scalar_text(loader, field, "true or false");
    if (text == "true" || text == "True" || text == "TRUE") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return false;
    }
    loader.fail(field, "expected true or false, found '" + text + "'");
}

// A boolean hook answer: true, false, or the raw 32-bit value the hook returns
// (only its low byte counts for the module).
HtBool hook_answer(const Loader &loader, const Field &field) {
    const std::string text = scalar_text(loader, field, "true, false or a number");
    if (text == "true" || text == "True" || text == "TRUE") {
        return 1;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return 0;
    }
    if (!parse_number_text(text)) {
        loader.fail(field, "expected true, false or a number, found '" + text + "'");
    }
    return dword(loader, field);
}

std::string text_value(const Loader &loader, const Field &field) {
    return scalar_text(loader, field, "a name");
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Frequency codes by link clock in MHz; code 15 is vendor-specific.
constexpr uint16_t FREQUENCY_MHZ[15] = {200,  300,  400,  500,  600,  800,  1000, 1200,
                                        1400, 1600, 1800, 2000, 2200, 2400, 2600};

// A frequency mask: a 16-bit number, or a list of link clocks in MHz
// ("vendor" standing for code 15).
uint16_t frequency_mask(const Loader &loader, const Field &field) {
    if (!field.node.IsSequence()) {
        return word16(loader, field);
    }
    uint16_t mask = 0;
    for (const Field &item : sequence(loader, field)) {
        const std::string text = scalar_text(loader, item, "a link clock in MHz");
        if (text == "vendor") {
            mask = static_cast<uint16_t>(mask | 0x8000u);
            continue;
        }
        const auto mhz = parse_number_text(text);
        const auto *code = mhz ? std::find(std::begin(FREQUENCY_MHZ), std::end(FREQUENCY_MHZ), *mhz)
                               : std::end(FREQUENCY_MHZ);
        if (code == std::end(FREQUENCY_MHZ)) {
            loader.fail(item, "'" + text +
                                  "' is not a link clock (200, 300, 400, 500, 600, 800, 1000 ... "
                                  "2600 MHz, or vendor)");
        }
        mask = static_cast<uint16_t>(mask | (1u << (code - std::begin(FREQUENCY_MHZ))));
    }
    return mask;
}

uint8_t width_code(const Loader &loader, const Field &field) {
    switch (one_of(loader, field, {2, 4, 8, 16})) {
        case 2:
            return 4;
        case 4:
            return 5;
        case 8:
            return 0;
        default:
            return 1;
    }
}

// Width and frequency capabilities and faults of one link end, as far as the
// map gives them.
void link_end_details(const Loader &loader, Map &map, LinkEndCaps &caps, LinkFaults &faults) {
    for (const char *direction : {"in", "out"}) {
        const std::string bits_key = std::string("width_") + direction;
        const std::string code_key = bits_key + "_code";
        uint8_t &code = std::string(direction) == "in" ? caps.width_in_code : caps.width_out_code;
        auto bits = map.take(bits_key);
        auto raw = map.take(code_key);
        if (bits && raw) {
            loader.fail(*raw, "give " + bits_key + " or " + code_key + ", not both");
        }
        if (bits) {
            code = width_code(loader, *bits);
        }
        if (raw) {
            code = byte(loader, *raw, 0, 7);
        }
    }
    if (auto f = map.take("freq_cap")) {
        caps.freq_cap = frequency_mask(loader, *f);
    }
    if (auto f = map.take("failure")) {
        const std::string mode = text_value(loader, *f);
        if (mode == "none") {
            faults.failure = FailureMode::None;
        } else if (mode == "once") {
            faults.failure = FailureMode::Once;
        } else if (mode == "persistent") {
            faults.failure = FailureMode::Persistent;
        } else {
            loader.fail(*f, "expected none, once or persistent, found '" + mode + "'");
        }
    }
    if (auto f = map.take("crc_errors")) {
        faults.crc_errors = byte(loader, *f, rules::CRC_ERRORS);
    }
}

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
            scenario.host = host(*f);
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
                loader_.fail(*f, "expected 10h or 0Fh, found '" + f->node.Scalar() + "'");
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
                end.finish();
            }
        }
        if (auto f = map.take("retry_capability")) {
            d.retry_capability = boolean(loader_, *f);
        }
        if (auto f = map.take("gen3_capability")) {
            d.gen3_capability = boolean(loader_, *f);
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
        map.finish();
        return d;
    }

    // ---- the host block ----

    template <typename Rule, typename Parse>
    std::vector<Rule> rules(const Field &field, Parse parse) {
        std::vector<Rule> list;
        if (field.node.IsNull()) {
            loader_.fail(field, "expected a list of rules ([] installs the hook with no rule)");
        }
        for (const Field &item : sequence(loader_, field)) {
            Map map(loader_, item);
            list.push_back(parse(map));
            map.finish();
        }
        return list;
    }

    void match(Map &map, const char *key, std::optional<uint8_t> &slot, uint8_t hi = 0xFF) {
        if (auto f = map.take(key)) {
            slot = byte(loader_, *f, 0, hi);
        }
    }

    void set8(Map &map, const char *key, std::optional<uint8_t> &slot) {
        if (auto f = map.take(key)) {
            slot = byte(loader_, *f);
        }
    }

    void set_mask(Map &map, const char *key, std::optional<uint16_t> &slot) {
        if (auto f = map.take(key)) {
            slot = frequency_mask(loader_, *f);
        }
    }

    void answer(Map &map, HtBool &result) {
        if (auto f = map.take("result")) {
            result = hook_answer(loader_, *f);
        }
    }

    // Bytes of a unit-ID list, given raw or as renumbering pairs and chain
    // entries. A raw list must end as the module reads it, or the module
    // would read past it.
    std::vector<uint8_t> unit_id_list(Map &map) {
        auto raw = map.take("list");
        auto renumber = map.take("renumber");
        auto chain_part = map.take("chain");
        if (raw && (renumber || chain_part)) {
            loader_.fail(*raw, "give list, or renumber and chain, not both");
        }
        std::vector<uint8_t> bytes;
        if (raw) {
            for (const Field &item : sequence(loader_, *raw)) {
                bytes.push_back(byte(loader_, item));
            }
            size_t i = 0;
            while (i < bytes.size() && bytes[i] != 0xFF) {
                i += 2;
            }
            ++i;
            while (i < bytes.size() && bytes[i] != 0xFF) {
                ++i;
            }
            if (i >= bytes.size()) {
                loader_.fail(*raw,
                             "the list must end its renumbering pairs and its chain part "
                             "each with 0xFF");
            }
            return bytes;
        }
        if (!renumber && !chain_part) {
            loader_.fail({map.field().node, map.field().path + ".list", map.field().line},
                         "missing (give list, or renumber and chain)");
        }
        if (renumber) {
            for (const Field &pair : sequence(loader_, *renumber)) {
                Map entry(loader_, pair);
                bytes.push_back(byte(loader_, entry.need("device"), 0, 31));
                bytes.push_back(byte(loader_, entry.need("unit_id"), 0, 31));
                entry.finish();
            }
        }
        bytes.push_back(0xFF);
        if (chain_part) {
            for (const Field &item : sequence(loader_, *chain_part)) {
                Map entry(loader_, item);
                uint8_t b = byte(loader_, entry.need("device"), 0, 31);
                if (auto f = entry.take("upstream_link")) {
                    b = static_cast<uint8_t>(b | 0x40 | (byte(loader_, *f, 0, 1) << 7));
                }
                bytes.push_back(b);
                entry.finish();
            }
        }
        bytes.push_back(0xFF);
        return bytes;
    }

    TopologyEntry topology_entry(const Field &field) {
        TopologyEntry entry;
        if (field.node.IsScalar()) {
            entry.builtin = field.node.Scalar();
            const auto &names = builtin_topology_names();
            if (std::find(names.begin(), names.end(), entry.builtin) == names.end()) {
                loader_.fail(field, "'" + entry.builtin + "' is not a built-in template (" +
                                        names.front() + " ... " + names.back() + ")");
            }
            return entry;
        }
        Map map(loader_, field);
        auto rows = map.take("rows");
        auto bytes = map.take("bytes");
        if (rows && bytes) {
            loader_.fail(*bytes, "give rows or bytes, not both");
        }
        if (rows) {
            const auto list = sequence(loader_, *rows);
            const size_t n = list.size();
            if (n < 1 || n > 8) {
                loader_.fail(*rows, "a template has 1 to 8 rows, one per node (found " +
                                        std::to_string(n) + ")");
            }
            entry.bytes.push_back(static_cast<uint8_t>(n));
            for (const Field &row : list) {
                const auto cells = sequence(loader_, row);
                if (cells.size() != 2 * n) {
                    loader_.fail(row, "a row of a " + std::to_string(n) + "-node template holds " +
                                          std::to_string(2 * n) +
                                          " bytes (broadcast set, hops per node), found " +
                                          std::to_string(cells.size()));
                }
                for (const Field &cell : cells) {
                    entry.bytes.push_back(byte(loader_, cell));
                }
            }
        } else if (bytes) {
            for (const Field &item : sequence(loader_, *bytes)) {
                entry.bytes.push_back(byte(loader_, item));
            }
            if (entry.bytes.empty() || entry.bytes[0] > 8 ||
                entry.bytes.size() != 1 + 2u * entry.bytes[0] * entry.bytes[0]) {
                loader_.fail(*bytes,
                             "a template record is its node count N (0 to 8) and then "
                             "2*N*N bytes");
            }
        } else {
            loader_.fail(field, "expected a built-in template name, {rows: ...} or {bytes: ...}");
        }
        map.finish();
        return entry;
    }

    HostConfig host(const Field &field) {
        Map map(loader_, field);
        HostConfig h;
        if (auto f = map.take("bus_start")) {
            h.bus_start = byte(loader_, *f);
        }
        if (auto f = map.take("bus_max")) {
            h.bus_max = byte(loader_, *f);
        }
        if (auto f = map.take("bus_increment")) {
            h.bus_increment = byte(loader_, *f);
        }
        if (auto f = map.take("topology")) {
            std::vector<TopologyEntry> list;
            for (const Field &item : sequence(loader_, *f)) {
                list.push_back(topology_entry(item));
            }
            h.topology = std::move(list);
        }
        if (auto f = map.take("notify")) {
            h.notify = boolean(loader_, *f);
        }
        if (auto f = map.take("link_excluded")) {
            h.link_excluded = rules<LinkExcludedRule>(*f, [&](Map &m) {
                LinkExcludedRule r;
                match(m, "node", r.node);
                match(m, "link", r.link);
                answer(m, r.result);
                return r;
            });
        }
        if (auto f = map.take("bus_range")) {
            h.bus_range = rules<BusRangeRule>(*f, [&](Map &m) {
                BusRangeRule r;
                match(m, "node", r.node);
                match(m, "link", r.link);
                r.secondary = byte(loader_, m.need("secondary"));
                r.subordinate = byte(loader_, m.need("subordinate"));
                return r;
            });
        }
        if (auto f = map.take("unit_id_list")) {
            h.unit_id_list = rules<UnitIdListRule>(*f, [&](Map &m) {
                UnitIdListRule r;
                match(m, "node", r.node);
                match(m, "link", r.link);
                r.list = unit_id_list(m);
                return r;
            });
        }
        if (auto f = map.take("device_caps")) {
            h.device_caps = rules<DeviceCapsRule>(*f, [&](Map &m) {
                DeviceCapsRule r;
                match(m, "node", r.node);
                match(m, "host_link", r.host_link);
                match(m, "depth", r.depth);
                match(m, "link", r.link, 1);
                if (auto g = m.take("vendor_device_id")) {
                    r.vendor_device_id = dword(loader_, *g);
                }
                set8(m, "width_in", r.width_in);
                set8(m, "width_out", r.width_out);
                set_mask(m, "freq_cap", r.freq_cap);
                return r;
            });
        }
        if (auto f = map.take("cpu_link_limits")) {
            h.cpu_link_limits = rules<CpuLinkLimitsRule>(*f, [&](Map &m) {
                CpuLinkLimitsRule r;
                match(m, "node_a", r.node_a);
                match(m, "link_a", r.link_a);
                match(m, "node_b", r.node_b);
                match(m, "link_b", r.link_b);
                set8(m, "width_a_to_b", r.width_a_to_b);
                set8(m, "width_b_to_a", r.width_b_to_a);
                set_mask(m, "freq_mask", r.freq_mask);
                return r;
            });
        }
        if (auto f = map.take("io_link_limits")) {
            h.io_link_limits = rules<IoLinkLimitsRule>(*f, [&](Map &m) {
                IoLinkLimitsRule r;
                match(m, "node", r.node);
                match(m, "host_link", r.host_link);
                match(m, "depth", r.depth);
                set8(m, "width_down", r.width_down);
                set8(m, "width_up", r.width_up);
                set_mask(m, "freq_mask", r.freq_mask);
                return r;
            });
        }
        if (auto f = map.take("regang_veto")) {
            h.regang_veto = rules<RegangVetoRule>(*f, [&](Map &m) {
                RegangVetoRule r;
                match(m, "node_a", r.node_a);
                match(m, "link_a", r.link_a);
                match(m, "node_b", r.node_b);
                match(m, "link_b", r.link_b);
                answer(m, r.result);
                return r;
            });
        }
        if (auto f = map.take("traffic_custom")) {
            h.traffic_custom = hook_answer(loader_, *f);
        }
        if (auto f = map.take("buffers_custom")) {
            std::vector<BuffersCustomRule> list;
            for (const Field &item : sequence(loader_, *f)) {
                BuffersCustomRule r;
                if (item.node.IsScalar()) {
                    r.node = byte(loader_, item);
                } else {
                    Map m(loader_, item);
                    match(m, "node", r.node);
                    answer(m, r.result);
                    m.finish();
                }
                list.push_back(r);
            }
            h.buffers_custom = std::move(list);
        }
        if (auto f = map.take("device_port_set")) {
            h.device_port_set = rules<DevicePortSetRule>(*f, [&](Map &m) {
                DevicePortSetRule r;
                match(m, "node", r.node);
                match(m, "host_link", r.host_link);
                match(m, "depth", r.depth);
                match(m, "link", r.link, 1);
                set8(m, "width_in", r.width_in);
                set8(m, "width_out", r.width_out);
                set8(m, "freq", r.freq);
                return r;
            });
        }
        if (auto f = map.take("cpu_port_set")) {
            h.cpu_port_set = rules<CpuPortSetRule>(*f, [&](Map &m) {
                CpuPortSetRule r;
                match(m, "node", r.node);
                match(m, "link", r.link);
                set8(m, "width_in", r.width_in);
                set8(m, "width_out", r.width_out);
                set8(m, "freq", r.freq);
                return r;
            });
        }
        map.finish();
        return h;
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
    while (start < current.size() && (current[start] == '-' || current[start] == '{' ||
                                      current[start] == '[')) {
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

}  // namespace

Scenario load_scenario_text(const std::string &text, const std::string &name) {
    const Loader loader(name);
    YAML::Node root;
    try {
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
    } catch (const YAML::Exception &e) {
        const auto lines = text_lines(text);
        int line = e.mark.is_null() ? 1 : e.mark.line + 1;
        // An error found at the end of the text belongs to its last line.
        while (line > 1 && (line > static_cast<int>(lines.size()) ||
                            lines[static_cast<size_t>(line - 1)].find_first_not_of(" \t\r") ==
                                std::string::npos)) {
            --line;
        }
        const std::string current =
            line <= static_cast<int>(lines.size()) ? lines[static_cast<size_t>(line - 1)] : "";
        std::string problem = "YAML syntax error: " + e.msg;
        if (current.find('\t') != std::string::npos) {
            problem += " (YAML does not allow tabs for indentation)";
        }
        throw DescriptionError(name, line, key_path_at(lines, line), problem);
    }
    return DescriptionParser(loader).parse(root, name);
}

namespace {

// Reads the whole of an open descriptor, refusing more than the limit as soon
// as it is passed (a device that never ends is not read into memory).
std::string read_all(int fd, const std::string &name) {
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
        if (text.size() > MAX_DESCRIPTION_BYTES) {
            throw DescriptionError(name, 0, "(file)",
                                   "is larger than 1 MiB: not a machine description");
        }
    }
}

}  // namespace

Scenario load_scenario_file(const std::string &path) {
    if (path == "-") {
        return load_scenario_text(read_all(STDIN_FILENO, STDIN_NAME), STDIN_NAME);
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
            throw DescriptionError(path, 0, "(file)", "is a directory, not a description");
        }
        if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > MAX_DESCRIPTION_BYTES) {
            throw DescriptionError(path, 0, "(file)",
                                   "is larger than 1 MiB: not a machine description");
        }
    }
    return load_scenario_text(read_all(fd, path), path);
}

Scenario builtin_example() {
    return load_scenario_text(builtin_example_text(), "(built-in example)");
}

}  // namespace sim
