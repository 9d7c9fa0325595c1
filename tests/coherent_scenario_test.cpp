// The coherent phase on simulated machines: discovery, matching, routing and
// the finish. One table of scenarios, each a short machine description with
// the events it raises (by name), the registers that matter (mask and value)
// and the result of the post-run fabric check; then the few behaviours a row
// cannot show (hook call order, access traces, every built-in shape).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "coherent/coherent.h"
#include "coherent/topology.h"
#include "family/family_ops.h"
#include "model/registers.h"
#include "report/view.h"
#include "run/run.h"
#include "test_support.h"

namespace {

using sim::Event;
using sim::RunResult;

constexpr int SELF = 15;
constexpr uint32_t ALL = 0xFFFFFFFFu;

RunResult run_yaml(const std::string &yaml) {
    return sim::run_scenario(sim::load_scenario_text(yaml, "scenario"));
}

// "INFO EVT_NODE_FOUND 0 0 1"
std::string event_text(const Event &e) {
    std::string text = sim::event_class_name(e.event_class) + " " + sim::event_name(e.code);
    for (const uint8_t b : e.data) text += " " + std::to_string(b);
    return text;
}

// The events of the coherent phase (codes 0x1001 to 0x1005, and the link
// faults that discovery reports), so that the later phases' own events leave
// the coherent table as it is.
std::vector<std::string> event_texts(const RunResult &r) {
    std::vector<std::string> out;
    for (const Event &e : r.events) {
        if ((e.code >= 0x1001 && e.code <= 0x1005) || e.code == EVT_LINK_SYNC_FLOOD ||
            e.code == EVT_LINK_CRC_ERROR) {
            out.push_back(event_text(e));
        }
    }
    return out;
}

// A routing entry from its request and response links (SELF: the node
// itself) and broadcast links; the self bit of the broadcast field is always
// set. Encoded by the model's own field tables.
uint32_t entry(sim::Family family, int request, int response, uint32_t broadcast_links) {
    const sim::regs::RouteFields &f = sim::regs::route_fields(family);
    auto bits = [](int link) { return link == SELF ? 1u : 1u << (link + 1); };
    return f.request.put(0, bits(request)) | f.response.put(0, bits(response)) |
           f.broadcast.put(0, 1u | broadcast_links << 1);
}
uint32_t entry_10h(int request, int response, uint32_t broadcast_links) {
    return entry(sim::Family::F10h, request, response, broadcast_links);
}
uint32_t entry_0fh(int request, int response, uint32_t broadcast_links) {
    return entry(sim::Family::F0Fh, request, response, broadcast_links);
}

// One register of one socket after the run: (value & mask) must equal `value`.
struct Reg {
    size_t socket;
    uint8_t function;
    uint16_t offset;
    uint32_t mask;
    uint32_t value;
};

Reg route(size_t socket, unsigned target, uint32_t value) {
    return {socket, 0, static_cast<uint16_t>(0x40 + 4 * target), ALL, value};
}
// F0x60: node ID, node total and core total (cores less one).
Reg totals(size_t socket, unsigned node_id, unsigned nodes, unsigned cores_less_one) {
    return {socket, 0, 0x60, 0x001F0077, node_id | (nodes - 1) << 4 | cores_less_one << 16};
}
Reg limited(size_t socket, bool on) { return {socket, 0, 0x68, 0x8000, on ? 0x8000u : 0u}; }
// F0x60[19:16], the discovery token, on a socket that the finish did not reach.
Reg token(size_t socket, unsigned value) { return {socket, 0, 0x60, 0x000F0000, value << 16}; }
// End of Chain and Transmitter Off of a processor link: the link is stopped.
Reg stopped(size_t socket, unsigned link, bool on) {
    return {socket, sim::regs::link_block_function(link),
            static_cast<uint16_t>(sim::regs::link_block_offset(link) + 0x04), 0xC0,
            on ? 0xC0u : 0u};
}
Reg routing_enabled(size_t socket, bool on) { return {socket, 0, 0x6C, 1, on ? 0u : 1u}; }

// Family 10h sockets in a line: link 1 of socket s to link 0 of socket s + 1.
// The links list comes last, so a caller may append further links.
std::string line_of_sockets(int count, const std::string &socket = "{family: 10h}") {
    std::string yaml = "sockets:\n";
    for (int s = 0; s < count; ++s) yaml += "  - " + socket + "\n";
    yaml += "links:\n";
    for (int s = 0; s + 1 < count; ++s) {
        yaml += "  - a: {socket: " + std::to_string(s) + ", link: 1}\n";
        yaml += "    b: {socket: " + std::to_string(s + 1) + ", link: 0}\n";
    }
    return yaml;
}

const TopologyGraph *builtin(uint8_t index) {
    const TopologyGraph *const *list = nullptr;
    htfabric::builtin_topology_list(&list);
    return list[index];
}

// A machine wired as a template's graph. Template node i sits on socket
// (i + shift) % N; each edge takes the next free link of each end, edges
// taken in template order, or in reverse order with `reverse_links`.
struct ShapeMachine {
    std::string yaml;
    std::vector<uint8_t> socket_of;                    // template node -> socket
    std::map<std::pair<size_t, size_t>, int> link_of;  // (socket, socket) -> link of the first
    // Socket 0 has no link left for the southbridge: its field names a
    // coherent link, and the post-run check finds the map spent on it.
    bool southbridge_on_coherent_link = false;
};

ShapeMachine machine_of_shape(const TopologyGraph *g, sim::Family family, int cores = 2,
                              uint8_t shift = 0, bool reverse_links = false) {
    const uint8_t n = htfabric::graph_node_count(g);
    ShapeMachine m;
    for (uint8_t i = 0; i < n; ++i) m.socket_of.push_back(static_cast<uint8_t>((i + shift) % n));
    std::vector<std::pair<uint8_t, uint8_t>> edges;
    for (uint8_t i = 0; i < n; ++i) {
        for (uint8_t j = static_cast<uint8_t>(i + 1); j < n; ++j) {
            if (htfabric::graph_is_adjacent(g, i, j)) edges.emplace_back(i, j);
        }
    }
    if (reverse_links) std::reverse(edges.begin(), edges.end());
    std::vector<int> next_link(n, 0);
    std::ostringstream links;
    for (const auto &[i, j] : edges) {
        const size_t a = m.socket_of[i];
        const size_t b = m.socket_of[j];
        const int la = next_link[a]++;
        const int lb = next_link[b]++;
        m.link_of[{a, b}] = la;
        m.link_of[{b, a}] = lb;
        links << "  - a: {socket: " << a << ", link: " << la << "}\n"
              << "    b: {socket: " << b << ", link: " << lb << "}\n";
    }
    // The southbridge chain on socket 0's first link left over.
    const int links_per_socket = family == sim::Family::F10h ? 8 : 3;
    m.southbridge_on_coherent_link = next_link[0] >= links_per_socket;
    const int sb_link = m.southbridge_on_coherent_link ? 0 : next_link[0];
    std::ostringstream yaml;
    yaml << "sockets:\n";
    for (int s = 0; s < n; ++s) {
        yaml << "  - {family: " << (family == sim::Family::F10h ? "10h" : "0Fh")
             << ", cores: " << cores << (s == 0 ? ", sb_link: " + std::to_string(sb_link) : "")
             << "}\n";
    }
    if (!links.str().empty()) yaml << "links:\n" << links.str();
    m.yaml = yaml.str();
    return m;
}

constexpr const char *TWO_NODES = R"(
sockets:
  - {family: 10h, cores: 4}
  - {family: 10h, cores: 4, disabled_cores: 0b0100}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 1}
)";

