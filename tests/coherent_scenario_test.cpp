// The coherent phase on simulated machines: discovery, matching, routing and
// the finish, each scenario a short machine description.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coherent/coherent.h"
#include "coherent/topology.h"
#include "board/description.h"
#include "family/family_ops.h"
#include "board/host.h"
#include "run/run.h"

namespace {

using sim::Event;
using sim::RunResult;

RunResult run_yaml(const std::string &yaml) {
    return sim::run_scenario(sim::load_scenario_text(yaml, "scenario"));
}

uint32_t f0x60(const RunResult &r, size_t socket) { return r.machine.peek(socket, 0, 0x60); }
uint32_t node_id(const RunResult &r, size_t socket) { return f0x60(r, socket) & 7; }
uint32_t node_total(const RunResult &r, size_t socket) { return ((f0x60(r, socket) >> 4) & 7) + 1; }
uint32_t core_field(const RunResult &r, size_t socket) { return (f0x60(r, socket) >> 16) & 0x1F; }
uint32_t route(const RunResult &r, size_t socket, int target) {
    return r.machine.peek(socket, 0, static_cast<uint16_t>(0x40 + 4 * target));
}
bool limited(const RunResult &r, size_t socket) {
    return ((r.machine.peek(socket, 0, 0x68) >> 15) & 1) != 0;
}

struct Ev {
    uint8_t event_class;
    uint16_t code;
    std::vector<uint8_t> data;
    bool operator==(const Ev &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Ev &e) {
    out << "{class " << int(e.event_class) << ", 0x" << std::hex << e.code << std::dec << ",";
    for (auto b : e.data) out << " " << int(b);
    return out << "}";
}

std::vector<Ev> events(const RunResult &r) {
    std::vector<Ev> out;
    for (const Event &e : r.events) out.push_back({e.event_class, e.code, e.data});
    return out;
}

// Expected routing entries, family 10h encoding.
uint32_t entry_10h(int request, int response, uint32_t broadcast_links) {
    auto bit = [](int self, int link) { return link == 15 ? 1u << self : 1u << (self + 1 + link); };
    return bit(0, request) | bit(9, response) | (1u << 18) | (broadcast_links << 19);
}
uint32_t entry_0fh(int request, int response, uint32_t broadcast_links) {
    auto bit = [](int self, int link) { return link == 15 ? 1u << self : 1u << (self + 1 + link); };
    return bit(0, request) | bit(8, response) | (1u << 16) | (broadcast_links << 17);
}

// Family 10h sockets in a line: link 1 of socket s to link 0 of socket s + 1.
// The links list comes last, so a caller may append further links.
std::string line_of_sockets(int count) {
    std::string yaml = "sockets:\n";
    for (int s = 0; s < count; ++s) yaml += "  - {family: 10h}\n";
    yaml += "links:\n";
    for (int s = 0; s + 1 < count; ++s) {
        yaml += "  - a: {socket: " + std::to_string(s) + ", link: 1}\n";
        yaml += "    b: {socket: " + std::to_string(s + 1) + ", link: 0}\n";
    }
    return yaml;
}

constexpr const char *TWO_NODES = R"(
sockets:
  - {family: 10h, cores: 4}
  - {family: 10h, cores: 4, disabled_cores: 0b0100}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 1}
)";

TEST(CoherentScenario, TwoNodesAreNumberedRoutedAndGivenTheirTotals) {
    const auto r = run_yaml(TWO_NODES);
    EXPECT_EQ(events(r), (std::vector<Ev>{{5, 0x1004, {0, 0, 1}}}));
    for (size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(node_id(r, s), s);
        EXPECT_EQ(node_total(r, s), 2u);
        EXPECT_EQ(core_field(r, s), 6u);  // 4 + 3 enabled cores, less one
        EXPECT_TRUE(limited(r, s));
    }
    // Node 0 reaches node 1 over link 0, node 1 reaches node 0 over link 1;
    // each also gets a self entry for target 2.
    EXPECT_EQ(route(r, 0, 0), entry_10h(15, 15, 0b1));
    EXPECT_EQ(route(r, 0, 1), entry_10h(0, 0, 0));
    EXPECT_EQ(route(r, 0, 2), entry_10h(15, 15, 0));
    EXPECT_EQ(route(r, 1, 0), entry_10h(1, 1, 0));
    EXPECT_EQ(route(r, 1, 1), entry_10h(15, 15, 0b10));
    EXPECT_EQ(route(r, 1, 2), entry_10h(15, 15, 0));
    EXPECT_TRUE(r.machine.check_fabric().ok());
}

