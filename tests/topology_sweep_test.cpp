// The topology sweep: every connected graph of one to eight nodes up to
// isomorphism with no more neighbours per node than the family has links, as
// nauty's geng writes them, each wired onto sockets in several ways, run
// through the whole module. Each run is checked against what the test works
// out on its own: the breadth-first numbering over the wiring, the template
// match by nauty's canonical form (and, where it runs, brute force), the
// template's routes in every routing entry, the access bound of the run fuzz
// target, and the post-run check of the fabric (routes, broadcasts, channel
// dependencies, chains and links).
//
// The machines, their wirings and the known findings are in sweep_machines.h.
// The sanitizer build (HTFABRIC_SWEEP_SUBSET) runs the sweep's sample, a
// smaller deterministic subset of the same machines.
//
// Built with HTFABRIC_SWEEP_IMAGE (htfabric_image_sweep, make sweep-image),
// every machine also runs on the firmware object in the image engine's fast
// mode: the same checks of that run, and the same events, hook calls,
// accesses and final registers as the host build's run.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/host.h"
#include "coherent/topology.h"
#include "fuzz_checks.h"
#include "model/machine.h"
#include "nauty_graphs.h"
#include "run/run.h"
#include "sweep_machines.h"
#include "test_support.h"
#ifdef HTFABRIC_SWEEP_IMAGE
#include "image_support.h"
#endif

