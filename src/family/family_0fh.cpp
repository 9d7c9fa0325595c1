// Family 0Fh: three links per node, routing fields eight bits apart, the MP
// capability in F3xE8[2:1], and links that must be stopped by hand when the
// fabric falls back to one node.
#include "family/family_tables.h"
#include "family/node_ops.h"
#include "hw/registers.h"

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

// End of Chain and Transmitter Off, written without clearing pending CRC errors.
void stop_link_0fh(uint8_t node, uint8_t link, const FamilyOps *) {
    write_field_keep_crc(link_block_address(node, link), reg::LINK_STOPPED, 3);
}

// The northbridge clock of these parts allows link codes 0 to 6.
uint16_t nb_frequency_mask_0fh(uint8_t, const FamilyOps *) { return 0x007F; }

// The link's secondary and subordinate bus, then the map on every node.
void set_config_map_0fh(uint8_t index, uint8_t secondary_bus, uint8_t subordinate_bus, uint8_t node,
                        uint8_t link, FabricState *state, const FamilyOps *) {
    write_link_secondary_bus(node, link, secondary_bus);
    write_link_subordinate_bus(node, link, subordinate_bus);
    write_config_map_on_every_node(index, secondary_bus, subordinate_bus, node, link, state);
}

// Slots of the tuning phase that are not built yet: they do nothing.

void set_traffic_distribution_0fh(uint32_t, uint32_t, const FamilyOps *) {}

void optimize_buffers_0fh(uint8_t, FabricState *, const FamilyOps *) {}

}  // namespace

const FamilyOps FAMILY_0FH_OPS = {
    .max_links = 3,
    .max_nodes = 8,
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
    .is_compatible = is_compatible,
    .check_mp_capability = check_mp_capability_0fh,
    .stop_link = stop_link_0fh,
    .handle_special_link = handle_special_link,
    .read_sb_link = read_sb_link,
    .is_noncoherent_link = is_noncoherent_link,
    .set_config_map = set_config_map_0fh,
    .width_from_bits = width_from_bits,
    .bits_from_width = bits_from_width,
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