TEST(CoherentScenario, OneNodeRoutesToItself) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h, cores: 2}
)");
    EXPECT_TRUE(events(r).empty());
    EXPECT_EQ(node_total(r, 0), 1u);
    EXPECT_EQ(core_field(r, 0), 1u);
    EXPECT_TRUE(limited(r, 0));
    EXPECT_EQ(route(r, 0, 0), entry_10h(15, 15, 0));
    EXPECT_EQ(route(r, 0, 1), entry_10h(15, 15, 0));
    EXPECT_EQ(r.machine.peek(0, 0, 0x6C) & 1, 0u);  // routing on
}

TEST(CoherentScenario, TwoLinksBetweenTwoNodesRouteOverTheFirstRecorded) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 0Fh, cores: 2}
  - {family: 0Fh, cores: 2}
links:
  - a: {socket: 0, link: 2}
    b: {socket: 1, link: 0}
  - a: {socket: 0, link: 1}
    b: {socket: 1, link: 2}
)");
    EXPECT_EQ(events(r), (std::vector<Ev>{{5, 0x1004, {0, 1, 1}}}));
    // Link 1 of node 0 is probed first and found node 1 at its link 2.
    EXPECT_EQ(route(r, 0, 1), entry_0fh(1, 1, 0));
    EXPECT_EQ(route(r, 1, 0), entry_0fh(2, 2, 0));
    EXPECT_EQ(route(r, 0, 0), entry_0fh(15, 15, 0b10));
    EXPECT_EQ(route(r, 1, 1), entry_0fh(15, 15, 0b100));
    EXPECT_EQ(core_field(r, 1), 3u);
    EXPECT_TRUE(r.machine.check_fabric().ok());
}

// Breadth-first from node 0, ties broken by link number: socket 2 sits on
// node 0's link 0 and so becomes node 1; socket 3 hangs on socket 2.
TEST(CoherentScenario, NodesAreNumberedBreadthFirstInLinkOrder) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h}
  - {family: 10h}
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 3}
    b: {socket: 1, link: 0}
  - a: {socket: 0, link: 0}
    b: {socket: 2, link: 2}
  - a: {socket: 2, link: 0}
    b: {socket: 3, link: 1}
)");
    EXPECT_EQ(node_id(r, 0), 0u);
    EXPECT_EQ(node_id(r, 2), 1u);
    EXPECT_EQ(node_id(r, 1), 2u);
    EXPECT_EQ(node_id(r, 3), 3u);
    EXPECT_EQ(
        events(r),
        (std::vector<Ev>{{5, 0x1004, {0, 0, 1}}, {5, 0x1004, {0, 3, 2}}, {5, 0x1004, {1, 0, 3}}}));
    EXPECT_EQ(node_total(r, 3), 4u);
    EXPECT_EQ(core_field(r, 0), 15u);
    EXPECT_TRUE(r.machine.check_fabric().ok());
}

// Node 0 at the end of a line of three plays template node 1 of TOPO_LINE_3,
// whose node 0 is the middle: the routes come through the permutation (1, 0, 2).
TEST(CoherentScenario, LineOfThreeRoutedThroughThePermutation) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h}
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 2, link: 0}
)");
    const std::vector<std::vector<uint32_t>> expected = {
        {entry_10h(15, 15, 0b1), entry_10h(0, 0, 0), entry_10h(0, 0, 0)},
        {entry_10h(0, 0, 0b10), entry_10h(15, 15, 0b11), entry_10h(1, 1, 0b1)},
        {entry_10h(0, 0, 0), entry_10h(0, 0, 0), entry_10h(15, 15, 0b1)},
    };
    for (size_t s = 0; s < 3; ++s) {
        for (int t = 0; t < 3; ++t) EXPECT_EQ(route(r, s, t), expected[s][t]) << s << "->" << t;
        EXPECT_EQ(route(r, s, 3), entry_10h(15, 15, 0)) << s;
    }
    EXPECT_TRUE(r.machine.check_fabric().ok());
}

