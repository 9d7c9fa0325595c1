// The walks of requests, responses and broadcasts over a pairing of link ends.
#include "board/dump_routing.h"

#include <bit>

#include "model/registers.h"

namespace sim {

// Cuts each raw register into its request, response and broadcast masks with the field layout of
// the given family. Entry t belongs to target node t. The walks below read bit 0 of a mask as the
// node itself and bit l + 1 as link l. The failed mask is not set here.
NodeRouting decode_routing(Family family, bool routing_on, const std::array<uint32_t, 8> &entries) {
    const regs::RouteFields &fields = regs::route_fields(family);
    NodeRouting routing;
    routing.on = routing_on;
    for (size_t t = 0; t < entries.size(); ++t) {
        routing.entries[t] = {static_cast<uint16_t>(fields.request.get(entries[t])),
                              static_cast<uint16_t>(fields.response.get(entries[t])),
                              static_cast<uint16_t>(fields.broadcast.get(entries[t]))};
    }
    return routing;
}

// A pairing is indexed by link end, 8 * node + link, and holds the number of the end at the other
// side. -1 marks an end that is not paired, so this is the starting point with nothing connected.
LinkPairing no_pairing() {
    LinkPairing far;
    far.fill(-1);
    return far;
}

namespace {

// F0x40 + 4t, the routing entry for target t.
std::string entry_register(int target) {
    static const char *const OFFSETS[8] = {"40", "44", "48", "4C", "50", "54", "58", "5C"};
    // The mask keeps the index inside the table of eight; target 5 gives "F0x54".
    return std::string("F0x") + OFFSETS[target & 7];
}

std::string entry_name(int node, int target) {
    return "node " + std::to_string(node) + " " + entry_register(target);
}

// Undoes the numbering of link ends: end 19 is node 2 link 3, since 19 = 8 * 2 + 3.
std::string end_name(int end) {
    return "node " + std::to_string(end / 8) + " link " + std::to_string(end % 8);
}

// Follows the routing entries across the pairing and reports the first contradiction as a
// sentence. An empty result means none was found. With complete false, an unpaired end only leaves
// a walk open; with complete true it is a fault. The nodes and the pairing are held by reference
// and must outlive the walker.
class Walker {
  public:
    Walker(const std::vector<NodeRouting> &nodes, const LinkPairing &far, bool complete)
        : nodes_(nodes), far_(far), complete_(complete), count_(static_cast<int>(nodes.size())) {}

    std::optional<std::string> run() {
        for (int source = 0; source < count_; ++source) {
            for (int target = 0; target < count_; ++target) {
                // A packet for its own node crosses no link, so there is no path to check.
                if (source == target) {
                    continue;
                }
                for (const bool request : {true, false}) {
                    // Requests and responses have separate masks in the same entry and may take
                    // different paths, so each is walked on its own.
                    if (auto conflict = unicast(source, target, request)) {
                        return conflict;
                    }
                }
            }
            if (auto conflict = broadcast(source)) {
                return conflict;
            }
        }
        return std::nullopt;
    }

  private:
    bool routed(int node) const { return nodes_[static_cast<size_t>(node)].on; }
    // The failed mask has one bit per link, without the shift by one that the routing masks have:
    // link 3 is bit 3 here.
    bool failed(int end) const {
        return ((nodes_[static_cast<size_t>(end / 8)].failed >> (end % 8)) & 1u) != 0;
    }

    // The end that link l of node leads to; -1: a walk stops there (open,
    // or a fault when the pairing is complete: `fault` says why, after
    // `who`, which is only written out then).
    template <typename Who>
    int next(int node, int link, const Who &who, std::optional<std::string> &fault) const {
        // Returns -1 in two cases that callers must tell apart: with fault set the walk
        // contradicts the dump, with fault empty it merely cannot go on yet.
        const int to = far_[static_cast<size_t>(8 * node + link)];
        if (to < 0) {
            if (complete_) {
                fault = who() + " over link " + std::to_string(link) +
                        ", which meets no link end of the dump";
            }
            return -1;
        }
        // The failure bit is looked up at the end the link arrives at, and it counts as a fault
        // even while the pairing is incomplete.
        if (failed(to)) {
            fault = who() + " over link " + std::to_string(link) + ", which meets " + end_name(to) +
                    ", whose link failure (B+0x04 [4]) is set";
            return -1;
        }
        return to;
    }

