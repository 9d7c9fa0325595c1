// Sublink reganging: which pairs of links merge, what the merged link
// keeps, how the port list closes up behind a removed link, and what reaches
// the hardware of both ends.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "core/fabric_state.h"
#include "links/links.h"
#include "run/run.h"
#include "test_support.h"

namespace {

using namespace htfabric;

struct End {
    uint8_t kind;
    uint8_t node;
    uint8_t link;
};
constexpr End cpu(uint8_t node, uint8_t link) { return {PORT_CPU, node, link}; }
constexpr End io(uint8_t node) { return {PORT_IO, node, 0}; }

// A port list filled by hand; each end gets a cap_addr and freq_cap of its
// own so that what a merge keeps can be told apart. The processor it runs on
// reports extended configuration space (the family 10h default), so that the
// ganged bits can be written.
struct PortList {
    explicit PortList(const sim::HostConfig &config = {},
                      std::optional<uint32_t> cpuid_ecx = std::nullopt)
        : bound(processor(cpuid_ecx)), binding(config) {
        std::memset(&state, 0x5A, sizeof state);
        state.host = binding.params();
        state.link_count = 0;
    }
    void add(End a, End b) {
        PortRecord *pair = &state.ports[2u * state.link_count];
        const End ends[2] = {a, b};
        for (int e = 0; e < 2; ++e) {
            const uint32_t tag = 2u * state.link_count + static_cast<uint32_t>(e);
            pair[e].kind = ends[e].kind;
            pair[e].node = ends[e].node;
            pair[e].link = ends[e].link;
            pair[e].cap_addr = 0x1000u + tag;
            pair[e].freq_cap = static_cast<uint16_t>(0x100u + tag);
            pair[e].width_in_cap = 8;
            pair[e].width_out_cap = 4;
            pair[e].regang = 1;  // must be cleared where no merge happens
        }
        ++state.link_count;
    }
    std::vector<uint8_t> links() const {
        std::vector<uint8_t> out;
        for (uint32_t p = 0; p < 2u * state.link_count; ++p) out.push_back(state.ports[p].link);
        return out;
    }
    std::vector<uint8_t> regang() const {
        std::vector<uint8_t> out;
        for (uint32_t p = 0; p < 2u * state.link_count; ++p) out.push_back(state.ports[p].regang);
        return out;
    }
    bool filler(uint32_t first_port) const {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&state.ports[first_port]);
        for (size_t i = 0; i < 2 * sizeof(PortRecord); ++i) {
            if (bytes[i] != 0xCC) return false;
        }
        return true;
    }
    static sim::MachineDesc processor(std::optional<uint32_t> cpuid_ecx) {
        sim::MachineDesc desc = test::single_socket();
        desc.sockets[0].cpuid_ecx = cpuid_ecx;
        return desc;
    }
    test::BoundMachine bound;
    sim::HostBinding binding;
    FabricState state;
};

