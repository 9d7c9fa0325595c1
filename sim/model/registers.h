// The registers of the simulated hardware, declared as tables: one table per
// register set (northbridge functions 0 to 4 per family, the processor link
// block, a device's header, its slave capability with its link registers, the
// Retry Mode and Gen3 capabilities). Each row gives where a register sits,
// its name, its reset value or how the description derives it, which bits are
// read-only and which a written 1 clears, and its fields. The machine builds
// its register files from these rows, and the reports decode every register
// they show by the same rows, by field name.
//
// These tables are kept apart from the module's own register names
// (src/hw/registers.h) on purpose: the model is the independent check of the
// module, so a field the module gets wrong must not be wrong here as well.
//
// Adding a register is adding a row (and, for a new set, a table and the line
// that places it in machine.cpp); the report then decodes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/desc.h"

namespace sim::regs {

// How a report shows a field's value.
enum class Show : uint8_t {
    Number,         // decimal
    PlusOne,        // a count stored as count - 1
    Flag,           // set or clear
    Hex,            // hexadecimal
    WidthCode,      // a link width code (0 = 8 bits, 1 = 16, 4 = 2, 5 = 4)
    FrequencyCode,  // a link frequency code (0 = 200 MHz ... 15 vendor-specific)
    FrequencyMask,  // bit c stands for frequency code c
    Route,          // routing field: bit 0 the node itself, bit k + 1 link k
};

struct Field {
    const char *name;
    uint8_t hi;
    uint8_t lo;
    Show show = Show::Number;

    constexpr uint32_t mask() const {
        return (hi - lo >= 31 ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1)) << lo;
    }
    constexpr uint32_t get(uint32_t value) const { return (value & mask()) >> lo; }
    constexpr uint32_t put(uint32_t value, uint32_t field) const {
        return (value & ~mask()) | ((field << lo) & mask());
    }
};

// What a derived reset value is computed from. The builder fills in what the
// register's place gives: the socket or device, the link and its far end.
struct ResetInput {
    Family family = Family::F10h;
    uint8_t function = 0;  // the register's function
    unsigned index = 0;    // which instance of a repeated row (target, map, link)
    const SocketDesc *socket = nullptr;
    // A link's end: caps null means the link is unconnected.
    unsigned link = 0;  // processor link number, or the device's link 0 or 1
    const LinkEndCaps *caps = nullptr;
    const LinkFaults *faults = nullptr;
    uint32_t link_type = 0;
    const DeviceDesc *device = nullptr;
    uint16_t next_capability = 0;    // capability headers: the next pointer
    uint16_t first_capability = 0;   // device header: the capabilities pointer
    uint32_t capability_header = 0;  // a foreign capability: its described header
    // The far end of a link, for the widths the two ends settle on at cold
    // reset; null: nothing answers at the far end.
    const LinkEndCaps *peer = nullptr;
    std::array<const LinkEndCaps *, 2> device_peer{};  // a device's link 0 and 1
};

// A reset value, and the bits of it that hold whatever is written on this
// instance (a persistent fault, the live state of a dead link, a unit ID that
// does not stick): read-only here though the row's bits are not.
struct ResetValue {
    uint32_t value = 0;
    uint32_t held = 0;
};

using Derive = ResetValue (*)(const ResetInput &);

// Which report section a register belongs to.
enum class Section : uint8_t { Identity, Coherent, Chains, Links, Tuning };

struct RegisterRow {
    uint8_t function;  // northbridge function; 0 in device and link-block sets
    uint16_t offset;   // from the set's base
    const char *name;
    uint32_t reset;  // the reset value, when derive is null
    Derive derive;   // the reset value derived from the description
    uint32_t read_only;
    uint32_t write_one_clears;
    std::span<const Field> fields;
    Section section = Section::Identity;
    uint8_t count = 1;  // instances at offset + stride * i
    uint16_t stride = 4;

    // The field of that name; a programming error (std::logic_error) if the
    // row has none.
    const Field &field(std::string_view field_name) const;
};

struct RegisterSet {
    const char *name;
    std::span<const RegisterRow> rows;
};

// ---- Register and field names the model's behaviour uses --------------------
// (each stated once; the rows below list the same objects)

inline constexpr uint16_t ROUTE_ENTRY = 0x40;  // F0x40 + 4t
inline constexpr uint16_t NODE_ID_REGISTER = 0x60;
inline constexpr uint16_t ROUTING_CONTROL = 0x6C;
inline constexpr uint16_t CONFIG_MAP = 0xE0;  // F1xE0 + 4i
inline constexpr uint16_t LINK_BLOCK = 0x80;  // F0x80 + 0x20l, F4x80 + 0x20(l - 4)
inline constexpr uint16_t LINK_BLOCK_STRIDE = 0x20;

