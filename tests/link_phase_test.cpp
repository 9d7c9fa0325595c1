// The link phase on simulated machines: width and frequency selection with
// and without host limits, the sublink frequency fixup, and the order in
// which the phase asks the host.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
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

sim::RunResult run_yaml(const std::string &yaml, const std::string &name) {
    return sim::run_scenario(sim::load_scenario_text(yaml, name));
}

uint32_t widths(const sim::RunResult &r, size_t socket, uint8_t link) {
    const uint8_t function = link < 4 ? 0 : 4;
    return r.machine.peek(socket, function, static_cast<uint16_t>(0x84 + 0x20 * (link & 3))) >> 24;
}
uint32_t freq(const sim::RunResult &r, size_t socket, uint8_t link) {
    const uint8_t function = link < 4 ? 0 : 4;
    return (r.machine.peek(socket, function, static_cast<uint16_t>(0x88 + 0x20 * (link & 3))) >>
            8) &
           0xF;
}

// ---- Selection, as it reaches both ends --------------------------------------

struct SelectCase {
    const char *name;
    const char *family;
    const char *end_a;  // extra keys of socket 0's link 0
    const char *end_b;  // extra keys of socket 1's link 1
    const char *host;   // the host block's hooks, or ""
    uint32_t widths_a;  // [31:24] of link control: receive code | transmit code << 4
    uint32_t widths_b;
    uint32_t code;
    std::vector<std::string> findings = {};  // of the post-run check
};

class Selection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Selection, ProgramsBothEndsOfTheLink) {
    const SelectCase &c = GetParam();
    const std::string yaml = std::string("sockets:\n  - {sb_link: 2, family: ") + c.family +
                             "}\n  - {family: " + c.family +
                             "}\nlinks:\n  - a: {socket: 0, link: 0" + c.end_a +
                             "}\n    b: {socket: 1, link: 1" + c.end_b + "}\n" + c.host;
    const sim::RunResult r = run_yaml(yaml, c.name);
    ASSERT_EQ(r.events_with_code(EVT_NODE_FOUND).size(), 1u);
    EXPECT_EQ(test::chain_link_findings(r.check()), c.findings);
    EXPECT_EQ(widths(r, 0, 0), c.widths_a);
    EXPECT_EQ(widths(r, 1, 1), c.widths_b);
    EXPECT_EQ(freq(r, 0, 0), c.code);
    EXPECT_EQ(freq(r, 1, 1), c.code);
    for (const sim::Event &e : r.events) {
        EXPECT_NE(e.code >> 12, 3) << "the link phase raised 0x" << std::hex << e.code;
    }

