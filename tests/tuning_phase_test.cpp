// The tuning phase on simulated machines: traffic distribution between two
// nodes, the host hooks, and the buffer tuning of both families. Each machine
// is routed by the coherent phase; the tests then set the port list the way
// the later phases would leave it and watch the tuning's register writes.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <vector>

#include "coherent/coherent.h"
#include "core/fabric_state.h"
#include "core/phases.h"
#include "family/family_ops.h"
#include "test_support.h"
#include "tuning/tuning.h"

namespace {

using namespace htfabric;
using sim::Family;

// One configuration write or read of a northbridge register.
struct Access {
    uint8_t node;
    uint8_t function;
    uint16_t offset;
    uint32_t value;
    bool operator==(const Access &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Access &a) {
    return out << "node " << int(a.node) << " F" << int(a.function) << "x" << std::hex
               << std::uppercase << a.offset << " = 0x" << a.value << std::dec;
}

using Accesses = std::vector<Access>;

// A machine of `count` sockets of one family, with no links yet.
sim::MachineDesc sockets(Family family, int count, uint8_t cores = 2) {
    sim::MachineDesc desc;
    for (int s = 0; s < count; ++s) {
        sim::SocketDesc socket;
        socket.family = family;
        socket.cores = cores;
        desc.sockets.push_back(socket);
    }
    return desc;
}

void wire(sim::MachineDesc &desc, uint8_t socket_a, uint8_t link_a, uint8_t socket_b,
          uint8_t link_b) {
    sim::CoherentLinkDesc link;
    link.a.socket = socket_a;
    link.a.link = link_a;
    link.b.socket = socket_b;
    link.b.link = link_b;
    desc.links.push_back(link);
}

// A non-coherent link with one device behind it.
void chain(sim::MachineDesc &desc, uint8_t socket, uint8_t link) {
    sim::ChainDesc c;
    c.socket = socket;
    c.link = link;
    c.devices.push_back(sim::DeviceDesc{});
    desc.chains.push_back(c);
}

PortRecord cpu(uint8_t node, uint8_t link, uint8_t regang = 0) {
    PortRecord p{};
    p.kind = PORT_CPU;
    p.node = node;
    p.link = link;
    p.regang = regang;
    return p;
}

PortRecord device(uint8_t node, uint8_t link) {
    PortRecord p{};
    p.kind = PORT_IO;
    p.node = node;
    p.link = link;
    return p;
}

// A machine whose coherent phase has run: nodes numbered, routed and given
// their totals; socket s is node s in every machine here. The trace records
// every northbridge access from then on.
struct Fabric {
    explicit Fabric(sim::MachineDesc desc) : bound(std::move(desc)) {
        build_family_ops(0, &ops);
        state.host = &host;
        state.ops = &ops;
        state.mp_limit = ops.max_nodes;
        run_coherent_phase(&state);
        for (uint8_t s = 0; s < bound.machine.desc().sockets.size(); ++s) {
            EXPECT_EQ(bound.machine.peek(s, 0, 0x60) & 7, s) << "socket " << int(s);
        }
        bound.machine.set_trace([this](const sim::TraceEntry &e) {
            const uint8_t device_number = (e.address >> 15) & 0x1F;
            if ((e.address >> 20) == 0 && device_number >= 24) {
                (e.write ? writes : reads)
                    .push_back({static_cast<uint8_t>(device_number - 24),
                                static_cast<uint8_t>((e.address >> 12) & 7),
                                static_cast<uint16_t>(e.address & 0xFFF), e.value});
            }
        });
    }

    void set_ports(const std::vector<std::pair<PortRecord, PortRecord>> &pairs) {
        state.link_count = static_cast<uint8_t>(pairs.size());
        for (size_t k = 0; k < pairs.size(); ++k) {
            state.ports[2 * k] = pairs[k].first;
            state.ports[2 * k + 1] = pairs[k].second;
        }
    }