namespace {

using namespace test::sweep;

#ifdef HTFABRIC_SWEEP_SUBSET
constexpr bool SUBSET = true;
#else
constexpr bool SUBSET = false;
#endif
#ifdef HTFABRIC_SWEEP_IMAGE
constexpr bool ON_IMAGE = true;
#else
constexpr bool ON_IMAGE = false;
#endif

// ---- Graphs ------------------------------------------------------------------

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

// The graph with its nodes renumbered at random.
Graph shuffled_labels(const Graph &g, std::mt19937 &rng) {
    std::vector<uint8_t> p = identity(g.n);
    std::shuffle(p.begin(), p.end(), rng);
    Graph out;
    out.n = g.n;
    for (const auto &[a, b] : g.edges()) out.link(p[a], p[b]);
    return out;
}

// ---- Templates ---------------------------------------------------------------

std::vector<int> degree_sequence(const Graph &g) {
    std::vector<int> out;
    for (unsigned v = 0; v < g.n; ++v) out.push_back(g.degree(v));
    std::sort(out.begin(), out.end());
    return out;
}

// Brute force over all n! relabellings, once the degrees agree.
bool isomorphic(const Graph &g, const Graph &h) {
    if (g.n != h.n || degree_sequence(g) != degree_sequence(h)) return false;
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

// ---- What a run must leave ---------------------------------------------------

struct SweepMachine {
    std::string label;  // enough to rebuild the machine by hand
    sim::MachineDesc desc;
    int expected_template;  // index in the built-in list, -1: none
};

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

// The discovered graph: the described links between the breadth-first node
// numbers (parallel links count once).
Graph discovered_graph(const sim::MachineDesc &desc, const Numbered &numbered) {
    Graph g;
    g.n = static_cast<uint8_t>(desc.sockets.size());
    for (const auto &l : desc.links) {
        const int a = numbered.number_of[l.a.socket], b = numbered.number_of[l.b.socket];
        if (a >= 0 && b >= 0 && a != b) g.link(static_cast<unsigned>(a), static_cast<unsigned>(b));
    }
    return g;
}

// The lexicographically first relabelling (hardware node -> template node)
// that keeps every link: the template nodes the module's search gives the
// hardware nodes, among the template's automorphisms.
bool first_isomorphism(const Graph &hw, const Graph &t, std::vector<uint8_t> &perm, unsigned k = 0,
                       unsigned taken = 0) {
    if (k == hw.n) return true;
    for (uint8_t x = 0; x < hw.n; ++x) {
        if ((taken >> x) & 1) continue;
        bool keeps = true;
        for (unsigned i = 0; i < k && keeps; ++i) keeps = hw.linked(i, k) == t.linked(perm[i], x);
        if (!keeps) continue;
        perm[k] = x;
        if (first_isomorphism(hw, t, perm, k + 1, taken | 1u << x)) return true;
    }
    return false;
}

// Every routing entry the template gives: for the node on socket s and each
// target t, the template's request and response hops and broadcast set from
// s's template node to t's, each hop carried by the first link met towards
// the hardware node that plays it; the target just above the fabric answers
// at the node itself. Exact register values.
std::vector<std::string> route_findings(const SweepMachine &m, const sim::Machine &machine,
                                        const Numbered &numbered) {
    std::vector<std::string> out;
    const TopologyGraph *t = builtin(static_cast<size_t>(m.expected_template));
    const Graph hw = discovered_graph(m.desc, numbered);
    std::vector<uint8_t> perm(hw.n), reverse(hw.n);
    if (!first_isomorphism(hw, template_graph(t), perm))
        return {"the template " + template_name(m.expected_template) + " does not fit the fabric"};
    for (uint8_t i = 0; i < hw.n; ++i) reverse[perm[i]] = i;
    std::vector<size_t> socket_of(hw.n);
    for (size_t s = 0; s < hw.n; ++s) socket_of[static_cast<size_t>(numbered.number_of[s])] = s;

    for (size_t s = 0; s < hw.n; ++s) {
        const sim::Family family = m.desc.sockets[s].family;
        const bool f10h = family == sim::Family::F10h;
        const unsigned response_self = f10h ? 9 : 8, broadcast_self = f10h ? 18 : 16;
        const auto link_toward = [&](uint8_t template_node) {
            return numbered.first_link[s][socket_of[reverse[template_node]]];
        };
        const auto field = [](unsigned self_bit, int link) {
            return 1u << (link < 0 ? self_bit : self_bit + 1 + static_cast<unsigned>(link));
        };
        // On two family 0Fh nodes joined by several links the traffic
        // distribution moves the responses to another of them (the tuning
        // tests say which): there the response field is not the template's.
        const bool distributed = hw.n == 2 && m.desc.links.size() > 1 && !f10h;
        const uint32_t compared =
            distributed ? ~(((1u << broadcast_self) - 1) & ~((1u << response_self) - 1)) : ~0u;
        const auto i = static_cast<uint8_t>(numbered.number_of[s]);
        for (uint8_t target = 0; target <= hw.n && target < 8; ++target) {
            int request = -1, response = -1;
            uint32_t broadcast = 0;
            if (target < hw.n) {
                const uint8_t row = perm[i], column = perm[target];
                if (target != i) {
                    request = link_toward(htfabric::graph_request_hop(t, row, column));
                    response = link_toward(htfabric::graph_response_hop(t, row, column));
                }
                const uint8_t set = htfabric::graph_broadcast_set(t, row, column);
                for (uint8_t k = 0; k < hw.n; ++k)
                    if (((set >> k) & 1) && reverse[k] != i && link_toward(k) >= 0)
                        broadcast |= 1u << link_toward(k);
            }
            const uint32_t expected = field(0, request) | field(response_self, response) |
                                      1u << broadcast_self | broadcast << (broadcast_self + 1);
            const uint32_t actual = machine.peek(s, 0, static_cast<uint16_t>(0x40 + 4 * target));
            if ((actual & compared) != (expected & compared)) {
                std::ostringstream text;
                text << "socket " << s << " routes target " << int(target) << " with 0x" << std::hex
                     << actual << ", the template gives 0x" << expected;
                out.push_back(text.str());
            }
        }
    }
    return out;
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
        }
        for (auto &finding : route_findings(m, machine, expected)) out.push_back(finding);
    } else {
        // Cut back to node 0 alone: only node 0 is counted, routed and limited.
        if (((f0x60(0) >> 4) & 7) != 0 || !limited(0) || (machine.peek(0, 0, 0x6C) & 1))
            out.push_back("no match, but node 0 is not left alone with its routing on");
        for (size_t s = 1; s < nodes; ++s)
            if (limited(s)) out.push_back("no match, but socket " + std::to_string(s) + " limited");
    }