    const auto limits = r.calls_of("cpu_link_limits");
    if (std::string(c.host).empty()) {
        EXPECT_TRUE(limits.empty());
    } else {
        ASSERT_EQ(limits.size(), 1u);
        // A is the end on the probing node; the limits start wide open.
        EXPECT_EQ(limits[0].args, (std::vector<uint32_t>{0, 0, 1, 1, 16, 16, 0xFFFF}));
    }
    if (std::string(c.family) == "10h") {
        const uint32_t fast = c.code > 6 ? 1u : 0u;
        EXPECT_EQ(r.machine.peek(0, 0, 0x130), fast);
        EXPECT_EQ(r.machine.peek(1, 0, 0x134), fast);
        EXPECT_EQ(r.machine.peek(0, 0, 0x170), fast << 3);
        EXPECT_EQ(r.machine.peek(1, 0, 0x174), fast << 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    ::testing::Values(
        SelectCase{"defaults", "10h", "", "", "", 0x11, 0x11, 6},
        // A forward limit of 8: A sends and B receives 8 bits; backward stays 16.
        SelectCase{"hook_width_limit", "10h", "", "",
                   "host:\n  cpu_link_limits: [{width_a_to_b: 8}]\n", 0x01, 0x10, 6},
        // A sends 16 and receives 8, B sends 8 and receives 16.
        SelectCase{"asymmetric", "10h", ", width_out: 16, width_in: 8",
                   ", width_out: 8, width_in: 16", "", 0x10, 0x01, 6},
        SelectCase{"freq_limit_3f", "10h", ", freq_cap: 0x7FFF", ", freq_cap: 0x7FFF",
                   "host:\n  cpu_link_limits: [{freq_mask: 0x003F}]\n", 0x11, 0x11, 5},
        SelectCase{"fast_code", "10h", ", freq_cap: 0x0FFF", ", freq_cap: 0x0FFF", "", 0x11, 0x11,
                   11},
        // No common code: the link runs at 200 MHz, which every link supports.
        // The check reports that the description's ends do not list 200 MHz.
        SelectCase{"no_common_code",
                   "10h",
                   ", freq_cap: 0x00F0",
                   ", freq_cap: 0x000F",
                   "",
                   0x11,
                   0x11,
                   0,
                   {"link socket 0 link 0 <-> socket 1 link 1: 200 MHz is not in the frequency "
                    "capabilities of both ends"}},
        SelectCase{"hook_leaves_no_code", "10h", ", freq_cap: 0x7FFF", ", freq_cap: 0x7FFF",
                   "host:\n  cpu_link_limits: [{freq_mask: 0}]\n", 0x11, 0x11, 0},
        // Family 0Fh northbridges allow codes 0 to 6 only.
        SelectCase{"family0fh", "0Fh", ", freq_cap: 0xFFFF", ", freq_cap: 0xFFFF", "", 0x11, 0x11,
                   6}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Selection of links with a device end, on the port list -----------------

TEST(SelectionWithDevices, AsksTheIoHookAboutTheLowerDeviceAndKeepsEmptyMasksSafe) {
    sim::HostConfig config;
    sim::IoLinkLimitsRule rule;
    rule.depth = 1;
    rule.width_down = 4;
    rule.freq_mask = 0x0100;
    config.io_link_limits = std::vector<sim::IoLinkLimitsRule>{rule};
    config.cpu_link_limits = std::vector<sim::CpuLinkLimitsRule>{};
    sim::HostBinding binding(config);
    FabricState state;
    std::memset(&state, 0, sizeof state);
    state.host = binding.params();
    state.link_count = 2;
    auto end = [&](uint32_t p, uint8_t kind, uint8_t depth, uint8_t in, uint8_t out,
                   uint16_t freq_cap) {
        PortRecord &e = state.ports[p];
        e.kind = kind;
        e.node = 3;
        e.link = kind == PORT_CPU ? 2 : 0;
        e.host_link = 2;
        e.depth = depth;
        e.width_in_cap = in;
        e.width_out_cap = out;
        e.freq_cap = freq_cap;
    };
    end(0, PORT_CPU, 0, 16, 16, 0x00FF);
    end(1, PORT_IO, 0, 8, 16, 0x003F);   // the device at depth 0
    end(2, PORT_IO, 0, 16, 16, 0x01FF);  // its downstream link
    end(3, PORT_IO, 1, 16, 8, 0x01FF);   // the device at depth 1
    select_link_settings(&state);

    const auto calls = test::calls_of(binding, "io_link_limits");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<uint32_t>{3, 2, 0, 16, 16, 0xFFFF}));
    EXPECT_EQ(calls[1].args, (std::vector<uint32_t>{3, 2, 1, 16, 16, 0xFFFF}));
    EXPECT_TRUE(test::calls_of(binding, "cpu_link_limits").empty());

    // First link: 8 bits down (the device receives 8), 16 up, code 5.
    EXPECT_EQ(state.ports[0].width_out, 8);
    EXPECT_EQ(state.ports[1].width_in, 8);
    EXPECT_EQ(state.ports[0].width_in, 16);
    EXPECT_EQ(state.ports[1].width_out, 16);
    EXPECT_EQ(state.ports[0].freq, 5);
    EXPECT_EQ(state.ports[1].freq_common, 0x003F);
    // Second link: the hook's 4 bits down, 8 up; its mask 0x0100 leaves code 8.
    EXPECT_EQ(state.ports[2].width_out, 4);
    EXPECT_EQ(state.ports[3].width_in, 4);
    EXPECT_EQ(state.ports[2].width_in, 8);
    EXPECT_EQ(state.ports[3].width_out, 8);
    EXPECT_EQ(state.ports[2].freq, 8);
    EXPECT_EQ(state.ports[3].freq, 8);

    // No common code at all: both ends get an empty mask and code 0.
    state.ports[3].freq_cap = 0x0E00;
    select_link_settings(&state);
    EXPECT_EQ(state.ports[2].freq_common, 0);
    EXPECT_EQ(state.ports[3].freq_common, 0);
    EXPECT_EQ(state.ports[2].freq, 0);
    EXPECT_EQ(state.ports[3].freq, 0);
}

TEST(FastestCode, IsTheHighestBitOrCode0ForAnEmptyMask) {
    EXPECT_EQ(fastest_code(0x8001), 15);
    EXPECT_EQ(fastest_code(0x0001), 0);
    EXPECT_EQ(fastest_code(0x0000), 0);
    EXPECT_EQ(fastest_code(0x00F0), 7);
}

// ---- The sublink frequency fixup ---------------------------------------------

// Nodes 0 and 1 joined by both sublinks of link 0, kept apart by the host;
// `links` moves the ends elsewhere. Code c runs where both ends have
// capabilities 0 to c, so "13 with 4" is caps 0x3FFF on one link, 0x001F on
// the other.
struct FixupCase {
    const char *name;
    uint16_t sublink0_caps;
    uint16_t sublink1_caps;
    uint32_t sublink0_code;
    uint32_t sublink1_code;
    std::vector<std::string> findings = {};  // of the post-run check
    // Socket 0's end and socket 1's end of the link with sublink0_caps, then
    // of the link with sublink1_caps.
    std::array<uint8_t, 4> links = {0, 0, 4, 4};
};

class SublinkFixup : public ::testing::TestWithParam<FixupCase> {};

TEST_P(SublinkFixup, LowersTheFasterSublinkUntilTheCodesGoTogether) {
    const FixupCase &c = GetParam();
    auto end = [](int socket, uint8_t link, uint16_t caps) {
        return "{socket: " + std::to_string(socket) + ", link: " + std::to_string(link) +
               ", freq_cap: " + std::to_string(caps) + "}";
    };
    // The southbridge on a link of socket 0 that no coherent link uses.
    uint8_t southbridge = 0;
    while (southbridge == c.links[0] || southbridge == c.links[2]) ++southbridge;
    const std::string yaml =
        "sockets: [{family: 10h, sb_link: " + std::to_string(southbridge) +
        "}, {family: 10h}]\nlinks:\n  - a: " + end(0, c.links[0], c.sublink0_caps) +
        "\n    b: " + end(1, c.links[1], c.sublink0_caps) +
        "\n  - a: " + end(0, c.links[2], c.sublink1_caps) +
        "\n    b: " + end(1, c.links[3], c.sublink1_caps) + "\nhost:\n  regang_veto: [{}]\n";
    const sim::RunResult r = run_yaml(yaml, c.name);
    for (size_t socket = 0; socket < 2; ++socket) {
        SCOPED_TRACE("socket " + std::to_string(socket));
        const uint8_t first = c.links[socket];
        const uint8_t second = c.links[2 + socket];
        EXPECT_EQ(freq(r, socket, first), c.sublink0_code);
        EXPECT_EQ(freq(r, socket, second), c.sublink1_code);
        for (const uint8_t link : {first, second}) {
            EXPECT_EQ(widths(r, socket, link), 0x11u) << "link " << int(link);
            EXPECT_EQ(r.machine.peek(socket, 0, static_cast<uint16_t>(0x170 + 4 * (link & 3))) & 1u,
                      0u)
                << "link " << int(link) << " ganged";
        }
    }
    EXPECT_EQ(test::chain_link_findings(r.check()), c.findings);
}

// Every pair of different codes that may run side by side keeps both codes;
// any other pair lowers the faster link until the two go together.
INSTANTIATE_TEST_SUITE_P(
    Cases, SublinkFixup,
    ::testing::Values(
        FixupCase{"13_with_7_unchanged", 0x3FFF, 0x00FF, 13, 7},
        FixupCase{"13_with_4_unchanged", 0x3FFF, 0x001F, 13, 4},
        FixupCase{"13_with_2_unchanged", 0x3FFF, 0x0007, 13, 2},
        FixupCase{"11_with_6_unchanged", 0x0FFF, 0x007F, 11, 6},
        FixupCase{"9_with_5_unchanged", 0x03FF, 0x003F, 9, 5},
        FixupCase{"9_with_2_unchanged", 0x03FF, 0x0007, 9, 2},
        FixupCase{"9_with_0_unchanged", 0x03FF, 0x0001, 9, 0},
        FixupCase{"7_with_4_unchanged", 0x00FF, 0x001F, 7, 4},
        FixupCase{"7_with_0_unchanged", 0x00FF, 0x0001, 7, 0},
        FixupCase{"5_with_2_unchanged", 0x003F, 0x0007, 5, 2},
        FixupCase{"5_with_0_unchanged", 0x003F, 0x0001, 5, 0},
        FixupCase{"2_with_0_unchanged", 0x0007, 0x0001, 2, 0},
        FixupCase{"13_with_6_down_to_11", 0x3FFF, 0x007F, 11, 6},
        FixupCase{"9_with_6_down_to_6", 0x03FF, 0x007F, 6, 6},
        FixupCase{"13_with_5_down_to_9", 0x3FFF, 0x003F, 9, 5},
        // 7 with 2, then 6 with 2 (6 goes with nothing slower), then 5 with 2.
        FixupCase{"7_with_2_down_to_5", 0x00FF, 0x0007, 5, 2},
        FixupCase{"2_with_1_down_to_1", 0x0007, 0x0003, 1, 1},
        FixupCase{"faster_on_sublink_1", 0x007F, 0x3FFF, 6, 11},
        FixupCase{"equal_codes", 0x007F, 0x007F, 6, 6},
        // The faster link loses its only code and falls back to code 0; the
        // other link, now the faster, then steps down to a code that goes with 0.
        FixupCase{"last_code_removed",
                  0x2000,
                  0x007F,
                  0,
                  5,
                  {"link socket 0 link 0 <-> socket 1 link 0: 200 MHz is not in the frequency "
                   "capabilities of both ends"}},
        // Node 0's link 1 to node 1's link 0, fast; node 0's link 4 (sublink 1
        // of link 0) to node 1's link 5 (sublink 1 of link 1), slow. Neither
        // node runs both sublinks of one link: 13 and 6 both stay.
        FixupCase{
            "sublinks_of_one_link_on_different_nodes", 0x3FFF, 0x007F, 13, 6, {}, {1, 0, 4, 5}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The phase as the host sees it -------------------------------------------

TEST(LinkPhase, AsksTheHostInPhaseOrderAndWritesWhatThePortSetHookLeaves) {
    const std::string yaml = R"(
sockets: [{family: 10h}, {family: 10h}]
links:
  - a: {socket: 0, link: 1, width_in: 8, width_out: 8}
    b: {socket: 1, link: 2, width_in: 8, width_out: 8}
  - a: {socket: 0, link: 5}
    b: {socket: 1, link: 6}
host:
  regang_veto: []
  cpu_link_limits: [{width_b_to_a: 4}]
  io_link_limits: []
  device_caps: []
  cpu_port_set: [{node: 1, freq: 2}]
)";
    const sim::RunResult r = run_yaml(yaml, "hooks");
    std::vector<sim::HookCall> calls;
    for (const auto &call : r.hook_calls) {
        if (call.hook != "notify") calls.push_back(call);
    }
    std::string names;
    for (const auto &call : calls) names += call.hook + " ";
    ASSERT_EQ(calls.size(), 4u) << names;
    EXPECT_EQ(calls[0].hook, "regang_veto");
    EXPECT_EQ(calls[0].args, (std::vector<uint32_t>{0, 1, 1, 2}));
    EXPECT_EQ(calls[1].hook, "cpu_link_limits");
    EXPECT_EQ(calls[1].args, (std::vector<uint32_t>{0, 1, 1, 2, 16, 16, 0xFFFF}));
    EXPECT_EQ(calls[2].hook, "cpu_port_set");
    // The merged link: 16 bits forward, the hook's 4 bits backward, code 6.
    EXPECT_EQ(calls[2].args, (std::vector<uint32_t>{0, 1, 4, 16, 6}));
    EXPECT_EQ(calls[3].hook, "cpu_port_set");
    EXPECT_EQ(calls[3].args, (std::vector<uint32_t>{1, 2, 16, 4, 6}));

    EXPECT_EQ(widths(r, 0, 1), 0x15u);  // receive 4 bits (code 5), transmit 16
    EXPECT_EQ(widths(r, 1, 2), 0x51u);
    EXPECT_EQ(freq(r, 0, 1), 6u);
    EXPECT_EQ(freq(r, 1, 2), 2u);  // the hook's code
    // The hook left the two ends at different frequencies: the link would
    // not come up, and the check says so.
    const auto findings = test::chain_link_findings(r.check());
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0],
              "link socket 0 link 1 <-> socket 1 link 2: the frequencies differ: socket 0 link 1 "
              "1000 MHz, socket 1 link 2 400 MHz");
}

}  // namespace
