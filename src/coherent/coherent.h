// The coherent phase: discovery, matching and routing, and the finish.
#pragma once

#include <cstdint>

#include "core/fabric_state.h"

namespace htfabric {

void run_coherent_phase(FabricState *state);

// Node 0 alone, no link, an empty discovered graph: where the phase starts,
// and what each of its fall-backs leaves.
void clear_discovered_fabric(FabricState *state);
void discover_nodes(FabricState *state);
void open_route_to_node(uint8_t node, uint8_t target, FabricState *state);

void match_topology(FabricState *state);
bool find_isomorphism(uint8_t k, FabricState *state);
uint8_t find_link_to_node(uint8_t a, uint8_t b, const FabricState *state);

void finish_coherent_phase(FabricState *state);

}  // namespace htfabric