    if (machine.counts().config_accesses() > fuzz::CONFIG_ACCESS_BOUND)
        out.push_back(std::to_string(machine.counts().config_accesses()) +
                      " configuration accesses, above the bound of " +
                      std::to_string(fuzz::CONFIG_ACCESS_BOUND));
    // A boot socket whose every link is coherent has no link for a
    // southbridge: its field names a coherent link, and the map spent there
    // is the one finding such a machine must get.
    const sim::MachineDesc &desc = m.desc;
    const uint8_t sb = desc.sockets[0].sb_link;
    const bool sb_coherent = std::any_of(desc.links.begin(), desc.links.end(), [&](const auto &l) {
        return (l.a.socket == 0 && l.a.link == sb) || (l.b.socket == 0 && l.b.link == sb);
    });
    const std::string spent = "maps: configuration map 0 sends buses 0x00 to 0x3F to node 0 link " +
                              std::to_string(sb) + ", a coherent link: no chain is there";
    bool spent_found = false;
    for (auto &finding : fabric_findings(machine.check_fabric(sim::HostConfig{}.buses()))) {
        if (sb_coherent && finding == spent) {
            spent_found = true;
        } else {
            out.push_back(finding);
        }
    }
    if (sb_coherent && !spent_found) {
        out.push_back("the southbridge field names a coherent link, and the check is silent");
    }
    return out;
}

// ---- The machines of the sweep -------------------------------------------------

// The figures of one size of graph.
struct SizeFigures {
    std::array<size_t, 2> graphs{};  // family 0Fh, family 10h
    size_t machines = 0;             // run
    size_t matched = 0;              // a template matched
    size_t fell_back = 0;            // no template matched: node 0 alone
    size_t findings = 0;             // machines with findings
    size_t left_out = 0;             // machines of a known finding, not run
};

struct Sweep {
    std::vector<SweepMachine> machines;
    std::array<SizeFigures, 9> sizes{};
    std::vector<std::string> left_out;       // the known findings met, with their machine counts
    std::vector<std::string> disagreements;  // graphs where nauty and brute force differ
};

void add_machines(Sweep &sweep, const SweepGraph &sg, sim::Family family) {
    const Graph &g = sg.graph;
    SizeFigures &size = sweep.sizes[g.n];
    const KnownFinding *known = known_finding(g, family);
    size_t left_out = 0;
    for (const Wiring &w : sg.wirings) {
        if (known) {
            ++left_out;
            continue;
        }
        SweepMachine m;
        m.desc = wire(g, family, w);
        // The template the module must pick: from the canonical form of the
        // graph it must discover, which the breadth-first numbering gives.
        m.expected_template = canonical_builtin(discovered_graph(m.desc, breadth_first(m.desc)));
        m.label = describe(g, family, w, m.desc, m.expected_template);
        ++size.machines;
        ++(m.expected_template >= 0 ? size.matched : size.fell_back);
        sweep.machines.push_back(std::move(m));
    }
    size.left_out += left_out;
    if (left_out > 0)
        sweep.left_out.push_back(family_name(family) + " " + test::to_graph6(small(g)) + ": " +
                                 known->what + " (" + std::to_string(left_out) +
                                 " machines left out)");
}