TEST(CoherentScenario, TriangleFindsTheThirdLinkByItsToken) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 0Fh}
  - {family: 0Fh}
  - {family: 0Fh}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 0, link: 1}
    b: {socket: 2, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 2, link: 1}
)");
    EXPECT_EQ(events(r), (std::vector<Ev>{{5, 0x1004, {0, 0, 1}}, {5, 0x1004, {0, 1, 2}}}));
    EXPECT_EQ(node_total(r, 0), 3u);
    // Fully connected: every node sends straight to its neighbour.
    EXPECT_EQ(route(r, 1, 2), entry_0fh(1, 1, 0));
    EXPECT_EQ(route(r, 2, 1), entry_0fh(1, 1, 0));
    EXPECT_TRUE(r.machine.check_fabric().ok());
}

// A far node of another family cuts the fabric back to node 0; on family 0Fh
// node 0's coherent links are stopped.
TEST(CoherentScenario, FamilyMismatchFoundFromNodeThree) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 0Fh}
  - {family: 0Fh}
  - {family: 0Fh}
  - {family: 0Fh}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 2, link: 0}
  - a: {socket: 2, link: 1}
    b: {socket: 3, link: 0}
  - a: {socket: 3, link: 2}
    b: {socket: 4, link: 0}
)");
    const auto mismatch = r.events_with_code(EVT_FAMILY_MISMATCH);
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].event_class, EVENT_CLASS_ERROR);
    EXPECT_EQ(mismatch[0].data, (std::vector<uint8_t>{3, 2, 3}));
    // The one-node template fails the degree test, since node 0 had a link.
    const auto no_match = r.events_with_code(EVT_NO_TOPOLOGY_MATCH);
    ASSERT_EQ(no_match.size(), 1u);
    EXPECT_EQ(no_match[0].data, (std::vector<uint8_t>{0}));

    for (int t = 0; t < 8; ++t) EXPECT_EQ(route(r, 0, t), entry_0fh(15, 15, 0)) << t;
    EXPECT_EQ((r.machine.peek(0, 0, 0x84) >> 6) & 3, 3u);  // link 0 stopped
    EXPECT_EQ(node_total(r, 0), 1u);
    EXPECT_EQ(core_field(r, 0), 3u);
    // Only node 0 is counted and written: node 1 keeps its token.
    EXPECT_EQ((f0x60(r, 1) >> 16) & 0xF, 1u);
    EXPECT_FALSE(limited(r, 1));
}

TEST(CoherentScenario, FamilyMismatchOnFamily10hLeavesLinksRunning) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h}
  - {family: 0Fh}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
)");
    const auto mismatch = r.events_with_code(EVT_FAMILY_MISMATCH);
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].data, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ((r.machine.peek(0, 0, 0x84) >> 6) & 3, 0u);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(route(r, 0, t), entry_10h(15, 15, 0)) << t;
    // A failure on node 0's first probe leaves the graph empty: the one-node template matches.
    EXPECT_TRUE(r.events_with_code(EVT_NO_TOPOLOGY_MATCH).empty());
}

TEST(CoherentScenario, MpCapabilityExceededByAThirdNode) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 0Fh, mp_capability: 2}
  - {family: 0Fh, mp_capability: 2}
  - {family: 0Fh, mp_capability: 2}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 1, link: 2}
    b: {socket: 2, link: 1}
)");
    EXPECT_EQ(events(r), (std::vector<Ev>{
                             {5, 0x1004, {0, 0, 1}}, {2, 0x1005, {1, 2, 2, 2}}, {2, 0x1001, {0}}}));
    EXPECT_EQ(node_total(r, 0), 1u);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(route(r, 0, t), entry_0fh(15, 15, 0)) << t;
    // The refused node never got a token; no link was stopped.
    EXPECT_EQ((f0x60(r, 2) >> 16) & 0xF, 0u);
    EXPECT_EQ((r.machine.peek(0, 0, 0x84) >> 6) & 3, 0u);
}

TEST(CoherentScenario, MpCapabilityOfNodeZeroAppliesBeforeDiscovery) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h, mp_capability: 1}
  - {family: 10h}
links:
  - a: {socket: 0, link: 1}
    b: {socket: 1, link: 0}
)");
    // Refused on node 0's first probe: the graph is empty and the one-node template matches.
    EXPECT_EQ(events(r), (std::vector<Ev>{{2, 0x1005, {0, 1, 1, 1}}}));
    EXPECT_EQ(node_total(r, 0), 1u);
}

