// Register layout shared by the parts of the model: where the registers with
// behaviour sit, and how a routing entry's three fields are laid out on each
// family. Private to sim/.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "machine.h"

namespace sim::layout {

constexpr size_t FUNCTIONS = 5;           // northbridge functions 0 to 4
constexpr size_t FUNCTION_DWORDS = 1024;  // registers 0x000 to 0xFFC
constexpr size_t DEVICE_DWORDS = 1024;    // a device's function 0
constexpr unsigned CROSSING_LIMIT = 16;   // link crossings for one request and its answer
constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;

constexpr uint16_t ROUTE_ENTRY = 0x40;  // F0x40 + 4t
constexpr uint16_t NODE_ID = 0x60;      // F0x60
constexpr uint16_t SB_LINK = 0x64;      // F0x64
constexpr uint16_t ROUTING_CONTROL = 0x6C;
constexpr uint16_t CONFIG_MAP = 0xE0;  // F1xE0 + 4i

constexpr uint32_t ROUTING_DISABLED = 1u << 0;     // F0x6C[0]
constexpr uint32_t DEFAULT_LINK_MASK = 0x3u << 2;  // F0x6C[3:2]
constexpr uint32_t DEFAULT_SUBLINK = 1u << 8;      // F0x6C[8]

// Link block B: offsets in dwords.
constexpr size_t LINK_HEADER = 0;
constexpr size_t LINK_CONTROL = 1;
constexpr size_t LINK_FREQUENCY = 2;
constexpr size_t LINK_BUS_NUMBERS = 5;
constexpr size_t LINK_TYPE = 6;

constexpr uint32_t LINK_FAILURE = 1u << 4;
constexpr uint32_t LINK_STOPPED = 0x3u << 6;  // End of Chain, Transmitter Off
constexpr uint32_t LINK_CRC = 0x3u << 8;
constexpr uint32_t LINK_WIDTH_CAPS = 0x77u << 16;
constexpr uint32_t LINK_FREQ_CAPS = 0xFFFFu << 16;
constexpr uint32_t LINK_ERRORS = 0x7u << 12;  // device frequency register [14:12]

constexpr uint32_t TYPE_COHERENT = 0x03;
constexpr uint32_t TYPE_NONCOHERENT = 0x07;

// Device capability list.
constexpr uint16_t SLAVE_CAPABILITY = 0x40;
constexpr uint16_t RETRY_CAPABILITY = 0x60;
constexpr uint16_t GEN3_CAPABILITY = 0x80;
constexpr uint32_t MASTER_HOST = 1u << 26;
constexpr uint32_t UNIT_ID_MASK = 0x1Fu << 16;
constexpr uint32_t CAPABILITY_LIST = 1u << 20;  // status register, dword 0x04

constexpr size_t node_dword(unsigned function, unsigned offset) {
    return function * FUNCTION_DWORDS + offset / 4;
}

constexpr size_t link_block_dword(unsigned link) {
    return node_dword(link < 4 ? 0 : 4, 0x80 + 0x20 * (link & 3));
}

constexpr unsigned max_links(Family family) { return family == Family::F10h ? 8 : 3; }

// One of the three fields of a routing entry: bit self_bit is the node itself,
// the `links` bits above it are links 0 upward.
struct RouteField {
    unsigned self_bit;
    unsigned links;
};

constexpr RouteField request_field(Family family) {
    return family == Family::F10h ? RouteField{0, 8} : RouteField{0, 3};
}
constexpr RouteField response_field(Family family) {
    return family == Family::F10h ? RouteField{9, 8} : RouteField{8, 3};
}
constexpr RouteField broadcast_field(Family family) {
    return family == Family::F10h ? RouteField{18, 8} : RouteField{16, 3};
}

constexpr uint32_t reset_route_entry(Family family) {
    return family == Family::F10h ? 0x00040201u : 0x00010101u;
}

// The field's bits, right-aligned: bit 0 the node itself, bit k + 1 link k.
constexpr uint32_t route_bits(uint32_t entry, RouteField field) {
    return (entry >> field.self_bit) & ((1u << (field.links + 1)) - 1);
}

// The link a field sends to when it names exactly one link and not the node
// itself; -1 for anything else.
constexpr int single_link(uint32_t bits) {
    if (bits <= 1 || (bits & (bits - 1)) != 0) {
        return -1;
    }
    return std::countr_zero(bits) - 1;
}

constexpr unsigned default_link(uint32_t routing_control) {
    return ((routing_control >> 2) & 3) | (((routing_control >> 8) & 1) << 2);
}

}  // namespace sim::layout
