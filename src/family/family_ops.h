// The per-family table: constants and operations that differ between family
// 10h and family 0Fh northbridges. Every phase reaches family-specific
// registers only through it; every operation receives, last, the table it
// was called through.
#pragma once

#include <cstdint>

#include "core/fabric_state.h"

namespace htfabric {

struct FamilyOps {
    uint8_t max_links;
    uint8_t max_nodes;
    // 1 when the northbridge has the per-link retry and Gen3 enables, F0x130
    // + 4l and F0x170 + 4l. Family 0Fh has neither, nor extended
    // configuration access to reach them: the CF8 mechanism would carry the
    // writes to F0x30 + 4l and F0x70 + 4l (the expansion ROM base, the
    // capabilities pointer), whatever CPUID reports.
    uint8_t link_enable_registers;

    // Node operations of the coherent phase.
    void (*set_route)(uint8_t node, uint8_t target, uint8_t link, const FamilyOps *ops);
    void (*set_node_id)(uint8_t node, uint8_t id, const FamilyOps *ops);
    uint8_t (*read_default_link)(uint8_t node, const FamilyOps *ops);
    void (*enable_routing)(uint8_t node, const FamilyOps *ops);
    bool (*is_coherent_link)(uint8_t node, uint8_t link, const FamilyOps *ops);
    bool (*check_link_failure)(uint8_t node, uint8_t link, FabricState *state,
                               const FamilyOps *ops);
    uint8_t (*read_token)(uint8_t node, const FamilyOps *ops);
    void (*write_token)(uint8_t node, uint8_t token, const FamilyOps *ops);
    uint32_t (*count_cores)(uint8_t node, const FamilyOps *ops);
    void (*set_totals)(uint8_t node, uint8_t total_nodes, uint8_t total_cores,
                       const FamilyOps *ops);
    void (*limit_nodes)(uint8_t node, const FamilyOps *ops);
    void (*set_full_route)(uint8_t node, uint8_t target, uint8_t request_link,
                           uint8_t response_link, uint32_t broadcast_links, const FamilyOps *ops);
    bool (*check_mp_capability)(uint8_t node, FabricState *state, const FamilyOps *ops);
    void (*stop_link)(uint8_t node, uint8_t link, const FamilyOps *ops);
    bool (*handle_special_link)(uint8_t node, uint8_t link, FabricState *state,
                                const FamilyOps *ops);

    // Chain phase.
    uint8_t (*read_sb_link)(const FamilyOps *ops);
    bool (*is_noncoherent_link)(uint8_t node, uint8_t link, const FamilyOps *ops);
    void (*set_config_map)(uint8_t index, uint8_t secondary_bus, uint8_t subordinate_bus,
                           uint8_t node, uint8_t link, FabricState *state, const FamilyOps *ops);

    // Link phase.
    uint8_t (*width_from_bits)(uint8_t code, const FamilyOps *ops);
    uint8_t (*bits_from_width)(uint8_t width, const FamilyOps *ops);
    uint16_t (*nb_frequency_mask)(uint8_t node, const FamilyOps *ops);
    void (*gather_link_data)(FabricState *state, const FamilyOps *ops);
    void (*set_link_data)(FabricState *state, const FamilyOps *ops);

    // Tuning phase.
    void (*set_traffic_distribution)(uint32_t first_links, uint32_t second_links,
                                     const FamilyOps *ops);
    void (*optimize_buffers)(uint8_t node, FabricState *state, const FamilyOps *ops);

    uint32_t self_route_request_mask;
    uint32_t self_route_response_mask;
    uint8_t broadcast_self_bit;
    uint32_t family_key;
};

constexpr uint32_t FAMILY_KEY_10H = 0x0F01;
constexpr uint32_t FAMILY_KEY_0FH = 0x0F00;
// F3xFC read all ones: nothing answered, as at the end of a probe that went
// nowhere. Of neither family; discovery takes it for an unusable link.
constexpr uint32_t FAMILY_KEY_NO_ANSWER = 0xFFFFFFFFu;
// The northbridge device ID, F0x00[31:16], of each family: what the build
// setting HTFABRIC_FAMILY_FROM_DEVICE_ID falls back on (family_key.cpp).
constexpr uint32_t NB_DEVICE_ID_10H = 0x1200;
constexpr uint32_t NB_DEVICE_ID_0FH = 0x1100;

// (F3xFC[11:8] << 8) | F3xFC[27:20]: base and extended family of the node;
// with HTFABRIC_FAMILY_FROM_DEVICE_ID, the key of the family its northbridge
// device ID names when F3xFC names none (family_key.cpp).
uint32_t read_family_key(uint8_t node);

// Fills `table` for the family of `node`. A node of neither family leaves
// every slot as it was and sets only family_key; see family_supported().
void build_family_ops(uint8_t node, FamilyOps *table);

inline bool family_supported(const FamilyOps *table) {
    return table->family_key == FAMILY_KEY_10H || table->family_key == FAMILY_KEY_0FH;
}

}  // namespace htfabric