std::string two_nodes_with(const std::string &host) { return std::string(TWO_NODES) + host; }

struct ScenarioCase {
    const char *name;
    std::string yaml;
    std::vector<std::string> events;  // {"*"}: not asserted
    std::vector<Reg> registers;
    std::optional<bool> fabric_ok;  // nullopt: not asserted
};

std::vector<ScenarioCase> scenario_cases() {
    std::vector<ScenarioCase> cases;
    // Node 0 reaches node 1 over link 0, node 1 reaches node 0 over link 1;
    // each also gets a self entry for target 2. 4 + 3 enabled cores.
    cases.push_back(
        {"two nodes are numbered, routed and given their totals",
         TWO_NODES,
         {"INFO EVT_NODE_FOUND 0 0 1"},
         {totals(0, 0, 2, 6), totals(1, 1, 2, 6), limited(0, true), limited(1, true),
          route(0, 0, entry_10h(SELF, SELF, 0b1)), route(0, 1, entry_10h(0, 0, 0)),
          route(0, 2, entry_10h(SELF, SELF, 0)), route(1, 0, entry_10h(1, 1, 0)),
          route(1, 1, entry_10h(SELF, SELF, 0b10)), route(1, 2, entry_10h(SELF, SELF, 0))},
         true});
    cases.push_back({"one node routes to itself",
                     "sockets:\n  - {family: 10h, cores: 2}\n",
                     {},
                     {totals(0, 0, 1, 1), limited(0, true), routing_enabled(0, true),
                      route(0, 0, entry_10h(SELF, SELF, 0)), route(0, 1, entry_10h(SELF, SELF, 0))},
                     true});
    // Link 1 of node 0 is probed first and finds node 1 at its link 2.
    cases.push_back({"two links between two nodes route over the first recorded",
                     R"(
sockets:
  - {family: 0Fh, cores: 2}
  - {family: 0Fh, cores: 2}
links:
  - a: {socket: 0, link: 2}
    b: {socket: 1, link: 0}
  - a: {socket: 0, link: 1}
    b: {socket: 1, link: 2}
)",
                     {"INFO EVT_NODE_FOUND 0 1 1"},
                     // Requests stay on the link found first; the traffic
                     // distribution of the tuning phase moves the responses to
                     // the other link (node 0's link 2, node 1's link 0).
                     {route(0, 1, entry_0fh(1, 2, 0)), route(1, 0, entry_0fh(2, 0, 0)),
                      route(0, 0, entry_0fh(SELF, SELF, 0b10)),
                      route(1, 1, entry_0fh(SELF, SELF, 0b100)), totals(1, 1, 2, 3)},
                     true});
    // Breadth-first from node 0, ties broken by link number: socket 2 sits on
    // node 0's link 0 and so becomes node 1; socket 3 hangs on socket 2.
    cases.push_back(
        {"nodes are numbered breadth-first in link order",
         R"(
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
)",
         {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 0 3 2", "INFO EVT_NODE_FOUND 1 0 3"},
         {totals(0, 0, 4, 15), totals(2, 1, 4, 15), totals(1, 2, 4, 15), totals(3, 3, 4, 15)},
         true});
    // Node 0 at the end of a line of three plays template node 1 of
    // TOPO_LINE_3, whose node 0 is the middle: the routes come through the
    // permutation (1, 0, 2).
    {
        ScenarioCase c{"a line of three is routed through the permutation",
                       R"(
sockets:
  - {family: 10h}
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 2, link: 0}
)",
                       {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 1 1 2"},
                       {},
                       true};
        const uint32_t expected[3][3] = {
            {entry_10h(SELF, SELF, 0b1), entry_10h(0, 0, 0), entry_10h(0, 0, 0)},
            {entry_10h(0, 0, 0b10), entry_10h(SELF, SELF, 0b11), entry_10h(1, 1, 0b1)},
            {entry_10h(0, 0, 0), entry_10h(0, 0, 0), entry_10h(SELF, SELF, 0b1)},
        };
        for (size_t s = 0; s < 3; ++s) {
            for (unsigned t = 0; t < 3; ++t) c.registers.push_back(route(s, t, expected[s][t]));
            c.registers.push_back(route(s, 3, entry_10h(SELF, SELF, 0)));
        }
        cases.push_back(c);
    }
    constexpr const char *TRIANGLE_0FH = R"(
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
)";
    cases.push_back(
        {"a triangle finds its third link by the token",
         TRIANGLE_0FH,
         {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 0 1 2"},
         {totals(0, 0, 3, 11), route(1, 2, entry_0fh(1, 1, 0)), route(2, 1, entry_0fh(1, 1, 0))},
         true});
    // hook_link_excluded keeps discovery off one end only; the other end is
    // probed when its node is explored. Excluding node 2's end of the 1-2
    // link: node 1, explored first, probes it and records it as usual.
    cases.push_back(
        {"excluding the later node's end: the link is recorded from the other",
         std::string(TRIANGLE_0FH) + "host:\n  link_excluded: [{node: 2, link: 1}]\n",
         {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 0 1 2"},
         {totals(0, 0, 3, 11), route(1, 2, entry_0fh(1, 1, 0)), route(2, 1, entry_0fh(1, 1, 0))},
         true});
    // Excluding node 1's end: node 2 probes its end and reaches node 1, which
    // was explored already (its routing is on, its default link stale): the
    // probe records no link, as if both ends were excluded. Node 1 reaches
    // node 2 through node 0.
    cases.push_back(
        {"excluding the earlier node's end: the probe meets an explored node, no link",
         std::string(TRIANGLE_0FH) + "host:\n  link_excluded: [{node: 1, link: 1}]\n",
         {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 0 1 2"},
         {totals(0, 0, 3, 11), route(1, 2, entry_0fh(0, 0, 0)), route(2, 1, entry_0fh(0, 0, 0))},
         true});
    // Excluding node 0's end: node 2's probe of the link goes round to node 0
    // and back along the routes to node 2 and never returns. F3xFC reads all
    // ones: no answer, an unusable link, skipped. The fabric is the line
    // 0-1-2; node 2 reaches node 0 through node 1.
    cases.push_back(
        {"excluding node 0's end: the probe back to node 0 gets no answer",
         std::string(TRIANGLE_0FH) + "host:\n  link_excluded: [{node: 0, link: 1}]\n",
         {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 1 1 2"},
         {totals(0, 0, 3, 11), route(0, 2, entry_0fh(0, 0, 0)), route(2, 0, entry_0fh(1, 1, 0))},
         true});
    // A link whose failure stays latched at socket 1's end only: node 1 skips
    // it, node 3 probes it from the sound end and reaches node 1, explored
    // already. No link is recorded; the fabric is the line 1-0-2-3, and node
    // 1 reaches node 3 through node 0.
    cases.push_back(
        {"a link failed at one end: the probe from the sound end records no link",
         R"(
sockets:
  - {family: 0Fh}
  - {family: 0Fh}
  - {family: 0Fh}
  - {family: 0Fh}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 0, link: 1}
    b: {socket: 2, link: 0}
  - a: {socket: 1, link: 1, failure: persistent}
    b: {socket: 3, link: 0}
  - a: {socket: 2, link: 1}
    b: {socket: 3, link: 1}
)",
         {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 0 1 2", "INFO EVT_NODE_FOUND 2 1 3"},
         {totals(3, 3, 4, 15), route(1, 3, entry_0fh(0, 0, 0)), route(3, 1, entry_0fh(1, 1, 0)),
          route(0, 3, entry_0fh(1, 1, 1))},
         true});
    cases.push_back(
        {"excluding both ends keeps the link out",
         std::string(TRIANGLE_0FH) +
             "host:\n  link_excluded: [{node: 1, link: 1}, {node: 2, link: 1}]\n",
         {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 0 1 2"},
         // A line 1-0-2: node 1 reaches node 2 through node 0.
         {totals(0, 0, 3, 11), route(1, 2, entry_0fh(0, 0, 0)), route(2, 1, entry_0fh(0, 0, 0))},
         true});
    // A far node of another family cuts the fabric back to node 0; on family
    // 0Fh node 0's coherent links are stopped, its chain keeps running. The
    // fall-back clears the discovered graph whole, so the one-node template
    // matches; only node 0 is counted and written, so node 1 keeps its token. Every one of
    // node 0's eight routing entries goes back to self, not only those below
    // the family's three links: the probes for nodes 3 and 4 went out of link 0.
    {
        ScenarioCase c{"a family mismatch found from node 3 stops node 0's coherent links",
                       R"(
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
chains:
  - {socket: 0, link: 2, devices: [{}]}
)",
                       {"INFO EVT_NODE_FOUND 0 0 1", "INFO EVT_NODE_FOUND 1 1 2",
                        "INFO EVT_NODE_FOUND 2 1 3", "ERROR EVT_FAMILY_MISMATCH 3 2 3"},
                       {stopped(0, 0, true), stopped(0, 2, false), totals(0, 0, 1, 3), token(1, 1),
                        limited(1, false)},
                       true};
        for (unsigned t = 0; t < 8; ++t)
            c.registers.push_back(route(0, t, entry_0fh(SELF, SELF, 0)));
        cases.push_back(c);
    }
    // A failure on node 0's first probe leaves the graph empty: the one-node
    // template matches.
    cases.push_back({"a family mismatch on family 10h leaves the links running",
                     R"(
sockets:
  - {family: 10h}
  - {family: 0Fh}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
)",
                     {"ERROR EVT_FAMILY_MISMATCH 0 0 0"},
                     {stopped(0, 0, false), route(0, 0, entry_10h(SELF, SELF, 0)),
                      route(0, 1, entry_10h(SELF, SELF, 0))},
                     true});
    // The refused node never gets a token; no link is stopped. The one-node
    // template matches the cleared graph.
    cases.push_back({"the MP capability is exceeded by a third node",
                     R"(
sockets:
  - {family: 0Fh, mp_capability: 2}
  - {family: 0Fh, mp_capability: 2}
  - {family: 0Fh, mp_capability: 2}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 1, link: 2}
    b: {socket: 2, link: 1}
)",
                     {"INFO EVT_NODE_FOUND 0 0 1", "ERROR EVT_MP_CAP_EXCEEDED 1 2 2 2"},
                     {totals(0, 0, 1, 3), route(0, 1, entry_0fh(SELF, SELF, 0)), token(2, 0),
                      stopped(0, 0, false)},
                     true});
    cases.push_back({"node 0's MP capability applies before discovery",
                     R"(
sockets:
  - {family: 10h, mp_capability: 1}
  - {family: 10h}
links:
  - a: {socket: 0, link: 1}
    b: {socket: 1, link: 0}
)",
                     {"ERROR EVT_MP_CAP_EXCEEDED 0 1 1 1"},
                     {totals(0, 0, 1, 3)},
                     true});
    cases.push_back({"no template of the host list fits",
                     two_nodes_with("host:\n  topology: [TOPO_FULL_1, TOPO_FULL_3]\n"),
                     {"INFO EVT_NODE_FOUND 0 0 1", "ERROR EVT_NO_TOPOLOGY_MATCH 1"},
                     {totals(0, 0, 1, 3), routing_enabled(0, true), limited(1, false)},
                     true});
    {
        std::vector<std::string> found;
        for (int n = 0; n < 4; ++n) {
            found.push_back("INFO EVT_NODE_FOUND " + std::to_string(n) + " 1 " +
                            std::to_string(n + 1));
        }
        found.push_back("ERROR EVT_NO_TOPOLOGY_MATCH 4");
        cases.push_back({"no built-in template fits a line of five",
                         line_of_sockets(5),
                         found,
                         {totals(0, 0, 1, 3)},
                         true});
    }
    // The routing never reads a diagonal hops byte: a host template holding
    // 0x00 and 0x11 there (not 0xFF) is used as it stands.
    cases.push_back({"a host template with other diagonal hops bytes is routed",
                     two_nodes_with("host:\n  topology:\n    - rows: [[0x02, 0x00, 0x00, 0x11], "
                                    "[0x00, 0x00, 0x01, 0x11]]\n"),
                     {"INFO EVT_NODE_FOUND 0 0 1"},
                     {totals(0, 0, 2, 6), totals(1, 1, 2, 6),
                      route(0, 0, entry_10h(SELF, SELF, 0b1)), route(0, 1, entry_10h(0, 0, 0)),
                      route(1, 0, entry_10h(1, 1, 0)), route(1, 1, entry_10h(SELF, SELF, 0b10))},
                     true});
    // The latched failure flag is not looked at, and node 1 is never touched.
    cases.push_back({"an excluded link is never probed",
                     R"(
sockets:
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0, failure: once}
    b: {socket: 1, link: 1}
host:
  link_excluded: [{node: 0, link: 0}]
)",
                     {},
                     {totals(0, 0, 1, 3),
                      {0, 0, 0x84, 0x10, 0x10},
                      route(0, 1, entry_10h(SELF, SELF, 0)),
                      {1, 0, 0x60, ALL, 0},
                      routing_enabled(1, false)},
                     true});
    // Only the low byte of a boolean hook's result counts.
    cases.push_back(
        {"a hook result of 0x100 is false",
         two_nodes_with("host:\n  link_excluded: [{node: 0, link: 0, result: 0x100}]\n"),
         {"INFO EVT_NODE_FOUND 0 0 1"},
         {totals(0, 0, 2, 6)},
         true});
    cases.push_back(
        {"a hook result of 0x101 is true",
         two_nodes_with("host:\n  link_excluded: [{node: 0, link: 0, result: 0x101}]\n"),
         {},
         {totals(0, 0, 1, 3)},
         true});
    // A latched failure is cleared and reported once, and the link is then
    // used; the CRC flag stays pending.
    cases.push_back({"a latched link failure is cleared and reported once",
                     R"(
sockets:
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0, failure: once, crc_errors: 0b01}
    b: {socket: 1, link: 1, failure: once}
)",
                     {"HW_FAULT EVT_LINK_CRC_ERROR 0 0 1", "INFO EVT_NODE_FOUND 0 0 1",
                      "HW_FAULT EVT_LINK_SYNC_FLOOD 1 1"},
                     {totals(0, 0, 2, 7), {0, 0, 0x84, 0x310, 0x100}},
                     true});
    cases.push_back({"a persistent failure keeps the link out",
                     R"(
sockets:
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0, failure: persistent}
    b: {socket: 1, link: 1}
)",
                     {},
                     {totals(0, 0, 1, 3)},
                     true});
    // A token left over from an earlier run is above every number given in
    // this run, so the node is new here and is numbered as such.
    cases.push_back({"a stale token above last_node is a new node",
                     R"(
sockets:
  - {family: 10h}
  - {family: 10h, stale_token: 5}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 1}
)",
                     {"INFO EVT_NODE_FOUND 0 0 1"},
                     {totals(1, 1, 2, 7)},
                     true});
    // Token 9 read through three bits would be 1, an old node by the time
    // node 1 probes socket 2: the whole field [19:16] must be read.
    cases.push_back(
        {"a stale token of 8 to 15 is read through its whole field",
         R"(
sockets:
  - {family: 10h}
  - {family: 10h}
  - {family: 10h, stale_token: 9}
  - {family: 10h}
links:
  - a: {socket: 0, link: 1}
    b: {socket: 1, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 2, link: 0}
  - a: {socket: 2, link: 1}
    b: {socket: 3, link: 0}
)",
         {"INFO EVT_NODE_FOUND 0 1 1", "INFO EVT_NODE_FOUND 1 1 2", "INFO EVT_NODE_FOUND 2 1 3"},
         {totals(2, 2, 4, 15), totals(3, 3, 4, 15)},
         true});
    // Eight nodes of four cores: a total of 32 needs all of [20:16].
    cases.push_back({"a core total above 16 fills the whole field",
                     machine_of_shape(builtin(15), sim::Family::F10h, 4).yaml,
                     {"*"},  // seven EVT_NODE_FOUND
                     {totals(0, 0, 8, 31), totals(7, 7, 8, 31)},
                     true});
    return cases;
}

