// Family 0Fh: three links per node, routing fields eight bits apart, the MP
// capability in F3xE8[2:1], and links that must be stopped by hand when the
// fabric falls back to one node.
#include "family/family_tables.h"
#include "family/node_ops.h"
#include "hw/registers.h"
#include "tuning/tuning.h"

namespace htfabric {

namespace {

uint32_t count_cores_0fh(uint8_t node, const FamilyOps *) {
    return read_field(node, reg::CORES_PRESENT_LESS_ONE) + 1;
}

// F3xE8[2:1] = 0, 1, 2, 3 allows 1, 2, 8, 8 nodes.
bool check_mp_capability_0fh(uint8_t node, FabricState *state, const FamilyOps *) {
    constexpr uint8_t capability[4] = {1, 2, 8, 8};
    return apply_mp_capability(capability[read_field(node, reg::MP_CAP_0FH) & 3u], state);
}

// End of Chain and Transmitter Off, written without clearing pending CRC
// errors or a latched link failure.
void stop_link_0fh(uint8_t node, uint8_t link, const FamilyOps *) {
    write_field_keep_link_flags(link_block_address(node, link), reg::LINK_STOPPED, 3);
}

// The northbridge clock of these parts allows link codes 0 to 6.
uint16_t nb_frequency_mask_0fh(uint8_t, const FamilyOps *) { return 0x007F; }

// The link's secondary and subordinate bus, then the map on every node.
void set_config_map_0fh(uint8_t index, uint8_t secondary_bus, uint8_t subordinate_bus, uint8_t node,
                        uint8_t link, FabricState *state, const FamilyOps *) {
    const ConfigAddress block = link_block_address(node, link);
    write_field(block, reg::LINK_SECONDARY_BUS, secondary_bus);
    write_field(block, reg::LINK_SUBORDINATE_BUS, subordinate_bus);
    write_config_map_on_every_node(index, secondary_bus, subordinate_bus, node, link, state);
}

constexpr uint8_t LINKS_0FH = 3;
constexpr uint32_t ALL_LINKS_0FH = 0x7;

// Routing entry: links 0 to 2 in request bits 1 to 3 and response bits 9 to 11.
constexpr uint8_t REQUEST_LINK_SHIFT = 1;
constexpr uint8_t RESPONSE_LINK_SHIFT = 9;

// The link that a routing entry sends requests over; 0xFF when it names none.
uint8_t request_link(uint32_t entry) {
    const uint8_t bit = highest_set_bit(entry & (ALL_LINKS_0FH << REQUEST_LINK_SHIFT));
    return bit == 0xFF ? 0xFF : static_cast<uint8_t>(bit - REQUEST_LINK_SHIFT);
}

uint32_t with_response_link(uint32_t entry, uint8_t link) {
    return (entry & ~(ALL_LINKS_0FH << RESPONSE_LINK_SHIFT)) | (1u << (RESPONSE_LINK_SHIFT + link));
}

bool names_link_of(uint8_t link, uint32_t links) {
    return link < LINKS_0FH && ((links >> link) & 1u);
}

// The traffic of one node of the pair: requests keep the routed link, responses take another.
struct TrafficSplit {
    uint8_t request;   // link that routing chose for requests to the other node
    uint8_t response;  // highest-numbered other link to the other node
    uint8_t third;     // the node's remaining link, 0xFF when there is none
};

// A node's split, or false when it has none: requests routed over no link,
// or over a link that is not one of the node's links to the other node, or
// no second link for the responses. A link number is only used once it is
// known to be one of links 0 to 2.
bool split_traffic(uint32_t entry, uint32_t links, TrafficSplit *split) {
    split->request = request_link(entry);
    if (!names_link_of(split->request, links)) {
        return false;
    }
    split->response = highest_set_bit(links & ~(1u << split->request));
    if (!names_link_of(split->response, links)) {
        return false;
    }
    split->third =
        highest_set_bit(ALL_LINKS_0FH & ~(1u << split->request) & ~(1u << split->response));
    return true;
}

void rebalance_buffers(uint8_t node, const TrafficSplit &split) {
    set_link_buffer_counts(node, split.request, 6, 3, 1, 6);
    set_link_data_buffer_counts(node, split.request, 4, 3, 1);
    set_link_buffer_counts(node, split.response, 1, 0, 15, 0);
    set_link_data_buffer_counts(node, split.response, 1, 1, 6);
}

void tune_third_link(uint8_t node, const TrafficSplit &split, const FamilyOps *ops) {
    if (split.third < LINKS_0FH && ops->is_noncoherent_link(node, split.third, ops)) {
        set_link_buffer_counts(node, split.third, 6, 5, 2, 0);
    }
}

// Requests between the two nodes stay on the link that routing chose, the
// responses move to another link between them, and the buffers of those links
// are re-divided to match. The two nodes' settings go together: a response
// link is only of use with the other node's buffers re-divided as well. So
// when either node has no split (see split_traffic), nothing is written on
// either node: no route, no buffer count. Each node's third link is tuned
// only when it exists and is non-coherent.
void set_traffic_distribution_0fh(uint32_t first_links, uint32_t second_links,
                                  const FamilyOps *ops) {
    const uint32_t entry0 = read_dword(reg::route_entry(0, 1));
    const uint32_t entry1 = read_dword(reg::route_entry(1, 0));
    TrafficSplit split0{};
    TrafficSplit split1{};
    if (!split_traffic(entry0, first_links, &split0) ||
        !split_traffic(entry1, second_links, &split1)) {
        return;
    }
    write_dword(reg::route_entry(0, 1), with_response_link(entry0, split0.response));
    write_dword(reg::route_entry(1, 0), with_response_link(entry1, split1.response));
    rebalance_buffers(0, split0);
    rebalance_buffers(1, split1);
    tune_third_link(0, split0, ops);
    tune_third_link(1, split1, ops);
}

// Systems of seven or eight nodes on older parts (F3xFC[7:0] without bit 6
// below 0x13) with 15 or more cores.
bool older_large_system(const FabricState *state) {
    if (read_field(0, reg::CORE_COUNT_LOW_BITS) < 14) {
        return false;
    }
    for (uint8_t node = 0; node <= state->last_node; ++node) {
        if ((read_field(node, reg::MODEL_STEPPING) & 0xBFu) < 0x13) {
            return true;
        }
    }
    return false;
}

// Whether node 0's configuration maps send a bus range to `node`: the maps
// are searched in order up to the first one not enabled, each read once.
bool holds_config_map(uint8_t node) {
    for (uint8_t i = 0; i < reg::CONFIG_MAP_COUNT; ++i) {
        const uint32_t map = read_register(0, reg::indexed(reg::CONFIG_MAP_ENABLES, i));
        if (field_of<reg::CONFIG_MAP_ENABLES>(map) != reg::CONFIG_MAP_READ_WRITE) {
            return false;
        }
        if (field_of<reg::CONFIG_MAP_NODE>(map) == node) {
            return true;
        }
    }
    return false;
}

void optimize_buffers_0fh(uint8_t node, FabricState *state, const FamilyOps *ops) {
    for (uint8_t link = 0; link < ops->max_links; ++link) {
        if (ops->is_coherent_link(node, link, ops)) {
            write_field(node, reg::link_buffer_setting(link), 0x26);
        } else if (ops->is_noncoherent_link(node, link, ops)) {
            write_field(node, reg::link_buffer_setting(link), 0x25);
        }
    }
    if (state->last_node < 6) {
        return;  // the link buffers of up to six nodes keep their reset counts
    }
    const bool old = older_large_system(state);
    // With a configuration map for the node: its coherent links, and on
    // older parts its non-coherent ones too. Without one, older parts only:
    // the coherent links and the request-to-crossbar buffers.
    const bool mapped = holds_config_map(node);
    if (!mapped && !old) {
        return;
    }
    for (uint8_t link = 0; link < ops->max_links; ++link) {
        if (ops->is_coherent_link(node, link, ops)) {
            if (!mapped) {
                set_link_buffer_counts(node, link, 2, 1, 5, 4);
            } else if (old) {
                set_link_buffer_counts(node, link, 1, 1, 6, 4);
            } else {
                set_link_buffer_counts(node, link, 1, 1, 8, 5);
            }
        } else if (mapped && old && ops->is_noncoherent_link(node, link, ops)) {
            set_link_buffer_counts(node, link, 5, 4, 1, 0);
        }
    }
    if (!mapped) {
        write_field(node, reg::SRI_TO_XBAR_BUFFERS, 0);
    }
    if (old) {
        write_field(node, reg::XBAR_TO_SRI_BUFFERS, 0x25);
    }
}

}  // namespace

const FamilyOps FAMILY_0FH_OPS = {
    .max_links = 3,
    .max_nodes = 8,
    .link_enable_registers = 0,
    .set_route = set_route,
    .set_node_id = set_node_id,
    .read_default_link = read_default_link,
    .enable_routing = enable_routing,
    .is_coherent_link = is_coherent_link,
    .check_link_failure = check_link_failure,
    .read_token = read_token,
    .write_token = write_token,
    .count_cores = count_cores_0fh,
    .set_totals = set_totals,
    .limit_nodes = limit_nodes,
    .set_full_route = set_full_route,
    .check_mp_capability = check_mp_capability_0fh,
    .stop_link = stop_link_0fh,
    .handle_special_link = handle_special_link,
    .read_sb_link = read_sb_link,
    .is_noncoherent_link = is_noncoherent_link,
    .set_config_map = set_config_map_0fh,
    .nb_frequency_mask = nb_frequency_mask_0fh,
    .gather_link_data = gather_link_data,
    .set_link_data = set_link_data,
    .set_traffic_distribution = set_traffic_distribution_0fh,
    .optimize_buffers = optimize_buffers_0fh,
    .self_route_request_mask = 0x1,
    .self_route_response_mask = 0x100,
    .broadcast_self_bit = 16,
    .family_key = FAMILY_KEY_0FH,
};

}  // namespace htfabric
