// The chain phase: bus numbers, configuration maps and unit IDs of the I/O chains.
//
// A chain's devices all answer at device 0 of its secondary bus until they
// get a unit ID: configuration cycles to unit ID 0 pass every device that
// already has one and reach the first that has not. Giving each device its
// base unit ID in chain order therefore walks the chain outward.
#include "chains/chains.h"
#include "core/events.h"
#include "core/phases.h"
#include "family/family_ops.h"
#include "hw/registers.h"

namespace htfabric {

namespace {

constexpr uint8_t LIST_END = 0xFF;         // ends each part of a host's unit-ID list
constexpr uint8_t DEVICE_NUMBERS = 32;     // a device number has five bits
constexpr uint8_t LIST_DEVICE = 0x3F;      // chain byte [5:0]: device number
constexpr uint8_t LIST_LINK_GIVEN = 0x40;  // chain byte [6]: [7] gives the upstream link
constexpr uint32_t NO_DEVICE = 0xFFFFFFFFu;
constexpr unsigned LAST_BUS = 0xFF;

ConfigAddress slave_capability(uint8_t bus, uint8_t device) {
    return find_capability(config_address(bus, device, 0, 0), reg::SLAVE_CAPABILITY_MASK,
                           reg::SLAVE_CAPABILITY_MATCH, reg::SLAVE_CAPABILITY_LAST);
}

// The same register of the device after it moved to unit ID `device`.
ConfigAddress at_device(ConfigAddress address, uint8_t device) {
    return (address & ~(0x1Fu << 15)) | static_cast<uint32_t>(device) << 15;
}

// Appends the pair of the device at `depth`: its upstream side (the
// processor link, or the downstream link of the device before it, which is
// the device end of the pair just before) and the device's upstream link.
// The caller has made sure that the list has room.
void record_device_pair(FabricState *state, uint8_t node, uint8_t link, uint8_t depth,
                        uint8_t device_link, ConfigAddress slave) {
    const uint8_t k = state->link_count;
    PortRecord &upstream = state->ports[2 * k];
    PortRecord &device = state->ports[2 * k + 1];
    upstream.node = node;
    if (depth == 0) {
        upstream.kind = PORT_CPU;
        upstream.link = link;
    } else {
        const PortRecord &previous = state->ports[2 * k - 1];
        upstream.kind = PORT_IO;
        upstream.link = static_cast<uint8_t>(1 - previous.link);
        upstream.host_link = link;
        upstream.depth = static_cast<uint8_t>(depth - 1);
        upstream.cap_addr = previous.cap_addr;
    }
    device.kind = PORT_IO;
    device.link = device_link;
    device.node = node;
    device.host_link = link;
    device.depth = depth;
    device.cap_addr = slave;
    ++state->link_count;
}

// The chain's bus range, from the host or from the cursor; false when the
// chain cannot have one and is left alone.
bool assign_bus_range(FabricState *state, uint8_t node, uint8_t link, uint8_t *secondary,
                      uint8_t *subordinate) {
    const HostParams *host = state->host;
    const bool from_host = host->hook_bus_range != nullptr &&
                           hook_said_yes(host->hook_bus_range(node, link, secondary, subordinate));
    // An automatic range never wraps past bus 0xFF: it ends there, and the
    // cursor stays at 0xFF, which no bus_max lies above, so every later chain
    // finds no bus left. The increment is a byte, and 0 is 256 buses: the
    // whole bus space, which a board with one chain relies on. The host's
    // ranges are its own.
    uint8_t cursor = state->next_bus;
    if (!from_host) {
        if (cursor >= host->bus_max) {
            raise_event(state, EVENT_CLASS_ERROR, EVT_BUS_RANGE_EXHAUSTED, node, link, cursor);
            return false;
        }
        const unsigned buses = static_cast<uint8_t>(host->bus_increment - 1) + 1u;  // 0: 256
        const unsigned end = cursor + buses;
        *secondary = cursor;
        *subordinate = static_cast<uint8_t>(end > LAST_BUS ? LAST_BUS : end - 1);
        cursor = static_cast<uint8_t>(end > LAST_BUS ? LAST_BUS : end);
    }
    // The host's buses need a map like any other. With all four in use there
    // is none to give, and walking the chain anyway would send its accesses
    // wherever an existing map takes those buses, perhaps into another chain;
    // the chain is left alone, as an automatic range would be, and the
    // cursor stays where it was.
    if (state->cfg_maps_used >= reg::CONFIG_MAP_COUNT) {
        raise_event(state, EVENT_CLASS_ERROR, EVT_CFG_MAPS_EXHAUSTED, node, link);
        return false;
    }
    state->next_bus = cursor;
    return true;
}

// A full port list ends the chain's walk at the device at `depth`, reported.
bool chain_ports_full(FabricState *state, uint8_t node, uint8_t link, uint8_t depth) {
    if (state->link_count != MAX_PORT_PAIRS) {
        return false;
    }
    raise_event(state, EVENT_CLASS_ERROR, EVT_CHAIN_PORTS_FULL, node, link, depth,
                state->ops->max_links);
    return true;
}

// The host's list: renumbering pairs up to the first 0xFF, then one byte per
// device in chain order up to the next. Any 0xFF byte ends its part, so the
// list is never read past its own end bytes.
void apply_unit_id_list(FabricState *state, uint8_t node, uint8_t link, uint8_t secondary,
                        const uint8_t *list) {
    while (*list != LIST_END) {
        const uint8_t device = *list++;
        if (*list == LIST_END) {
            break;  // a pair cut short by the end byte: nothing to renumber
        }
        const uint8_t unit_id = *list++;
        // A device number of 32 or more names no device; cut to five bits it
        // would renumber some other device. A device without a slave
        // capability has no unit ID to write. Either pair is passed over.
        if (device >= DEVICE_NUMBERS) {
            continue;
        }
        const ConfigAddress slave = slave_capability(secondary, device);
        if (slave != NO_CAPABILITY) {
            write_field(slave, reg::BASE_UNIT_ID, unit_id);
        }
    }
    ++list;

    // The chain part ends early at a byte whose [5:0] names no device, or at a
    // device without a slave capability: neither gives a device end, and every
    // device after it would be paired with the wrong upstream end. It also
    // ends when the port list is full, with EVT_CHAIN_PORTS_FULL as in the
    // automatic walk.
    for (uint8_t depth = 0; *list != LIST_END; ++list, ++depth) {
        const uint8_t entry = *list;
        const auto device = static_cast<uint8_t>(entry & LIST_DEVICE);
        if (device >= DEVICE_NUMBERS) {
            return;
        }
        if (chain_ports_full(state, node, link, depth)) {
            return;
        }
        const ConfigAddress slave = slave_capability(secondary, device);
        if (slave == NO_CAPABILITY) {
            return;
        }
        const auto device_link = (entry & LIST_LINK_GIVEN) != 0
                                     ? static_cast<uint8_t>(entry >> 7)
                                     : static_cast<uint8_t>(read_field(slave, reg::MASTER_HOST));
        record_device_pair(state, node, link, depth, device_link, slave);
    }
}

// Gives each device its base unit ID from 1 upward; returns the depth of the
// last device recorded, 0xFF when none was.
uint8_t walk_chain(FabricState *state, uint8_t node, uint8_t link, uint8_t secondary) {
    const uint8_t limit = secondary == 0 ? UNIT_ID_LIMIT_BUS0 : UNIT_ID_LIMIT;
    const ConfigAddress unit_id_0 = config_address(secondary, 0, 0, 0);
    uint8_t depth = 0;
    uint8_t next = 1;
    for (;;) {
        if (read_dword(unit_id_0) == NO_DEVICE) {
            break;  // the end of the chain
        }
        if (chain_ports_full(state, node, link, depth)) {
            break;
        }
        // A device without a slave capability cannot take a unit ID and keeps
        // answering at unit ID 0, in front of every device behind it: the
        // walk would only find it again, so it ends here.
        const ConfigAddress slave = slave_capability(secondary, 0);
        if (slave == NO_CAPABILITY) {
            break;
        }
        // A device occupies its base unit ID whatever its count reads: taken
        // as 0, the next device would get the same unit ID.
        auto count = static_cast<uint8_t>(read_field(slave, reg::UNIT_COUNT));
        if (count == 0) {
            count = 1;
        }
        if (next + count > limit) {
            raise_event(state, EVENT_CLASS_ERROR, EVT_UNIT_IDS_EXHAUSTED, node, link, depth, next,
                        count);
            break;
        }
        write_field(slave, reg::BASE_UNIT_ID, next);
        const ConfigAddress moved = at_device(slave, next);
        // The moved device's first dword, read once: its new unit ID, then its host link.
        const uint32_t moved_id = read_register(moved, reg::BASE_UNIT_ID);
        if (field_of<reg::BASE_UNIT_ID>(moved_id) != next) {
            raise_event(state, EVENT_CLASS_ERROR, EVT_DEVICE_NO_RESPONSE, node, link, depth, next);
            break;
        }
        const auto device_link = static_cast<uint8_t>(field_of<reg::MASTER_HOST>(moved_id));
        record_device_pair(state, node, link, depth, device_link, moved);
        ++depth;
        next = static_cast<uint8_t>(next + count);
    }
    return static_cast<uint8_t>(depth - 1);
}

}  // namespace

void enumerate_chain(uint8_t node, uint8_t link, FabricState *state) {
    const FamilyOps *ops = state->ops;
    const HostParams *host = state->host;

    // A host hook that answers true without setting both buses leaves these.
    uint8_t secondary = 0;
    uint8_t subordinate = 0;
    if (!assign_bus_range(state, node, link, &secondary, &subordinate)) {
        return;
    }
    ops->set_config_map(state->cfg_maps_used, secondary, subordinate, node, link, state, ops);
    ++state->cfg_maps_used;

    // A hook that answers true but hands back no list leaves the chain to
    // the automatic walk, as if it had answered false.
    const uint8_t *list = nullptr;
    if (host->hook_unit_id_list != nullptr &&
        hook_said_yes(host->hook_unit_id_list(node, link, &list)) && list != nullptr) {
        apply_unit_id_list(state, node, link, secondary, list);
        return;
    }
    const uint8_t last_depth = walk_chain(state, node, link, secondary);
    raise_event(state, EVENT_CLASS_INFO, EVT_CHAIN_DEPTH, node, link, last_depth);
}

// The southbridge chain of node 0 comes first, whatever the host or the link
// says about that link; then every other non-coherent link of every node.
void run_chain_phase(FabricState *state) {
    const FamilyOps *ops = state->ops;
    const HostParams *host = state->host;

    // The southbridge field has room for eight links; one the family does
    // not have has no register block, and nothing of it is written.
    const uint8_t sb = ops->read_sb_link(ops);
    if (sb < ops->max_links) {
        enumerate_chain(0, sb, state);
    }

    for (uint8_t node = 0; node <= state->last_node; ++node) {
        for (uint8_t link = 0; link < ops->max_links; ++link) {
            if (host->hook_link_excluded != nullptr &&
                hook_said_yes(host->hook_link_excluded(node, link))) {
                continue;
            }
            if (node == 0 && link == sb) {
                continue;
            }
            if (ops->check_link_failure(node, link, state, ops)) {
                continue;
            }
            if (ops->is_noncoherent_link(node, link, ops)) {
                enumerate_chain(node, link, state);
            }
        }
    }
}

}  // namespace htfabric
