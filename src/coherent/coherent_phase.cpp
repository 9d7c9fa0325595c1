// The coherent phase: discovery, matching and routing, then the finish that
// gives every node the system's node and core totals and its node limit.
#include <cstdint>

#include "coherent/coherent.h"
#include "family/family_ops.h"
#include "hw/config_access.h"

namespace htfabric {
namespace {

// Cores of all nodes, each node's count taken by its low byte; the total
// wraps at 256.
uint8_t count_system_cores(const FabricState *state) {
    const FamilyOps *ops = state->ops;
    uint8_t total = 0;
    for (uint8_t n = 0; n <= state->last_node; ++n) {
        total = static_cast<uint8_t>(total + static_cast<uint8_t>(ops->count_cores(n, ops)));
    }
    return total;
}

}  // namespace

void run_coherent_phase(FabricState *state) {
    clear_discovered_fabric(state);
    discover_nodes(state);
    match_topology(state);
    finish_coherent_phase(state);
}

// Three separate passes: every core count is read before any node's totals
// are written (the totals replace the discovery tokens), and every node has
// its totals before any node is limited.
void finish_coherent_phase(FabricState *state) {
    const FamilyOps *ops = state->ops;
    const uint8_t total_cores = count_system_cores(state);
    const uint8_t total_nodes = static_cast<uint8_t>(state->last_node + 1);
    for (uint8_t n = 0; n <= state->last_node; ++n) {
        ops->set_totals(n, total_nodes, total_cores, ops);
    }
    for (uint8_t n = 0; n <= state->last_node; ++n) {
        ops->limit_nodes(n, ops);
    }
}

}  // namespace htfabric