    uint32_t peek(uint8_t node, uint8_t function, uint16_t offset) const {
        return bound.machine.peek(node, function, offset);
    }
    void poke(uint8_t node, uint8_t function, uint16_t offset, uint32_t value) {
        bound.machine.poke(node, function, offset, value);
    }

    Accesses writes_to(uint8_t function, uint16_t offset) const {
        Accesses out;
        for (const Access &a : writes) {
            if (a.function == function && a.offset == offset) out.push_back(a);
        }
        return out;
    }

    test::BoundMachine bound;
    FamilyOps ops{};
    HostParams host{};
    FabricState state{};
    Accesses writes;
    Accesses reads;
};

// ---- Which systems are distributed ----------------------------------------

// Family 10h: F0x164 is written only for two nodes joined by more than one
// link, merged sublinks counting once.
struct DecisionCase {
    const char *name;
    int nodes;
    std::vector<std::array<uint8_t, 4>> links;  // socket, link, socket, link
    // Port list as the link phase leaves it; empty: as discovery recorded it.
    std::vector<std::pair<PortRecord, PortRecord>> ports;
    Accesses f0x164;
};

void PrintTo(const DecisionCase &c, std::ostream *os) { *os << c.name; }

class TrafficDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(TrafficDecision, WritesF0x164OnlyForTwoNodesWithSeveralLinks) {
    const DecisionCase &c = GetParam();
    auto desc = sockets(Family::F10h, c.nodes);
    for (const auto &l : c.links) wire(desc, l[0], l[1], l[2], l[3]);
    Fabric f(desc);
    if (!c.ports.empty()) f.set_ports(c.ports);
    run_tuning_phase(&f.state);
    EXPECT_EQ(f.writes_to(0, 0x164), c.f0x164);
}

// Node 0: [23:16] := 0x05 (links 0 and 2), then [15:0] := 0x0107; node 1:
// 0x0A (links 1 and 3), then 0x0007.
const Accesses LINKS_0_2_AGAINST_1_3 = {{0, 0, 0x164, 0x00050000},
                                        {0, 0, 0x164, 0x00050107},
                                        {1, 0, 0x164, 0x000A0000},
                                        {1, 0, 0x164, 0x000A0007}};

INSTANTIATE_TEST_SUITE_P(
    Cases, TrafficDecision,
    ::testing::Values(
        DecisionCase{"one_node", 1, {}, {}, {}},
        // Nodes 0 and 1 are joined twice, but there are three nodes.
        DecisionCase{
            "three_nodes", 3, {{0, 0, 1, 1}, {0, 2, 1, 3}, {0, 1, 2, 0}, {1, 0, 2, 1}}, {}, {}},
        DecisionCase{"one_link", 2, {{0, 0, 1, 1}}, {}, {}},
        // Links 1/2 and 5/6 are the two sublinks of one link, merged by reganging.
        DecisionCase{
            "merged_sublinks", 2, {{0, 1, 1, 2}, {0, 5, 1, 6}}, {{cpu(0, 1, 1), cpu(1, 2, 1)}}, {}},
        DecisionCase{
            "links_0_2_against_1_3", 2, {{0, 0, 1, 1}, {0, 2, 1, 3}}, {}, LINKS_0_2_AGAINST_1_3},
        // The second link recorded from node 1's side: each node still gets its own links.
        DecisionCase{"one_pair_recorded_from_node_1",
                     2,
                     {{0, 0, 1, 1}, {0, 2, 1, 3}},
                     {{cpu(0, 0), cpu(1, 1)}, {cpu(1, 3), cpu(0, 2)}},
                     LINKS_0_2_AGAINST_1_3},
        // A chain link of node 0 is no link between the two nodes.
        DecisionCase{"chain_pair_not_counted",
                     2,
                     {{0, 0, 1, 1}},
                     {{cpu(0, 0), cpu(1, 1)}, {cpu(0, 2), device(0, 0)}},
                     {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Family 0Fh traffic distribution ---------------------------------------

// Counts of a link's buffer count register B + 0x10 as they are written one
// field after the other, from a register that reads 0.
const std::vector<uint32_t> REQUEST_LINK = {0x6, 0x36, 0x136, 0x6136, 0x46136, 0x346136, 0x1346136};
const std::vector<uint32_t> RESPONSE_LINK = {0x1, 0x1, 0xF01, 0xF01, 0x10F01, 0x110F01, 0x6110F01};
const std::vector<uint32_t> THIRD_LINK = {0x6, 0x56, 0x256, 0x256};

void append(Accesses &out, uint8_t node, uint8_t link, const std::vector<uint32_t> &values) {
    for (uint32_t v : values)
        out.push_back({node, 0, static_cast<uint16_t>(0x90 + 0x20 * link), v});
}

uint32_t entry_0fh(int request, int response) {
    return 1u << (1 + request) | 1u << (9 + response) | 1u << 16;
}

struct Traffic0FhCase {
    const char *name;
    bool third_coherent;  // a third link joins the two nodes
    bool chain_node0;     // node 0's link 2 is non-coherent
    bool chain_node1;     // node 1's link 2 is non-coherent
};

void PrintTo(const Traffic0FhCase &c, std::ostream *os) { *os << c.name; }

class Traffic0Fh : public ::testing::TestWithParam<Traffic0FhCase> {};

// Node 0's links 0 and 1 reach node 1's links 1 and 0; discovery finds node 1
// over link 0, so requests between the two go over node 0's link 0 and node
// 1's link 1.
sim::MachineDesc two_nodes_0fh() {
    auto desc = sockets(Family::F0Fh, 2);
    wire(desc, 0, 0, 1, 1);
    wire(desc, 0, 1, 1, 0);
    return desc;
}

// Responses move to node 0's link 1 and node 1's link 0.
TEST_P(Traffic0Fh, MovesResponsesAndRedividesTheBuffers) {
    const Traffic0FhCase &c = GetParam();
    auto desc = two_nodes_0fh();
    if (c.third_coherent) wire(desc, 0, 2, 1, 2);
    if (c.chain_node0) chain(desc, 0, 2);
    if (c.chain_node1) chain(desc, 1, 2);
    Fabric f(desc);
    ASSERT_EQ(f.peek(0, 0, 0x44), entry_0fh(0, 0));
    ASSERT_EQ(f.peek(1, 0, 0x40), entry_0fh(1, 1));

    run_tuning_phase(&f.state);

    // With three links, node 0's responses take the highest other one, link 2,
    // and node 1's its link 2; the third link is then coherent and left alone.
    const uint8_t response0 = c.third_coherent ? 2 : 1;
    const uint8_t response1 = c.third_coherent ? 2 : 0;
    Accesses expected = {{0, 0, 0x44, entry_0fh(0, response0)},
                         {1, 0, 0x40, entry_0fh(1, response1)}};
    append(expected, 0, 0, REQUEST_LINK);
    append(expected, 0, response0, RESPONSE_LINK);
    append(expected, 1, 1, REQUEST_LINK);
    append(expected, 1, response1, RESPONSE_LINK);
    if (c.chain_node0) append(expected, 0, 2, THIRD_LINK);
    if (c.chain_node1) append(expected, 1, 2, THIRD_LINK);
    // Then each node's buffer setting: 0x26 per coherent link, 0x25 per
    // non-coherent link, link by link.
    for (uint8_t node = 0; node < 2; ++node) {
        const bool chain2 = node == 0 ? c.chain_node0 : c.chain_node1;
        expected.push_back({node, 3, 0xDC, 0x26});
        expected.push_back({node, 3, 0xDC, 0x2626});
        if (c.third_coherent) expected.push_back({node, 3, 0xDC, 0x262626});
        if (chain2) expected.push_back({node, 3, 0xDC, 0x252626});
    }
    EXPECT_EQ(f.writes, expected);
    EXPECT_TRUE(f.bound.machine.check_fabric(test::ALL_BUSES).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Traffic0Fh,
    ::testing::Values(Traffic0FhCase{"third_link_unused", false, false, false},
                      Traffic0FhCase{"third_link_noncoherent_on_node_0", false, true, false},
                      Traffic0FhCase{"third_link_noncoherent_on_both", false, true, true},
                      Traffic0FhCase{"third_link_coherent", true, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A node whose masks or routes give it no request link or no second link
// for its responses: neither node gets any write, and no register of a link
// beyond 2 is addressed.
struct Missing0FhCase {
    const char *name;
    uint32_t first;
    uint32_t second;
    uint32_t node0_entry;  // F0x44 of node 0; 0: as routed
    uint32_t node1_entry;  // F0x40 of node 1; 0: as routed
};

void PrintTo(const Missing0FhCase &c, std::ostream *os) { *os << c.name; }

class Missing0Fh : public ::testing::TestWithParam<Missing0FhCase> {};

TEST_P(Missing0Fh, DistributesNothing) {
    const Missing0FhCase &c = GetParam();
    auto desc = two_nodes_0fh();
    chain(desc, 0, 2);
    chain(desc, 1, 2);
    Fabric f(desc);
    if (c.node0_entry != 0) f.poke(0, 0, 0x44, c.node0_entry);
    if (c.node1_entry != 0) f.poke(1, 0, 0x40, c.node1_entry);
    const uint32_t entry0 = f.peek(0, 0, 0x44);
    const uint32_t entry1 = f.peek(1, 0, 0x40);

    f.ops.set_traffic_distribution(c.first, c.second, &f.ops);

    EXPECT_EQ(f.writes, Accesses{});
    EXPECT_EQ(f.peek(0, 0, 0x44), entry0);
    EXPECT_EQ(f.peek(1, 0, 0x40), entry1);
    for (const Access &a : f.reads) {
        EXPECT_FALSE(a.function == 0 && a.offset >= 0xE0 && a.offset < 0x100) << a;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Missing0Fh,
    ::testing::Values(
        // Node 0's entry for node 1 names no request link (a0 would be 0xFE).
        Missing0FhCase{"node0_requests_over_no_link", 0b011, 0b011, 1u << 9 | 1u << 16, 0},
        Missing0FhCase{"node1_requests_over_no_link", 0b011, 0b011, 0, 1u << 10 | 1u << 16},
        // Requests leave over a link that is not among the node's links to the other node.
        Missing0FhCase{"node0_requests_outside_its_mask", 0b110, 0b011, 0, 0},
        Missing0FhCase{"node1_requests_outside_its_mask", 0b011, 0b101, 0, 0},
        // One link only: no other link for the responses (b0 or b1 would be 0xFF).
        Missing0FhCase{"node0_has_one_link", 0b001, 0b011, 0, 0},
        Missing0FhCase{"node1_has_one_link", 0b011, 0b010, 0, 0},
        // A link number beyond the three links of these parts.
        Missing0FhCase{"node0_mask_beyond_link_2", 0b1001, 0b011, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Host hooks ------------------------------------------------------------

std::vector<uint8_t> buffers_asked;
uint8_t buffers_custom_node = 0xFF;

HtBool traffic_custom_yes() { return 1; }
HtBool buffers_custom(uint8_t node) {
    buffers_asked.push_back(node);
    return node == buffers_custom_node;
}

// Two family 10h nodes joined by links 0-1 and 2-3, every link ganged in hardware.
Fabric two_ganged_nodes() {
    auto desc = sockets(Family::F10h, 2);
    wire(desc, 0, 0, 1, 1);
    wire(desc, 0, 2, 1, 3);
    for (auto &s : desc.sockets) {
        for (uint16_t l = 0; l < 4; ++l) s.overrides[0x170 + 4 * l] = 1;
    }
    return Fabric(desc);
}

TEST(TuningHooks, TrafficCustomSkipsOnlyTheDistribution) {
    Fabric f = two_ganged_nodes();
    f.host.hook_traffic_custom = traffic_custom_yes;
    f.host.hook_buffers_custom = buffers_custom;
    buffers_asked.clear();
    buffers_custom_node = 0xFF;
    run_tuning_phase(&f.state);
    EXPECT_EQ(f.writes_to(0, 0x164), Accesses{});
    EXPECT_EQ(buffers_asked, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(f.writes, (Accesses{{0, 3, 0x148, 0xC000},
                                  {0, 3, 0x150, 0xC000},
                                  {1, 3, 0x14C, 0xC000},
                                  {1, 3, 0x154, 0xC000}}));
}

TEST(TuningHooks, BuffersCustomSkipsThatNodeOnly) {
    Fabric f = two_ganged_nodes();
    f.host.hook_buffers_custom = buffers_custom;
    buffers_asked.clear();
    buffers_custom_node = 0;
    run_tuning_phase(&f.state);
    EXPECT_EQ(buffers_asked, (std::vector<uint8_t>{0, 1}));
    Accesses expected = LINKS_0_2_AGAINST_1_3;
    expected.push_back({1, 3, 0x14C, 0xC000});
    expected.push_back({1, 3, 0x154, 0xC000});
    EXPECT_EQ(f.writes, expected);
}

// ---- Family 10h buffer tuning ----------------------------------------------

// Node 0's processor ends in port order: link 1 reganged, link 2 ganged in
// hardware, link 3 unganged (its F0x170 reads all ones, which says nothing), link 5 (sublink 1 of
// link 1) reganged and ganged, link 4 (sublink 1 of link 0) neither reganged nor merged, its F0x180
// reading ganged, link 0 the first link of a chain and ganged. Ends of node 1 and device ends are
// not node 0's. Links 4 and 5 have no token register: nothing reads F0x180 or F0x184, nothing
// writes F3x158 or F3x15C.
TEST(Buffers10h, RegangedGangedUngangedAndSublinks) {
    auto desc = test::single_socket(Family::F10h);
    auto &regs = desc.sockets[0].overrides;
    regs[0x170 + 4 * 0] = 1;
    regs[0x170 + 4 * 1] = 0;
    regs[0x170 + 4 * 2] = 1;
    regs[0x170 + 4 * 3] = 0xFFFFFFFF;  // as an absent register reads: not ganged
    regs[0x170 + 4 * 4] = 1;
    regs[0x170 + 4 * 5] = 1;
    regs[(3 << 12) | 0x148] = 0x12345678;
    regs[(3 << 12) | 0x14C] = 0x00FF0000;
    regs[(3 << 12) | 0x150] = 0x12345678;
    regs[(3 << 12) | 0x154] = 0xFFFFFFFF;
    Fabric f(desc);
    f.set_ports({{cpu(0, 1, 1), cpu(1, 2, 1)},
                 {cpu(0, 2), cpu(1, 0)},
                 {cpu(0, 3), cpu(1, 1)},
                 {cpu(0, 5, 1), cpu(1, 6, 1)},
                 {cpu(0, 4), cpu(1, 5)},
                 {cpu(0, 0), device(0, 0)},
                 {device(0, 1), device(0, 0)}});
    f.ops.optimize_buffers(0, &f.state, &f.ops);
    EXPECT_EQ(f.writes, (Accesses{// link 1: [7:0] := 0xAA, [23:16] := 0, [15:14] := 3
                                  {0, 3, 0x14C, 0x00FF00AA},
                                  {0, 3, 0x14C, 0x000000AA},
                                  {0, 3, 0x14C, 0x0000C0AA},
                                  // link 2: [15:14] alone
                                  {0, 3, 0x150, 0x1234D678},
                                  // link 0, non-coherent
                                  {0, 3, 0x148, 0x1234D678}}));
    // F0x170 is read, in port order, for the links below 4 that are not reganged.
    Accesses gang_reads;
    for (const Access &a : f.reads) {
        if (a.function == 0 && a.offset >= 0x170 && a.offset < 0x190) gang_reads.push_back(a);
    }
    EXPECT_EQ(gang_reads,
              (Accesses{{0, 0, 0x178, 1}, {0, 0, 0x17C, 0xFFFFFFFF}, {0, 0, 0x170, 1}}));
}

// ---- Family 0Fh buffer tuning ----------------------------------------------

// Eight family 0Fh nodes in a ladder: rungs 0-1, 2-3, 4-5, 6-7, rails
// 0-2-4-6 and 1-3-5-7, each edge (i, j), i < j, on the next free link of
// each end. The end nodes 0 and 6 have a chain on their free link 2.
sim::MachineDesc ladder_0fh(const std::vector<uint8_t> &cores,
                            const std::vector<uint8_t> &model_stepping) {
    auto desc = sockets(Family::F0Fh, 8);
    for (size_t s = 0; s < 8; ++s) {
        desc.sockets[s].cores = cores[s];
        desc.sockets[s].model_stepping = model_stepping[s];
    }
    const int edges[][2] = {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {2, 4},
                            {3, 5}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
    uint8_t next[8] = {};
    for (const auto &e : edges) {
        wire(desc, static_cast<uint8_t>(e[0]), next[e[0]]++, static_cast<uint8_t>(e[1]),
             next[e[1]]++);
    }
    chain(desc, 0, 2);
    chain(desc, 6, 2);
    return desc;
}

const std::vector<uint8_t> TWO_CORES(8, 2);
const std::vector<uint8_t> NEWER(8, 0x13);
const std::vector<uint8_t> OLDER(8, 0x02);

// Configuration maps of node 0: nodes 2 and 6, then a map that is not
// enabled, then node 3, which the search never reaches.
void set_maps(Fabric &f) {
    f.poke(0, 1, 0xE0, 0x01010023);
    f.poke(0, 1, 0xE4, 0x02020163);
    f.poke(0, 1, 0xE8, 0x03030031);  // [1:0] = 01b: not enabled for writes
    f.poke(0, 1, 0xEC, 0x04040033);
}

Accesses counts(uint8_t node, uint8_t link, const std::vector<uint32_t> &values) {
    Accesses out;
    append(out, node, link, values);
    return out;
}

Accesses operator+(Accesses a, const Accesses &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// F3xDC of a node with coherent links 0 to 2, or coherent 0 and 1 and a chain on 2.
Accesses setting_three_coherent(uint8_t n) {
    return {{n, 3, 0xDC, 0x26}, {n, 3, 0xDC, 0x2626}, {n, 3, 0xDC, 0x262626}};
}
Accesses setting_end_node(uint8_t n) {
    return {{n, 3, 0xDC, 0x26}, {n, 3, 0xDC, 0x2626}, {n, 3, 0xDC, 0x252626}};
}

struct Buffers0FhCase {
    const char *name;
    uint8_t node;
    bool old;
    std::function<Accesses(uint8_t)> expected;
};

void PrintTo(const Buffers0FhCase &c, std::ostream *os) { *os << c.name; }

class Buffers0FhEightNodes : public ::testing::TestWithParam<Buffers0FhCase> {};

TEST_P(Buffers0FhEightNodes, TunesByConfigMapDestination) {
    const Buffers0FhCase &c = GetParam();
    Fabric f(ladder_0fh(TWO_CORES, c.old ? OLDER : NEWER));  // 16 cores
    set_maps(f);
    f.poke(c.node, 3, 0x70, 0xF1234567);
    f.poke(c.node, 3, 0x78, 0xFFFFFFFF);
    f.ops.optimize_buffers(c.node, &f.state, &f.ops);
    EXPECT_EQ(f.writes, c.expected(c.node));
    // Node 0's maps, each read once, up to the match (node 2 in map 0, node 6
    // in map 1) or the map that is not enabled (map 2).
    std::vector<uint16_t> maps_read;
    for (const Access &a : f.reads) {
        if (a.node == 0 && a.function == 1 && a.offset >= 0xE0 && a.offset <= 0xEC) {
            maps_read.push_back(a.offset);
        }
    }
    const std::vector<uint16_t> searched = {0xE0, 0xE4, 0xE8};
    const size_t count = c.node == 2 ? 1 : c.node == 6 ? 2 : 3;
    EXPECT_EQ(maps_read, std::vector<uint16_t>(searched.begin(), searched.begin() + count));
}

// 1, 1, 8, 5 and 1, 1, 6, 4 and 2, 1, 5, 4 and 5, 4, 1, 0, field after field.
const std::vector<uint32_t> DEST_NEW = {0x1, 0x11, 0x811, 0x5811};
const std::vector<uint32_t> DEST_OLD = {0x1, 0x11, 0x611, 0x4611};
const std::vector<uint32_t> DEST_OLD_NONCOHERENT = {0x5, 0x45, 0x145, 0x145};
const std::vector<uint32_t> OTHER_OLD = {0x2, 0x12, 0x512, 0x4512};

INSTANTIATE_TEST_SUITE_P(
    Cases, Buffers0FhEightNodes,
    ::testing::Values(
        Buffers0FhCase{"newer_destination", 2, false,
                       [](uint8_t n) {
                           return setting_three_coherent(n) + counts(n, 0, DEST_NEW) +
                                  counts(n, 1, DEST_NEW) + counts(n, 2, DEST_NEW);
                       }},
        // The non-coherent link of a destination is left alone.
        Buffers0FhCase{"newer_destination_with_chain", 6, false,
                       [](uint8_t n) {
                           return setting_end_node(n) + counts(n, 0, DEST_NEW) +
                                  counts(n, 1, DEST_NEW);
                       }},
        Buffers0FhCase{"newer_other_node", 4, false, setting_three_coherent},
        Buffers0FhCase{"newer_node_behind_a_disabled_map", 3, false, setting_three_coherent},
        Buffers0FhCase{"older_destination_with_chain", 6, true,
                       [](uint8_t n) {
                           return setting_end_node(n) + counts(n, 0, DEST_OLD) +
                                  counts(n, 1, DEST_OLD) + counts(n, 2, DEST_OLD_NONCOHERENT) +
                                  Accesses{{n, 3, 0x78, 0xFFFFA5FF}};
                       }},
        // Not a destination: coherent links only, then F3x70[31:28] and F3x78[14:8].
        Buffers0FhCase{"older_other_node_with_chain", 0, true,
                       [](uint8_t n) {
                           return setting_end_node(n) + counts(n, 0, OTHER_OLD) +
                                  counts(n, 1, OTHER_OLD) +
                                  Accesses{{n, 3, 0x70, 0x01234567}, {n, 3, 0x78, 0xFFFFA5FF}};
                       }},
        Buffers0FhCase{"older_other_node", 4, true,
                       [](uint8_t n) {
                           return setting_three_coherent(n) + counts(n, 0, OTHER_OLD) +
                                  counts(n, 1, OTHER_OLD) + counts(n, 2, OTHER_OLD) +
                                  Accesses{{n, 3, 0x70, 0x01234567}, {n, 3, 0x78, 0xFFFFA5FF}};
                       }},
        Buffers0FhCase{"older_node_behind_a_disabled_map", 3, true,
                       [](uint8_t n) {
                           return setting_three_coherent(n) + counts(n, 0, OTHER_OLD) +
                                  counts(n, 1, OTHER_OLD) + counts(n, 2, OTHER_OLD) +
                                  Accesses{{n, 3, 0x70, 0x01234567}, {n, 3, 0x78, 0xFFFFA5FF}};
                       }}),
    [](const auto &info) { return std::string(info.param.name); });

// The flag `old`: 15 or more cores (F0x60[19:16] of node 0 at least 14) and a
// node whose F3xFC[7:0], bit 6 left out, is below 0x13. It shows on node 3,
// which no map names, as the F3x78 write.
struct OldCase {
    const char *name;
    std::vector<uint8_t> cores;
    std::vector<uint8_t> model_stepping;
    bool old;
    std::vector<uint8_t> signatures_read;  // nodes whose F3xFC is read, in order
};

void PrintTo(const OldCase &c, std::ostream *os) { *os << c.name; }

class Buffers0FhOld : public ::testing::TestWithParam<OldCase> {};

TEST_P(Buffers0FhOld, FollowsCoreCountAndSignatures) {
    const OldCase &c = GetParam();
    Fabric f(ladder_0fh(c.cores, c.model_stepping));
    set_maps(f);
    f.ops.optimize_buffers(3, &f.state, &f.ops);
    EXPECT_EQ(f.writes_to(3, 0x78).size(), c.old ? 1u : 0u);
    std::vector<uint8_t> read;
    for (const Access &a : f.reads) {
        if (a.function == 3 && a.offset == 0xFC) read.push_back(a.node);
    }
    EXPECT_EQ(read, c.signatures_read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Buffers0FhOld,
    ::testing::Values(OldCase{"all_newer", TWO_CORES, NEWER, false, {0, 1, 2, 3, 4, 5, 6, 7}},
                      OldCase{"last_node_older",
                              TWO_CORES,
                              {0x13, 0x13, 0x13, 0x13, 0x13, 0x13, 0x13, 0x12},
                              true,
                              {0, 1, 2, 3, 4, 5, 6, 7}},
                      // Bit 6 does not count: 0x52 is below 0x13 without it, 0x53 is not.
                      OldCase{"bit_6_left_out",
                              TWO_CORES,
                              {0x53, 0x52, 0x13, 0x13, 0x13, 0x13, 0x13, 0x13},
                              true,
                              {0, 1}},
                      OldCase{"bit_6_left_out_newer",
                              TWO_CORES,
                              {0x53, 0x53, 0x53, 0x53, 0x53, 0x53, 0x53, 0x53},
                              false,
                              {0, 1, 2, 3, 4, 5, 6, 7}},
                      // 15 cores: F0x60[19:16] = 14.
                      OldCase{"fifteen_cores", {2, 2, 2, 2, 2, 2, 2, 1}, OLDER, true, {0}},
                      // 14 cores: F0x60[19:16] = 13, and no signature is read.
                      OldCase{"fourteen_cores", {2, 2, 2, 2, 2, 2, 1, 1}, OLDER, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Up to six nodes only the buffer settings of F3xDC are written, whatever the
// core count, signatures and maps; the seventh node starts the rest.
TEST(Buffers0Fh, SixNodesWriteOnlyTheSettings) {
    Fabric f(ladder_0fh(TWO_CORES, OLDER));
    set_maps(f);
    f.state.last_node = 5;
    f.ops.optimize_buffers(2, &f.state, &f.ops);
    EXPECT_EQ(f.writes, setting_three_coherent(2));

    f.writes.clear();
    f.state.last_node = 6;
    f.ops.optimize_buffers(2, &f.state, &f.ops);
    EXPECT_EQ(f.writes.size(), 3u + 3u * 4u + 1u);
}

// Two nodes run through the whole tuning phase write only F3xDC.
TEST(Buffers0Fh, TwoNodesOneLinkWriteOnlyTheSettings) {
    auto desc = sockets(Family::F0Fh, 2);
    wire(desc, 0, 0, 1, 0);
    chain(desc, 0, 1);
    Fabric f(desc);
    run_tuning_phase(&f.state);
    EXPECT_EQ(f.writes, (Accesses{{0, 3, 0xDC, 0x26}, {0, 3, 0xDC, 0x2526}, {1, 3, 0xDC, 0x26}}));
}

}  // namespace