TEST(CoherentScenario, NoTemplateInTheHostList) {
    const auto r = run_yaml(std::string(TWO_NODES) + R"(
host:
  topology: [TOPO_FULL_1, TOPO_FULL_3]
)");
    EXPECT_EQ(r.events_with_code(EVT_NO_TOPOLOGY_MATCH).size(), 1u);
    EXPECT_EQ(r.events_with_code(EVT_NO_TOPOLOGY_MATCH)[0].data, (std::vector<uint8_t>{1}));
    EXPECT_EQ(node_total(r, 0), 1u);
    EXPECT_EQ(core_field(r, 0), 3u);
    EXPECT_EQ(r.machine.peek(0, 0, 0x6C) & 1, 0u);
    EXPECT_FALSE(limited(r, 1));
}

TEST(CoherentScenario, NoBuiltInTemplateForAFiveNodeLine) {
    const auto r = run_yaml(line_of_sockets(5));
    ASSERT_EQ(r.events_with_code(EVT_NO_TOPOLOGY_MATCH).size(), 1u);
    EXPECT_EQ(r.events_with_code(EVT_NO_TOPOLOGY_MATCH)[0].data, (std::vector<uint8_t>{4}));
    EXPECT_EQ(r.events_with_code(EVT_NODE_FOUND).size(), 4u);
    EXPECT_EQ(node_total(r, 0), 1u);
}

TEST(CoherentScenario, AnExcludedLinkIsNeverProbed) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0, failure: once}
    b: {socket: 1, link: 1}
host:
  link_excluded: [{node: 0, link: 0}]
)");
    EXPECT_TRUE(events(r).empty());
    EXPECT_EQ(node_total(r, 0), 1u);
    EXPECT_EQ(r.machine.peek(0, 0, 0x84) & (1u << 4), 1u << 4);  // failure flag not looked at
    EXPECT_EQ(route(r, 0, 1), entry_10h(15, 15, 0));
    EXPECT_TRUE(r.machine.written_registers(1).empty());
}

TEST(CoherentScenario, AHookThatAnswersFalseExcludesNothing) {
    const auto r = run_yaml(std::string(TWO_NODES) + R"(
host:
  link_excluded: []
)");
    EXPECT_EQ(node_total(r, 0), 2u);
    // Discovery asks about every link of both nodes, in order.
    const auto calls = r.calls_of("link_excluded");
    ASSERT_GE(calls.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(calls[i].args, (std::vector<uint32_t>{i / 8, i % 8}));
    }
}

// Only the low byte of a boolean hook's result counts.
TEST(CoherentScenario, ABooleanHookCountsByItsLowByte) {
    const auto kept = run_yaml(std::string(TWO_NODES) + R"(
host:
  link_excluded: [{node: 0, link: 0, result: 0x100}]
)");
    EXPECT_EQ(node_total(kept, 0), 2u);
    const auto excluded = run_yaml(std::string(TWO_NODES) + R"(
host:
  link_excluded: [{node: 0, link: 0, result: 0x101}]
)");
    EXPECT_EQ(node_total(excluded, 0), 1u);
}

// A latched failure is cleared and reported once, and the link is then used.
TEST(CoherentScenario, LatchedLinkFailureClearedAndReportedOnce) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0, failure: once, crc_errors: 0b01}
    b: {socket: 1, link: 1, failure: once}
)");
    EXPECT_EQ(events(r), (std::vector<Ev>{
                             {3, 0x4002, {0, 0, 1}}, {5, 0x1004, {0, 0, 1}}, {3, 0x4001, {1, 1}}}));
    EXPECT_EQ(node_total(r, 0), 2u);
    EXPECT_EQ(r.machine.peek(0, 0, 0x84) & (1u << 4), 0u);
    EXPECT_EQ((r.machine.peek(0, 0, 0x84) >> 8) & 3, 1u);  // the CRC flag stays pending
}

TEST(CoherentScenario, APersistentFailureKeepsTheLinkOut) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0, failure: persistent}
    b: {socket: 1, link: 1}
)");
    EXPECT_TRUE(events(r).empty());
    EXPECT_EQ(node_total(r, 0), 1u);
}

