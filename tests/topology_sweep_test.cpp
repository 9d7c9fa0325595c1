// The topology sweep: every connected graph of one to five nodes up to
// isomorphism, and a fixed-seed sample of six to eight nodes, each wired onto
// sockets in several ways on both families, run through the whole module. Each
// run is checked against what the test works out on its own: the breadth-first
// numbering over the wiring, the template match by brute force, and the
// post-run check of the fabric (routes, broadcasts, channel dependencies).
//
// The sanitizer build (HTFABRIC_SWEEP_SUBSET) runs a smaller deterministic
// subset of the same machines.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/host.h"
#include "coherent/topology.h"
#include "model/machine.h"
#include "run/run.h"
#include "test_support.h"

namespace {

#ifdef HTFABRIC_SWEEP_SUBSET
constexpr bool SUBSET = true;
#else
constexpr bool SUBSET = false;
#endif

// ---- Graphs ------------------------------------------------------------------

// An undirected simple graph: adj[v] bit u set when v and u are linked.
struct Graph {
    uint8_t n = 0;
    std::array<uint8_t, 8> adj{};

    void link(unsigned a, unsigned b) {
        adj[a] = static_cast<uint8_t>(adj[a] | 1u << b);
        adj[b] = static_cast<uint8_t>(adj[b] | 1u << a);
    }
    bool linked(unsigned a, unsigned b) const { return (adj[a] >> b) & 1; }
    int degree(unsigned v) const { return std::popcount(adj[v]); }
    int max_degree() const {
        int d = 0;
        for (unsigned v = 0; v < n; ++v) d = std::max(d, degree(v));
        return d;
    }
    // Edges (a, b), a < b, in ascending order.
    std::vector<std::pair<uint8_t, uint8_t>> edges() const {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (uint8_t a = 0; a < n; ++a)
            for (uint8_t b = static_cast<uint8_t>(a + 1); b < n; ++b)
                if (linked(a, b)) out.emplace_back(a, b);
        return out;
    }
    bool connected() const {
        unsigned seen = 1, frontier = 1;
        while (frontier) {
            unsigned next = 0;
            for (unsigned v = 0; v < n; ++v)
                if ((frontier >> v) & 1) next |= adj[v];
            frontier = next & ~seen;
            seen |= next;
        }
        return seen == (1u << n) - 1;
    }
};

std::vector<uint8_t> identity(uint8_t n) {
    std::vector<uint8_t> p(n);
    std::iota(p.begin(), p.end(), uint8_t{0});
    return p;
}

// The graph's edge set under the relabelling v -> p[v], one bit per node pair.
uint32_t edge_code(const Graph &g, const std::vector<uint8_t> &p) {
    uint32_t code = 0;
    for (const auto &[a, b] : g.edges()) {
        const unsigned x = std::min(p[a], p[b]), y = std::max(p[a], p[b]);
        code |= 1u << (x * 8 + y - (x + 1) * (x + 2) / 2);  // pair index below 28
    }
    return code;
}

uint32_t canonical_code(const Graph &g) {
    uint32_t best = UINT32_MAX;
    std::vector<uint8_t> p = identity(g.n);
    do best = std::min(best, edge_code(g, p));
    while (std::next_permutation(p.begin(), p.end()));
    return best;
}

// Every connected graph of n nodes, one per isomorphism class: all edge sets,
// kept when connected and not isomorphic to one kept before.
std::vector<Graph> connected_graphs(uint8_t n) {
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    for (uint8_t a = 0; a < n; ++a)
        for (uint8_t b = static_cast<uint8_t>(a + 1); b < n; ++b) pairs.emplace_back(a, b);
    std::vector<Graph> out;
    std::set<uint32_t> classes;
    for (uint32_t set = 0; set < (1u << pairs.size()); ++set) {
        Graph g;
        g.n = n;
        for (size_t k = 0; k < pairs.size(); ++k)
            if ((set >> k) & 1) g.link(pairs[k].first, pairs[k].second);
        if (g.connected() && classes.insert(canonical_code(g)).second) out.push_back(g);
    }
    return out;
}

// A connected graph of n nodes with no node above max_degree links: a random
// spanning tree, then each other pair linked with the given chance.
Graph random_connected_graph(uint8_t n, int max_degree, unsigned percent, std::mt19937 &rng) {
    Graph g;
    g.n = n;
    for (uint8_t v = 1; v < n; ++v) {
        std::vector<uint8_t> open;
        for (uint8_t u = 0; u < v; ++u)
            if (g.degree(u) < max_degree) open.push_back(u);
        g.link(open[rng() % open.size()], v);
    }
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    for (uint8_t a = 0; a < n; ++a)
        for (uint8_t b = static_cast<uint8_t>(a + 1); b < n; ++b)
            if (!g.linked(a, b)) pairs.emplace_back(a, b);
    std::shuffle(pairs.begin(), pairs.end(), rng);
    for (const auto &[a, b] : pairs)
        if (rng() % 100 < percent && g.degree(a) < max_degree && g.degree(b) < max_degree)
            g.link(a, b);
    return g;
}

// ---- Templates ---------------------------------------------------------------

const TopologyGraph *builtin(size_t index) {
    const TopologyGraph *const *list = nullptr;
    htfabric::builtin_topology_list(&list);
    return list[index];
}

// The template's link graph, read through the database accessors.
Graph template_graph(const TopologyGraph *t) {
    Graph g;
    g.n = htfabric::graph_node_count(t);
    for (uint8_t i = 0; i < g.n; ++i)
        for (uint8_t j = 0; j < g.n; ++j)
            if (htfabric::graph_is_adjacent(t, i, j)) g.link(i, j);
    return g;
}

// Brute force over all n! relabellings.
bool isomorphic(const Graph &g, const Graph &h) {
    if (g.n != h.n) return false;
    std::vector<uint8_t> p = identity(g.n);
    do {
        bool same = true;
        for (unsigned a = 0; a < g.n && same; ++a)
            for (unsigned b = 0; b < g.n && same; ++b)
                same = g.linked(a, b) == h.linked(p[a], p[b]);
        if (same) return true;
    } while (std::next_permutation(p.begin(), p.end()));
    return false;
}

// The first built-in template isomorphic to g, or -1.
int matching_builtin(const Graph &g) {
    for (size_t i = 0; i < htfabric::BUILTIN_TOPOLOGY_COUNT; ++i)
        if (isomorphic(g, template_graph(builtin(i)))) return static_cast<int>(i);
    return -1;
}

// ---- Wiring a graph onto sockets ---------------------------------------------

enum class Numbering : uint8_t {
    Ascending,   // each node's links in edge order take links 0, 1, 2, ...
    Descending,  // ... take the highest links first
    Shuffled,    // ... take links drawn at random (seeded)
    Doubled,     // every edge is two parallel links, numbers drawn at random
};

struct Wiring {
    uint8_t boot;  // the graph node that becomes socket 0
    Numbering numbering;
    unsigned seed = 0;
};

const char *numbering_name(Numbering n) {
    switch (n) {
        case Numbering::Ascending:
            return "ascending";
        case Numbering::Descending:
            return "descending";
        case Numbering::Shuffled:
            return "shuffled";
        case Numbering::Doubled:
            return "doubled";
    }
    return "?";
}

unsigned link_count_of(sim::Family family) { return family == sim::Family::F10h ? 8 : 3; }

bool fits(const Graph &g, sim::Family family, Numbering numbering) {
    const int per_edge = numbering == Numbering::Doubled ? 2 : 1;
    return g.max_degree() * per_edge <= static_cast<int>(link_count_of(family));
}

// The machine: graph node `boot` is socket 0, the others follow in
// descending order for odd seeds and ascending otherwise.
sim::MachineDesc wire(const Graph &g, sim::Family family, const Wiring &w) {
    std::vector<uint8_t> socket_of(g.n);
    std::vector<uint8_t> order = identity(g.n);
    if (w.seed % 2) std::reverse(order.begin(), order.end());
    order.erase(std::find(order.begin(), order.end(), w.boot));
    order.insert(order.begin(), w.boot);
    for (uint8_t s = 0; s < g.n; ++s) socket_of[order[s]] = s;

    std::mt19937 rng(0x51DE + w.seed);
    const unsigned links = link_count_of(family);
    std::vector<std::vector<uint8_t>> free_links(g.n);
    for (auto &f : free_links) {
        f.resize(links);
        std::iota(f.begin(), f.end(), uint8_t{0});
        if (w.numbering == Numbering::Descending) std::reverse(f.begin(), f.end());
        if (w.numbering == Numbering::Shuffled || w.numbering == Numbering::Doubled)
            std::shuffle(f.begin(), f.end(), rng);
    }
    std::vector<size_t> used(g.n, 0);

    sim::MachineDesc desc;
    desc.sockets.resize(g.n);
    for (auto &s : desc.sockets) {
        s.family = family;
        s.cores = 2;
    }
    const int copies = w.numbering == Numbering::Doubled ? 2 : 1;
    for (const auto &[a, b] : g.edges()) {
        for (int c = 0; c < copies; ++c) {
            sim::CoherentLinkDesc link;
            link.a.socket = socket_of[a];
            link.a.link = free_links[a][used[a]++];
            link.b.socket = socket_of[b];
            link.b.link = free_links[b][used[b]++];
            desc.links.push_back(link);
        }
    }
    return desc;
}

// ---- What a run must leave ---------------------------------------------------

struct SweepMachine {
    std::string label;  // enough to rebuild the machine by hand
    sim::MachineDesc desc;
    int expected_template;  // index in the built-in list, -1: none
};

std::string describe(const Graph &g, sim::Family family, const Wiring &w,
                     const sim::MachineDesc &desc) {
    std::ostringstream out;
    out << (family == sim::Family::F10h ? "10h" : "0Fh") << ", " << int(g.n) << " nodes {";
    for (const auto &[a, b] : g.edges()) out << " " << int(a) << "-" << int(b);
    out << " }, boot at graph node " << int(w.boot) << ", " << numbering_name(w.numbering)
        << " links (seed " << w.seed << "); socket.link pairs:";
    for (const auto &l : desc.links)
        out << " " << int(l.a.socket) << "." << int(l.a.link) << "-" << int(l.b.socket) << "."
            << int(l.b.link);
    return out.str();
}

// Breadth-first over the described wiring: socket 0 is node 0, nodes are
// explored in number order and their links from 0 upward, and each socket
// reached for the first time takes the next number. Also the (node, link,
// new node) of each find, as the module reports it, and the links in the
// order they are first met from either end: the first link met between two
// sockets is the one that carries every route between them.
struct Numbered {
    std::vector<int> number_of;  // per socket
    std::vector<std::vector<uint8_t>> finds;
    std::vector<std::array<int, 8>> first_link;  // [socket][other socket], -1: none
};

Numbered breadth_first(const sim::MachineDesc &desc) {
    const size_t sockets = desc.sockets.size();
    std::vector<std::array<std::pair<int, int>, 8>> far(sockets);  // (socket, link)
    for (auto &f : far) f.fill({-1, -1});
    for (const auto &l : desc.links) {
        far[l.a.socket][l.a.link] = {l.b.socket, l.b.link};
        far[l.b.socket][l.b.link] = {l.a.socket, l.a.link};
    }
    Numbered out;
    out.number_of.assign(sockets, -1);
    out.number_of[0] = 0;
    out.first_link.resize(sockets);
    for (auto &f : out.first_link) f.fill(-1);
    std::vector<std::array<bool, 8>> met(sockets);
    std::vector<size_t> socket_of{0};
    for (size_t n = 0; n < socket_of.size(); ++n) {
        const size_t at = socket_of[n];
        for (size_t l = 0; l < 8; ++l) {
            const auto [s, sl] = far[at][l];
            if (s < 0 || met[at][l]) continue;
            const auto other = static_cast<size_t>(s);
            met[at][l] = met[other][static_cast<size_t>(sl)] = true;
            if (out.first_link[at][other] < 0) {
                out.first_link[at][other] = static_cast<int>(l);
                out.first_link[other][at] = sl;
            }
            if (out.number_of[other] >= 0) continue;
            out.number_of[other] = static_cast<int>(socket_of.size());
            out.finds.push_back({static_cast<uint8_t>(n), static_cast<uint8_t>(l),
                                 static_cast<uint8_t>(socket_of.size())});
            socket_of.push_back(other);
        }
    }
    return out;
}

// The links a routing entry names in any of its three fields.
unsigned links_named(uint32_t entry, sim::Family family, bool with_responses = true) {
    const bool f10h = family == sim::Family::F10h;
    const unsigned links = f10h ? 8 : 3, mask = (1u << links) - 1;
    const unsigned request = 1, response = f10h ? 10 : 9, broadcast = f10h ? 19 : 17;
    const unsigned responses = with_responses ? entry >> response : 0;
    return ((entry >> request) | responses | (entry >> broadcast)) & mask;
}

// Every problem the post-run check found. New parts of the check (chains,
// links) are added here, and so reach every machine of the sweep.
std::vector<std::string> fabric_findings(const sim::FabricCheck &check) {
    std::vector<std::string> out;
    for (const auto &p : check.paths)
        if (!p.request_ok || !p.response_ok) out.push_back("route: " + p.problem);
    for (const auto &b : check.broadcasts)
        if (!b.ok) out.push_back("broadcast: " + b.problem);
    for (const auto &d : check.deadlocks)
        if (!d.ok()) out.push_back("deadlock: " + d.problem);
    for (auto &finding : test::chain_link_findings(check)) out.push_back(finding);
    if (out.empty() && !check.ok()) out.push_back("post-run check fails without a finding");
    return out;
}

std::string bytes(const std::vector<uint8_t> &data) {
    std::string out;
    for (uint8_t b : data) out += " " + std::to_string(b);
    return out;
}

// The per-machine assertion: everything a run of `m` must leave.
std::vector<std::string> machine_findings(const SweepMachine &m, const sim::Machine &machine,
                                          const sim::RunLog &log) {
    std::vector<std::string> out;
    const Numbered expected = breadth_first(m.desc);
    const size_t nodes = m.desc.sockets.size();
    const auto f0x60 = [&](size_t s) { return machine.peek(s, 0, 0x60); };
    const auto limited = [&](size_t s) { return (machine.peek(s, 0, 0x68) >> 15) & 1; };

    for (size_t s = 0; s < nodes; ++s) {
        if (static_cast<int>(f0x60(s) & 7) != expected.number_of[s])
            out.push_back("socket " + std::to_string(s) + " has node ID " +
                          std::to_string(f0x60(s) & 7) + ", breadth-first gives " +
                          std::to_string(expected.number_of[s]));
    }

    // The coherent phase's events: one find per new node, then the match failure if any.
    std::vector<std::vector<uint8_t>> expected_events, events;
    for (const auto &f : expected.finds) {
        std::vector<uint8_t> e{EVENT_CLASS_INFO, EVT_NODE_FOUND >> 8, EVT_NODE_FOUND & 0xFF};
        e.insert(e.end(), f.begin(), f.end());
        expected_events.push_back(e);
    }
    if (m.expected_template < 0)
        expected_events.push_back({EVENT_CLASS_ERROR, EVT_NO_TOPOLOGY_MATCH >> 8,
                                   EVT_NO_TOPOLOGY_MATCH & 0xFF, static_cast<uint8_t>(nodes - 1)});
    for (const sim::Event &e : log.events) {
        if (e.code < 0x1001 || e.code > 0x1005) continue;
        std::vector<uint8_t> v{e.event_class, static_cast<uint8_t>(e.code >> 8),
                               static_cast<uint8_t>(e.code & 0xFF)};
        v.insert(v.end(), e.data.begin(), e.data.end());
        events.push_back(v);
    }
    if (events != expected_events) {
        std::string text = "coherent events (class, code, data):";
        for (const auto &e : events) text += " [" + bytes(e) + " ]";
        text += "; expected:";
        for (const auto &e : expected_events) text += " [" + bytes(e) + " ]";
        out.push_back(text);
    }

    if (m.expected_template >= 0) {
        for (size_t s = 0; s < nodes; ++s) {
            if (((f0x60(s) >> 4) & 7) + 1 != nodes || !limited(s))
                out.push_back("socket " + std::to_string(s) + " lacks the node total " +
                              std::to_string(nodes) + " or its limit");
            // Where two links join the same sockets, routes take the first met.
            // On two family 0Fh nodes joined by several links the traffic
            // distribution then moves the responses to another of them (the
            // tuning tests say which), so only requests and broadcasts count.
            const bool distributed = nodes == 2 && m.desc.links.size() > 1 &&
                                     m.desc.sockets[s].family == sim::Family::F0Fh;
            for (uint16_t t = 0; t < nodes; ++t) {
                const unsigned named =
                    links_named(machine.peek(s, 0, static_cast<uint16_t>(0x40 + 4 * t)),
                                m.desc.sockets[s].family, !distributed);
                for (const auto &l : m.desc.links) {
                    for (const auto &[near, other] : {std::pair{l.a, l.b}, std::pair{l.b, l.a}}) {
                        if (near.socket == s && ((named >> near.link) & 1) &&
                            expected.first_link[s][other.socket] != near.link)
                            out.push_back("socket " + std::to_string(s) + " routes target " +
                                          std::to_string(t) + " over link " +
                                          std::to_string(near.link) + " instead of link " +
                                          std::to_string(expected.first_link[s][other.socket]));
                    }
                }
            }
        }
    } else {
        // Cut back to node 0 alone: only node 0 is counted, routed and limited.
        if (((f0x60(0) >> 4) & 7) != 0 || !limited(0) || (machine.peek(0, 0, 0x6C) & 1))
            out.push_back("no match, but node 0 is not left alone with its routing on");
        for (size_t s = 1; s < nodes; ++s)
            if (limited(s)) out.push_back("no match, but socket " + std::to_string(s) + " limited");
    }

    for (auto &finding : fabric_findings(machine.check_fabric(sim::HostConfig{}.buses())))
        out.push_back(finding);
    return out;
}

// ---- The machines of the sweep -------------------------------------------------

struct Sweep {
    std::vector<SweepMachine> machines;
    std::array<size_t, 9> graphs_of_size{};
    size_t matching = 0;  // machines for which a built-in template matches
};

void add_machines(Sweep &sweep, const Graph &g, int expected, const std::vector<Wiring> &wirings) {
    for (const sim::Family family : {sim::Family::F10h, sim::Family::F0Fh}) {
        for (const Wiring &w : wirings) {
            if (!fits(g, family, w.numbering)) continue;
            SweepMachine m;
            m.desc = wire(g, family, w);
            m.label = describe(g, family, w, m.desc);
            m.expected_template = expected;
            sweep.matching += expected >= 0;
            sweep.machines.push_back(std::move(m));
        }
    }
}

// Each boot node with the ascending and the descending numbering, then
// `shuffled` seeded shuffles and `doubled` seeded doubled wirings. The full
// sweep boots at every node; the subset at node 0 and at the first node of
// the highest degree, with one shuffle and no doubling.
std::vector<Wiring> wirings_of(const Graph &g, unsigned shuffled, unsigned doubled) {
    uint8_t busiest = 0;
    while (g.degree(busiest) != g.max_degree()) ++busiest;
    std::vector<Wiring> wirings;
    for (uint8_t boot = 0; boot < g.n; ++boot) {
        if (SUBSET && boot != 0 && boot != busiest) continue;
        wirings.push_back({boot, Numbering::Ascending, boot});
        wirings.push_back({boot, Numbering::Descending, 1u + boot});
        for (unsigned k = 0; k < (SUBSET ? 1 : shuffled); ++k)
            wirings.push_back({boot, Numbering::Shuffled, 16 * k + boot});
        for (unsigned k = 0; k < (SUBSET ? 0 : doubled); ++k)
            wirings.push_back({boot, Numbering::Doubled, 16 * k + 8 + boot});
    }
    return wirings;
}

Sweep build_sweep() {
    Sweep sweep;
    // Every connected graph of 1 to 5 nodes.
    for (uint8_t n = 1; n <= 5; ++n) {
        for (const Graph &g : connected_graphs(n)) {
            ++sweep.graphs_of_size[n];
            add_machines(sweep, g, matching_builtin(g), wirings_of(g, 8, 2));
        }
    }

    // Six to eight nodes: the built-in shapes of that size, wired like the
    // small graphs, and a seeded sample of graphs, sparse to dense, of at most
    // three links per node (both families) and of any degree (family 10h
    // only), each wired a few times at random.
    std::mt19937 rng(0x70B0);
    const unsigned per_size = SUBSET ? 3 : 150;
    for (uint8_t n = 6; n <= 8; ++n) {
        for (size_t i = 0; i < htfabric::BUILTIN_TOPOLOGY_COUNT; ++i) {
            if (htfabric::graph_node_count(builtin(i)) != n) continue;
            ++sweep.graphs_of_size[n];
            add_machines(sweep, template_graph(builtin(i)), static_cast<int>(i),
                         wirings_of(template_graph(builtin(i)), 4, 1));
        }
        std::vector<Graph> graphs;
        for (unsigned k = 0; k < per_size; ++k) {
            const unsigned percent = 10 + 30 * (k % 3);
            graphs.push_back(random_connected_graph(n, 3, percent, rng));
            graphs.push_back(random_connected_graph(n, n - 1, percent, rng));
        }
        for (const Graph &g : graphs) {
            ++sweep.graphs_of_size[n];
            std::vector<Wiring> wirings;
            for (unsigned k = 0; k < (SUBSET ? 1u : 4u); ++k) {
                const auto boot = static_cast<uint8_t>(rng() % n);
                const unsigned seed = static_cast<unsigned>(rng());
                wirings.push_back({boot, k == 3 ? Numbering::Doubled : Numbering::Shuffled, seed});
            }
            add_machines(sweep, g, matching_builtin(g), wirings);
        }
    }
    return sweep;
}

// The cores this process may run on: its affinity mask, as taskset sets it.
unsigned usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Tests -------------------------------------------------------------------

TEST(TopologySweep, ConnectedGraphsUpToIsomorphism) {
    const std::vector<size_t> expected = {1, 1, 2, 6, 21};
    for (uint8_t n = 1; n <= 5; ++n)
        EXPECT_EQ(connected_graphs(n).size(), expected[n - 1]) << int(n);
}

// The test's own matcher: each built-in template is isomorphic to itself
// under a relabelling, and to no other template of the list.
TEST(TopologySweep, BruteForceMatchFindsEachBuiltInAndOnlyIt) {
    std::mt19937 rng(7);
    for (size_t i = 0; i < htfabric::BUILTIN_TOPOLOGY_COUNT; ++i) {
        const Graph t = template_graph(builtin(i));
        std::vector<uint8_t> p = identity(t.n);
        std::shuffle(p.begin(), p.end(), rng);
        Graph relabelled;
        relabelled.n = t.n;
        for (const auto &[a, b] : t.edges()) relabelled.link(p[a], p[b]);
        EXPECT_EQ(matching_builtin(relabelled), static_cast<int>(i));
        for (size_t j = i + 1; j < htfabric::BUILTIN_TOPOLOGY_COUNT; ++j)
            EXPECT_FALSE(isomorphic(t, template_graph(builtin(j)))) << i << " " << j;
    }
}

TEST(TopologySweep, EveryShapeOnEveryWiringIsNumberedMatchedAndRoutedSafely) {
    const Sweep sweep = build_sweep();
    const size_t count = sweep.machines.size();
    std::vector<std::vector<std::string>> findings(count);
    std::atomic<size_t> next{0};
    const unsigned threads = usable_cores();

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) {
                const SweepMachine &m = sweep.machines[i];
                try {
                    sim::Machine machine(m.desc);
                    const sim::RunLog log = sim::run_module(machine, sim::HostConfig{});
                    findings[i] = machine_findings(m, machine, log);
                } catch (const std::exception &e) {
                    findings[i] = {std::string("exception: ") + e.what()};
                }
            }
        });
    }
    for (auto &w : workers) w.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    size_t failed = 0;
    for (size_t i = 0; i < count; ++i) {
        if (findings[i].empty()) continue;
        if (++failed <= 20) {
            std::string text = sweep.machines[i].label;
            for (const auto &f : findings[i]) text += "\n    " + f;
            ADD_FAILURE() << text;
        }
    }
    EXPECT_EQ(failed, 0u) << "machines with findings";

    std::ostringstream graphs;
    for (size_t n = 1; n <= 8; ++n) graphs << (n > 1 ? ", " : "") << sweep.graphs_of_size[n];
    const auto rate = static_cast<int>(static_cast<double>(count) / seconds);
    std::cout << "[ sweep    ] " << count << " machines (" << sweep.matching
              << " with a matching template), graphs of 1 to 8 nodes: " << graphs.str() << "; "
              << seconds << " s on " << threads << " threads, " << rate << " runs/s\n";
    RecordProperty("machines", static_cast<int>(count));
    RecordProperty("runs_per_second", rate);
}

}  // namespace
