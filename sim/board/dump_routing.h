// Which pairings of coherent link ends a board's routing entries allow. A
// node's routing entry for target t names, for requests and responses to t,
// the one link they leave by (or the node itself), and for broadcasts that t
// sends, the links they go on over. Joined by a pairing of link ends, the
// entries of every node must bring every request and response to its
// target, and no broadcast to a node twice; the broadcasts of a node that
// sends them over any link reach every node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/desc.h"

namespace sim {

// One routing entry by field: bit 0 the node itself, bit l + 1 link l.
struct RouteLinks {
    uint16_t request = 0, response = 0, broadcast = 0;
};

// A node's routing entries as a dump holds them, decoded by the family's
// declared fields.
struct NodeRouting {
    bool on = false;     // F0x6C [0] clear: the node routes by its entries
    uint8_t failed = 0;  // bit l: link l's failure flag (B+0x04 [4]) is set
    std::array<RouteLinks, 8> entries{};
};
NodeRouting decode_routing(Family family, bool routing_on, const std::array<uint32_t, 8> &entries);

// far[8 * node + link]: the end (8 * node + link) that the end meets; -1: none.
using LinkPairing = std::array<int, 64>;
LinkPairing no_pairing();

// The first routing entry that the pairing contradicts, as a message
// ("node 2 F0x4C sends requests for node 3 over link 1, which meets node 0
// link 2: back to a node the request has passed"); nullopt: none does.
// Incomplete: an end without a partner may be one not yet paired, and a
// walk that reaches it stops there without fault. No traffic arrives over
// a link end whose failure flag is set.
std::optional<std::string> routing_conflict(const std::vector<NodeRouting> &nodes,
                                            const LinkPairing &far, bool complete);

// Whether every request and response the entries route goes by a shortest
// path of the pairing's link graph (failed ends left out), as a routing
// table built for the wiring does; the walks must fit (routing_conflict).
bool routes_shortest(const std::vector<NodeRouting> &nodes, const LinkPairing &far);

}  // namespace sim