TEST(Regang, SublinksOfOneLinkMergeAndTheListClosesUp) {
    PortList l;
    l.add(cpu(0, 1), cpu(1, 2));  // sublink 0
    l.add(cpu(0, 0), cpu(1, 1));  // another link between the same nodes
    l.add(cpu(0, 5), cpu(1, 6));  // sublink 1 of the first
    l.add(cpu(0, 2), io(0));      // a chain behind them
    PortRecord chain_end = l.state.ports[7];
    chain_end.regang = 0;  // visited after the merge, in its new place
    regang_sublinks(&l.state);

    ASSERT_EQ(l.state.link_count, 3);
    EXPECT_EQ(l.links(), (std::vector<uint8_t>{1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(l.regang(), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
    for (int e = 0; e < 2; ++e) {
        const PortRecord &p = l.state.ports[e];
        EXPECT_EQ(p.width_in_cap, 16);
        EXPECT_EQ(p.width_out_cap, 16);
        EXPECT_EQ(p.cap_addr, 0x1000u + e);  // its own, sublink 0 blocks
        EXPECT_EQ(p.freq_cap, 0x100u + e);   // its own, not the removed link's
    }
    EXPECT_EQ(l.state.ports[2].width_in_cap, 8);  // the unmerged link keeps its caps
    EXPECT_EQ(std::memcmp(&l.state.ports[5], &chain_end, sizeof chain_end), 0);
    EXPECT_TRUE(l.filler(6));
}

// The veto hook is asked with the sublink-0 numbers all the same.
TEST(Regang, TheSublink1LinkListedFirstTakesTheSublink0Blocks) {
    sim::HostConfig config;
    sim::RegangVetoRule allow;
    allow.result = 0;
    config.regang_veto = std::vector<sim::RegangVetoRule>{allow};
    PortList l(config);
    l.add(cpu(0, 5), cpu(1, 6));
    l.add(cpu(0, 1), cpu(1, 2));
    regang_sublinks(&l.state);
    const auto calls = test::calls_of(l.binding, "regang_veto");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<uint32_t>{0, 1, 1, 2}));
    ASSERT_EQ(l.state.link_count, 1);
    EXPECT_EQ(l.links(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(l.state.ports[0].cap_addr, 0x1002u);
    EXPECT_EQ(l.state.ports[1].cap_addr, 0x1003u);
    EXPECT_EQ(l.state.ports[0].freq_cap, 0x100u);  // the survivor's own
    EXPECT_EQ(l.regang(), (std::vector<uint8_t>{1, 1}));
    EXPECT_TRUE(l.filler(2));
}

struct NoMergeCase {
    const char *name;
    End a0, b0, a1, b1;
    std::optional<uint32_t> cpuid_ecx = std::nullopt;  // of the processor; nullopt: the default
};

class RegangNoMerge : public ::testing::TestWithParam<NoMergeCase> {};

TEST_P(RegangNoMerge, LeavesBothLinksApartWithTheFlagCleared) {
    const NoMergeCase &c = GetParam();
    PortList l({}, c.cpuid_ecx);
    l.add(c.a0, c.b0);
    l.add(c.a1, c.b1);
    const std::vector<uint8_t> links = l.links();
    regang_sublinks(&l.state);
    EXPECT_EQ(l.state.link_count, 2);
    EXPECT_EQ(l.links(), links);
    EXPECT_EQ(l.regang(), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(l.state.ports[0].width_in_cap, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegangNoMerge,
    ::testing::Values(
        // Sublink 0 of node 0 wired to sublink 1 of node 1, and the reverse.
        NoMergeCase{"crossed_sublinks", cpu(0, 1), cpu(1, 6), cpu(0, 5), cpu(1, 2)},
        // The second link lists the other node first.
        NoMergeCase{"reversed_pair", cpu(0, 1), cpu(1, 2), cpu(1, 6), cpu(0, 5)},
        // Links with a device end are never merged.
        NoMergeCase{"noncoherent", cpu(0, 1), io(0), cpu(0, 5), io(0)},
        NoMergeCase{"noncoherent_partner", cpu(0, 1), cpu(1, 2), cpu(0, 5), io(1)},
        // Family 0Fh links 0 to 2: no two share link & 3 at both ends.
        NoMergeCase{"family0fh", cpu(0, 0), cpu(1, 1), cpu(0, 1), cpu(1, 0)},
        // Without extended configuration space the ganged bit F0x170 + 4l
        // cannot be written: sublinks that would merge stay two links.
        NoMergeCase{"no_extended_access", cpu(0, 1), cpu(1, 2), cpu(0, 5), cpu(1, 6), 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Regang, AVetoKeepsTheSublinksApartAndTheSearchGoesOn) {
    sim::HostConfig config;
    sim::RegangVetoRule veto;
    veto.node_b = 1;  // vetoes node 0 with node 1, allows node 0 with node 2
    config.regang_veto = std::vector<sim::RegangVetoRule>{veto};
    PortList l(config);
    l.add(cpu(0, 1), cpu(1, 2));
    l.add(cpu(0, 5), cpu(1, 6));
    l.add(cpu(0, 0), cpu(2, 3));
    l.add(cpu(0, 4), cpu(2, 7));
    regang_sublinks(&l.state);

    EXPECT_EQ(l.state.link_count, 3);
    EXPECT_EQ(l.links(), (std::vector<uint8_t>{1, 2, 5, 6, 0, 3}));
    EXPECT_EQ(l.regang(), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1}));
    // Asked with the links as their number & 3, first end first.
    const auto calls = test::calls_of(l.binding, "regang_veto");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<uint32_t>{0, 1, 1, 2}));
    EXPECT_EQ(calls[1].args, (std::vector<uint32_t>{0, 0, 2, 3}));
}

TEST(Regang, AVetoCountsByItsLowByte) {
    sim::HostConfig config;
    sim::RegangVetoRule veto;
    veto.result = 0x100;  // low byte 0: no veto
    config.regang_veto = std::vector<sim::RegangVetoRule>{veto};
    PortList l(config);
    l.add(cpu(0, 1), cpu(1, 2));
    l.add(cpu(0, 5), cpu(1, 6));
    regang_sublinks(&l.state);
    EXPECT_EQ(l.state.link_count, 1);
}

// A full list: 64 pairs. The merge frees exactly the last two records, and
// nothing behind the list is written.
struct FullCase {
    const char *name;
    uint8_t partner;  // pair index of the sublink-1 link
};

class RegangFullList : public ::testing::TestWithParam<FullCase> {};

TEST_P(RegangFullList, FillsOnlyTheTwoFreedRecords) {
    PortList l;
    l.add(cpu(0, 1), cpu(1, 2));
    for (uint8_t k = 1; k < MAX_PORT_PAIRS; ++k) {
        if (k == GetParam().partner) {
            l.add(cpu(0, 5), cpu(1, 6));
        } else {
            l.add(cpu(0, 2), io(0));
        }
    }
    ASSERT_EQ(l.state.link_count, MAX_PORT_PAIRS);
    PortRecord last = l.state.ports[2 * MAX_PORT_PAIRS - 1];
    last.regang = 0;
    uint8_t behind[sizeof l.state.sys_degree];
    std::memcpy(behind, l.state.sys_degree, sizeof behind);
    regang_sublinks(&l.state);

    ASSERT_EQ(l.state.link_count, MAX_PORT_PAIRS - 1);
    EXPECT_EQ(l.regang()[0], 1);
    EXPECT_TRUE(l.filler(2 * (MAX_PORT_PAIRS - 1)));
    EXPECT_EQ(std::memcmp(behind, l.state.sys_degree, sizeof behind), 0);
    if (GetParam().partner != MAX_PORT_PAIRS - 1) {
        EXPECT_EQ(std::memcmp(&l.state.ports[2 * MAX_PORT_PAIRS - 3], &last, sizeof last), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegangFullList,
                         ::testing::Values(FullCase{"partner_next", 1},
                                           FullCase{"partner_last", MAX_PORT_PAIRS - 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- On the machine ------------------------------------------------------------

// Nodes 0 and 1 joined by both sublinks of node 0's link 1 and node 1's link
// 2, each sublink only 8 bits wide.
constexpr const char *SUBLINK_PAIR = R"(
sockets:
  - {family: 10h}
  - {family: 10h}
links:
  - a: {socket: 0, link: 1, width_in: 8, width_out: 8}
    b: {socket: 1, link: 2, width_in: 8, width_out: 8}
  - a: {socket: 0, link: 5, width_in: 8, width_out: 8}
    b: {socket: 1, link: 6, width_in: 8, width_out: 8}
)";

struct Access {
    uint32_t address;
    uint32_t value;
};

TEST(RegangOnTheMachine, BothEndsAreGangedBeforeTheirWidthsAreWritten) {
    const sim::Scenario scenario = sim::load_scenario_text(SUBLINK_PAIR, "sublinks");
    sim::Machine machine(scenario.machine);
    std::vector<Access> writes;
    machine.set_trace([&](const sim::TraceEntry &t) {
        if (t.write) writes.push_back({t.address, t.value});
    });
    const sim::RunLog log = sim::run_module(machine, scenario.host);

    // Ganged bit F0x170 + 4*l [0] and 16-bit widths in the sublink 0 block of
    // both ends; the sublink 1 blocks keep their reset widths.
    EXPECT_EQ(machine.peek(0, 0, 0x174) & 1u, 1u);
    EXPECT_EQ(machine.peek(1, 0, 0x178) & 1u, 1u);
    EXPECT_EQ(machine.peek(0, 0, 0xA4) >> 24, 0x11u);
    EXPECT_EQ(machine.peek(1, 0, 0xC4) >> 24, 0x11u);
    EXPECT_EQ(machine.peek(0, 4, 0xA4) >> 24, 0u);
    EXPECT_EQ(machine.peek(1, 4, 0xC4) >> 24, 0u);
    EXPECT_EQ(machine.peek(0, 0, 0x184), 0u);  // links 5 and 6 are gone
    EXPECT_EQ(machine.peek(1, 0, 0x188), 0u);

    // On each node, from the ganged bit on (discovery wrote link control
    // before): the ganged bit, the widths, the frequency, then the Gen3 enable
    // in the same register as the ganged bit.
    for (uint32_t node = 0; node < 2; ++node) {
        const uint32_t dev = (24 + node) << 15;
        const uint32_t link = node == 0 ? 1 : 2;
        const uint32_t ganged = 0x170 + 4 * link, control = 0x84 + 0x20 * link,
                       freq = 0x88 + 0x20 * link;
        std::vector<uint32_t> order;
        for (const Access &w : writes) {
            const uint32_t reg = w.address & 0xFFF;
            if ((w.address & ~0xFFFu) != dev || (order.empty() && reg != ganged)) continue;
            if (reg == ganged || reg == control || reg == freq) order.push_back(reg);
        }
        EXPECT_EQ(order, (std::vector<uint32_t>{ganged, control, freq, ganged})) << node;
    }
    EXPECT_TRUE(log.events.empty() || log.events.front().code == EVT_NODE_FOUND);
    // The merged link comes up at 16 bits on the sublink 0 blocks; its
    // sublink 1 entry is merged into it.
    const sim::FabricCheck check = machine.check_fabric(scenario.host.buses());
    EXPECT_EQ(test::chain_link_findings(check), std::vector<std::string>{});
    ASSERT_EQ(check.links.size(), 2u);
    EXPECT_EQ(check.links[1].note, "sublink 1, merged into its ganged sublink 0");
    // One end ganged alone would not come up.
    machine.poke(1, 0, 0x178, machine.peek(1, 0, 0x178) & ~1u);
    EXPECT_EQ(machine.check_fabric(scenario.host.buses()).links[0].problems,
              std::vector<std::string>{"ganged at socket 0 link 1 only: the two ends do not "
                                       "agree on the link's sublinks"});
}

TEST(RegangOnTheMachine, AVetoedPairKeepsItsOwnWidthsAndNoGangedBit) {
    sim::Scenario scenario = sim::load_scenario_text(
        std::string(SUBLINK_PAIR) + "host:\n  regang_veto: [{}]\n", "vetoed");
    const sim::RunResult r = sim::run_scenario(scenario);
    for (uint16_t reg : {0x174, 0x184}) EXPECT_EQ(r.machine.peek(0, 0, reg) & 1u, 0u) << reg;
    for (uint16_t reg : {0x178, 0x188}) EXPECT_EQ(r.machine.peek(1, 0, reg) & 1u, 0u) << reg;
    EXPECT_EQ(r.machine.peek(0, 0, 0xA4) >> 24, 0x00u);  // 8 bits each way
    EXPECT_EQ(r.machine.peek(0, 4, 0xA4) >> 24, 0x00u);
    EXPECT_EQ(r.machine.peek(1, 4, 0xC4) >> 24, 0x00u);
    EXPECT_EQ(test::chain_link_findings(r.check()), std::vector<std::string>{});
}

}  // namespace
