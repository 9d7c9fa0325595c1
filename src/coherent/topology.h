// The topology database: templates of coherent fabrics with their complete
// routing, and the accessors that read a template cell by cell.
#pragma once

#include <cstdint>

#include "htfabric/htfabric.h"

namespace htfabric {

constexpr uint8_t BUILTIN_TOPOLOGY_COUNT = 16;

// Stores the address of the first entry of the built-in, null-terminated list.
void builtin_topology_list(const TopologyGraph *const **list);

uint8_t graph_node_count(const TopologyGraph *graph);
uint8_t graph_broadcast_set(const TopologyGraph *graph, uint8_t i, uint8_t j);
uint8_t graph_request_hop(const TopologyGraph *graph, uint8_t i, uint8_t j);
uint8_t graph_response_hop(const TopologyGraph *graph, uint8_t i, uint8_t j);
bool graph_is_adjacent(const TopologyGraph *graph, uint8_t i, uint8_t j);

// True when the template can be routed as it stands: 1 to 8 nodes, symmetric
// adjacency, diagonal hops 0xFF, and every other hop and every broadcast bit
// of row i naming a node below N that is linked to i.
bool graph_is_well_formed(const TopologyGraph *graph);

}  // namespace htfabric
