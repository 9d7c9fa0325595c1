// The post-run check: does every request, response and broadcast of the
// numbered nodes reach where it must, without a loop, in the fabric the
// module left behind?
#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>

#include "model/layout.h"
#include "model/machine.h"

namespace sim {

using namespace layout;

namespace {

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
    for (const DeadlockCheck &d : deadlocks) {
        if (!d.ok()) {
            return false;
        }
    }
    return true;
}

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
    const auto destination = static_cast<size_t>(socket_of[to]);
    auto at = static_cast<size_t>(socket_of[from]);
    std::vector<bool> visited(sockets_.size(), false);
    for (unsigned crossings = 0;; ++crossings) {
        if (visited[at] || crossings > CROSSING_LIMIT) {
            return head + " loops at " + node_name(socket_of, at);
        }
        visited[at] = true;
        const SocketState &s = sockets_[at];
        if (regs::ROUTING_DISABLED.get(s.regs.value[routing_control_dword()])) {
            return head + " meets routing turned off at " + node_name(socket_of, at);
        }
        const uint32_t entry = s.regs.value[route_entry_dword(to)];
        const regs::RouteFields &fields = regs::route_fields(s.family);
        const uint32_t bits = (response ? fields.response : fields.request).get(entry);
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
//
// Each node's entry for the originator is fixed, so the broadcast follows a
// fixed forwarding graph: a cycle reachable from the originator is a loop, and
// otherwise a node receives one copy for every path that leads to it.
std::string Machine::check_broadcast(const std::vector<int> &socket_of, uint8_t from) const {
    const std::string head = "broadcast from " + std::to_string(from);
    std::vector<std::string> problems;
    const size_t origin = static_cast<size_t>(socket_of[from]);

    // The part of the forwarding graph the broadcast can reach.
    std::vector<bool> reached(sockets_.size(), false);
    std::vector<bool> delivers(sockets_.size(), false);
    std::vector<std::vector<size_t>> passes_to(sockets_.size());
    std::deque<size_t> pending{origin};
    reached[origin] = true;
    while (!pending.empty()) {
        const size_t at = pending.front();
        pending.pop_front();
        const SocketState &s = sockets_[at];
        if (regs::ROUTING_DISABLED.get(s.regs.value[routing_control_dword()])) {
            problems.push_back(head + " meets routing turned off at " + node_name(socket_of, at));
            continue;
        }
        const regs::Field &field = regs::route_fields(s.family).broadcast;
        const uint32_t bits = field.get(s.regs.value[route_entry_dword(from)]);
        delivers[at] = (bits & 1) != 0;
        for (unsigned link = 0; link < route_links(field); ++link) {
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
            passes_to[at].push_back(far->first);
            if (!reached[far->first]) {
                reached[far->first] = true;
                pending.push_back(far->first);
            }
        }
    }

    // Depth-first order over the reached graph; meeting a socket still on the
    // stack is a cycle. Reverse post-order is then a topological order.
    enum class Mark : uint8_t { New, OnStack, Done };
    std::vector<Mark> mark(sockets_.size(), Mark::New);
    std::vector<size_t> post_order;
    std::vector<std::pair<size_t, size_t>> stack{{origin, 0}};  // socket, next edge
    mark[origin] = Mark::OnStack;
    while (!stack.empty()) {
        auto &[at, edge] = stack.back();
        if (edge == passes_to[at].size()) {
            mark[at] = Mark::Done;
            post_order.push_back(at);
            stack.pop_back();
            continue;
        }
        const size_t next = passes_to[at][edge++];
        if (mark[next] == Mark::OnStack) {
            problems.push_back(head + " loops at " + node_name(socket_of, next));
            return join(problems);
        }
        if (mark[next] == Mark::New) {
            mark[next] = Mark::OnStack;
            stack.emplace_back(next, 0);
        }
    }

    // Copies arriving at each socket: one per path from the originator
    // (saturating, so a wide fan-out cannot overflow the count).
    constexpr uint64_t MANY = uint64_t{1} << 32;
    std::vector<uint64_t> copies(sockets_.size(), 0);
    copies[origin] = 1;
    for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
        for (const size_t next : passes_to[*it]) {
            copies[next] = std::min(MANY, copies[next] + copies[*it]);
        }
    }
    std::vector<uint64_t> received(sockets_.size(), 0);
    for (size_t s = 0; s < sockets_.size(); ++s) {
        received[s] = delivers[s] ? copies[s] : 0;
    }

    for (size_t n = 0; n < socket_of.size(); ++n) {
        if (socket_of[n] < 0) {
            continue;
        }
        const uint64_t count = received[static_cast<size_t>(socket_of[n])];
        if (count == 0) {
            problems.push_back(head + " never reaches node " + std::to_string(n));
        } else if (count > 1) {
            problems.push_back(head + " reaches node " + std::to_string(n) + " " +
                               std::to_string(count) + " times");
        }
    }
    for (size_t s = 0; s < sockets_.size(); ++s) {
        if (received[s] > 0 && node_name(socket_of, s).rfind("socket", 0) == 0) {
            problems.push_back(head + " reaches " + node_name(socket_of, s));
        }
    }
    return join(problems);
}

FabricCheck Machine::check_fabric() const {
    const auto node_id = [this](size_t socket) {
        return regs::NODE_ID.get(
            sockets_[socket].regs.value[node_dword(0, regs::NODE_ID_REGISTER)]);
    };
    const unsigned nodes =
        regs::NODE_COUNT.get(sockets_[0].regs.value[node_dword(0, regs::NODE_ID_REGISTER)]) + 1;

    // Sockets wired to socket 0 by coherent links.
    std::vector<bool> wired(sockets_.size(), false);
    std::deque<size_t> frontier{0};
    wired[0] = true;
    while (!frontier.empty()) {
        const size_t at = frontier.front();
        frontier.pop_front();
        for (const LinkPeer &peer : sockets_[at].peer) {
            if (peer.socket >= 0 && !wired[static_cast<size_t>(peer.socket)]) {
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
            if (socket_of[a] < 0 || socket_of[b] < 0) {
                path.problem = missing(socket_of[a] < 0 ? a : b);
            } else {
                const std::string request = check_route(socket_of, a, b, false);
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
    check.deadlocks = check_deadlocks(*this, socket_of);
    return check;
}

}  // namespace sim
