// Coherent discovery: probe outward from node 0 through the routing tables,
// number each node found, record every coherent link as a port pair.
//
// While node n is explored, number n + 1 is the probe: every node on the
// path from node 0 to n routes target n + 1 towards n, and n routes it out of
// the link under test, so an access to device 24 + n + 1 reaches whatever
// node sits at the far end. That node answers whatever its own number, since
// its routing table stays off until its own turn comes.
#include <cstddef>

#include "coherent/coherent.h"
#include "core/events.h"
#include "family/family_ops.h"
#include "hw/config_access.h"

namespace htfabric {

namespace {

// The routing entries F0x40 to F0x5C serve targets 0 to 7; F0x40 + 4*8 would
// be F0x60, the node ID register, and device 24 + 8 is no northbridge.
constexpr uint8_t ROUTING_TARGETS = 8;

bool link_already_recorded(const FabricState *state, uint8_t node, uint8_t link) {
    for (uint8_t k = 0; k < state->link_count; ++k) {
        const PortRecord &far = state->ports[2 * k + 1];
        if (far.node == node && far.link == link) {
            return true;
        }
    }
    return false;
}

// Node 0 then routes every target to itself alone.
void route_node0_to_itself(const FamilyOps *ops) {
    for (uint8_t target = 0; target < ops->max_nodes; ++target) {
        ops->set_full_route(0, target, LINK_SELF, LINK_SELF, 0, ops);
    }
}

// The fabric is node 0 alone again: the counts and the discovered graph are
// cleared whole, so that matching meets the one-node fabric it is given.
void fall_back_to_node0(FabricState *state) {
    clear_discovered_fabric(state);
    route_node0_to_itself(state->ops);
}

// A far node of another family: the fabric stays node 0 alone, and node 0's
// coherent links are stopped (a no-op on family 10h).
void fail_family_mismatch(FabricState *state, uint8_t node, uint8_t link) {
    const FamilyOps *ops = state->ops;
    raise_event(state, EVENT_CLASS_ERROR, EVT_FAMILY_MISMATCH, node, link, state->last_node);
    for (uint8_t l = 0; l < ops->max_links; ++l) {
        if (ops->is_coherent_link(0, l, ops)) {
            ops->stop_link(0, l, ops);
        }
    }
    fall_back_to_node0(state);
}

void fail_mp_capability(FabricState *state, uint8_t node, uint8_t link) {
    raise_event(state, EVENT_CLASS_ERROR, EVT_MP_CAP_EXCEEDED, node, link, state->mp_limit,
                state->last_node);
    fall_back_to_node0(state);
}

void record_link(FabricState *state, uint8_t node, uint8_t link, uint8_t far_node) {
    const FamilyOps *ops = state->ops;
    PortRecord &near = state->ports[2 * state->link_count];
    PortRecord &far = state->ports[2 * state->link_count + 1];
    near.kind = PORT_CPU;
    near.link = link;
    near.node = node;
    far.kind = PORT_CPU;
    far.link = ops->read_default_link(static_cast<uint8_t>(node + 1), ops);
    far.node = far_node;
    ++state->link_count;

    if (state->sys_matrix[node][far_node] == 0) {
        ++state->sys_degree[node];
        ++state->sys_degree[far_node];
        state->sys_matrix[node][far_node] = 1;
        state->sys_matrix[far_node][node] = 1;
    }
}

enum class Probe { Next, Stop };

// Tries link `link` of node n. Stop ends discovery (a failure, or a full port list).
Probe probe_link(FabricState *state, uint8_t n, uint8_t link) {
    const FamilyOps *ops = state->ops;
    const HostParams *host = state->host;
    const uint8_t probe = static_cast<uint8_t>(n + 1);

    if (host->hook_link_excluded != nullptr && hook_said_yes(host->hook_link_excluded(n, link))) {
        return Probe::Next;
    }
    if (ops->check_link_failure(n, link, state, ops)) {
        return Probe::Next;
    }
    if (!ops->is_coherent_link(n, link, ops)) {
        return Probe::Next;
    }
    if (link_already_recorded(state, n, link)) {
        return Probe::Next;
    }
    if (ops->handle_special_link(n, link, state, ops)) {
        return Probe::Next;
    }
    // Node 7 cannot probe: a probe goes out as target n + 1, and there is no
    // routing entry (nor northbridge device number) for target 8. A link of
    // node 7 that is still unrecorded here is left alone and stays
    // unrecorded. Its far end may be a lower node whose end the host
    // excluded; the link then carries no route, as the host asked at that end.
    if (probe >= ROUTING_TARGETS) {
        return Probe::Next;
    }

    ops->set_route(n, probe, link, ops);
    // No answer at all: the probe went nowhere, or round a loop of routes
    // (a link whose far end failed, towards a node whose routing is on). The
    // link is unusable; it is no node of another family.
    const uint32_t key = read_family_key(probe);
    if (key == FAMILY_KEY_NO_ANSWER) {
        return Probe::Next;
    }
    if (key != ops->family_key) {
        fail_family_mismatch(state, n, link);
        return Probe::Stop;
    }

    uint8_t token = ops->read_token(probe, ops);
    // A node explored already (0 to n) has its routing on, so the default
    // link it reports is stale; it met this link from its own side first and
    // found it unusable there (failed at that end, or excluded). The link
    // carries nothing and is not recorded. A node numbered but not explored
    // yet is recorded: two links between two nodes stay two links.
    if (token != 0 && token <= n) {
        return Probe::Next;
    }
    // Tokens written in this run never exceed last_node, so a larger one is
    // left over from an earlier run: the node is new here and is numbered as such.
    if (token == 0 || token > state->last_node) {
        ++state->last_node;
        if (!ops->check_mp_capability(probe, state, ops)) {
            fail_mp_capability(state, n, link);
            return Probe::Stop;
        }
        token = state->last_node;
        ops->write_token(probe, token, ops);
        raise_event(state, EVENT_CLASS_INFO, EVT_NODE_FOUND, n, link, token);
    }

    if (state->link_count == MAX_PORT_PAIRS) {
        raise_event(state, EVENT_CLASS_ERROR, EVT_COHERENT_PORTS_FULL, n, link, token,
                    state->last_node, ops->max_links);
        return Probe::Stop;
    }
    record_link(state, n, link, token);
    return Probe::Next;
}

}  // namespace

// The discovered graph is sys_degree and sys_matrix, side by side in the
// record: one fill clears both.
void clear_discovered_fabric(FabricState *state) {
    static_assert(offsetof(FabricState, sys_matrix) ==
                  offsetof(FabricState, sys_degree) + sizeof(state->sys_degree));
    state->last_node = 0;
    state->link_count = 0;
    fill_bytes(state->sys_degree, 0, sizeof(state->sys_degree) + sizeof(state->sys_matrix));
}

// The path to `node` runs back through the nodes whose probes found each
// node on it; its routes are written from node 0 outward, so that each write
// travels over the routes written before it. Every finder has a lower number
// than the node it found, so the path has at most MAX_NODES - 1 links and is
// collected in a fixed array rather than by recursion (which would cost a
// frame per node on the firmware's small stack).
void open_route_to_node(uint8_t node, uint8_t target, FabricState *state) {
    const PortRecord *path[MAX_NODES];
    uint8_t length = 0;
    while (node != 0 && length < MAX_NODES) {
        const PortRecord *finder = nullptr;
        for (uint8_t k = 0; k < state->link_count; ++k) {
            if (state->ports[2 * k + 1].node == node) {
                finder = &state->ports[2 * k];
                break;
            }
        }
        if (finder == nullptr) {
            break;
        }
        path[length++] = finder;
        node = finder->node;
    }
    while (length > 0) {
        const PortRecord *finder = path[--length];
        state->ops->set_route(finder->node, target, finder->link, state->ops);
    }
}

void discover_nodes(FabricState *state) {
    const FamilyOps *ops = state->ops;
    for (uint8_t n = 0; n <= state->last_node; ++n) {
        if (n != 0) {
            open_route_to_node(n, n, state);
            if (n + 1 != ROUTING_TARGETS) {
                open_route_to_node(n, static_cast<uint8_t>(n + 1), state);
            }
            ops->set_route(n, 0, ops->read_default_link(n, ops), ops);
        }
        ops->set_node_id(n, n, ops);
        ops->enable_routing(n, ops);

        for (uint8_t link = 0; link < ops->max_links; ++link) {
            if (probe_link(state, n, link) == Probe::Stop) {
                return;
            }
        }
    }
}

}  // namespace htfabric
