// The family link operations on a simulated machine: reading capabilities
// into the port list, writing the chosen settings back, and the northbridge
// limit on processor link frequencies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "family/family_ops.h"
#include "family/node_ops.h"
#include "hw/config_access.h"
#include "links/links.h"
#include "run/run.h"
#include "test_support.h"

namespace {

using namespace htfabric;
using sim::Family;

constexpr uint8_t HOST_LINK = 2;
constexpr uint8_t BUS = 1;
constexpr uint32_t DEVICE_CAP = (uint32_t{BUS} << 20) | 0x40;  // slave capability, device 0
// Device register offsets of the simulated layout: slave capability at 0x40,
// Retry Mode at 0x60, Gen3 at 0x80.
constexpr uint16_t RETRY = 0x60;
constexpr uint16_t GEN3 = 0x80;
// Processor link 2: B = F0xC0.
constexpr uint16_t HOST_CONTROL = 0xC4;
constexpr uint16_t HOST_FREQ = 0xC8;

// Socket 0 with one device on link 2, reachable at bus 1, device 0 through
// configuration map 0 (the chain phase is not run here). The port list holds
// that one link: the processor end, then the device end.
struct DeviceBench {
    explicit DeviceBench(sim::DeviceDesc device, sim::HostConfig config = {},
                         Family family = Family::F10h, sim::LinkEndCaps host_caps = {})
        : bound(machine(std::move(device), family, host_caps)), binding(config) {
        bound.machine.poke(
            0, 1, 0xE0, uint32_t{BUS} << 24 | uint32_t{BUS} << 16 | uint32_t{HOST_LINK} << 8 | 3);
        bound.machine.poke(0, 0, HOST_CONTROL + 0x10, uint32_t{BUS} << 8);  // B + 0x14
        build_family_ops(0, &ops);
        state.host = binding.params();
        state.ops = &ops;
        state.last_node = 0;
        state.link_count = 1;
        PortRecord &cpu = state.ports[0];
        cpu.kind = PORT_CPU;
        cpu.node = 0;
        cpu.link = HOST_LINK;
        cpu.cap_addr = link_block_address(0, HOST_LINK);  // as gather_link_data leaves it
        PortRecord &dev = state.ports[1];
        dev.kind = PORT_IO;
        dev.node = 0;
        dev.link = 0;
        dev.host_link = HOST_LINK;
        dev.depth = 3;  // any depth: it only travels into hooks and events
        dev.cap_addr = DEVICE_CAP;
    }

    static sim::MachineDesc machine(sim::DeviceDesc device, Family family,
                                    sim::LinkEndCaps host_caps) {
        sim::MachineDesc desc = test::single_socket(family);
        sim::ChainDesc chain;
        chain.socket = 0;
        chain.link = HOST_LINK;
        chain.host_caps = host_caps;
        chain.devices.push_back(std::move(device));
        desc.chains.push_back(chain);
        return desc;
    }

    PortRecord &cpu() { return state.ports[0]; }
    PortRecord &dev() { return state.ports[1]; }
    void choose(uint8_t width_in, uint8_t width_out, uint8_t freq) {
        dev().width_in = cpu().width_out = width_in;
        dev().width_out = cpu().width_in = width_out;
        dev().freq = cpu().freq = freq;
    }
    uint32_t device_reg(uint16_t offset) const { return bound.machine.peek_device(0, 0, offset); }
    bool device_reg_written(uint16_t offset) const {
        for (const auto &r : bound.machine.written_device_registers(0, 0)) {
            if (r.offset == offset) return true;
        }
        return false;
    }
    std::vector<uint16_t> event_codes() const {
        std::vector<uint16_t> codes;
        for (const auto &e : binding.events()) codes.push_back(e.code);
        return codes;
    }