    // A request (or response) from source to target, node by node.
    std::optional<std::string> unicast(int source, int target, bool request) const {
        // One bit for each node the packet has left, used to detect a loop. Eight bits suffice
        // because routing_conflict refuses more than eight nodes.
        uint8_t passed = 0;
        for (int at = source; at != target;) {
            if (!routed(at)) {
                return std::nullopt;  // its entries are not in use: nothing to hold them to
            }
            passed = static_cast<uint8_t>(passed | 1u << at);
            const RouteLinks &e =
                nodes_[static_cast<size_t>(at)].entries[static_cast<size_t>(target)];
            const uint16_t bits = request ? e.request : e.response;
            const auto who = [&] {
                return entry_name(at, target) + " sends " + (request ? "requests" : "responses") +
                       " for node " + std::to_string(target);
            };
            // A request or response must leave by exactly one link. At this point the node is not
            // the target, so a mask with bit 0 set, which means delivery to the node itself, is
            // wrong too.
            if ((bits & 1u) != 0 || std::popcount(bits) != 1) {
                return who() + (bits == 0          ? " nowhere"
                                : (bits & 1u) != 0 ? " to the node itself"
                                                   : " over more than one link");
            }
            // Bit 0 stands for the node itself, so the link is one less than the bit's position:
            // mask 0x0004 has bit 2 set and means link 1.
            const int link = std::countr_zero(bits) - 1;
            std::optional<std::string> fault;
            const int to = next(at, link, who, fault);
            if (to < 0) {
                // Passes on whatever next found; for an open end this is empty, and the walk ends
                // without a conflict.
                return fault;
            }
            const int node = to / 8;
            // The range test comes first so that the shift sees only valid nodes. Refusing a node
            // already passed also bounds the loop: on a route from 0 to 1 and back to 0, passed is
            // 0b11 and the second arrival at 0 is reported.
            if (node >= count_ || ((passed >> node) & 1u) != 0) {
                return who() + " over link " + std::to_string(link) + ", which meets " +
                       end_name(to) +
                       (node >= count_ ? ", a node the dump does not hold"
                                       : ": back to a node they passed");
            }
            at = node;
        }
        return std::nullopt;
    }

    // A broadcast of source goes on over the links each node's entry for
    // source names, and reaches no node twice; where the source sends its
    // broadcasts on at all, they reach every node.
    std::optional<std::string> broadcast(int source) const {
        if (!routed(source)) {
            return std::nullopt;
        }
        // The source counts as reached from the start, so a broadcast that returns to it is
        // reported as a second arrival.
        uint8_t reached = static_cast<uint8_t>(1u << source);
        bool open = false;  // a node that does not route, or an end not paired yet
        // Nodes are handled in the order they are reached. Each enters the queue at most once,
        // because a second arrival returns a conflict, so eight places are enough.
        std::array<int, 8> queue{source};
        size_t queued = 1;
        for (size_t i = 0; i < queued; ++i) {
            const int at = queue[i];
            if (!routed(at)) {
                // Where an unrouted node would send the broadcast on is unknown, so the check at
                // the end that the other nodes are reached must not be made.
                open = true;
                continue;
            }
            // The entry is chosen by the source of the broadcast, not by a target: each node on
            // the way looks up the entry of the node that sent it.
            const uint16_t bits =
                nodes_[static_cast<size_t>(at)].entries[static_cast<size_t>(source)].broadcast;
            const auto who = [&] {
                return entry_name(at, source) + " sends broadcasts of node " +
                       std::to_string(source);
            };
            // Unlike a request, a broadcast may leave by several links. Bit 0 is skipped as it
            // names no link; a mask of 0x000A has bits 1 and 3 set and goes out over links 0 and
            // 2.
            for (int link = 0; link < 15; ++link) {
                if (((bits >> (link + 1)) & 1u) == 0) {
                    continue;
                }
                std::optional<std::string> fault;
                const int to = next(at, link, who, fault);
                if (to < 0) {
                    // A fault ends the check at once. An unpaired end of an incomplete pairing
                    // only marks the walk as open, and the other links are still followed.
                    if (fault) {
                        return fault;
                    }
                    open = true;
                    continue;
                }
                const int node = to / 8;
                if (node >= count_ || ((reached >> node) & 1u) != 0) {
                    return who() + " over link " + std::to_string(link) + ", which meets " +
                           end_name(to) +
                           (node >= count_ ? ", a node the dump does not hold"
                                           : ": node " + std::to_string(node) + " a second time");
                }
                reached = static_cast<uint8_t>(reached | 1u << node);
                queue[queued++] = node;
            }
        }
        // Where the source does broadcast, its broadcasts reach every node:
        // every node of the fabric takes them.
        const bool sends =
            (nodes_[static_cast<size_t>(source)].entries[static_cast<size_t>(source)].broadcast &
             ~1u) != 0;
        // A missing node proves something only when the pairing is final, no branch was left open
        // and the source names at least one link. A source mask of 0x0001 has only bit 0 set, so
        // nothing is demanded of it.
        if (complete_ && sends && !open) {
            for (int node = 0; node < count_; ++node) {
                if (((reached >> node) & 1u) == 0) {
                    return "the broadcasts of node " + std::to_string(source) +
                           " never reach node " + std::to_string(node) + " (" +
                           entry_register(source) + " of the nodes they pass)";
                }
            }
        }
        return std::nullopt;
    }

