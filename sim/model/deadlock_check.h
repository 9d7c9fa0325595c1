// Deadlock analysis of the routes the module left: routes that deliver every
// packet can still deadlock under load, when the buffers of the links they
// cross wait on each other in a ring. For each virtual channel (requests,
// responses) the channel dependency graph must be acyclic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Machine;

// One direction of one coherent link: the traffic leaving `socket` over `link`.
struct Channel {
    size_t socket = 0;
    uint8_t link = 0;
    bool operator==(const Channel &) const = default;
    auto operator<=>(const Channel &) const = default;
};

// The finding for one virtual channel.
struct DeadlockCheck {
    std::string virtual_channel;  // "requests" or "responses"
    // A cycle of the dependency graph, each channel waiting on the next and the
    // last on the first, starting at its smallest channel; empty: acyclic.
    std::vector<Channel> cycle;
    // Empty when acyclic, else the cycle, e.g.
    // "requests: node 0 link 0 -> node 1 link 1 -> node 0 link 0".
    std::string problem;
    bool ok() const { return cycle.empty(); }
};

// The dependency graphs of the routes between the numbered nodes. A route that
// enters node x over channel a and leaves it over channel b makes b depend on
// a. socket_of[n] is the socket playing node n (-1: none); only routes between
// numbered nodes count. Routing entries are read through Machine::peek, the
// wiring from the machine's description. One result per virtual channel,
// requests first.
std::vector<DeadlockCheck> check_deadlocks(const Machine &machine,
                                           const std::vector<int> &socket_of);

}  // namespace sim
