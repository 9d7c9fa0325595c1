// Operations of the family table. Where both families share one function it
// is declared here; the family-specific ones live in family_10h.cpp and
// family_0fh.cpp, beside their table filling.
#pragma once

#include <cstdint>

#include "family/family_ops.h"

namespace htfabric {

// Node operations of the coherent phase.
void set_route(uint8_t node, uint8_t target, uint8_t link, const FamilyOps *ops);
void set_node_id(uint8_t node, uint8_t id, const FamilyOps *ops);
uint8_t read_default_link(uint8_t node, const FamilyOps *ops);
void enable_routing(uint8_t node, const FamilyOps *ops);
bool is_coherent_link(uint8_t node, uint8_t link, const FamilyOps *ops);
bool check_link_failure(uint8_t node, uint8_t link, FabricState *state, const FamilyOps *ops);
uint8_t read_token(uint8_t node, const FamilyOps *ops);
void write_token(uint8_t node, uint8_t token, const FamilyOps *ops);
void set_totals(uint8_t node, uint8_t total_nodes, uint8_t total_cores, const FamilyOps *ops);
void limit_nodes(uint8_t node, const FamilyOps *ops);
void set_full_route(uint8_t node, uint8_t target, uint8_t request_link, uint8_t response_link,
                    uint32_t broadcast_links, const FamilyOps *ops);
bool handle_special_link(uint8_t node, uint8_t link, FabricState *state, const FamilyOps *ops);

// MP capability: lowers state->mp_limit to `capability` and tells whether the
// nodes found so far still fit. The families differ only in how they read it.
bool apply_mp_capability(uint8_t capability, FabricState *state);

// Chain phase.
uint8_t read_sb_link(const FamilyOps *ops);
bool is_noncoherent_link(uint8_t node, uint8_t link, const FamilyOps *ops);

// The shared part of set_config_map (the families differ in which of the
// link's bus numbers in B + 0x14 they write): map `index` (0 to
// CONFIG_MAP_COUNT - 1) written whole into nodes 0 to last_node.
void write_config_map_on_every_node(uint8_t index, uint8_t secondary_bus, uint8_t subordinate_bus,
                                    uint8_t node, uint8_t link, const FabricState *state);

// Link phase.
uint8_t width_from_bits(uint8_t code, const FamilyOps *ops);
uint8_t bits_from_width(uint8_t width, const FamilyOps *ops);
void gather_link_data(FabricState *state, const FamilyOps *ops);
void set_link_data(FabricState *state, const FamilyOps *ops);

}  // namespace htfabric