    const std::vector<NodeRouting> &nodes_;
    const LinkPairing &far_;
    bool complete_;
    int count_;
};

}  // namespace

// Tells whether requests and responses between the nodes take as few hops as the pairing allows.
// For each source it first counts the hops over the links breadth first, then follows the routing
// entries to each target and compares the two counts.
bool routes_shortest(const std::vector<NodeRouting> &nodes, const LinkPairing &far) {
    const int count = static_cast<int>(nodes.size());
    // An end can be used when it is paired and its own failure bit is clear, so the shortest
    // distances do not count on failed links.
    auto usable = [&](int end) {
        return far[static_cast<size_t>(end)] >= 0 &&
               ((nodes[static_cast<size_t>(end / 8)].failed >> (end % 8)) & 1u) == 0;
    };
    for (int source = 0; source < count; ++source) {
        // Hops from source over the link graph.
        std::array<int, 8> hops;
        // -1 means not reached. It also marks nodes not yet visited, so each node is queued once,
        // with the distance at which it was first found.
        hops.fill(-1);
        hops[static_cast<size_t>(source)] = 0;
        std::array<int, 8> queue{source};
        size_t queued = 1;
        for (size_t i = 0; i < queued; ++i) {
            for (int link = 0; link < 8; ++link) {
                const int end = 8 * queue[i] + link;
                if (!usable(end)) {
                    continue;
                }
                const int node = far[static_cast<size_t>(end)] / 8;
                // Far ends on nodes beyond the dump are left out, which keeps the index into hops
                // within the nodes known.
                if (node < count && hops[static_cast<size_t>(node)] < 0) {
                    hops[static_cast<size_t>(node)] = hops[static_cast<size_t>(queue[i])] + 1;
                    queue[queued++] = node;
                }
            }
        }
        for (int target = 0; target < count; ++target) {
            for (const bool request : {true, false}) {
                int steps = 0;
                // The bound on steps ends a walk that goes in circles. A shortest path has at most
                // count - 1 hops, so a walk stopped by the bound can never equal it and is
                // rejected below.
                for (int at = source; at != target && steps <= count; ++steps) {
                    const NodeRouting &n = nodes[static_cast<size_t>(at)];
                    if (!n.on) {
                        // A node that does not route gives nothing to judge, so the step count is
                        // set to the expected one and the comparison below passes.
                        steps = hops[static_cast<size_t>(target)];
                        break;
                    }
                    const RouteLinks &e = n.entries[static_cast<size_t>(target)];
                    const uint16_t bits = request ? e.request : e.response;
                    const int to = far[static_cast<size_t>(8 * at + std::countr_zero(bits) - 1)];
                    if (std::popcount(bits) != 1 || (bits & 1u) != 0 || to < 0) {
                        return false;
                    }
                    at = to / 8;
                }
                // If node 0 is linked directly to node 2 but its entry sends packets through node
                // 1, steps is 2 against 1 hop and the result is false. For target equal to source
                // both counts are 0.
                if (steps != hops[static_cast<size_t>(target)]) {
                    return false;
                }
            }
        }
    }
    return true;
}

std::optional<std::string> routing_conflict(const std::vector<NodeRouting> &nodes,
                                            const LinkPairing &far, bool complete) {
    // The walker keeps visited nodes in eight-bit masks and its queue has eight places, so a
    // larger count is refused before any walk starts.
    if (nodes.size() > 8) {
        return "more than 8 nodes";
    }
    // An empty result with complete false says only that the pairs set so far contradict nothing;
    // the unpaired ends and the reach of broadcasts are judged only with complete true.
    return Walker(nodes, far, complete).run();
}

}  // namespace sim