// A token left over from an earlier run is above every number given in this
// run, so the node is new here and is numbered as such.
TEST(CoherentScenario, AStaleTokenAboveLastNodeIsANewNode) {
    const auto r = run_yaml(R"(
sockets:
  - {family: 10h}
  - {family: 10h, stale_token: 5}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 1}
)");
    EXPECT_EQ(events(r), (std::vector<Ev>{{5, 0x1004, {0, 0, 1}}}));
    EXPECT_EQ(node_id(r, 1), 1u);
    EXPECT_EQ(node_total(r, 1), 2u);
    EXPECT_TRUE(r.machine.check_fabric().ok());
}

// Node 7 has no probe number: a link of it that the lower node excluded is
// left alone, so no route write reaches F0x60 and nothing addresses device 32.
TEST(CoherentScenario, ExploringNodeSevenProbesNothing) {
    std::string yaml = line_of_sockets(8);
    yaml += "  - a: {socket: 6, link: 2}\n    b: {socket: 7, link: 2}\n";
    yaml += "host:\n  link_excluded: [{node: 6, link: 2}]\n";
    auto scenario = sim::load_scenario_text(yaml, "line8");
    sim::Machine machine(scenario.machine);
    std::vector<sim::TraceEntry> trace;
    machine.set_trace([&](const sim::TraceEntry &e) { trace.push_back(e); });
    sim::run_module(machine, scenario.host);

    EXPECT_EQ(machine.peek(7, 0, 0x60) & 7, 7u);
    bool numbered = false;  // node 7 has been given its node ID
    for (const auto &e : trace) {
        const uint32_t bus = (e.address >> 20) & 0xFF;
        const uint32_t device = (e.address >> 15) & 0x1F;
        ASSERT_TRUE(bus == 0 && device >= 24) << std::hex << e.address;
        if (e.write && device == 31 && (e.address & 0xFFF) == 0x60) {
            if (numbered) {
                ASSERT_EQ(e.value & 7, 7u) << "node 7's node ID overwritten";
            }
            numbered = numbered || (e.value & 7) == 7;
        }
    }
    EXPECT_TRUE(numbered);
}

// The port list cannot fill during discovery on any real machine (eight
// nodes of eight links make at most 32 links); the limit is still kept.
TEST(Discovery, AFullPortListStopsDiscoveryKeepingTheNewNode) {
    auto scenario = sim::load_scenario_text(TWO_NODES, "two");
    sim::Machine machine(scenario.machine);
    sim::ActiveMachine active(machine);
    sim::HostBinding host(scenario.host);

    htfabric::FamilyOps ops{};
    htfabric::build_family_ops(0, &ops);
    htfabric::FabricState state{};
    state.host = host.params();
    state.ops = &ops;
    state.mp_limit = 8;
    state.link_count = htfabric::MAX_PORT_PAIRS;
    for (auto &port : state.ports) port.node = 0xEE;
    htfabric::discover_nodes(&state);

    ASSERT_EQ(host.events().size(), 2u);
    EXPECT_EQ(host.events()[1].code, EVT_COHERENT_PORTS_FULL);
    EXPECT_EQ(host.events()[1].data, (std::vector<uint8_t>{0, 0, 1, 1, 8}));
    EXPECT_EQ(state.last_node, 1);
    EXPECT_EQ(state.link_count, htfabric::MAX_PORT_PAIRS);
    EXPECT_EQ(state.sys_degree[0], 0);
    EXPECT_EQ((machine.peek(1, 0, 0x60) >> 16) & 0xF, 1u);
}

// Every built-in shape, built as a machine and run: each node must be routed
// from the template the module matches, and the routes must deliver.
struct ShapeCase {
    uint8_t index;
    sim::Family family;
};

void PrintTo(const ShapeCase &c, std::ostream *os) {
    *os << "template " << int(c.index) << (c.family == sim::Family::F10h ? " 10h" : " 0Fh");
}

std::string shape_name(const ::testing::TestParamInfo<ShapeCase> &info) {
    return sim::builtin_topology_names()[info.param.index] +
           (info.param.family == sim::Family::F10h ? "_10h" : "_0Fh");
}

class BuiltInShapes : public ::testing::TestWithParam<ShapeCase> {};

const TopologyGraph *builtin(uint8_t index) {
    const TopologyGraph *const *list = nullptr;
    htfabric::builtin_topology_list(&list);
    return list[index];
}

