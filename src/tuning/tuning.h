// The tuning phase: traffic distribution between the two nodes of a two-node
// system, and the link buffers of every node. The family forms of both steps
// live in the family tables; this is what they share.
#pragma once

#include <cstdint>

#include "core/fabric_state.h"

namespace htfabric {

// Spreads the traffic of a two-node system over the coherent links between
// the two nodes, when there is more than one.
void choose_traffic_distribution(FabricState *state);

// B(node, link) + 0x10 [3:0], [7:4], [11:8], [15:12] in that order.
void set_link_buffer_counts(uint8_t node, uint8_t link, uint8_t c0, uint8_t c1, uint8_t c2,
                            uint8_t c3);
// B(node, link) + 0x10 [18:16], [22:20], [26:24] in that order.
void set_link_data_buffer_counts(uint8_t node, uint8_t link, uint8_t d0, uint8_t d1, uint8_t d2);

}  // namespace htfabric
