// Reading a YAML machine description: each value with its key path and line,
// maps that refuse keys nobody asked for, and the scalar readers (numbers from
// their own text, booleans, widths, frequency masks). Every problem ends the
// load with one DescriptionError naming file, line, key path and problem.
// Private to sim/board.
#pragma once

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/description.h"
#include "model/validate.h"

namespace sim::yaml {

// Numbers are parsed from the scalar's own text (decimal, 0x hex, 0b binary):
// yaml-cpp's conversions would read a leading zero as octal and a uint8_t as
// a character.

inline std::string hex(uint64_t value) {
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

inline std::vector<Field> sequence(const Loader &loader, const Field &field) {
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

inline std::string scalar_text(const Loader &loader, const Field &field, const char *what) {
    if (!field.node.IsScalar()) {
        loader.fail(field, std::string("expected ") + what);
    }
    return field.node.Scalar();
}

inline std::optional<uint64_t> parse_number_text(const std::string &text) {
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

inline bool negative_number(const std::string &text) {
    return text.size() > 1 && text[0] == '-' && parse_number_text(text.substr(1)).has_value();
}

[[noreturn]] inline void out_of_range(const Loader &loader, const Field &field,
                                      const std::string &text, uint64_t lo, uint64_t hi) {
    loader.fail(field, rules::out_of_range(text, {lo, hi}));
}

inline uint64_t number(const Loader &loader, const Field &field, uint64_t lo, uint64_t hi) {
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

inline uint8_t byte(const Loader &loader, const Field &field, uint8_t lo = 0, uint8_t hi = 0xFF) {
    return static_cast<uint8_t>(number(loader, field, lo, hi));
}

// A byte whose allowed values a rule of the description gives.
inline uint8_t byte(const Loader &loader, const Field &field, rules::Range range) {
    return static_cast<uint8_t>(number(loader, field, range.lo, range.hi));
}

inline uint16_t word16(const Loader &loader, const Field &field) {
    return static_cast<uint16_t>(number(loader, field, 0, 0xFFFF));
}

inline uint32_t dword(const Loader &loader, const Field &field) {
    return static_cast<uint32_t>(number(loader, field, 0, 0xFFFFFFFFu));
}

inline uint64_t one_of(const Loader &loader, const Field &field,
                       const std::vector<uint64_t> &allowed) {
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

inline bool boolean(const Loader &loader, const Field &field) {
    const std::string text = scalar_text(loader, field, "true or false");
    if (text == "true" || text == "True" || text == "TRUE") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return false;
    }
    loader.fail(field, "expected true or false, found '" + text + "'");
}

// A HyperTransport revision ID: major.minor as lspci prints it ("1.02", major 0
// to 7, minor 0 to 31) or its byte ([7:5] major, [4:0] minor: 0x22).
inline uint8_t ht_revision(const Loader &loader, const Field &field) {
    const std::string text = scalar_text(loader, field, "a revision");
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
        return byte(loader, field);
    }
    const auto digits = [](const std::string &part) {
        return !part.empty() && part.size() <= 2 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string major = text.substr(0, dot), minor = text.substr(dot + 1);
    if (!digits(major) || !digits(minor) || std::stoul(major) > 7 || std::stoul(minor) > 31) {
        loader.fail(field,
                    "expected a revision as major.minor (major 0 to 7, minor 0 to 31: "
                    "1.02, 3.00) or its byte (0x22), found '" +
                        text + "'");
    }
    return static_cast<uint8_t>(std::stoul(major) << 5 | std::stoul(minor));
}

// A boolean hook answer: true, false, or the raw 32-bit value the hook returns
// (only its low byte counts for the module).
inline HtBool hook_answer(const Loader &loader, const Field &field) {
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

inline std::string text_value(const Loader &loader, const Field &field) {
    return scalar_text(loader, field, "a name");
}

inline std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Frequency codes by link clock in MHz; code 15 is vendor-specific.
inline constexpr uint16_t FREQUENCY_MHZ[15] = {200,  300,  400,  500,  600,  800,  1000, 1200,
                                               1400, 1600, 1800, 2000, 2200, 2400, 2600};

// A frequency mask: a 16-bit number, or a list of link clocks in MHz
// ("vendor" standing for code 15).
inline uint16_t frequency_mask(const Loader &loader, const Field &field) {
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

inline uint8_t width_code(const Loader &loader, const Field &field) {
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
inline void link_end_details(const Loader &loader, Map &map, LinkEndCaps &caps,
                             LinkFaults &faults) {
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
    if (auto f = map.take("init_complete")) {
        faults.init_complete = boolean(loader, *f);
    }
}

// The host block of a description; its hook rules are bounded by what the
// module can ask about on `machine`.
HostConfig parse_host(const Loader &loader, const Field &field, const MachineDesc &machine);

}  // namespace sim::yaml
