/*
 * Turns raw register values and event bytes into the names, field texts and small structures a
 * report shows. The register decoders look up the declared row for a function and offset, then
 * pass name, value and row to one shared helper, which renders each field according to its
 * declared display kind. Values come either from a machine, read with peek, or straight from the
 * caller, so a value can be decoded without a machine. The code keeps no state between calls. A
 * register without a declared row still decodes, to its name and value alone.
 */
#include "report/decode.h"

#include <sstream>

namespace sim::report {

// `digits` is a minimum width, not a limit: hex(0x26, 4) gives "0x0026", while a longer value
// keeps all its digits. Zero means no padding.
std::string hex(uint64_t value, int digits) {
    std::ostringstream out;
    out << "0x" << std::uppercase << std::hex;
    if (digits > 0) {
        // The width applies only to the next item written, so it is set after "0x" and the prefix
        // does not count towards it.
        out.width(digits);
        out.fill('0');
    }
    out << value;
    return out.str();
}

std::string register_name(uint8_t function, uint16_t offset) {
    std::ostringstream out;
    out << 'F' << static_cast<unsigned>(function) << 'x' << std::uppercase << std::hex << offset;
    return out.str();
}

std::string family_name(Family family) { return family == Family::F10h ? "10h" : "0Fh"; }

// The table's 0 means the code has no width; it becomes nullopt here so that callers cannot print
// it as "0 bits".
std::optional<unsigned> width_bits(uint8_t code) {
    const unsigned bits = regs::width_code_bits(code);
    return bits != 0 ? std::optional<unsigned>(bits) : std::nullopt;
}

std::optional<unsigned> frequency_mhz(uint8_t code) {
    const unsigned mhz = regs::frequency_code_mhz(code);
    return mhz != 0 ? std::optional<unsigned>(mhz) : std::nullopt;
}

std::string width_text(uint8_t code) {
    const auto bits = width_bits(code);
    return bits ? std::to_string(*bits) + " bits" : "code " + std::to_string(code);
}

std::string frequency_text(uint8_t code) {
    const auto mhz = frequency_mhz(code);
    return mhz ? std::to_string(*mhz) + " MHz" : "vendor-specific (code 15)";
}

// Self comes first, then the links: self with links 0 and 2 reads "self + links 0, 2". A field
// with no bit set reads "none".
std::string route_field_text(const RouteField &field) {
    std::string text = field.self ? "self" : "";
    if (!field.links.empty()) {
        text += field.self ? " + " : "";
        text += field.links.size() == 1 ? "link " : "links ";
        for (size_t i = 0; i < field.links.size(); ++i) {
            text += (i ? ", " : "") + std::to_string(field.links[i]);
        }
    }
    return text.empty() ? "none" : text;
}

// Bit 0 of the extracted field is self and bit l + 1 is link l, so the field's width sets how many
// links are tested. Bits 0101 decode to self and link 1.
RouteField decode_route_field(const regs::Field &field, uint32_t value) {
    const uint32_t bits = field.get(value);
    RouteField decoded;
    decoded.self = (bits & 1u) != 0;
    for (unsigned l = 0; l < static_cast<unsigned>(field.hi - field.lo); ++l) {
        if ((bits >> (l + 1)) & 1u) {
            decoded.links.push_back(static_cast<uint8_t>(l));
        }
    }
    return decoded;
}

RouteEntry decode_route_entry(Family family, uint8_t target, uint32_t value) {
    const regs::RegisterRow &row = *regs::northbridge_row(family, 0, regs::ROUTE_ENTRY);
    RouteEntry entry;
    entry.target = target;
    entry.value = value;
    entry.request = decode_route_field(row.field("request"), value);
    entry.response = decode_route_field(row.field("response"), value);
    entry.broadcast = decode_route_field(row.field("broadcast"), value);
    return entry;
}

// The layout is read from the F10h row, whatever board the value came from.
ConfigMap decode_config_map(uint8_t index, uint32_t value) {
    const regs::RegisterRow &row = *regs::northbridge_row(Family::F10h, 1, regs::CONFIG_MAP);
    auto get = [&](const char *name) { return static_cast<uint8_t>(row.field(name).get(value)); };
    ConfigMap map;
    map.index = index;
    map.value = value;
    // Both enable bits must be set; a map with only one of them counts as not enabled.
    map.enabled = get("read/write enable") == 3;
    map.node = get("node");
    map.link = get("link");
    map.secondary = get("secondary bus");
    map.subordinate = get("subordinate bus");
    return map;
}

std::string field_value_text(const regs::Field &field, uint32_t value) {
    const uint32_t v = field.get(value);
    switch (field.show) {
        case regs::Show::Number:
            return std::to_string(v);
        case regs::Show::PlusOne:
            return std::to_string(v + 1);
        case regs::Show::Flag:
            return v ? "set" : "clear";
        case regs::Show::Hex:
            return hex(v);
        case regs::Show::WidthCode:
            return width_text(static_cast<uint8_t>(v));
        case regs::Show::FrequencyCode:
            return frequency_text(static_cast<uint8_t>(v));
        case regs::Show::FrequencyMask:
            return hex(v, 4);
        case regs::Show::Route:
            // Takes the whole register value, not `v`, because decode_route_field extracts the
            // field itself.
            return route_field_text(decode_route_field(field, value));
    }
    return std::to_string(v);
}

std::string fields_text(const regs::RegisterRow &row, uint32_t value) {
    std::string text;
    for (const regs::Field &field : row.fields) {
        if (field.show == regs::Show::Flag && field.get(value) == 0) {
            continue;  // a clear flag says nothing
        }
        text += (text.empty() ? "" : ", ") + std::string(field.name) + " " +
                field_value_text(field, value);
    }
    return text;
}

namespace {

DecodedRegister decode(std::string name, uint32_t value,
                       const std::optional<Machine::RegisterInfo> &info) {
    DecodedRegister d;
    d.name = std::move(name);
    d.value = value;
    // Without a declared row, the row and field texts stay empty, and text() then prints only the
    // name and value.
    if (info) {
        d.section = info->row->section;
        d.row = info->row->name;
        if (info->row->count > 1) {
            d.row += " " + std::to_string(info->instance);
        }
        d.fields = fields_text(*info->row, value);
        // Unlike the text, this list keeps clear flags too, with their raw numbers.
        for (const regs::Field &f : info->row->fields) {
            d.field_values.emplace_back(f.name, f.get(value));
        }
    }
    return d;
}

}  // namespace

std::string DecodedRegister::text() const {
    std::string out = name + " = " + hex(value, 8);
    if (!row.empty()) {
        out += " (" + row + ")";
    }
    if (!fields.empty()) {
        out += ": " + fields;
    }
    return out;
}

DecodedRegister decode_register(const Machine &m, size_t socket, uint8_t function,
                                uint16_t offset) {
    auto info = m.register_info(socket, function, offset);
    DecodedRegister d =
        decode(register_name(function, offset), m.peek(socket, function, offset), info);
    // Only registers inside the four consecutive link blocks of functions 0 and 4 get the link
    // suffix; other rows of these sections lie outside that range and keep their plain name.
    if (info && (function == 0 || function == 4) &&
        (info->row->section == regs::Section::Links ||
         info->row->section == regs::Section::Tuning) &&
        offset >= regs::LINK_BLOCK && offset < regs::LINK_BLOCK + 4 * regs::LINK_BLOCK_STRIDE) {
        d.row += ", link " + std::to_string(info->link);
    }
    return d;
}

DecodedRegister decode_register_value(Family family, uint8_t function, uint16_t offset,
                                      uint32_t value) {
    std::optional<Machine::RegisterInfo> info;
    if (const regs::RegisterRow *row = regs::northbridge_row(family, function, offset)) {
        // The instance is the distance from the row's first offset in strides: with a row at 0x40
        // and stride 4, offset 0x44 is instance 1. The link is a plain 0, which decode() does not
        // read.
        info = Machine::RegisterInfo{row, static_cast<unsigned>(offset - row->offset) / row->stride,
                                     0};
    }
    return decode(register_name(function, offset), value, info);
}

DecodedRegister decode_device_register(const Machine &m, size_t chain, size_t device,
                                       uint16_t offset) {
    return decode(hex(offset, 2), m.peek_device(chain, device, offset),
                  m.device_register_info(chain, device, offset));
}

// Names are matched to data bytes by position. A byte beyond the known names is labelled by its
// place counted from 1, so an unnamed third byte holding 7 reads "byte3=7".
std::string event_fields_text(const Event &event) {
    const auto names = event_field_names(event.code);
    std::string text;
    for (size_t i = 0; i < event.data.size(); ++i) {
        const std::string name = i < names.size() ? names[i] : "byte" + std::to_string(i + 1);
        text += (i ? " " : "") + name + "=";
        const uint8_t v = event.data[i];
        if (name == "crc_flags" || name == "next_bus") {
            text += hex(v, 2);
        } else if (name == "depth" && v == 0xFF) {
            text += "0xFF (none)";
        } else {
            text += std::to_string(v);
        }
    }
    return text;
}

}  // namespace sim::report