TEST(CoherentScenario, Table) {
    for (const ScenarioCase &c : scenario_cases()) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = sim::load_scenario_text(c.yaml, "scenario");
        test::southbridge_on_a_free_link(scenario.machine);
        const RunResult r = sim::run_scenario(scenario);
        if (c.events != std::vector<std::string>{"*"}) {
            EXPECT_EQ(event_texts(r), c.events);
        }
        for (const Reg &reg : c.registers) {
            const uint32_t value = r.machine.peek(reg.socket, reg.function, reg.offset);
            EXPECT_EQ(value & reg.mask, reg.value)
                << "socket " << reg.socket << " "
                << sim::report::register_name(reg.function, reg.offset) << " = 0x" << std::hex
                << value << ", mask 0x" << reg.mask;
        }
        if (c.fabric_ok) {
            EXPECT_EQ(r.check().ok(), *c.fabric_ok);
        }
    }
}

// Discovery asks about every link of both nodes, in order.
TEST(CoherentScenario, AHookThatAnswersFalseIsAskedAboutEveryLinkInOrder) {
    const auto r = run_yaml(two_nodes_with("host:\n  link_excluded: []\n"));
    EXPECT_EQ(r.machine.peek(0, 0, 0x60) & 0x70, 0x10u);
    const auto calls = r.calls_of("link_excluded");
    ASSERT_GE(calls.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(calls[i].args, (std::vector<uint32_t>{i / 8, i % 8}));
    }
}