Sweep build_sweep() {
    Sweep sweep;
    for (uint8_t n = 1; n <= 8; ++n) {
        for (const sim::Family family : {sim::Family::F0Fh, sim::Family::F10h}) {
            const std::vector<SweepGraph> graphs =
                sweep_graphs(n, family, SUBSET ? Extent::Sample : Extent::Full);
            sweep.sizes[n].graphs[family == sim::Family::F10h] = graphs.size();
            for (const SweepGraph &sg : graphs) {
                // The brute-force match must agree with nauty's canonical forms.
                if (matching_builtin(sg.graph) != sg.builtin)
                    sweep.disagreements.push_back(test::to_graph6(small(sg.graph)) +
                                                  ": nauty gives " + template_name(sg.builtin) +
                                                  ", brute force " +
                                                  template_name(matching_builtin(sg.graph)));
                add_machines(sweep, sg, family);
            }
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

// The test's own enumerator and geng cross-check each other: the same counts
// of connected graphs of one to five nodes, and the same shapes by nauty's
// canonical forms, for every degree bound of the sweep.
TEST(TopologySweep, ConnectedGraphsUpToIsomorphism) {
    const std::vector<size_t> expected = {1, 1, 2, 6, 21};
    for (uint8_t n = 1; n <= 5; ++n) {
        const std::vector<Graph> own = connected_graphs(n);
        EXPECT_EQ(own.size(), expected[n - 1]) << int(n);
        for (const unsigned degree : {3u, 8u}) {
            std::set<test::CanonicalForm> own_forms, geng_forms;
            for (const Graph &g : own)
                if (g.max_degree() <= static_cast<int>(degree))
                    own_forms.insert(test::canonical_form(small(g)));
            const std::vector<Graph> generated = geng_graphs(n, degree);
            for (const Graph &g : generated) {
                EXPECT_TRUE(g.connected() && g.max_degree() <= static_cast<int>(degree))
                    << test::to_graph6(small(g));
                geng_forms.insert(test::canonical_form(small(g)));
            }
            EXPECT_EQ(geng_forms.size(), generated.size()) << "geng repeats a shape";
            EXPECT_EQ(geng_forms, own_forms) << int(n) << " nodes, degree " << degree;
        }
    }
    // The sizes the own enumerator cannot reach: the counts of connected graphs.
    EXPECT_EQ(geng_graphs(6, 8).size(), 112u);
    EXPECT_EQ(geng_graphs(7, 8).size(), 853u);
    EXPECT_EQ(geng_graphs(8, 8).size(), 11117u);
}

// nauty's canonical forms tell shapes apart and find them under any labelling.
TEST(TopologySweep, CanonicalFormIsTheSameExactlyForIsomorphicGraphs) {
    const std::vector<Graph> six = geng_graphs(6, 8);
    std::mt19937 rng(11);
    std::set<test::CanonicalForm> forms;
    for (const Graph &g : six) {
        const Graph relabelled = shuffled_labels(g, rng);
        EXPECT_EQ(test::canonical_form(small(relabelled)), test::canonical_form(small(g)))
            << test::to_graph6(small(g));
        EXPECT_EQ(from_small(test::from_graph6(test::to_graph6(small(g)))).adj, g.adj);
        forms.insert(test::canonical_form(small(g)));
    }
    EXPECT_EQ(forms.size(), six.size());
    // Graph6 lines that are no graph of one to eight nodes are refused.
    for (const std::string bad : {"", "?", "H??????", "E?", "Bw~", "B\x20"})
        EXPECT_THROW(test::from_graph6(bad), std::runtime_error) << bad;
}

// The test's own matcher and nauty's canonical forms: each built-in template
// is found under a relabelling, and is like no other template of the list
// (so the first match in list order is the only one).
TEST(TopologySweep, BruteForceMatchFindsEachBuiltInAndOnlyIt) {
    std::mt19937 rng(7);
    for (size_t i = 0; i < htfabric::BUILTIN_TOPOLOGY_COUNT; ++i) {
        const Graph t = template_graph(builtin(i));
        const Graph relabelled = shuffled_labels(t, rng);
        EXPECT_EQ(matching_builtin(relabelled), static_cast<int>(i));
        EXPECT_EQ(canonical_builtin(relabelled), static_cast<int>(i));
        for (size_t j = i + 1; j < htfabric::BUILTIN_TOPOLOGY_COUNT; ++j)
            EXPECT_FALSE(isomorphic(t, template_graph(builtin(j)))) << i << " " << j;
    }
}

TEST(TopologySweep, EveryShapeOnEveryWiringIsNumberedMatchedAndRoutedSafely) {
    const auto start = std::chrono::steady_clock::now();
    Sweep sweep = build_sweep();
    const double build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const std::string &d : sweep.disagreements) ADD_FAILURE() << d;

    const size_t count = sweep.machines.size();
    std::vector<std::vector<std::string>> findings(count);
    std::atomic<size_t> next{0};
    const unsigned threads = usable_cores();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
#ifdef HTFABRIC_SWEEP_IMAGE
            sim::ImageEngine engine(test::firmware_image(),
                                    sim::ImageOptions{.mode = sim::ImageMode::fast});
#endif
            for (size_t i = next++; i < count; i = next++) {
                const SweepMachine &m = sweep.machines[i];
                try {
                    sim::Machine machine(m.desc);
                    const sim::RunLog log = sim::run_module(machine, sim::HostConfig{});
                    findings[i] = machine_findings(m, machine, log);
#ifdef HTFABRIC_SWEEP_IMAGE
                    sim::Machine image(m.desc);
                    const sim::RunLog image_log =
                        sim::run_module(image, sim::HostConfig{}, &engine);
                    for (const std::string &f : machine_findings(m, image, image_log))
                        findings[i].push_back("on the image engine: " + f);
                    for (const std::string &d : test::differences(test::observed(machine, log),
                                                                  test::observed(image, image_log)))
                        findings[i].push_back("the engines differ: " + d);
#endif
                } catch (const std::exception &e) {
                    findings[i].push_back(std::string("exception: ") + e.what());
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
        ++sweep.sizes[sweep.machines[i].desc.sockets.size()].findings;
        if (++failed <= 20) {
            std::string text = sweep.machines[i].label;
            for (const auto &f : findings[i]) text += "\n    " + f;
            ADD_FAILURE() << text;
        }
    }
    EXPECT_EQ(failed, 0u) << "machines with findings";

    // The figures, as the README's table shows them.
    SizeFigures total;
    std::cout << "[ sweep    ] | Nodes | Graphs (0Fh, 10h) | Machines run | Matched a template | "
                 "Fell back | Findings | Left out |\n[ sweep    ] |---|---|---|---|---|---|---|\n";
    for (size_t n = 1; n <= 8; ++n) {
        const SizeFigures &f = sweep.sizes[n];
        std::cout << "[ sweep    ] | " << n << " | " << f.graphs[0] << ", " << f.graphs[1] << " | "
                  << f.machines << " | " << f.matched << " | " << f.fell_back << " | " << f.findings
                  << " | " << f.left_out << " |\n";
        total.machines += f.machines;
        total.matched += f.matched;
        total.fell_back += f.fell_back;
        total.findings += f.findings;
        total.left_out += f.left_out;
    }
    for (const std::string &k : sweep.left_out)
        std::cout << "[ sweep    ] known finding: " << k << "\n";
    const auto rate = static_cast<int>(static_cast<double>(count) / (seconds - build_seconds));
    std::cout << "[ sweep    ] " << count << " machines (" << total.matched << " matched, "
              << total.fell_back << " fell back, " << total.left_out << " left out); "
              << std::setprecision(3) << seconds << " s on " << threads << " threads ("
              << build_seconds << " s building the machines), " << rate << " runs/s"
              << (ON_IMAGE ? ", each on the host build and on the firmware object (image engine, "
                             "fast mode), the two runs the same"
                           : "")
              << "\n";
    RecordProperty("machines", static_cast<int>(count));
    RecordProperty("runs_per_second", rate);
}

}  // namespace
