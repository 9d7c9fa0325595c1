// Topology matching and routing, and the finish of the coherent phase, on a
// fabric state filled by hand as discovery leaves it. The family table
// records the routing, enable and totals calls instead of writing registers,
// and a small walker follows the recorded routing entries across the
// recorded links to show that the tables deliver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "coherent/coherent.h"
#include "coherent/topology.h"
#include "family/family_ops.h"

namespace htfabric {
namespace {

struct RouteCall {
    uint8_t node;
    uint8_t target;
    uint8_t request;
    uint8_t response;
    uint32_t broadcast;
    bool operator==(const RouteCall &) const = default;
};

std::ostream &operator<<(std::ostream &os, const RouteCall &c) {
    return os << "set_full_route(" << int(c.node) << ", " << int(c.target) << ", " << int(c.request)
              << ", " << int(c.response) << ", 0x" << std::hex << c.broadcast << std::dec << ")";
}

constexpr uint8_t S = LINK_SELF;

struct Event {
    uint8_t event_class;
    uint16_t code;
    std::vector<uint8_t> record;
    bool operator==(const Event &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Event &e) {
    os << "event class " << int(e.event_class) << " code 0x" << std::hex << e.code << std::dec
       << " record";
    for (uint8_t b : e.record) {
        os << ' ' << int(b);
    }
    return os;
}

struct Recorder {
    std::vector<RouteCall> routes;
    std::vector<uint8_t> routing_enabled;
    std::vector<Event> events;
    std::vector<std::string> finish_calls;
    std::vector<uint32_t> cores;  // what count_cores answers, per node
};

thread_local Recorder *recorder = nullptr;

void record_full_route(uint8_t node, uint8_t target, uint8_t request_link, uint8_t response_link,
                       uint32_t broadcast_links, const FamilyOps *) {
    recorder->routes.push_back({node, target, request_link, response_link, broadcast_links});
}
void record_enable_routing(uint8_t node, const FamilyOps *) {
    recorder->routing_enabled.push_back(node);
}
void record_notify(uint8_t event_class, uint16_t code, const uint8_t *record) {
    recorder->events.push_back({event_class, code, {record, record + record[0]}});
}
uint32_t record_count_cores(uint8_t node, const FamilyOps *) {
    recorder->finish_calls.push_back("count_cores " + std::to_string(node));
    return recorder->cores.at(node);
}
void record_set_totals(uint8_t node, uint8_t total_nodes, uint8_t total_cores, const FamilyOps *) {
    recorder->finish_calls.push_back("set_totals " + std::to_string(node) + " " +
                                     std::to_string(total_nodes) + " " +
                                     std::to_string(total_cores));
}
void record_limit_nodes(uint8_t node, const FamilyOps *) {
    recorder->finish_calls.push_back("limit_nodes " + std::to_string(node));
}

const TopologyGraph *builtin(size_t index) {
    const TopologyGraph *const *list = nullptr;
    builtin_topology_list(&list);
    return list[index];
}

constexpr size_t FULL_1 = 0;
constexpr size_t FULL_2 = 1;
constexpr size_t LINE_3 = 2;
constexpr size_t SQUARE_4 = 7;
constexpr size_t FULL_8 = 13;
constexpr size_t TWISTED_LADDER_8 = 14;
constexpr size_t LADDER_8 = 15;

using Edges = std::vector<std::pair<uint8_t, uint8_t>>;

const Edges LADDER_EDGES = {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {2, 4},
                            {3, 5}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
const Edges TWISTED_LADDER_EDGES = {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {2, 5},
                                    {3, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 7}};

Edges every_pair(uint8_t n) {
    Edges edges;
    for (uint8_t a = 0; a < n; ++a) {
        for (uint8_t b = static_cast<uint8_t>(a + 1); b < n; ++b) {
            edges.push_back({a, b});
        }
    }
    return edges;
}

// Shapes renumbered as discovery might meet them: hardware node renumber[x]
// stands where the shape has node x.
Edges renumbered(const Edges &edges, const std::vector<uint8_t> &renumber) {
    Edges out;
    for (const auto &[a, b] : edges) {
        out.push_back({renumber.at(a), renumber.at(b)});
    }
    return out;
}

class CoherentFabric : public ::testing::Test {
  protected:
    void SetUp() override {
        recorder = &calls;
        ops.max_links = 8;
        ops.max_nodes = 8;
        ops.set_full_route = record_full_route;
        ops.enable_routing = record_enable_routing;
        ops.count_cores = record_count_cores;
        ops.set_totals = record_set_totals;
        ops.limit_nodes = record_limit_nodes;
        host.hook_notify = record_notify;
        state.host = &host;
        state.ops = &ops;
    }
    void TearDown() override { recorder = nullptr; }

    void reset() {
        calls = Recorder{};
        wires.clear();
        state = FabricState{};
        state.host = &host;
        state.ops = &ops;
        host.topology_list = nullptr;
    }

    // Records a coherent link the way discovery does: one port pair, the two
    // nodes neighbours once however many links join them.
    void link(uint8_t a, uint8_t link_a, uint8_t b, uint8_t link_b) {
        PortRecord &near_end = state.ports[2 * state.link_count];
        PortRecord &far_end = state.ports[2 * state.link_count + 1];
        near_end.kind = PORT_CPU;
        near_end.node = a;
        near_end.link = link_a;
        far_end.kind = PORT_CPU;
        far_end.node = b;
        far_end.link = link_b;
        ++state.link_count;
        if (state.sys_matrix[a][b] == 0) {
            state.sys_matrix[a][b] = state.sys_matrix[b][a] = 1;
            ++state.sys_degree[a];
            ++state.sys_degree[b];
        }
        state.last_node = std::max({state.last_node, a, b});
        wires[{a, link_a}] = b;
        wires[{b, link_b}] = a;
    }

    // Every node uses its links from 0 upward, in the order of the edges.
    void wire_up(const Edges &edges) {
        std::map<uint8_t, uint8_t> next_link;
        for (const auto &[a, b] : edges) {
            link(a, next_link[a]++, b, next_link[b]++);
        }
    }

    void expect_matched(size_t template_index) {
        const TopologyGraph *g = builtin(template_index);
        const uint8_t n = static_cast<uint8_t>(state.last_node + 1);
        ASSERT_EQ(graph_node_count(g), n);
        for (uint8_t i = 0; i < n; ++i) {
            for (uint8_t j = 0; j < n; ++j) {
                EXPECT_EQ(state.graph_matrix[i][j], graph_is_adjacent(g, i, j) ? 1 : 0);
            }
        }
    }

    // Follows the recorded entries (the last write of an entry counts) over
    // the recorded links: every request and response reaches its node without
    // a loop, every broadcast reaches every node exactly once.
    void expect_routes_deliver() {
        const uint8_t n = static_cast<uint8_t>(state.last_node + 1);
        std::map<std::pair<uint8_t, uint8_t>, RouteCall> entry;
        for (const RouteCall &c : calls.routes) {
            entry[{c.node, c.target}] = c;
        }
        auto reaches = [&](uint8_t from, uint8_t to, bool response) {
            uint8_t at = from;
            for (int crossings = 0; crossings <= n; ++crossings) {
                const auto e = entry.find({at, to});
                if (e == entry.end()) {
                    return false;
                }
                const uint8_t out = response ? e->second.response : e->second.request;
                if (out == LINK_SELF) {
                    return at == to;
                }
                const auto wire = wires.find({at, out});
                if (wire == wires.end()) {
                    return false;
                }
                at = wire->second;
            }
            return false;
        };
        for (uint8_t s = 0; s < n; ++s) {
            for (uint8_t t = 0; t < n; ++t) {
                EXPECT_TRUE(reaches(s, t, false)) << "request " << int(s) << " to " << int(t);
                EXPECT_TRUE(reaches(s, t, true)) << "response " << int(s) << " to " << int(t);
            }
        }
        for (uint8_t origin = 0; origin < n; ++origin) {
            std::vector<int> deliveries(n, 0);
            deliveries[origin] = 1;
            std::vector<uint8_t> carrying = {origin};
            for (size_t next = 0; next < carrying.size() && carrying.size() < 64; ++next) {
                const uint8_t at = carrying[next];
                const uint32_t mask = entry.at({at, origin}).broadcast;
                for (uint8_t l = 0; l < 32; ++l) {
                    if ((mask >> l) & 1u) {
                        const auto wire = wires.find({at, l});
                        ASSERT_NE(wire, wires.end()) << "broadcast over an unrecorded link";
                        ++deliveries[wire->second];
                        carrying.push_back(wire->second);
                    }
                }
            }
            EXPECT_EQ(deliveries, std::vector<int>(n, 1)) << "broadcast from " << int(origin);
        }
    }

    Recorder calls;
    FamilyOps ops{};
    HostParams host{};
    FabricState state{};
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> wires;  // (node, link) -> node reached
};

TEST_F(CoherentFabric, OneNodeRoutesToItself) {
    struct Case {
        uint8_t max_nodes;
        std::vector<RouteCall> routes;
    };
    const Case cases[] = {
        {8, {{0, 0, S, S, 0}, {0, 1, S, S, 0}}},
        {1, {{0, 0, S, S, 0}}},
    };
    for (const Case &c : cases) {
        reset();
        ops.max_nodes = c.max_nodes;
        match_topology(&state);
        EXPECT_EQ(calls.routes, c.routes) << "max_nodes " << int(c.max_nodes);
        EXPECT_EQ(state.perm[0], 0);
        EXPECT_TRUE(calls.events.empty());
        EXPECT_TRUE(calls.routing_enabled.empty());
    }
}

// Highest node first; within a node, targets ascending and then the entry
// for the number just above the fabric while the family allows more nodes.
TEST_F(CoherentFabric, TwoNodesRouteInCallOrder) {
    struct Case {
        uint8_t max_nodes;
        std::vector<RouteCall> routes;
    };
    const Case cases[] = {
        {8,
         {{1, 0, 1, 1, 0},
          {1, 1, S, S, 1u << 1},
          {1, 2, S, S, 0},
          {0, 0, S, S, 1u << 0},
          {0, 1, 0, 0, 0},
          {0, 2, S, S, 0}}},
        {2, {{1, 0, 1, 1, 0}, {1, 1, S, S, 1u << 1}, {0, 0, S, S, 1u << 0}, {0, 1, 0, 0, 0}}},
    };
    for (const Case &c : cases) {
        reset();
        ops.max_nodes = c.max_nodes;
        link(0, 0, 1, 1);
        match_topology(&state);
        EXPECT_EQ(calls.routes, c.routes) << "max_nodes " << int(c.max_nodes);
        expect_matched(FULL_2);
        EXPECT_EQ(state.last_node, 1);
        EXPECT_EQ(state.link_count, 1);
    }
}

TEST_F(CoherentFabric, TwoLinksBetweenTwoNodesRouteOverTheFirstRecorded) {
    link(0, 2, 1, 0);
    link(1, 3, 0, 1);
    ASSERT_EQ(state.sys_degree[0], 1);
    match_topology(&state);
    const std::vector<RouteCall> expected = {
        {1, 0, 0, 0, 0},       {1, 1, S, S, 1u << 0}, {1, 2, S, S, 0},
        {0, 0, S, S, 1u << 2}, {0, 1, 2, 2, 0},       {0, 2, S, S, 0},
    };
    EXPECT_EQ(calls.routes, expected);
}

// A line 0-1-2 with the middle at hardware node 1: perm maps template nodes
// onto hardware nodes, and each template neighbour in a broadcast set turns
// into the bit of the link that leads to it.
TEST_F(CoherentFabric, BroadcastMaskNamesTheLinksToTheTemplateNeighbours) {
    link(0, 2, 1, 4);
    link(1, 7, 2, 0);
    match_topology(&state);
    expect_matched(LINE_3);
    EXPECT_EQ((std::vector<uint8_t>(state.perm, state.perm + 3)), (std::vector<uint8_t>{1, 0, 2}));
    const std::vector<RouteCall> expected = {
        // node 2
        {2, 0, 0, 0, 0},
        {2, 1, 0, 0, 0},
        {2, 2, S, S, 1u << 0},
        {2, 3, S, S, 0},
        // node 1
        {1, 0, 4, 4, 1u << 7},
        {1, 1, S, S, (1u << 4) | (1u << 7)},
        {1, 2, 7, 7, 1u << 4},
        {1, 3, S, S, 0},
        // node 0
        {0, 0, S, S, 1u << 2},
        {0, 1, 2, 2, 0},
        {0, 2, 2, 2, 0},
        {0, 3, S, S, 0},
    };
    EXPECT_EQ(calls.routes, expected);
    expect_routes_deliver();
}

TEST_F(CoherentFabric, RingTakesTheFirstMappingOntoTheSquare) {
    link(0, 0, 1, 1);
    link(1, 0, 2, 2);
    link(2, 1, 3, 0);
    link(3, 2, 0, 1);
    match_topology(&state);
    expect_matched(SQUARE_4);
    EXPECT_EQ((std::vector<uint8_t>(state.perm, state.perm + 4)),
              (std::vector<uint8_t>{0, 1, 3, 2}));
    EXPECT_EQ((std::vector<uint8_t>(state.reverse_perm, state.reverse_perm + 4)),
              (std::vector<uint8_t>{0, 1, 3, 2}));
    // Hardware node 2 plays template node 3: it reaches node 0 through node 1
    // (its link 2), and passes its own broadcasts to nodes 1 and 3.
    ASSERT_EQ(calls.routes.size(), 4u * 5u);
    EXPECT_EQ(calls.routes[5], (RouteCall{2, 0, 2, 2, 0}));
    EXPECT_EQ(calls.routes[7], (RouteCall{2, 2, S, S, (1u << 2) | (1u << 1)}));
    expect_routes_deliver();
}

// Eight nodes fill the routing registers: no entry above the fabric. The
// ladder and the twisted ladder share their degrees; only the full adjacency
// test tells them apart.
TEST_F(CoherentFabric, EightNodeFabricsFindTheirOwnTemplate) {
    struct Case {
        const char *name;
        Edges edges;
        size_t expected;
    };
    const std::vector<uint8_t> scramble = {3, 5, 0, 1, 2, 4, 7, 6};
    const Case cases[] = {
        {"ladder", LADDER_EDGES, LADDER_8},
        {"ladder renumbered", renumbered(LADDER_EDGES, scramble), LADDER_8},
        {"twisted ladder", TWISTED_LADDER_EDGES, TWISTED_LADDER_8},
        {"twisted ladder renumbered", renumbered(TWISTED_LADDER_EDGES, scramble), TWISTED_LADDER_8},
        {"fully connected", every_pair(8), FULL_8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        wire_up(c.edges);
        ASSERT_EQ(state.last_node, 7);
        match_topology(&state);
        expect_matched(c.expected);
        EXPECT_EQ(calls.routes.size(), 64u);
        for (const RouteCall &r : calls.routes) {
            EXPECT_LT(r.target, 8) << r;
        }
        EXPECT_TRUE(calls.events.empty());
        expect_routes_deliver();
    }
}

// Without a usable template the coherent fabric is node 0 alone.
TEST_F(CoherentFabric, NoMatchingTemplateFallsBackToTheBootNode) {
    // Shaped like two linked nodes but not routable: a broadcast bit for node
    // 5, and a response hop to node 3.
    const uint8_t broadcast_beyond_n[] = {2, 0x22, 0xFF, 0x00, 0x11, 0x00, 0x00, 0x01, 0xFF};
    const uint8_t hop_beyond_n[] = {2, 0x02, 0xFF, 0x00, 0x31, 0x00, 0x00, 0x01, 0xFF};
    const TopologyGraph *no_two_node[] = {builtin(FULL_1), builtin(LINE_3), nullptr};
    const TopologyGraph *empty[] = {nullptr};
    const TopologyGraph *malformed_a[] = {broadcast_beyond_n, nullptr};
    const TopologyGraph *malformed_b[] = {hop_beyond_n, nullptr};
    const TopologyGraph *twisted_only[] = {builtin(TWISTED_LADDER_8), nullptr};
    struct Case {
        const char *name;
        const TopologyGraph *const *list;
        Edges edges;
        uint8_t discovered_last_node;
    };
    const Case cases[] = {
        {"host list without a two-node template", no_two_node, {{0, 1}}, 1},
        {"empty host list, built-in would fit", empty, {}, 0},
        {"only template has a broadcast bit beyond N", malformed_a, {{0, 1}}, 1},
        {"only template has a hop beyond N", malformed_b, {{0, 1}}, 1},
        {"ladder against the twisted ladder alone", twisted_only, LADDER_EDGES, 7},
    };
    for (const bool with_hook : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            reset();
            host.hook_notify = with_hook ? record_notify : nullptr;
            host.topology_list = c.list;
            wire_up(c.edges);
            ASSERT_EQ(state.last_node, c.discovered_last_node);
            match_topology(&state);
            if (with_hook) {
                const Event expected{
                    EVENT_CLASS_ERROR, EVT_NO_TOPOLOGY_MATCH, {2, c.discovered_last_node}};
                EXPECT_EQ(calls.events, std::vector<Event>{expected});
            } else {
                EXPECT_TRUE(calls.events.empty());
            }
            EXPECT_EQ(state.last_node, 0);
            EXPECT_EQ(state.link_count, 0);
            EXPECT_EQ(calls.routing_enabled, std::vector<uint8_t>{0});
            EXPECT_TRUE(calls.routes.empty());
        }
    }
}

TEST_F(CoherentFabric, MalformedTemplateIsPassedOverForTheNextOne) {
    const uint8_t malformed[] = {2, 0x22, 0xFF, 0x00, 0x11, 0x00, 0x00, 0x01, 0xFF};
    const uint8_t good[] = {2, 0x02, 0xFF, 0x00, 0x11, 0x00, 0x00, 0x01, 0xFF};
    const TopologyGraph *list[] = {malformed, good, nullptr};
    host.topology_list = list;
    link(0, 0, 1, 1);
    match_topology(&state);
    const std::vector<RouteCall> expected = {
        {1, 0, 1, 1, 0},       {1, 1, S, S, 1u << 1}, {1, 2, S, S, 0},
        {0, 0, S, S, 1u << 0}, {0, 1, 0, 0, 0},       {0, 2, S, S, 0},
    };
    EXPECT_EQ(calls.routes, expected);
    EXPECT_TRUE(calls.events.empty());
}

// A port list that disagrees with sys_matrix leaves find_link_to_node without
// a link: the entry then keeps the traffic at the node and drops the
// broadcast bit, so no routing value is built from LINK_NONE.
TEST_F(CoherentFabric, RouteWithoutARecordedLinkStaysAtTheNode) {
    state.last_node = 1;
    state.sys_matrix[0][1] = state.sys_matrix[1][0] = 1;
    state.sys_degree[0] = state.sys_degree[1] = 1;
    match_topology(&state);
    const std::vector<RouteCall> expected = {
        {1, 0, S, S, 0}, {1, 1, S, S, 0}, {1, 2, S, S, 0},
        {0, 0, S, S, 0}, {0, 1, S, S, 0}, {0, 2, S, S, 0},
    };
    EXPECT_EQ(calls.routes, expected);
}

TEST_F(CoherentFabric, FindLinkToNodeTakesTheFirstPairEitherWay) {
    link(0, 3, 1, 5);
    link(1, 2, 0, 6);
    link(2, 1, 3, 0);
    // A stale pair behind the list's end carries no meaning.
    state.ports[6].node = 0;
    state.ports[6].link = 4;
    state.ports[7].node = 2;
    state.ports[7].link = 4;
    struct Case {
        uint8_t a, b, link;
    };
    const Case cases[] = {
        {0, 1, 3}, {1, 0, 5}, {2, 3, 1}, {3, 2, 0}, {0, 2, LINK_NONE}, {1, 1, LINK_NONE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(find_link_to_node(c.a, c.b, &state), c.link) << int(c.a) << " to " << int(c.b);
    }
}

TEST_F(CoherentFabric, FinishReadsAllCoresThenWritesTotalsThenLimits) {
    state.last_node = 1;
    calls.cores = {4, 3};
    finish_coherent_phase(&state);
    const std::vector<std::string> expected = {
        "count_cores 0",    "count_cores 1", "set_totals 0 2 7",
        "set_totals 1 2 7", "limit_nodes 0", "limit_nodes 1",
    };
    EXPECT_EQ(calls.finish_calls, expected);
}

// The core total is 8-bit, each node's count taken by its low byte; the
// family's set_totals writes total - 1 into the node.
TEST_F(CoherentFabric, FinishCoreTotals) {
    struct Case {
        const char *name;
        std::vector<uint32_t> cores;
        uint8_t total;
    };
    const Case cases[] = {
        {"one node", {2}, 2},
        {"eight nodes of four cores", {4, 4, 4, 4, 4, 4, 4, 4}, 32},
        {"counts by their low byte", {0x104, 0xFF03}, 7},
        {"total wraps at 256", {200, 100}, 44},
        {"total wraps to zero", {0x80, 0x80}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        state.last_node = static_cast<uint8_t>(c.cores.size() - 1);
        calls.cores = c.cores;
        calls.cores.push_back(99);  // a node beyond last_node is never asked
        finish_coherent_phase(&state);
        std::vector<std::string> expected;
        for (size_t n = 0; n < c.cores.size(); ++n) {
            expected.push_back("count_cores " + std::to_string(n));
        }
        for (size_t n = 0; n < c.cores.size(); ++n) {
            expected.push_back("set_totals " + std::to_string(n) + " " +
                               std::to_string(c.cores.size()) + " " + std::to_string(c.total));
        }
        for (size_t n = 0; n < c.cores.size(); ++n) {
            expected.push_back("limit_nodes " + std::to_string(n));
        }
        EXPECT_EQ(calls.finish_calls, expected);
    }
}

}  // namespace
}  // namespace htfabric