// Node 7 cannot probe: a link of it whose end at the lower node was excluded
// is left alone, so no route write reaches F0x60 and nothing addresses device 32.
TEST(CoherentScenario, ExploringNodeSevenProbesNothing) {
    std::string yaml = line_of_sockets(8);
    yaml += "  - a: {socket: 6, link: 2}\n    b: {socket: 7, link: 2}\n";
    // The chain phase reads its southbridge chain on bus 0x40, apart from the northbridges.
    yaml += "host:\n  bus_start: 0x40\n  link_excluded: [{node: 6, link: 2}]\n";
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
        if (bus == 0x40) continue;  // the chain phase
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
// from the template the module matches, and the routes must deliver. Each
// shape also runs renumbered (template node i on another socket, links taken
// in another order): the report's own template search must then name the
// template and permutation whose routes the module wrote.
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

TEST_P(BuiltInShapes, EveryRequestResponseAndBroadcastArrives) {
    const auto &c = GetParam();
    const TopologyGraph *g = builtin(c.index);
    const uint8_t n = htfabric::graph_node_count(g);
    const ShapeMachine shape = machine_of_shape(g, c.family);
    const auto r = run_yaml(shape.yaml);

    EXPECT_TRUE(r.events_with_code(EVT_NO_TOPOLOGY_MATCH).empty());
    EXPECT_EQ(r.events_with_code(EVT_NODE_FOUND).size(), n - 1u);
    std::set<uint32_t> ids;
    for (size_t s = 0; s < n; ++s) {
        const uint32_t f0x60 = r.machine.peek(s, 0, 0x60);
        ids.insert(f0x60 & 7);
        EXPECT_EQ(f0x60 & 0x001F0070, ((n - 1u) << 4) | ((2u * n - 1u) << 16));
        EXPECT_EQ(r.machine.peek(s, 0, 0x68) & 0x8000, 0x8000u);
    }
    EXPECT_EQ(ids.size(), n);

    const sim::FabricCheck check = r.check();
    for (const auto &p : check.paths) EXPECT_TRUE(p.problem.empty()) << p.problem;
    for (const auto &b : check.broadcasts) EXPECT_TRUE(b.problem.empty()) << b.problem;
    EXPECT_EQ(check.maps.size(), shape.southbridge_on_coherent_link ? 1u : 0u);
    EXPECT_EQ(check.ok(), !shape.southbridge_on_coherent_link);
}

TEST_P(BuiltInShapes, TheReportsTemplateSearchAgreesWithTheModule) {
    const auto &c = GetParam();
    const TopologyGraph *g = builtin(c.index);
    const uint8_t n = htfabric::graph_node_count(g);
    for (const uint8_t shift : {uint8_t{0}, uint8_t{1}, static_cast<uint8_t>(n / 2)}) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        const ShapeMachine shape = machine_of_shape(g, c.family, 2, shift, shift != 0);
        const sim::Scenario scenario = sim::load_scenario_text(shape.yaml, "shape");
        const RunResult r = sim::run_scenario(scenario);
        const sim::RunLog log{r.events, r.hook_calls};
        const sim::report::TopologyView view =
            sim::report::analyze(scenario, r.machine, log).topology;
        ASSERT_TRUE(view.list_index.has_value()) << view.note;
        EXPECT_EQ(view.template_name, sim::builtin_topology_names()[c.index]);

        // The module's own permutation, from its coherent phase run on a
        // second copy of the machine.
        {
            sim::Machine machine(scenario.machine);
            sim::ActiveMachine active(machine);
            sim::HostBinding host(scenario.host);
            htfabric::FamilyOps ops{};
            htfabric::build_family_ops(0, &ops);
            htfabric::FabricState state{};
            state.host = host.params();
            state.ops = &ops;
            state.mp_limit = 8;
            htfabric::run_coherent_phase(&state);
            EXPECT_EQ(std::vector<uint8_t>(state.perm, state.perm + n), view.perm);
        }
        const TopologyGraph *chosen = builtin(static_cast<uint8_t>(*view.list_index));

        // Every routing entry of every node, as the report's choice would write it.
        std::vector<size_t> socket_of_node(n);
        for (size_t s = 0; s < n; ++s) socket_of_node[r.machine.peek(s, 0, 0x60) & 7] = s;
        std::vector<uint8_t> node_of_template(n);
        for (uint8_t h = 0; h < n; ++h) node_of_template[view.perm[h]] = h;
        auto link_to = [&](uint8_t from, uint8_t template_node) {
            const size_t to = socket_of_node[node_of_template[template_node]];
            return shape.link_of.at({socket_of_node[from], to});
        };
        for (uint8_t h = 0; h < n; ++h) {
            for (uint8_t t = 0; t < n; ++t) {
                const uint8_t row = view.perm[h];
                const uint8_t column = view.perm[t];
                uint32_t broadcast = 0;
                for (uint8_t k = 0; k < n; ++k) {
                    if ((htfabric::graph_broadcast_set(chosen, row, column) >> k) & 1u) {
                        broadcast |= 1u << link_to(h, k);
                    }
                }
                const int request =
                    h == t ? SELF : link_to(h, htfabric::graph_request_hop(chosen, row, column));
                const int response =
                    h == t ? SELF : link_to(h, htfabric::graph_response_hop(chosen, row, column));
                EXPECT_EQ(r.machine.peek(socket_of_node[h], 0, static_cast<uint16_t>(0x40 + 4 * t)),
                          entry(c.family, request, response, broadcast))
                    << "node " << int(h) << " target " << int(t);
            }
        }
    }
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

// The twisted ladder sends requests and responses by different neighbours in
// some cells: each such entry must carry exactly the request link and the
// response link of its own hop, not merely deliver. The ladder shares its
// degrees; only the full adjacency test tells them apart.
TEST(CoherentScenario, RequestAndResponseHopsThatDifferGetTheirOwnLinks) {
    for (const uint8_t index : {uint8_t{14}, uint8_t{15}}) {
        const TopologyGraph *g = builtin(index);
        SCOPED_TRACE(sim::builtin_topology_names()[index]);
        const ShapeMachine shape = machine_of_shape(g, sim::Family::F10h);
        const auto r = run_yaml(shape.yaml);
        ASSERT_TRUE(r.events_with_code(EVT_NO_TOPOLOGY_MATCH).empty());
        // Wired as the template, the identity is the first isomorphism:
        // socket s is node s and plays template node s.
        for (uint8_t s = 0; s < 8; ++s) ASSERT_EQ(r.machine.peek(s, 0, 0x60) & 7, s);
        const sim::regs::RouteFields &f = sim::regs::route_fields(sim::Family::F10h);
        int differing = 0;
        for (uint8_t i = 0; i < 8; ++i) {
            for (uint8_t j = 0; j < 8; ++j) {
                const uint8_t request = htfabric::graph_request_hop(g, i, j);
                const uint8_t response = htfabric::graph_response_hop(g, i, j);
                if (i == j || request == response) continue;
                ++differing;
                const uint32_t value = r.machine.peek(i, 0, static_cast<uint16_t>(0x40 + 4 * j));
                EXPECT_EQ(f.request.get(value), 2u << shape.link_of.at({i, request}))
                    << int(i) << "->" << int(j);
                EXPECT_EQ(f.response.get(value), 2u << shape.link_of.at({i, response}))
                    << int(i) << "->" << int(j);
            }
        }
        if (index == 14) {
            EXPECT_GT(differing, 0) << "the twisted ladder has cells with two hops";
        }
        EXPECT_TRUE(r.check().ok());
    }
}

// The orders that the delivery check cannot see, in one short access trace
// of the coherent phase per family, checked in under tests/golden: the routes to a new node are
// written from node 0 outward along the path, a node's ID before its routing
// is turned on, and the totals in their two writes. HTFABRIC_UPDATE_GOLDEN=1
// rewrites the files (read the change against the hardware's order).
std::string trace_text(const std::vector<sim::TraceEntry> &trace) {
    std::ostringstream out;
    for (const sim::TraceEntry &e : trace) {
        const unsigned device = (e.address >> 15) & 0x1F;
        char line[96];
        std::snprintf(line, sizeof line, "%s node %u F%ux%03X %s 0x%08X%s\n", e.write ? "W" : "R",
                      device - 24, (e.address >> 12) & 7, e.address & 0xFFF, e.write ? "<-" : "->",
                      e.value,
                      e.responder.kind == sim::Responder::Kind::NoResponse ? " (no response)" : "");
        out << line;
    }
    return out.str();
}

TEST(CoherentScenario, GoldenAccessTraces) {
    const struct {
        const char *file;
        const char *yaml;
    } cases[] = {
        {"coherent_line3_10h.trace", R"(
sockets:
  - {family: 10h, cores: 2}
  - {family: 10h, cores: 2}
  - {family: 10h, cores: 2}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 2, link: 0}
)"},
        {"coherent_line3_0fh.trace", R"(
sockets:
  - {family: 0Fh, cores: 2}
  - {family: 0Fh, cores: 2}
  - {family: 0Fh, cores: 2}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
  - a: {socket: 1, link: 1}
    b: {socket: 2, link: 0}
)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const sim::Scenario scenario = sim::load_scenario_text(c.yaml, c.file);
        // The coherent phase alone, so that the later phases, as they come,
        // leave these traces as they are.
        sim::Machine machine(scenario.machine);
        sim::ActiveMachine active(machine);
        sim::HostBinding host(scenario.host);
        htfabric::FamilyOps ops{};
        htfabric::build_family_ops(0, &ops);
        htfabric::FabricState state{};
        state.host = host.params();
        state.ops = &ops;
        state.mp_limit = 8;
        std::vector<sim::TraceEntry> trace;
        machine.set_trace([&](const sim::TraceEntry &e) { trace.push_back(e); });
        htfabric::run_coherent_phase(&state);
        machine.set_trace(nullptr);
        const std::string actual = trace_text(trace);
        const std::string path = std::string(HTFABRIC_TEST_GOLDEN) + "/" + c.file;
        if (std::getenv("HTFABRIC_UPDATE_GOLDEN") != nullptr) {
            std::ofstream(path) << actual;
        }
        std::ifstream in(path);
        ASSERT_TRUE(in.good()) << path;
        std::stringstream expected;
        expected << in.rdbuf();
        // The first line that differs, for a readable failure.
        std::istringstream a(actual), e(expected.str());
        std::string la, le;
        int line = 0;
        while (true) {
            const bool more_a = static_cast<bool>(std::getline(a, la));
            const bool more_e = static_cast<bool>(std::getline(e, le));
            ++line;
            if (!more_a && !more_e) break;
            ASSERT_EQ(la, le) << path << ":" << line;
        }
    }
}

}  // namespace
