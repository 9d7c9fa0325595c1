// The decoding of register values by the declared tables: register names,
// widths and frequencies, routing entries, configuration maps, any register's
// fields, and the data of the module's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/host.h"
#include "model/machine.h"
#include "model/registers.h"

namespace sim::report {

std::string register_name(uint8_t function, uint16_t offset);  // "F3x1FC"
std::string hex(uint64_t value, int digits = 0);               // "0x1F", "0x001F"
std::string family_name(Family family);                        // "10h", "0Fh"

// Width code to bits (0 = 8, 1 = 16, 4 = 2, 5 = 4); nullopt for other codes.
std::optional<unsigned> width_bits(uint8_t code);
// Frequency code to MHz; nullopt for 15 (vendor-specific).
std::optional<unsigned> frequency_mhz(uint8_t code);
std::string width_text(uint8_t code);      // "16 bits", "code 3"
std::string frequency_text(uint8_t code);  // "2000 MHz", "vendor-specific (code 15)"

// One field of a routing entry: the node itself and the links it names.
struct RouteField {
    bool self = false;
    std::vector<uint8_t> links;
};
std::string route_field_text(const RouteField &field);  // "self", "link 0", "self + links 0, 2"
RouteField decode_route_field(const regs::Field &field, uint32_t value);

// A register as the report shows it, decoded by its declared row.
struct DecodedRegister {
    std::string name;  // "F0x60"; a device register: its offset, "0x44"
    uint32_t value = 0;
    std::string row;     // the row's name ("node ID", "routing entry 3, ..."); empty: storage
    std::string fields;  // "node ID 3, node count 8, core count 32"; empty: no fields
    std::vector<std::pair<std::string, uint32_t>> field_values;  // raw, in row order
    regs::Section section = regs::Section::Identity;
    // "F0x60 = 0x001F0073 (node ID): node ID 3, node count 8, core count 32"
    std::string text() const;
};
std::string fields_text(const regs::RegisterRow &row, uint32_t value);
// One field's value as the report shows it ("link 1", "16 bits", "set").
std::string field_value_text(const regs::Field &field, uint32_t value);
DecodedRegister decode_register(const Machine &m, size_t socket, uint8_t function, uint16_t offset);
// A northbridge register's value decoded by the tables alone.
DecodedRegister decode_register_value(Family family, uint8_t function, uint16_t offset,
                                      uint32_t value);
DecodedRegister decode_device_register(const Machine &m, size_t chain, size_t device,
                                       uint16_t offset);

struct RouteEntry {
    uint8_t target = 0;
    uint32_t value = 0;
    bool written = false;
    bool retuned = false;  // last written by the tuning phase (traffic distribution)
    RouteField request, response, broadcast;
};
RouteEntry decode_route_entry(Family family, uint8_t target, uint32_t value);

struct ConfigMap {
    uint8_t index = 0;
    uint32_t value = 0;
    bool enabled = false;  // [1:0] = 11b
    uint8_t node = 0, link = 0, secondary = 0, subordinate = 0;
};
ConfigMap decode_config_map(uint8_t index, uint32_t value);

// The events' data decoded by field ("node=0 link=2 depth=0xFF (none)").
std::string event_fields_text(const Event &event);

}  // namespace sim::report