// Wires the template's graph: each edge (i, j), i < j, takes the next free link of each end.
std::string machine_of_shape(const TopologyGraph *g, sim::Family family) {
    const uint8_t n = htfabric::graph_node_count(g);
    std::ostringstream yaml;
    yaml << "sockets:\n";
    for (int s = 0; s < n; ++s)
        yaml << "  - {family: " << (family == sim::Family::F10h ? "10h" : "0Fh") << ", cores: 2}\n";
    std::vector<int> next_link(n, 0);
    std::ostringstream links;
    for (uint8_t i = 0; i < n; ++i) {
        for (uint8_t j = static_cast<uint8_t>(i + 1); j < n; ++j) {
            if (!htfabric::graph_is_adjacent(g, i, j)) continue;
            links << "  - a: {socket: " << int(i) << ", link: " << next_link[i]++ << "}\n"
                  << "    b: {socket: " << int(j) << ", link: " << next_link[j]++ << "}\n";
        }
    }
    if (!links.str().empty()) yaml << "links:\n" << links.str();
    return yaml.str();
}

TEST_P(BuiltInShapes, EveryRequestResponseAndBroadcastArrives) {
    const auto &c = GetParam();
    const TopologyGraph *g = builtin(c.index);
    const uint8_t n = htfabric::graph_node_count(g);
    const auto r = run_yaml(machine_of_shape(g, c.family));

    EXPECT_TRUE(r.events_with_code(EVT_NO_TOPOLOGY_MATCH).empty());
    EXPECT_EQ(r.events_with_code(EVT_NODE_FOUND).size(), n - 1u);
    std::set<uint32_t> ids;
    for (size_t s = 0; s < n; ++s) {
        ids.insert(node_id(r, s));
        EXPECT_EQ(node_total(r, s), n);
        EXPECT_EQ(core_field(r, s), 2u * n - 1u);
        EXPECT_TRUE(limited(r, s));
    }
    EXPECT_EQ(ids.size(), n);

    const sim::FabricCheck check = r.machine.check_fabric();
    for (const auto &p : check.paths) EXPECT_TRUE(p.problem.empty()) << p.problem;
    for (const auto &b : check.broadcasts) EXPECT_TRUE(b.problem.empty()) << b.problem;
    EXPECT_TRUE(check.ok());
}

std::vector<ShapeCase> all_shapes() {
    std::vector<ShapeCase> cases;
    for (uint8_t i = 0; i < htfabric::BUILTIN_TOPOLOGY_COUNT; ++i) {
        cases.push_back({i, sim::Family::F10h});
        // Family 0Fh nodes have three links: the shapes whose nodes need no more.
        const TopologyGraph *g = builtin(i);
        const uint8_t n = htfabric::graph_node_count(g);
        bool fits = true;
        for (uint8_t a = 0; a < n; ++a) {
            int degree = 0;
            for (uint8_t b = 0; b < n; ++b) degree += htfabric::graph_is_adjacent(g, a, b);
            fits = fits && degree <= 3;
        }
        if (fits) cases.push_back({i, sim::Family::F0Fh});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(All, BuiltInShapes, ::testing::ValuesIn(all_shapes()), shape_name);

// The ladder and the twisted ladder share their degrees; only the full
// adjacency test tells them apart. A ladder must get the ladder's routes.
TEST(CoherentScenario, TheLadderIsNotTakenForTheTwistedLadder) {
    const TopologyGraph *ladder = builtin(15);
    const auto r = run_yaml(machine_of_shape(ladder, sim::Family::F10h));
    ASSERT_TRUE(r.events_with_code(EVT_NO_TOPOLOGY_MATCH).empty());
    // The machine is wired as the template, so the identity is the first
    // isomorphism: hardware node s plays template node s, and socket s is node s.
    for (uint8_t s = 0; s < 8; ++s) ASSERT_EQ(node_id(r, s), s);
    // Node 0's request for node 7 goes to template node 2 (its link 1).
    EXPECT_EQ(htfabric::graph_request_hop(ladder, 0, 7), 2);
    EXPECT_EQ(route(r, 0, 7) & 0x1FF, 1u << 2);
    EXPECT_TRUE(r.machine.check_fabric().ok());
}

}  // namespace
