// Node operations that both families share.
#include "family/node_ops.h"

#include "core/events.h"
#include "hw/registers.h"

namespace htfabric {

namespace {

// A route field's bit for `link` sits link + 1 places above the field's self bit.
uint32_t route_bits(uint32_t self_mask, uint8_t link) {
    if (link == LINK_SELF) {
        return self_mask;
    }
    return self_mask << (link + 1);
}

void write_route(uint8_t node, uint8_t target, uint32_t value) {
    write_dword(reg::route_entry(node, target), value);
}

}  // namespace

void set_route(uint8_t node, uint8_t target, uint8_t link, const FamilyOps *ops) {
    // Requests and responses over `link`; broadcasts go nowhere, not even to the node itself.
    write_route(node, target,
                (ops->self_route_response_mask | ops->self_route_request_mask) << (link + 1));
}

void set_full_route(uint8_t node, uint8_t target, uint8_t request_link, uint8_t response_link,
                    uint32_t broadcast_links, const FamilyOps *ops) {
    uint32_t value = 0;
    value |= route_bits(ops->self_route_request_mask, request_link);
    value |= route_bits(ops->self_route_response_mask, response_link);
    value |= 1u << ops->broadcast_self_bit;  // a broadcast always reaches the node itself
    value |= broadcast_links << (ops->broadcast_self_bit + 1);
    write_route(node, target, value);
}

void set_node_id(uint8_t node, uint8_t id, const FamilyOps *) {
    write_field(node, reg::NODE_ID, id);
}

uint8_t read_default_link(uint8_t node, const FamilyOps *) {
    const uint32_t control = read_register(node, reg::DEFAULT_LINK);
    return static_cast<uint8_t>(field_of<reg::DEFAULT_SUBLINK>(control) << 2 |
                                field_of<reg::DEFAULT_LINK>(control));
}

void enable_routing(uint8_t node, const FamilyOps *) { write_field(node, reg::ROUTING_DISABLE, 0); }

bool is_coherent_link(uint8_t node, uint8_t link, const FamilyOps *) {
    return read_field(link_block_address(node, link), reg::LINK_TYPE) == reg::LINK_TYPE_COHERENT;
}

// Clears a latched link failure by writing the flag back, reports it when the
// link is running, and tells whether the link is unusable. Link control is
// read once before the write (CRC errors, failure) and once after it
// (failure, stopped).
bool check_link_failure(uint8_t node, uint8_t link, FabricState *state, const FamilyOps *) {
    const ConfigAddress block = link_block_address(node, link);
    uint32_t control = read_register(block, reg::LINK_FAILURE);
    const uint32_t crc = field_of<reg::LINK_CRC_ERRORS>(control);
    const uint32_t before = field_of<reg::LINK_FAILURE>(control);
    write_field_keep_link_flags(block, reg::LINK_FAILURE, before);
    control = read_register(block, reg::LINK_FAILURE);
    const uint32_t after = field_of<reg::LINK_FAILURE>(control);
    const uint32_t stopped = field_of<reg::LINK_STOPPED>(control);

    if (before != after && stopped == 0) {
        if (crc != 0) {
            raise_event(state, EVENT_CLASS_HW_FAULT, EVT_LINK_CRC_ERROR, node, link, crc);
        } else {
            raise_event(state, EVENT_CLASS_HW_FAULT, EVT_LINK_SYNC_FLOOD, node, link);
        }
    }
    return after != 0 || stopped != 0;
}

uint8_t read_token(uint8_t node, const FamilyOps *) {
    return static_cast<uint8_t>(read_field(node, reg::DISCOVERY_TOKEN));
}

void write_token(uint8_t node, uint8_t token, const FamilyOps *) {
    write_field(node, reg::DISCOVERY_TOKEN, token);
}

void set_totals(uint8_t node, uint8_t total_nodes, uint8_t total_cores, const FamilyOps *) {
    write_field(node, reg::CORE_COUNT, static_cast<uint8_t>(total_cores - 1));
    write_field(node, reg::NODE_COUNT, static_cast<uint8_t>(total_nodes - 1));
}

void limit_nodes(uint8_t node, const FamilyOps *) { write_field(node, reg::LIMIT_NODES, 1); }

bool handle_special_link(uint8_t, uint8_t, FabricState *, const FamilyOps *) { return false; }

bool apply_mp_capability(uint8_t capability, FabricState *state) {
    if (state->mp_limit > capability) {
        state->mp_limit = capability;
    }
    return state->mp_limit > state->last_node;
}

}  // namespace htfabric