inline constexpr Field NODE_ID{"node ID", 2, 0};
inline constexpr Field NODE_COUNT{"node count", 6, 4, Show::PlusOne};
inline constexpr Field CORE_COUNT{"core count", 20, 16, Show::PlusOne};
inline constexpr Field NODE_LIMIT{"node limit", 15, 15, Show::Flag};  // F0x68

inline constexpr Field ROUTING_DISABLED{"routing disabled", 0, 0, Show::Flag};
inline constexpr Field DEFAULT_LINK{"default link", 3, 2};
inline constexpr Field DEFAULT_SUBLINK{"default sublink", 8, 8};

inline constexpr Field MAP_ENABLE{"read/write enable", 1, 0, Show::Hex};
inline constexpr Field MAP_NODE{"node", 6, 4};
inline constexpr Field MAP_LINK{"link", 10, 8};
inline constexpr Field MAP_SECONDARY{"secondary bus", 23, 16, Show::Hex};
inline constexpr Field MAP_SUBORDINATE{"subordinate bus", 31, 24, Show::Hex};

// Link block (offsets from B).
inline constexpr uint16_t LINK_CONTROL = 0x04;
inline constexpr uint16_t LINK_FREQUENCY = 0x08;
inline constexpr uint16_t LINK_BUS_NUMBERS = 0x14;
inline constexpr uint16_t LINK_TYPE = 0x18;
inline constexpr Field LINK_SECONDARY_BUS{"secondary bus", 15, 8, Show::Hex};

// Device function 0 and its capabilities.
inline constexpr uint16_t DEVICE_STATUS = 0x04;
inline constexpr uint16_t CAPABILITY_POINTER = 0x34;
inline constexpr Field CAPABILITY_LIST{"capability list", 20, 20, Show::Flag};
inline constexpr Field CAPABILITY_ID{"capability ID", 7, 0, Show::Hex};
inline constexpr Field NEXT_CAPABILITY{"next capability", 15, 8, Show::Hex};
inline constexpr Field BASE_UNIT_ID{"base unit ID", 20, 16};
inline constexpr Field UNIT_COUNT{"unit count", 25, 21};
inline constexpr Field MASTER_HOST{"master host", 26, 26};
inline constexpr Field CAPABILITY_TYPE{"capability type", 31, 29, Show::Hex};
// Where the model lays out a device's capabilities when the description
// gives no list of its own, each present or not as described, linked in this
// order.
inline constexpr uint16_t SLAVE_CAPABILITY_OFFSET = 0x40;
inline constexpr uint16_t RETRY_CAPABILITY_OFFSET = 0x60;
inline constexpr uint16_t GEN3_CAPABILITY_OFFSET = 0x80;

// A device's capability list as the model lays it out: the described list,
// or the default layout above.
std::vector<CapabilityDesc> capability_layout(const DeviceDesc &device);
// The entry the last capability points back at; nullopt: the list ends.
std::optional<size_t> capability_loop_target(const DeviceDesc &device);
// The bytes a capability of that kind spans (its last register + 4).
uint16_t capability_size(CapabilityDesc::Kind kind);

// Device link registers (offsets from the slave capability) and the link
// enables of the Retry Mode and Gen3 capabilities, for link 0 or 1.
constexpr uint16_t device_link_control(unsigned link) {
    return static_cast<uint16_t>(0x04 + 4 * link);
}
constexpr uint16_t device_link_frequency(unsigned link) {
    return static_cast<uint16_t>(0x0C + 4 * link);
}
inline constexpr uint16_t RETRY_CONTROL = 0x04;
inline constexpr Field RETRY_ENABLE[2] = {{"link 0 retry enable", 0, 0, Show::Flag},
                                          {"link 1 retry enable", 16, 16, Show::Flag}};
constexpr uint16_t gen3_link_control(unsigned link) {
    return static_cast<uint16_t>(0x10 + 0x10 * link);
}
inline constexpr Field GEN3_ENABLE{"Gen3 enable", 3, 3, Show::Flag};

// Link width and frequency fields, the same in a processor link block and
// in a device's link registers.
inline constexpr Field WIDTH_IN_CAP{"width in capability", 18, 16, Show::WidthCode};
inline constexpr Field WIDTH_OUT_CAP{"width out capability", 22, 20, Show::WidthCode};
inline constexpr Field WIDTH_IN{"width in", 26, 24, Show::WidthCode};
inline constexpr Field WIDTH_OUT{"width out", 30, 28, Show::WidthCode};
inline constexpr Field FREQUENCY{"frequency", 11, 8, Show::FrequencyCode};
inline constexpr Field FREQUENCY_CAP{"frequency capability", 31, 16, Show::FrequencyMask};

