// Channel dependency graphs of the routes, one per virtual channel, and a
// search for a cycle in each.
#include "model/deadlock_check.h"

#include <algorithm>
#include <array>
#include <set>

#include "model/layout.h"
#include "model/machine.h"

namespace sim {

using namespace layout;

namespace {

constexpr size_t LINKS = 8;  // channel ids: socket * LINKS + link

struct Peer {
    int socket = -1;  // -1: nothing wired to this link
};

// The far socket of every link, as the description wires them.
std::vector<std::array<Peer, LINKS>> wiring(const MachineDesc &desc) {
    std::vector<std::array<Peer, LINKS>> peers(desc.sockets.size());
    for (const CoherentLinkDesc &link : desc.links) {
        peers[link.a.socket][link.a.link].socket = link.b.socket;
        peers[link.b.socket][link.b.link].socket = link.a.socket;
    }
    return peers;
}

class DependencyGraph {
  public:
    explicit DependencyGraph(size_t sockets) : waits_on_(sockets * LINKS) {}

    void add(size_t from, size_t to) { waits_on_[from].insert(to); }

    // A cycle as channel ids, or empty. Depth-first from every channel in
    // order; meeting a channel still on the stack closes a cycle.
    std::vector<size_t> find_cycle() const {
        enum class Mark : uint8_t { New, OnStack, Done };
        std::vector<Mark> mark(waits_on_.size(), Mark::New);
        for (size_t root = 0; root < waits_on_.size(); ++root) {
            if (mark[root] != Mark::New) {
                continue;
            }
            std::vector<std::pair<size_t, std::set<size_t>::const_iterator>> stack{
                {root, waits_on_[root].begin()}};
            mark[root] = Mark::OnStack;
            while (!stack.empty()) {
                auto &[at, next] = stack.back();
                if (next == waits_on_[at].end()) {
                    mark[at] = Mark::Done;
                    stack.pop_back();
                    continue;
                }
                const size_t to = *next++;
                if (mark[to] == Mark::OnStack) {
                    std::vector<size_t> cycle;
                    auto it = std::find_if(stack.begin(), stack.end(),
                                           [to](const auto &frame) { return frame.first == to; });
                    for (; it != stack.end(); ++it) {
                        cycle.push_back(it->first);
                    }
                    return cycle;
                }
                if (mark[to] == Mark::New) {
                    mark[to] = Mark::OnStack;
                    stack.emplace_back(to, waits_on_[to].begin());
                }
            }
        }
        return {};
    }

  private:
    std::vector<std::set<size_t>> waits_on_;
};

std::string channel_name(const std::vector<int> &socket_of, const Channel &c) {
    const auto n = std::find(socket_of.begin(), socket_of.end(), static_cast<int>(c.socket));
    const std::string where = n != socket_of.end() ? "node " + std::to_string(n - socket_of.begin())
                                                   : "socket " + std::to_string(c.socket);
    return where + " link " + std::to_string(c.link);
}

// Follows every route between numbered nodes by one field of the routing
// entries and records which channel each hop waits on. A route ends where a
// node takes it, names no single link, or finds nothing wired; a route that
// meets a channel again has closed a loop, which the graph then holds.
DependencyGraph dependencies(const Machine &machine, const std::vector<int> &socket_of,
                             bool response) {
    const MachineDesc &desc = machine.desc();
    const auto peers = wiring(desc);
    DependencyGraph graph(desc.sockets.size());
    for (size_t to = 0; to < socket_of.size(); ++to) {
        for (size_t from = 0; from < socket_of.size(); ++from) {
            if (socket_of[from] < 0 || socket_of[to] < 0 || from == to) {
                continue;
            }
            auto at = static_cast<size_t>(socket_of[from]);
            std::vector<bool> crossed(desc.sockets.size() * LINKS, false);
            int entered = -1;  // the channel the route arrived on
            for (;;) {
                if (regs::ROUTING_DISABLED.get(machine.peek(at, 0, regs::ROUTING_CONTROL)) != 0) {
                    break;
                }
                const Family family = desc.sockets[at].family;
                const uint32_t entry =
                    machine.peek(at, 0, static_cast<uint16_t>(regs::ROUTE_ENTRY + 4 * to));
                const regs::RouteFields &fields = regs::route_fields(family);
                const int link =
                    single_link((response ? fields.response : fields.request).get(entry));
                if (link < 0 || peers[at][static_cast<size_t>(link)].socket < 0) {
                    break;
                }
                const size_t leaves = at * LINKS + static_cast<size_t>(link);
                if (entered >= 0) {
                    graph.add(static_cast<size_t>(entered), leaves);
                }
                if (crossed[leaves]) {
                    break;
                }
                crossed[leaves] = true;
                entered = static_cast<int>(leaves);
                at = static_cast<size_t>(peers[at][static_cast<size_t>(link)].socket);
            }
        }
    }
    return graph;
}

DeadlockCheck check_channel(const Machine &machine, const std::vector<int> &socket_of,
                            bool response) {
    DeadlockCheck check;
    check.virtual_channel = response ? "responses" : "requests";
    for (const size_t id : dependencies(machine, socket_of, response).find_cycle()) {
        check.cycle.push_back({id / LINKS, static_cast<uint8_t>(id % LINKS)});
    }
    if (check.cycle.empty()) {
        return check;
    }
    std::rotate(check.cycle.begin(), std::min_element(check.cycle.begin(), check.cycle.end()),
                check.cycle.end());
    check.problem = check.virtual_channel + ":";
    for (const Channel &c : check.cycle) {
        check.problem += " " + channel_name(socket_of, c) + " ->";
    }
    check.problem += " " + channel_name(socket_of, check.cycle.front());
    return check;
}

}  // namespace

std::vector<DeadlockCheck> check_deadlocks(const Machine &machine,
                                           const std::vector<int> &socket_of) {
    return {check_channel(machine, socket_of, false), check_channel(machine, socket_of, true)};
}

}  // namespace sim
