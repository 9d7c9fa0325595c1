// The post-run check: does every request, response and broadcast of the
// numbered nodes reach where it must, without a loop, in the fabric the
// module left behind?
#include <cstdio>
#include <deque>

#include "machine.h"
#include "model_layout.h"

namespace sim {

using namespace layout;

namespace {

// Counts sockets taken off the queue in check_broadcast, not link crossings. Visiting each of
// eight nodes once takes 8, so there is room to count repeated deliveries before the walk is
// called a loop.
constexpr unsigned BROADCAST_HOP_LIMIT = 64;

// Skipping empty parts lets callers pass the result of a check that found nothing: join({"", "x"})
// is "x". If all parts are empty the result is empty too, which the callers read as success.
std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &p : parts) {
        if (p.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += "; ";
        }
        out += p;
    }
    return out;
}

// Always eight digits, so a routing entry prints as 0x00040201. With the prefix and the terminator
// that takes 11 of the 16 bytes.
std::string hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

}  // namespace

bool FabricCheck::ok() const {
    for (const PathCheck &p : paths) {
        if (!p.request_ok || !p.response_ok) {
            return false;
        }
    }
    for (const BroadcastCheck &b : broadcasts) {
        if (!b.ok) {
            return false;
        }
    }
    return true;
}

// Searches the node-to-socket table backwards. Nodes without a socket hold -1 and can't match.
// check_broadcast tests for the leading word "socket" in the result, so that wording is more than
// display text.
std::string Machine::node_name(const std::vector<int> &socket_of, size_t socket) const {
    for (size_t n = 0; n < socket_of.size(); ++n) {
        if (socket_of[n] == static_cast<int>(socket)) {
            return "node " + std::to_string(n);
        }
    }
    return "socket " + std::to_string(socket) + " (not a numbered node)";
}

// Follows the request (or response) fields of every node's entry for `to`,
// from node `from`, until a node's self bit takes it.
std::string Machine::check_route(const std::vector<int> &socket_of, uint8_t from, uint8_t to,
                                 bool response) const {
    const std::string head = std::string(response ? "response " : "request ") +
                             std::to_string(from) + "->" + std::to_string(to);
    // Both nodes must have a socket: a -1 would turn into a huge index here. check_fabric calls
    // this only for pairs where both are known.
    const auto destination = static_cast<size_t>(socket_of[to]);
    auto at = static_cast<size_t>(socket_of[from]);
    std::vector<bool> visited(sockets_.size(), false);
    for (unsigned crossings = 0;; ++crossings) {
        // The next step depends only on the socket and on `to`, so coming back to a socket means
        // the walk would never end.
        if (visited[at] || crossings > CROSSING_LIMIT) {
            return head + " loops at " + node_name(socket_of, at);
        }
        visited[at] = true;
        const SocketState &s = sockets_[at];
        // Tested before the entry is read, and at the destination too: a route that arrives at a
        // node with routing off still fails.
        if (s.regs.value[node_dword(0, ROUTING_CONTROL)] & ROUTING_DISABLED) {
            return head + " meets routing turned off at " + node_name(socket_of, at);
        }
        const uint32_t entry = s.regs.value[node_dword(0, ROUTE_ENTRY + 4u * to)];
        // For a 10h response the field starts at bit 9 and is 9 bits wide: entry 0x00040201
        // shifted right by 9 and masked with 0x1FF gives 1, the self bit alone.
        const uint32_t bits =
            route_bits(entry, response ? response_field(s.family) : request_field(s.family));
        if (bits == 1) {
            if (at == destination) {
                return {};
            }
            return head + " ends at " + node_name(socket_of, at) + " instead of node " +
                   std::to_string(to);
        }
        if (bits == 0) {
            return head + " has no route at " + node_name(socket_of, at) + " (entry " + hex(entry) +
                   ")";
        }
        // 0 and 1 are handled above, so -1 here means more than one bit is set. Bits 1000 give
        // link 2; bits 0101, the node itself plus link 1, are refused.
        const int link = single_link(bits);
        if (link < 0) {
            return head + " names several routes at " + node_name(socket_of, at) + " (entry " +
                   hex(entry) + ")";
        }
        const auto far = cross_link(at, static_cast<unsigned>(link));
        if (!far) {
            return head + " leaves " + node_name(socket_of, at) + " by link " +
                   std::to_string(link) + ", which is not a connected coherent link";
        }
        at = far->first;
    }
}

