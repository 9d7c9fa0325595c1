// Family 10h: eight links per node (4 to 7 are sublink 1 of links 0 to 3),
// routing fields nine bits apart, the MP capability in F3xE8[18:16], and a
// disabled-core mask in F3x190.
#include "family/family_tables.h"
#include "family/node_ops.h"
#include "hw/registers.h"

namespace htfabric {

namespace {

// Cores present, less those marked disabled among them; at least 1, since a
// present node runs at least one core (all marked disabled would count 0, and
// the system total less one would wrap in its five bits). F3x190 is an
// extended register: without extended access it reads all ones, every core
// marked disabled, and the node counts 1. A count never claims a core that
// may be disabled.
uint32_t count_cores_10h(uint8_t node, const FamilyOps *) {
    const uint32_t present = read_field(node, reg::CORES_PRESENT_LESS_ONE) + 1;
    uint32_t count = present;
    const uint32_t disabled = read_field(node, reg::DISABLED_CORES);
    for (uint32_t core = 0; core < present; ++core) {
        if ((disabled >> core) & 1u) {
            --count;
        }
    }
    return count == 0 ? 1 : count;
}

// F3xE8[18:16] & 3 = 0, 1, 2, 3 allows 8, 4, 2, 1 nodes; bit 18 has no effect.
bool check_mp_capability_10h(uint8_t node, FabricState *state, const FamilyOps *) {
    const uint32_t field = read_field(node, reg::MP_CAP_10H);
    return apply_mp_capability(static_cast<uint8_t>(8u >> (field & 3u)), state);
}

// Family 10h links need no stopping when the fabric falls back to one node.
void stop_link_10h(uint8_t, uint8_t, const FamilyOps *) {}

// The link's secondary bus, then the map on every node. The link's
// subordinate bus field is left as it is.
void set_config_map_10h(uint8_t index, uint8_t secondary_bus, uint8_t subordinate_bus, uint8_t node,
                        uint8_t link, FabricState *state, const FamilyOps *) {
    write_field(link_block_address(node, link), reg::LINK_SECONDARY_BUS, secondary_bus);
    write_config_map_on_every_node(index, secondary_bus, subordinate_bus, node, link, state);
}

// The node count that the coherent finish left in node 0.
uint8_t read_node_count() { return static_cast<uint8_t>(read_field(0, reg::NODE_COUNT) + 1); }

bool nb_clock_halved(uint8_t node) {
    bool halved = false;
    for (uint8_t r = 0; r < reg::NB_CLOCK_HALVED_REGISTERS; ++r) {
        halved = read_field(node, reg::indexed(reg::NB_CLOCK_HALVED, r)) != 0 || halved;
    }
    return halved;
}

// F3x1FC is read once for its three fields. It is an extended register:
// without extended access it reads all ones, which would pass for a valid
// clock of the highest frequency ID and allow every link code. All ones is
// taken as not valid, so that the clock comes from F3xD4 (below 0x100), as
// the halving bits of F4x1E0 to F4x1F0, read as all ones too, halve it: the
// slower figure.
uint8_t nb_clock_value(uint8_t node, bool halved) {
    const uint32_t clock = read_register(node, reg::NB_CLOCK_VALID);
    if (field_of<reg::NB_CLOCK_VALID>(clock) == 0 || clock == NOT_REACHED) {
        const uint32_t fid = read_field(node, reg::NB_CLOCK_CONTROL_FID);
        return static_cast<uint8_t>(halved ? fid >> 1 : fid);
    }
    const uint32_t fid = field_of<reg::NB_CLOCK_FID>(clock);
    if (read_field(node, reg::NB_CLOCK_NO_OFFSET) != 0) {
        return static_cast<uint8_t>(fid);
    }
    return static_cast<uint8_t>(fid + field_of<reg::NB_CLOCK_FID_OFFSET>(clock));
}

// The slowest northbridge clock of all nodes, in 100 MHz units. The formula
// follows whether the last node is halved, whichever node is the slowest.
uint8_t min_nb_frequency() {
    const uint8_t count = read_node_count();
    uint8_t minimum = 0;
    bool last_halved = false;
    for (uint8_t node = 0; node < count; ++node) {
        last_halved = nb_clock_halved(node);
        const uint8_t value = nb_clock_value(node, last_halved);
        if (node == 0 || value < minimum) {
            minimum = value;
        }
    }
    if (last_halved) {
        return static_cast<uint8_t>(minimum + 4);
    }
    return static_cast<uint8_t>(2 * minimum + 8);
}

// The link codes whose clock the slowest northbridge can follow.
uint16_t nb_frequency_mask_10h(uint8_t, const FamilyOps *) {
    const uint8_t v = min_nb_frequency();
    if (v > 26) {
        return 0x7FFF;
    }
    if (v >= 6) {
        return static_cast<uint16_t>((1u << ((v >> 1) + 2)) - 1);
    }
    if (v == 4) {
        return 0x0007;
    }
    return 0x0001;
}

// Each node of the pair spreads its traffic for the other node over the links of its mask.
void distribute_traffic_10h(uint8_t node, uint8_t other_node, uint32_t links) {
    write_field(node, reg::TRAFFIC_DISTRIBUTION_LINKS, links);
    write_field(node, reg::TRAFFIC_DISTRIBUTION_CONTROL,
                reg::TRAFFIC_DISTRIBUTION_ENABLE |
                    (static_cast<uint32_t>(other_node) << reg::TRAFFIC_DISTRIBUTION_NODE_SHIFT));
}

void set_traffic_distribution_10h(uint32_t first_links, uint32_t second_links, const FamilyOps *) {
    distribute_traffic_10h(0, 1, first_links);
    distribute_traffic_10h(1, 0, second_links);
}

// Whether the hardware runs the link ganged, F0x170 + 4*l [0]. An extended
// register: without extended access it reads all ones, which says nothing,
// and the link is taken as unganged; its token register is then left as it is.
bool link_runs_ganged(uint8_t node, uint8_t link) {
    const uint32_t control = read_register(node, reg::indexed(reg::LINK_GANGED, link));
    return control != NOT_REACHED && field_of<reg::LINK_GANGED>(control) == 1;
}

// Buffer tokens of the node's links 0 to 3, coherent or not: a link merged
// from two sublinks gets the ganged split; a link the hardware already runs
// ganged gets only the ganged bits; an unganged link keeps its reset split.
// Links 4 to 7 are sublink 1 of links 0 to 3 and have no token register of their own.
void optimize_buffers_10h(uint8_t node, FabricState *state, const FamilyOps *) {
    for (uint8_t i = 0; i < 2 * state->link_count; ++i) {
        const PortRecord &port = state->ports[i];
        if (port.kind != PORT_CPU || port.node != node || port.link >= 4) {
            continue;
        }
        if (port.regang != 0) {
            write_field(node, reg::indexed(reg::LINK_TOKENS, port.link), 0xAA);
            write_field(node, reg::indexed(reg::LINK_UPPER_TOKENS, port.link), 0);
            write_field(node, reg::indexed(reg::LINK_GANGED_TOKENS, port.link), 3);
        } else if (link_runs_ganged(node, port.link)) {
            write_field(node, reg::indexed(reg::LINK_GANGED_TOKENS, port.link), 3);
        }
    }
}

}  // namespace

const FamilyOps FAMILY_10H_OPS = {
    .max_links = 8,
    .max_nodes = 8,
    .link_enable_registers = 1,
    .set_route = set_route,
    .set_node_id = set_node_id,
    .read_default_link = read_default_link,
    .enable_routing = enable_routing,
    .is_coherent_link = is_coherent_link,
    .check_link_failure = check_link_failure,
    .read_token = read_token,
    .write_token = write_token,
    .count_cores = count_cores_10h,
    .set_totals = set_totals,
    .limit_nodes = limit_nodes,
    .set_full_route = set_full_route,
    .check_mp_capability = check_mp_capability_10h,
    .stop_link = stop_link_10h,
    .handle_special_link = handle_special_link,
    .read_sb_link = read_sb_link,
    .is_noncoherent_link = is_noncoherent_link,
    .set_config_map = set_config_map_10h,
    .width_from_bits = width_from_bits,
    .bits_from_width = bits_from_width,
    .nb_frequency_mask = nb_frequency_mask_10h,
    .gather_link_data = gather_link_data,
    .set_link_data = set_link_data,
    .set_traffic_distribution = set_traffic_distribution_10h,
    .optimize_buffers = optimize_buffers_10h,
    .self_route_request_mask = 0x1,
    .self_route_response_mask = 0x200,
    .broadcast_self_bit = 18,
    .family_key = FAMILY_KEY_10H,
};

}  // namespace htfabric