    test::BoundMachine bound;
    sim::HostBinding binding;
    FamilyOps ops{};
    FabricState state{};
};

sim::LinkEndCaps caps(uint8_t in_code, uint8_t out_code, uint16_t freq) {
    sim::LinkEndCaps c;
    c.width_in_code = in_code;
    c.width_out_code = out_code;
    c.freq_cap = freq;
    return c;
}

// ---- Device end on its link 0 or 1 -----------------------------------------

struct DeviceLinkCase {
    const char *name;
    uint8_t link;
    uint16_t control;  // link control of that link: slave + 0x04 + 4*link
    uint16_t freq;     // frequency and errors: slave + 0x0C + 4*link
    uint16_t other_control;
    uint32_t retry_bit;  // in Retry Mode + 0x04
    uint16_t gen3;       // Gen3 + 0x10 + 0x10*link
    uint16_t other_gen3;
};

class DeviceLinks : public ::testing::TestWithParam<DeviceLinkCase> {};

TEST_P(DeviceLinks, ReadAndWriteTheRegistersOfTheirOwnLink) {
    const DeviceLinkCase &c = GetParam();
    sim::DeviceDesc device;
    device.links[0].caps = caps(0, 5, 0x0003);  // 8 in, 4 out, codes 0 and 1
    device.links[1].caps = caps(4, 1, 0x80FF);  // 2 in, 16 out, codes 0 to 7 and 15
    device.links[0].faults.crc_errors = 3;      // pending: the width write must keep them
    device.links[1].faults.crc_errors = 3;
    // A failure latched once, [4]: the width write must keep it as well.
    device.links[0].faults.failure = sim::FailureMode::Once;
    device.links[1].faults.failure = sim::FailureMode::Once;
    device.retry_capability = true;
    device.gen3_capability = true;
    DeviceBench b(device);
    b.dev().link = c.link;

    b.ops.gather_link_data(&b.state, &b.ops);
    const uint8_t expect_in = c.link == 0 ? 8 : 2;
    const uint8_t expect_out = c.link == 0 ? 4 : 16;
    const uint16_t expect_freq = c.link == 0 ? 0x0003 : 0x80FF;
    EXPECT_EQ(b.dev().width_in_cap, expect_in);
    EXPECT_EQ(b.dev().width_out_cap, expect_out);
    EXPECT_EQ(b.dev().freq_cap, expect_freq);

    const uint32_t control_before = b.device_reg(c.control);
    ASSERT_EQ(control_before & 0x310u, 0x310u);
    const uint32_t other_before = b.device_reg(c.other_control);
    b.choose(16, 8, 7);  // device receives 16 bits, sends 8, at 1200 MHz
    b.ops.set_link_data(&b.state, &b.ops);

    EXPECT_EQ(b.device_reg(c.control), (control_before & 0x00FFFFFFu) | 0x01u << 24);
    // Link 0's dword also holds the read-only revision ID: 3.00 (0x60), a
    // device with Retry Mode and Gen3.
    const uint32_t revision = c.link == 0 ? 0x60u : 0u;
    EXPECT_EQ(b.device_reg(c.freq), uint32_t{expect_freq} << 16 | 7u << 8 | revision);
    EXPECT_EQ(b.device_reg(c.other_control), other_before);
    EXPECT_EQ(b.device_reg(RETRY + 4), c.retry_bit);
    EXPECT_EQ(b.device_reg(c.gen3), 1u << 3);
    EXPECT_EQ(b.device_reg(c.other_gen3), 0u);
    EXPECT_TRUE(b.event_codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceLinks,
                         ::testing::Values(DeviceLinkCase{"link0", 0, 0x44, 0x4C, 0x48, 1u << 0,
                                                          GEN3 + 0x10, GEN3 + 0x20},
                                           DeviceLinkCase{"link1", 1, 0x48, 0x50, 0x44, 1u << 16,
                                                          GEN3 + 0x20, GEN3 + 0x10}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Width codes -------------------------------------------------------------

TEST(WidthCodes, FourWidthsHaveCodesOtherValuesPassThrough) {
    const std::vector<std::pair<uint8_t, uint8_t>> code_width = {{0, 8}, {1, 16}, {4, 2},
                                                                 {5, 4}, {3, 3},  {7, 7}};
    for (auto [code, width] : code_width) {
        EXPECT_EQ(bits_from_width(width), code) << int(width);
    }
    EXPECT_EQ(bits_from_width(32), 32);
    EXPECT_EQ(bits_from_width(0), 0);
}

// Width capability codes as read from the hardware: code 3 is 32 bits, so
// that the narrower end decides; a code that names no width (2, 6, 7) is read
// as 8 bits, the width every link comes up at. Every end in the port list is
// connected, so 7 ("not connected") cannot be what its link does.
struct WidthCapCase {
    const char *name;
    sim::LinkEndCaps host;                     // processor end: receive, transmit code
    sim::LinkEndCaps device;                   // device link 0
    uint8_t cpu_in, cpu_out, dev_in, dev_out;  // capabilities read, in bits
    uint32_t host_codes, device_codes;         // written [31:24]: out << 4 | in
};

TEST(WidthCodes, CodesReadFromTheHardwareNameAWidth) {
    const WidthCapCase cases[] = {
        {"32 bits against 16: the narrower end decides", caps(1, 1, 0x7F), caps(3, 3, 0x7F), 16, 16,
         32, 32, 0x11, 0x11},
        {"32 bits on both ends: within the start limits of 16", caps(3, 3, 0x7F), caps(3, 3, 0x7F),
         32, 32, 32, 32, 0x11, 0x11},
        {"codes that name no width read as 8 bits", caps(7, 1, 0x7F), caps(2, 6, 0x7F), 8, 16, 8, 8,
         0x00, 0x00},
        {"the narrower end still decides against 8 bits", caps(5, 6, 0x7F), caps(7, 4, 0x7F), 4, 8,
         8, 2, 0x04, 0x40},
    };
    for (const WidthCapCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceDesc device;
        device.links[0].caps = c.device;
        DeviceBench b(device, {}, Family::F10h, c.host);
        b.ops.gather_link_data(&b.state, &b.ops);
        EXPECT_EQ(b.cpu().width_in_cap, c.cpu_in);
        EXPECT_EQ(b.cpu().width_out_cap, c.cpu_out);
        EXPECT_EQ(b.dev().width_in_cap, c.dev_in);
        EXPECT_EQ(b.dev().width_out_cap, c.dev_out);

        select_link_settings(&b.state);
        b.ops.set_link_data(&b.state, &b.ops);
        EXPECT_EQ(b.bound.machine.peek(0, 0, HOST_CONTROL) >> 24, c.host_codes);
        EXPECT_EQ(b.device_reg(0x44) >> 24, c.device_codes);
    }
}

// ---- Frequency capabilities --------------------------------------------------

struct FreqCapCase {
    const char *name;
    Family family;
    uint16_t cpu_freq_cap;  // what the processor end keeps of 0xFFFF
};

class FreqCaps : public ::testing::TestWithParam<FreqCapCase> {};

TEST_P(FreqCaps, ProcessorEndsLoseBit15AndTheNorthbridgeLimitDevicesKeepAll) {
    const FreqCapCase &c = GetParam();
    sim::DeviceDesc device;
    device.links[0].caps = caps(1, 1, 0xFFFF);
    DeviceBench b(device, {}, c.family, caps(1, 1, 0xFFFF));
    b.cpu().cap_addr = 0;
    b.ops.gather_link_data(&b.state, &b.ops);
    EXPECT_EQ(b.cpu().freq_cap, c.cpu_freq_cap);
    EXPECT_EQ(b.dev().freq_cap, 0xFFFF);
    EXPECT_EQ(b.cpu().cap_addr, link_block_address(0, HOST_LINK));
}

INSTANTIATE_TEST_SUITE_P(Cases, FreqCaps,
                         ::testing::Values(
                             // Default northbridge clock: v = 28, codes 0 to 14.
                             FreqCapCase{"family10h", Family::F10h, 0x7FFF},
                             FreqCapCase{"family0Fh", Family::F0Fh, 0x007F}),
                         [](const auto &info) { return std::string(info.param.name); });

// Whatever the northbridge allows, bit 15 of a processor end is dropped.
TEST(FreqCaps, Bit15OfAProcessorEndIsDroppedEvenWhereTheNorthbridgeAllowsIt) {
    sim::DeviceDesc device;
    device.links[0].caps = caps(1, 1, 0xFFFF);
    DeviceBench b(device, {}, Family::F10h, caps(1, 1, 0xFFFF));
    b.ops.nb_frequency_mask = [](uint8_t, const FamilyOps *) -> uint16_t { return 0xFFFF; };
    b.ops.gather_link_data(&b.state, &b.ops);
    EXPECT_EQ(b.cpu().freq_cap, 0x7FFF);
    EXPECT_EQ(b.dev().freq_cap, 0xFFFF);
}

// ---- Retry Mode and Gen3 -----------------------------------------------------

struct FastLinkCase {
    const char *name;
    bool retry;
    bool gen3;
    uint8_t freq;
    std::vector<uint16_t> events;
    uint32_t enables;  // expected retry bit 0 and Gen3 bit 3 (where present)
};

class FastLinks : public ::testing::TestWithParam<FastLinkCase> {};

TEST_P(FastLinks, EnableRetryAndGen3AboveCode6AndWarnWhenMissing) {
    const FastLinkCase &c = GetParam();
    sim::DeviceDesc device;
    device.links[0].caps = caps(1, 1, 0xFFFF);
    device.retry_capability = c.retry;
    device.gen3_capability = c.gen3;
    DeviceBench b(device);
    b.choose(16, 16, c.freq);
    b.ops.set_link_data(&b.state, &b.ops);

    EXPECT_EQ(b.event_codes(), c.events);
    for (const auto &e : b.binding.events()) {
        EXPECT_EQ(e.event_class, EVENT_CLASS_WARNING);
        EXPECT_EQ(e.data, (std::vector<uint8_t>{0, HOST_LINK, 3}));  // node, host link, depth
    }
    // The simulated device places Gen3 at 0x80 whether Retry Mode is there or not.
    if (c.retry) {
        EXPECT_TRUE(b.device_reg_written(RETRY + 4));
        EXPECT_EQ(b.device_reg(RETRY + 4), c.enables & 1u);
    }
    if (c.gen3) {
        EXPECT_TRUE(b.device_reg_written(GEN3 + 0x10));
        EXPECT_EQ(b.device_reg(GEN3 + 0x10), c.enables & 8u);
    }
    const uint32_t fast = c.freq > 6 ? 1u : 0u;
    EXPECT_EQ(b.bound.machine.peek(0, 0, 0x130 + 4 * HOST_LINK), fast);
    EXPECT_EQ(b.bound.machine.peek(0, 0, 0x170 + 4 * HOST_LINK), fast << 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FastLinks,
    ::testing::Values(
        FastLinkCase{"none_at_6", false, false, 6, {}, 0},
        FastLinkCase{
            "none_at_7", false, false, 7, {EVT_NO_RETRY_CAPABILITY, EVT_NO_GEN3_CAPABILITY}, 0},
        FastLinkCase{"retry_only_at_7", true, false, 7, {EVT_NO_GEN3_CAPABILITY}, 1},
        FastLinkCase{"gen3_only_at_7", false, true, 7, {EVT_NO_RETRY_CAPABILITY}, 8},
        FastLinkCase{"both_at_6", true, true, 6, {}, 0},
        FastLinkCase{"both_at_7", true, true, 7, {}, 9}),
    [](const auto &info) { return std::string(info.param.name); });

// A Retry Mode or Gen3 header whose enables (Retry + 0x04, Gen3 + 0x10 and
// + 0x20 for the device's links 0 and 1) would pass 0xFF is taken as absent:
// those writes would land in the extended space, or 0x100 lower on another
// register of the header. So is one whose enables hold another header of the
// list, its next one or any other. Headers by their type, as the module finds them,
// each a dword of its own in the list; a fast code on the device's link 0.
struct CapabilityPlaceCase {
    const char *name;
    uint16_t retry_at, gen3_at;
    std::vector<uint16_t> events;
    std::vector<uint16_t> written;      // device registers written with an enable
    std::vector<uint16_t> not_written;  // device registers left alone
    uint16_t foreign_at = 0;            // a foreign header last in the list, where not 0
};

TEST(CapabilityPlaces, ACapabilityWhoseEnablesPass0xFFIsAbsent) {
    const CapabilityPlaceCase cases[] = {
        // Retry Mode's enable at 0xFC would rewrite the Gen3 header there:
        // its next pointer lies in its registers, and it is absent as well.
        {"Retry at 0xF8 holds the Gen3 header at 0xFC; Gen3 would use 0x10C",
         0xF8,
         0xFC,
         {EVT_NO_RETRY_CAPABILITY, EVT_NO_GEN3_CAPABILITY},
         {},
         {0xFC, 0x0C}},
        {"Retry at 0x60 holds the Gen3 header at 0x64",
         0x60,
         0x64,
         {EVT_NO_RETRY_CAPABILITY},
         {0x74},
         {0x64}},
        {"Retry at 0x60, Gen3 right after its enable at 0x68", 0x60, 0x68, {}, {0x64, 0x78}, {}},
        // Not its next header: the list goes on to Gen3 at 0x80 first.
        {"Retry at 0x60 holds a foreign header at 0x64, last in the list",
         0x60,
         0x80,
         {EVT_NO_RETRY_CAPABILITY},
         {0x90},
         {0x64},
         0x64},
        {"Gen3 at 0xDC: link 1's enable is 0xFC", 0x60, 0xDC, {}, {0x64, 0xEC}, {}},
        {"Gen3 at 0xE0: link 1's enable would be 0x100",
         0x60,
         0xE0,
         {EVT_NO_GEN3_CAPABILITY},
         {0x64},
         {0xF0, 0x00}},
    };
    for (const CapabilityPlaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceDesc device;
        device.links[0].caps = caps(1, 1, 0xFFFF);
        using Kind = sim::CapabilityDesc::Kind;
        device.capabilities = {{Kind::Slave, 0x40, 0},
                               {Kind::Foreign, c.retry_at, 0xC0000008},
                               {Kind::Foreign, c.gen3_at, 0xD0000008}};
        if (c.foreign_at != 0) {
            device.capabilities.push_back({Kind::Foreign, c.foreign_at, 0x00000005});
        }
        DeviceBench b(device);
        b.choose(16, 16, 7);
        b.ops.set_link_data(&b.state, &b.ops);
        EXPECT_EQ(b.event_codes(), c.events);
        for (const uint16_t offset : c.written) {
            EXPECT_TRUE(b.device_reg_written(offset)) << std::hex << offset;
        }
        for (const uint16_t offset : c.not_written) {
            EXPECT_FALSE(b.device_reg_written(offset)) << std::hex << offset;
        }
    }
}

// ---- Hooks of the two operations ---------------------------------------------

TEST(LinkOpsHooks, DeviceCapsSeesTheValuesJustReadAndMayReplaceThem) {
    sim::DeviceDesc device;
    device.vendor_device_id = 0x7458ABCDu;
    device.links[1].caps = caps(0, 1, 0x001F);
    sim::HostConfig config;
    config.device_caps = std::vector<sim::DeviceCapsRule>{{}};
    config.device_caps->front().width_out = 4;
    config.device_caps->front().freq_cap = 0x0011;
    DeviceBench b(device, config);
    b.dev().link = 1;
    b.ops.gather_link_data(&b.state, &b.ops);

    const auto calls = test::calls_of(b.binding, "device_caps");
    ASSERT_EQ(calls.size(), 1u);  // processor ends are not offered to the hook
    // node, host link, depth, segment, bus, device, ID, link, then the caps as read.
    EXPECT_EQ(calls[0].args,
              (std::vector<uint32_t>{0, HOST_LINK, 3, 0, BUS, 0, 0x7458ABCDu, 1, 8, 16, 0x001F}));
    EXPECT_EQ(b.dev().width_in_cap, 8);
    EXPECT_EQ(b.dev().width_out_cap, 4);
    EXPECT_EQ(b.dev().freq_cap, 0x0011);
}

TEST(LinkOpsHooks, PortSetHooksHaveTheLastWordAndOddValuesStayInTheirFields) {
    sim::DeviceDesc device;
    device.links[0].caps = caps(1, 1, 0xFFFF);
    device.retry_capability = true;
    sim::HostConfig config;
    sim::CpuPortSetRule cpu_rule;
    cpu_rule.freq = 0xFF;  // no code: only [11:8] may take it
    cpu_rule.width_in = 32;
    config.cpu_port_set = std::vector<sim::CpuPortSetRule>{cpu_rule};
    sim::DevicePortSetRule dev_rule;
    dev_rule.width_in = 3;
    dev_rule.freq = 0x1C;
    config.device_port_set = std::vector<sim::DevicePortSetRule>{dev_rule};
    DeviceBench b(device, config);
    const uint32_t host_control = b.bound.machine.peek(0, 0, HOST_CONTROL);
    b.choose(16, 8, 5);
    b.ops.set_link_data(&b.state, &b.ops);

    const auto cpu_calls = test::calls_of(b.binding, "cpu_port_set");
    ASSERT_EQ(cpu_calls.size(), 1u);
    EXPECT_EQ(cpu_calls[0].args, (std::vector<uint32_t>{0, HOST_LINK, 8, 16, 5}));
    const auto dev_calls = test::calls_of(b.binding, "device_port_set");
    ASSERT_EQ(dev_calls.size(), 1u);
    EXPECT_EQ(dev_calls[0].args, (std::vector<uint32_t>{0, HOST_LINK, 3, 0, 16, 8, 5}));

    // Processor: receive 32 bits has no code and its low three bits are 0.
    EXPECT_EQ(b.bound.machine.peek(0, 0, HOST_CONTROL), (host_control & 0x00FFFFFFu) | 0x10u << 24);
    EXPECT_EQ(b.bound.machine.peek(0, 0, HOST_FREQ) & 0xFFFFu, 0x0F60u);  // revision 3.00 kept
    EXPECT_EQ(b.bound.machine.peek(0, 0, 0x130 + 4 * HOST_LINK), 1u);
    EXPECT_EQ(b.device_reg(0x44) >> 24, 0x03u);
    EXPECT_EQ(b.device_reg(0x4C), 0xFFFFu << 16 | 0xCu << 8 | 0x60u);
    EXPECT_EQ(b.device_reg(RETRY + 4), 1u);  // 0x1C is above 6
}

TEST(LinkOpsHooks, ADeviceRecordWithNoSuchLinkIsTakenAsLink0) {
    sim::DeviceDesc device;
    device.links[0].caps = caps(0, 0, 0x0007);
    device.links[1].caps = caps(1, 1, 0x00FF);
    device.retry_capability = true;
    device.gen3_capability = true;
    DeviceBench b(device);
    b.dev().link = 6;
    b.ops.gather_link_data(&b.state, &b.ops);
    EXPECT_EQ(b.dev().freq_cap, 0x0007);
    b.choose(8, 8, 7);
    b.ops.set_link_data(&b.state, &b.ops);
    EXPECT_EQ(b.device_reg(RETRY + 4), 1u);
    EXPECT_EQ(b.device_reg(GEN3 + 0x10), 8u);
    EXPECT_EQ(b.device_reg(GEN3 + 0x20), 0u);
    EXPECT_EQ(b.device_reg(0x4C) & 0xF00u, 0x700u);
}

TEST(LinkOps, AnEmptyPortListTouchesNothing) {
    DeviceBench b(sim::DeviceDesc{});
    b.state.link_count = 0;
    const auto before = b.bound.machine.counts();
    b.ops.gather_link_data(&b.state, &b.ops);
    b.ops.set_link_data(&b.state, &b.ops);
    EXPECT_EQ(b.bound.machine.counts().config_accesses(), before.config_accesses());
}

// ---- Northbridge limit of family 10h -----------------------------------------

struct NbClockCase {
    const char *name;
    const char *nb0;  // nb_clock of socket 0, as YAML
    const char *nb1;  // nb_clock of socket 1: the last node
    const char *registers1;
    uint16_t mask;
    const char *socket0 = "";  // more keys of socket 0, the boot processor
};

class NbFrequencyMask : public ::testing::TestWithParam<NbClockCase> {};

// Two nodes joined by link 0 and link 1, both ends able to run codes 0 to
// 14: the run leaves the node count in node 0, and the link runs at the
// fastest code the mask admits.
TEST_P(NbFrequencyMask, FollowsTheSlowestClockAndTheLastNode) {
    const NbClockCase &c = GetParam();
    const std::string yaml = std::string("sockets:\n  - {sb_link: 2, nb_clock: ") + c.nb0 +
                             c.socket0 + "}\n  - {nb_clock: " + c.nb1 + ", registers: {" +
                             c.registers1 +
                             "}}\nlinks:\n  - a: {socket: 0, link: 0, freq_cap: 0x7FFF}\n"
                             "    b: {socket: 1, link: 1, freq_cap: 0x7FFF}\n";
    sim::RunResult r = sim::run_scenario(sim::load_scenario_text(yaml, c.name));
    {
        sim::ActiveMachine active(r.machine);
        FamilyOps ops{};
        build_family_ops(0, &ops);
        ASSERT_EQ(ops.family_key, FAMILY_KEY_10H);
        EXPECT_EQ(ops.nb_frequency_mask(0, &ops), c.mask);
        EXPECT_EQ(ops.nb_frequency_mask(1, &ops), c.mask);  // the node is not looked at
    }
    const uint32_t code = fastest_code(c.mask);
    EXPECT_EQ((r.machine.peek(0, 0, 0x88) >> 8) & 0xF, code);
    EXPECT_EQ((r.machine.peek(1, 0, 0xA8) >> 8) & 0xF, code);
    EXPECT_EQ(test::chain_link_findings(r.check()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NbFrequencyMask,
    ::testing::Values(
        // v = minimum + 4 when the last node is halved, else 2 * minimum + 8.
        NbClockCase{"v4", "{f3xd4_fid: 1, halved: true}", "{f3xd4_fid: 1, halved: true}", "",
                    0x0007},
        NbClockCase{"v5", "{f3xd4_fid: 3, halved: true}", "{f3xd4_fid: 3, halved: true}", "",
                    0x0001},
        NbClockCase{"v6", "{f3x1fc_valid: true, f3x1fc_fid: 2}",
                    "{f3x1fc_valid: true, f3x1fc_fid: 2, halved: true}", "", 0x001F},
        NbClockCase{"v25", "{f3x1fc_valid: true, f3x1fc_fid: 21}",
                    "{f3x1fc_valid: true, f3x1fc_fid: 21, halved: true}", "", 0x3FFF},
        NbClockCase{"v27", "{f3x1fc_valid: true, f3x1fc_fid: 23}",
                    "{f3x1fc_valid: true, f3x1fc_fid: 23, halved: true}", "", 0x7FFF},
        NbClockCase{"default_v28", "{}", "{}", "", 0x7FFF},
        // F3x1FC: fid plus offset, or the fid alone when F3xA0[8] is set.
        NbClockCase{"fid_plus_offset", "{f3x1fc_valid: true, f3x1fc_fid: 4, f3x1fc_offset: 3}",
                    "{}", "", 0x1FFF},  // f = 7: v = 22
        NbClockCase{"fid_alone",
                    "{f3x1fc_valid: true, f3x1fc_fid: 4, f3x1fc_offset: 3, f3xa0_bit8: true}", "{}",
                    "", 0x03FF},  // f = 4: v = 16
        // The halved test of the last node alone chooses the formula.
        NbClockCase{"last_node_halved", "{f3xd4_fid: 4}", "{f3xd4_fid: 20, halved: true}", "",
                    0x003F},  // minimum 4 from node 0: v = 8
        NbClockCase{"first_node_halved", "{f3xd4_fid: 8, halved: true}", "{f3xd4_fid: 10}", "",
                    0x03FF},  // minimum 4 from node 0: v = 16
        // Any of F4x1E0 to F4x1F0 halves the node: here the last of them.
        NbClockCase{"halved_by_f4x1f0", "{f3xd4_fid: 1, halved: true}", "{f3xd4_fid: 1}",
                    "F4x1F0: 0x10000", 0x0007},
        // F3x1FC = 0x4: a frequency ID, but [0] clear, so F3xD4 gives the clock.
        NbClockCase{"f3x1fc_not_valid", "{f3xd4_fid: 4, f3x1fc_fid: 1}", "{}", "",
                    0x03FF},  // f = 4: v = 16
        // Without extended access F3x1FC and F4x1E0 to F4x1F0 read all ones:
        // not valid, so F3xD4, halved on every node: the slower figure.
        NbClockCase{"no_extended_access", "{f3xd4_fid: 8, f3x1fc_valid: true, f3x1fc_fid: 23}",
                    "{f3xd4_fid: 10, f3x1fc_valid: true, f3x1fc_fid: 23}", "", 0x003F,
                    ", cpuid_ecx: 0"}),  // f = 8 >> 1: v = 8
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
