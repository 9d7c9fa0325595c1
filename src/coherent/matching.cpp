// Topology matching and routing: find the first template of the topology list
// whose link graph is isomorphic to the discovered fabric, then load every
// node's routing table from it, template nodes translated into the links that
// discovery recorded.
#include <cstdint>

#include "coherent/coherent.h"
#include "coherent/topology.h"
#include "core/events.h"
#include "family/family_ops.h"

namespace htfabric {
namespace {

// Links 0 to 7 each own a bit of the broadcast link mask.
constexpr uint8_t ROUTABLE_LINKS = 8;

uint8_t discovered_node_count(const FabricState *state) {
    return static_cast<uint8_t>(state->last_node + 1);
}

const TopologyGraph *const *topology_list(const FabricState *state) {
    const TopologyGraph *const *list = state->host->topology_list;
    if (list == nullptr) {
        builtin_topology_list(&list);
    }
    return list;
}

// A template is tried only when it has the discovered node count and can be
// routed as it stands. A host template whose hop or broadcast bit names a
// node that is not a neighbour, or no node of the template at all, has no
// link to program for that route, so it is skipped as if its shape differed;
// the walk goes on to the next template, and a list left without a usable
// template fails like one without a matching shape.
bool template_is_candidate(const TopologyGraph *graph, uint8_t node_count) {
    return graph_node_count(graph) == node_count && graph_is_well_formed(graph);
}

void load_template_graph(const TopologyGraph *graph, FabricState *state) {
    const uint8_t n = discovered_node_count(state);
    for (uint8_t i = 0; i < n; ++i) {
        uint8_t degree = 0;
        for (uint8_t j = 0; j < n; ++j) {
            const bool adjacent = graph_is_adjacent(graph, i, j);
            state->graph_matrix[i][j] = adjacent;
            degree = static_cast<uint8_t>(degree + adjacent);
        }
        state->graph_degree[i] = degree;
    }
}

bool is_template_node_assigned(uint8_t x, uint8_t k, const FabricState *state) {
    for (uint8_t m = 0; m < k; ++m) {
        if (state->perm[m] == x) {
            return true;
        }
    }
    return false;
}

bool permutation_keeps_links(const FabricState *state) {
    const uint8_t n = discovered_node_count(state);
    for (uint8_t i = 0; i < n; ++i) {
        for (uint8_t j = 0; j < n; ++j) {
            if (state->sys_matrix[i][j] != state->graph_matrix[state->perm[i]][state->perm[j]]) {
                return false;
            }
        }
    }
    return true;
}

// The link of hardware node s toward the node that plays template node k.
// The node count bound keeps a stray template node number from indexing
// reverse_perm beyond the nodes in play.
uint8_t link_toward_template_node(uint8_t s, uint8_t k, const FabricState *state) {
    if (k >= discovered_node_count(state)) {
        return LINK_NONE;
    }
    return find_link_to_node(s, state->reverse_perm[k], state);
}

bool is_routable_link(uint8_t link) { return link < ROUTABLE_LINKS; }

uint32_t broadcast_link_mask(uint8_t s, uint8_t broadcast_set, const FabricState *state) {
    uint32_t mask = 0;
    for (uint8_t k = 0; k < 8; ++k) {
        if (((static_cast<uint32_t>(broadcast_set) >> k) & 1u) == 0) {
            continue;
        }
        const uint8_t link = link_toward_template_node(s, k, state);
        // With a well-formed template every neighbour has a recorded link. A
        // neighbour without one (a port list that disagrees with sys_matrix)
        // gets no bit rather than an out-of-range shift.
        if (is_routable_link(link)) {
            mask |= 1u << link;
        }
    }
    return mask;
}

// A request or response hop as the link that carries it. Should no recorded
// link lead to the hop (impossible for a well-formed template on discovery's
// port list), the entry keeps that traffic at the node itself: a dead end
// rather than a routing register built from a shift by LINK_NONE.
uint8_t hop_link(uint8_t s, uint8_t template_hop, const FabricState *state) {
    const uint8_t link = link_toward_template_node(s, template_hop, state);
    return is_routable_link(link) ? link : LINK_SELF;
}

void write_route_entry(const TopologyGraph *graph, uint8_t s, uint8_t t, FabricState *state) {
    const uint8_t row = state->perm[s];
    const uint8_t column = state->perm[t];
    const uint32_t broadcast_links =
        broadcast_link_mask(s, graph_broadcast_set(graph, row, column), state);
    uint8_t request_link = LINK_SELF;
    uint8_t response_link = LINK_SELF;
    if (s != t) {
        request_link = hop_link(s, graph_request_hop(graph, row, column), state);
        response_link = hop_link(s, graph_response_hop(graph, row, column), state);
    }
    state->ops->set_full_route(s, t, request_link, response_link, broadcast_links, state->ops);
}

// Highest node first and node 0 last: the boot node's own entries carry the
// configuration writes to all the others, so they change only after every
// other table is loaded.
void write_routing_tables(const TopologyGraph *graph, FabricState *state) {
    const uint8_t n = discovered_node_count(state);
    for (uint8_t s = n; s-- > 0;) {
        for (uint8_t t = 0; t < n; ++t) {
            write_route_entry(graph, s, t, state);
        }
        // The node number just above the fabric answers at the node itself.
        if (n < state->ops->max_nodes) {
            state->ops->set_full_route(s, n, LINK_SELF, LINK_SELF, 0, state->ops);
        }
    }
}

void fall_back_to_boot_node(FabricState *state) {
    raise_event(state, EVENT_CLASS_ERROR, EVT_NO_TOPOLOGY_MATCH, state->last_node);
    clear_discovered_fabric(state);
    state->ops->enable_routing(0, state->ops);
}

}  // namespace

void match_topology(FabricState *state) {
    const uint8_t n = discovered_node_count(state);
    const TopologyGraph *match = nullptr;
    for (const TopologyGraph *const *entry = topology_list(state); *entry != nullptr; ++entry) {
        if (!template_is_candidate(*entry, n)) {
            continue;
        }
        load_template_graph(*entry, state);
        if (find_isomorphism(0, state)) {
            match = *entry;
            break;
        }
    }
    if (match == nullptr) {
        fall_back_to_boot_node(state);
        return;
    }
    for (uint8_t s = 0; s < n; ++s) {
        state->reverse_perm[state->perm[s]] = s;
    }
    write_routing_tables(match, state);
}

// Depth-first from hardware node k on (nodes below k keep their places):
// hardware nodes in ascending order, each tried against the template nodes of
// its degree in ascending order, links compared once all are placed. The
// first complete match is the lexicographically smallest perm. The search
// keeps one candidate cursor per level instead of recursing, which would cost
// a frame per node on the firmware's small stack.
bool find_isomorphism(uint8_t k, FabricState *state) {
    const uint8_t n = discovered_node_count(state);
    const uint8_t first = k;
    uint8_t candidate[MAX_NODES + 1] = {};
    for (;;) {
        if (k == n) {
            if (permutation_keeps_links(state)) {
                return true;
            }
            if (k == first) {
                return false;
            }
            --k;
            continue;
        }
        uint8_t x = candidate[k];
        while (x < n && (state->sys_degree[k] != state->graph_degree[x] ||
                         is_template_node_assigned(x, k, state))) {
            ++x;
        }
        if (x == n) {
            if (k == first) {
                return false;
            }
            --k;
            continue;
        }
        state->perm[k] = x;
        candidate[k] = static_cast<uint8_t>(x + 1);
        ++k;
        candidate[k] = 0;
    }
}

// The first recorded pair joining a and b supplies the link for every route
// between them.
uint8_t find_link_to_node(uint8_t a, uint8_t b, const FabricState *state) {
    for (uint8_t p = 0; p < state->link_count && p < MAX_PORT_PAIRS; ++p) {
        const PortRecord &near_end = state->ports[2 * p];
        const PortRecord &far_end = state->ports[2 * p + 1];
        if (near_end.node == a && far_end.node == b) {
            return near_end.link;
        }
        if (far_end.node == a && near_end.node == b) {
            return far_end.link;
        }
    }
    return LINK_NONE;
}

}  // namespace htfabric