// Bits of a width code (0 = 8, 1 = 16, 4 = 2, 5 = 4); 0 for codes that name
// no width.
constexpr unsigned width_code_bits(unsigned code) {
    return code == 0 ? 8 : code == 1 ? 16 : code == 4 ? 2 : code == 5 ? 4 : 0;
}

// MHz of a frequency code; 0 for code 15 (vendor-specific) and above.
constexpr unsigned frequency_code_mhz(unsigned code) {
    constexpr unsigned MHZ[15] = {200,  300,  400,  500,  600,  800,  1000, 1200,
                                  1400, 1600, 1800, 2000, 2200, 2400, 2600};
    return code < 15 ? MHZ[code] : 0;
}

// Processor link enables, one register per link l at + 4l: F0x130 [0] link
// retry, F0x170 [0] ganged and [3] Gen3.
inline constexpr uint16_t LINK_RETRY_CONTROL = 0x130;
inline constexpr uint16_t LINK_EXTENDED_CONTROL = 0x170;
inline constexpr Field LINK_RETRY{"retry enable", 0, 0, Show::Flag};
inline constexpr Field LINK_GANGED{"ganged", 0, 0, Show::Flag};
inline constexpr Field LINK_GEN3{"Gen3 enable", 3, 3, Show::Flag};

// The three fields of a routing entry on each family.
struct RouteFields {
    Field request, response, broadcast;
};
const RouteFields &route_fields(Family family);

// ---- The registers the module owns ------------------------------------------
//
// Which registers each phase of the module writes, and which of their bits:
// one row per register (or repeated register) of the module's own register
// tables, placed as the hardware places it. The post-run check holds every
// write of a run to this table: a write that reached a register no row names
// is a stray write, and an owned register whose bits outside its rows' fields
// left their reset value was changed where no phase may change it.

// Where a row's offset counts from.
enum class OwnedPlace : uint8_t {
    Northbridge,  // function and offset of a northbridge
    LinkBlock,    // offset in the register block B of every link of the family
    Slave,        // offset from a device's slave capability
    Retry,        // from its Retry Mode capability
    Gen3,         // from its Gen3 capability
};

enum class OwnedFamilies : uint8_t { Both, F10h, F0Fh };

struct OwnedRow {
    const char *phase;  // the phase that writes it, as the report names it
    OwnedPlace place;
    OwnedFamilies families;
    uint8_t function;  // Northbridge rows only
    uint16_t offset;
    // The bits the phase may change (and, where noted in the table, bits the
    // hardware itself changes in that register).
    uint32_t fields;
    const char *what;
    uint8_t count = 1;  // instances at offset + stride * i
    uint16_t stride = 4;
};

std::span<const OwnedRow> owned_registers();

// The bits a run may change in a register: the union of the fields of every
// row that owns it; nullopt when no row does.
std::optional<uint32_t> owned_northbridge_bits(Family family, uint8_t function, uint16_t offset);
// A device register at `offset` from a capability of that kind.
std::optional<uint32_t> owned_capability_bits(CapabilityDesc::Kind kind, uint16_t offset);

// ---- The register sets ------------------------------------------------------

// Functions 0 to 4 of a northbridge (link blocks apart): the rows common to
// both families, then the family's own.
std::span<const RegisterSet> northbridge_sets(Family family);
// The functions a northbridge of that family answers in, 0 to n - 1: those its
// tables declare (family 10h: 0 to 4, 0Fh: 0 to 3).
unsigned northbridge_functions(Family family);
const RegisterSet &processor_link_block();  // placed at every link block B
const RegisterSet &device_header();         // a device's function 0 header
const RegisterSet &slave_capability();      // at the slave capability
const RegisterSet &retry_capability();      // at the Retry Mode capability
const RegisterSet &gen3_capability();       // at the Gen3 capability
const RegisterSet &foreign_capability();    // at a capability the module has no use for
const RegisterSet &capability_set(CapabilityDesc::Kind kind);

// The row of a northbridge register or of a link block register (offset
// relative to B), from the tables alone; nullptr when none is declared.
const RegisterRow *northbridge_row(Family family, uint8_t function, uint16_t offset);
const RegisterRow *link_block_row(uint16_t offset_in_block);
// The row of a capability's register (offset from the capability); nullptr
// when none is declared.
const RegisterRow *capability_row(CapabilityDesc::Kind kind, uint16_t offset);

// Function and offset of link block B of a processor link (0 to 7; links 4 to 7
// are sublink 1 of links 0 to 3 and sit in function 4).
constexpr uint8_t link_block_function(unsigned link) { return link < 4 ? 0 : 4; }
constexpr uint16_t link_block_offset(unsigned link) {
    return static_cast<uint16_t>(LINK_BLOCK + LINK_BLOCK_STRIDE * (link & 3));
}

constexpr unsigned max_links(Family family) { return family == Family::F10h ? 8 : 3; }

}  // namespace sim::regs