// A broadcast from `from`: every node it reaches delivers it to itself when
// the self bit of its entry for the originator is set, and passes it on over
// the links that entry names. Every numbered node must receive it once.
std::string Machine::check_broadcast(const std::vector<int> &socket_of, uint8_t from) const {
    const std::string head = "broadcast from " + std::to_string(from);
    std::vector<std::string> problems;
    // Counted per socket, not per node, so that deliveries to sockets without a node number show
    // up as well.
    std::vector<unsigned> received(sockets_.size(), 0);
    std::deque<size_t> pending{static_cast<size_t>(socket_of[from])};
    unsigned hops = 0;
    bool looped = false;
    while (!pending.empty()) {
        const size_t at = pending.front();
        pending.pop_front();
        // No visited set is kept, because a second arrival must be counted as a duplicate
        // delivery. This limit is therefore what ends a circular broadcast.
        if (++hops > BROADCAST_HOP_LIMIT) {
            problems.push_back(head + " loops");
            looped = true;
            break;
        }
        const SocketState &s = sockets_[at];
        // Only this branch stops. The others stay in the queue, so one call can report several
        // problems.
        if (s.regs.value[node_dword(0, ROUTING_CONTROL)] & ROUTING_DISABLED) {
            problems.push_back(head + " meets routing turned off at " + node_name(socket_of, at));
            continue;
        }
        const RouteField field = broadcast_field(s.family);
        // The entry is picked by the sender, whereas check_route picks it by the destination.
        const uint32_t bits =
            route_bits(s.regs.value[node_dword(0, ROUTE_ENTRY + 4u * from)], field);
        if (bits & 1) {
            ++received[at];
        }
        // Bit 0 is the node itself, so link k is bit k + 1: bits 0110 pass the broadcast on over
        // links 0 and 1. This happens whether or not the self bit is set.
        for (unsigned link = 0; link < field.links; ++link) {
            if (!((bits >> (link + 1)) & 1)) {
                continue;
            }
            const auto far = cross_link(at, link);
            if (!far) {
                problems.push_back(head + " leaves " + node_name(socket_of, at) + " by link " +
                                   std::to_string(link) +
                                   ", which is not a connected coherent link");
                continue;
            }
            pending.push_back(far->first);
        }
    }
    // After a loop the counts were cut off at an arbitrary point, so judging them would only add
    // misleading messages.
    if (!looped) {
        for (size_t n = 0; n < socket_of.size(); ++n) {
            if (socket_of[n] < 0) {
                continue;
            }
            const unsigned count = received[static_cast<size_t>(socket_of[n])];
            if (count == 0) {
                problems.push_back(head + " never reaches node " + std::to_string(n));
            } else if (count > 1) {
                problems.push_back(head + " reaches node " + std::to_string(n) + " " +
                                   std::to_string(count) + " times");
            }
        }
        for (size_t s = 0; s < sockets_.size(); ++s) {
            // rfind with position 0 is a starts-with test; it picks out the sockets that node_name
            // could not match to a node.
            if (received[s] > 0 && node_name(socket_of, s).rfind("socket", 0) == 0) {
                problems.push_back(head + " reaches " + node_name(socket_of, s));
            }
        }
    }
    return join(problems);
}

// Works in three steps: find the sockets wired to socket 0, decide which socket plays each node,
// then walk every ordered pair of nodes and every node's broadcast. It only reads the registers,
// so it must run after they are set up.
FabricCheck Machine::check_fabric() const {
    const auto node_id = [this](size_t socket) {
        return sockets_[socket].regs.value[node_dword(0, NODE_ID)] & 7;
    };
    // Bits 6:4 hold the node count minus one: a register value of 0x30 means 4 nodes. Three bits
    // limit the count to 8.
    const unsigned nodes = ((sockets_[0].regs.value[node_dword(0, NODE_ID)] >> 4) & 7) + 1;

    // Sockets wired to socket 0 by coherent links.
    std::vector<bool> wired(sockets_.size(), false);
    std::deque<size_t> frontier{0};
    wired[0] = true;
    while (!frontier.empty()) {
        const size_t at = frontier.front();
        frontier.pop_front();
        for (const LinkPeer &peer : sockets_[at].peer) {
            if (peer.socket >= 0 && !wired[static_cast<size_t>(peer.socket)]) {
                // Marked when queued, not when taken out, so a socket reachable over several links
                // is queued only once.
                wired[static_cast<size_t>(peer.socket)] = true;
                frontier.push_back(static_cast<size_t>(peer.socket));
            }
        }
    }

    // Which socket plays node n: the one node 0's own accesses to node n
    // reach, when it carries that node ID; else the one wired socket that
    // does. Sockets left out of the fabric keep node ID 0 and never qualify.
    std::vector<int> socket_of(nodes, -1);
    socket_of[0] = 0;
    for (uint8_t n = 1; n < nodes; ++n) {
        const Delivery d = route_request(n);
        // Arriving somewhere is not enough: the socket must also carry node ID n. Otherwise the
        // search over the wired sockets below decides.
        if (d.delivered && d.socket != 0 && node_id(d.socket) == n) {
            socket_of[n] = static_cast<int>(d.socket);
            continue;
        }
        int found = -1;
        unsigned matches = 0;
        for (size_t s = 1; s < sockets_.size(); ++s) {
            if (wired[s] && node_id(s) == n) {
                found = static_cast<int>(s);
                ++matches;
            }
        }
        // With two sockets carrying the same ID there is no telling which one is meant, so the
        // node stays at -1 and is reported as having no northbridge.
        if (matches == 1) {
            socket_of[n] = found;
        }
    }
    const auto missing = [](uint8_t n) {
        return "node " + std::to_string(n) + " has no northbridge";
    };

    FabricCheck check;
    for (uint8_t a = 0; a < nodes; ++a) {
        for (uint8_t b = 0; b < nodes; ++b) {
            PathCheck path;
            path.from_node = a;
            path.to_node = b;
            // Keeps -1 away from check_route, which uses the table entries as indexes. If both
            // nodes lack a socket, the message names a.
            if (socket_of[a] < 0 || socket_of[b] < 0) {
                path.problem = missing(socket_of[a] < 0 ? a : b);
            } else {
                const std::string request = check_route(socket_of, a, b, false);
                // Both directions are walked even if the request fails, so the problem text can
                // carry both. Pairs with a equal to b are included and need the node's own self
                // bit.
                const std::string response = check_route(socket_of, a, b, true);
                path.request_ok = request.empty();
                path.response_ok = response.empty();
                path.problem = join({request, response});
            }
            check.paths.push_back(path);
        }
    }
    for (uint8_t a = 0; a < nodes; ++a) {
        BroadcastCheck broadcast;
        broadcast.from_node = a;
        broadcast.problem = socket_of[a] < 0 ? missing(a) : check_broadcast(socket_of, a);
        broadcast.ok = broadcast.problem.empty();
        check.broadcasts.push_back(broadcast);
    }
    return check;
}

}  // namespace sim
