// How the model stores its register files, and the small helpers of its
// behaviour code (routing, arrival-link latch, I/O decode, fabric check).
// Register places and fields come from the declared tables (registers.h).
// Private to sim/model.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "model/registers.h"

namespace sim::layout {

constexpr size_t FUNCTIONS = 5;           // northbridge functions 0 to 4
constexpr size_t FUNCTION_DWORDS = 1024;  // registers 0x000 to 0xFFC
constexpr size_t DEVICE_DWORDS = 1024;    // a device's function 0
// A device's capabilities live in the first 256 bytes of its function.
constexpr unsigned CAPABILITY_SPACE = 0x100;
constexpr unsigned CROSSING_LIMIT = 16;  // link crossings for one request and its answer
constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;

constexpr uint32_t TYPE_COHERENT = 0x03;
constexpr uint32_t TYPE_NONCOHERENT = 0x07;

constexpr size_t node_dword(unsigned function, unsigned offset) {
    return function * FUNCTION_DWORDS + offset / 4;
}

constexpr size_t link_block_dword(unsigned link, uint16_t offset_in_block) {
    return node_dword(regs::link_block_function(link),
                      regs::link_block_offset(link) + offset_in_block);
}

constexpr size_t route_entry_dword(unsigned target) {
    return node_dword(0, regs::ROUTE_ENTRY + 4u * target);
}

constexpr size_t routing_control_dword() { return node_dword(0, regs::ROUTING_CONTROL); }

constexpr bool valid_link(Family family, unsigned link) { return link < regs::max_links(family); }

// The link a routing field sends to when it names exactly one link and not
// the node itself (bit 0 the node, bit k + 1 link k); -1 for anything else.
constexpr int single_link(uint32_t bits) {
    if (bits <= 1 || (bits & (bits - 1)) != 0) {
        return -1;
    }
    return std::countr_zero(bits) - 1;
}

// The links a routing field can name.
constexpr unsigned route_links(const regs::Field &field) {
    return static_cast<unsigned>(field.hi - field.lo);
}

constexpr unsigned default_link(uint32_t routing_control) {
    return regs::DEFAULT_LINK.get(routing_control) | regs::DEFAULT_SUBLINK.get(routing_control)
                                                         << 2;
}

}  // namespace sim::layout
