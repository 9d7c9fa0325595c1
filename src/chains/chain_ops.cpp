// Family operations of the chain phase that both families share.
#include "family/node_ops.h"
#include "hw/registers.h"

namespace htfabric {

// Reads link facts from node registers and writes a chain's configuration map for both families.
uint8_t read_sb_link(const FamilyOps *) {
    return static_cast<uint8_t>(read_field(0, reg::SB_LINK));
}

bool is_noncoherent_link(uint8_t node, uint8_t link, const FamilyOps *) {
    return read_field(link_block_address(node, link), reg::LINK_TYPE) == reg::LINK_TYPE_NONCOHERENT;
}

// The value is computed once and written at the same offset on each node from 0 through last_node,
// so all nodes route these buses alike. Index 2 lands 8 bytes above CONFIG_MAP_BASE.
void write_config_map_on_every_node(uint8_t index, uint8_t secondary_bus, uint8_t subordinate_bus,
                                    uint8_t node, uint8_t link, const FabricState *state) {
    const uint32_t value = reg::config_map_value(secondary_bus, subordinate_bus, node, link);
    const auto offset = static_cast<uint16_t>(reg::CONFIG_MAP_BASE + 4 * index);
    for (uint8_t n = 0; n <= state->last_node; ++n) {
        write_dword(node_register(n, reg::CONFIG_MAP_FUNCTION, offset), value);
    }
}

}  // namespace htfabric
