// The post-run check of chains, configuration maps and links on whole runs:
// silent where the run left a sound fabric, and one finding for each fault
// put into it afterwards or left by a host hook. Then the simulated devices
// the link phase must handle with care: pending error flags, capability
// lists in any order, and family 0Fh without extended configuration access.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board/description.h"
#include "htfabric/htfabric.h"
#include "report/report.h"
#include "run/run.h"
#include "test_support.h"

namespace {

using Findings = std::vector<std::string>;

sim::RunResult run_yaml(const std::string &yaml, const std::string &name) {
    return sim::run_scenario(sim::load_scenario_text(yaml, name));
}

// Two nodes; the southbridge chain on node 0 link 2 (one device), and a chain
// of two on node 1 link 2, its second device facing up with its link 1.
constexpr const char *TWO_CHAINS = R"(
sockets:
  - {family: 10h, sb_link: 2}
  - {family: 10h}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 1}
chains:
  - socket: 0
    link: 2
    devices: [{name: southbridge}]
  - socket: 1
    link: 2
    devices:
      - {name: tunnel, unit_count: 2}
      - {name: leaf, upstream_link: 1}
host:
  bus_start: 0x10
  bus_max: 0x7F
  bus_increment: 0x20
)";

// Device registers: the slave capability at 0x40 and its link registers.
constexpr uint16_t SLAVE = 0x40;
constexpr uint16_t device_control(int link) { return uint16_t(SLAVE + 0x04 + 4 * link); }
constexpr uint16_t device_frequency(int link) { return uint16_t(SLAVE + 0x0C + 4 * link); }

struct FaultCase {
    const char *name;
    std::function<void(sim::Machine &)> fault;
    Findings findings;
};

TEST(ChainLinkCheck, FindsEachFaultPutIntoASoundFabric) {
    const sim::RunResult sound = run_yaml(TWO_CHAINS, "two chains");
    ASSERT_EQ(sound.machine.device_unit_id(1, 1), 3);  // the walk ran: 1 (2 units), then 3
    ASSERT_EQ(test::chain_link_findings(sound.check()), Findings{});
    ASSERT_TRUE(sound.check().ok());

    const FaultCase cases[] = {
        {"a node holds another map",
         [](sim::Machine &m) { m.poke(1, 1, 0xE4, 0); },
         {"maps: node 1 holds 0x00000000 in configuration map 1, node 0 holds 0x4F300213"}},
        {"maps that overlap",
         [](sim::Machine &m) {
             for (size_t s = 0; s < 2; ++s) m.poke(s, 1, 0xE8, 0x40200203);
         },
         {"maps: configuration maps 0 and 2 overlap: buses 0x10 to 0x2F and 0x20 to 0x40",
          "maps: configuration maps 1 and 2 overlap: buses 0x30 to 0x4F and 0x20 to 0x40"}},
        {"a range beyond bus_max",
         [](sim::Machine &m) {
             for (size_t s = 0; s < 2; ++s) m.poke(s, 1, 0xE4, 0x80300213);
         },
         {"chain 1: buses 0x30 to 0x80 (configuration map 1) lie outside bus_start 0x10 to "
          "bus_max 0x7F"}},
        {"the link's secondary bus is not the map's",
         [](sim::Machine &m) { m.poke(1, 0, 0xD4, 0x00003100); },
         {"chain 1: the link's secondary bus is 0x31, the map's 0x30",
          "chain 1: device 0 (unit ID 1) does not answer at bus 0x30 device 1: the request does "
          "not reach the chain",
          "chain 1: device 1 (unit ID 3) does not answer at bus 0x30 device 3: the request does "
          "not reach the chain"}},
        {"a device answers in front of another",
         [](sim::Machine &m) { m.poke_device(1, 0, SLAVE, m.peek_device(1, 0, SLAVE) | 3u << 16); },
         {"chain 1: device 1 (unit ID 3) does not answer at bus 0x30 device 3: device 0 claims "
          "it first"}},
        {"Master Host names the other link",
         [](sim::Machine &m) {
             m.poke_device(1, 1, SLAVE, m.peek_device(1, 1, SLAVE) & ~(1u << 26));
         },
         {"chain 1: device 1 (unit ID 3): Master Host names link 0, its upstream link is link 1"}},
        {"node 1 no longer routes to node 0",
         [](sim::Machine &m) { m.poke(1, 0, 0x40, 0x00040201); },
         {"chain 1: device 0 (unit ID 1) does not answer at bus 0x30 device 1: the answer does "
          "not return to node 0",
          "chain 1: device 1 (unit ID 3) does not answer at bus 0x30 device 3: the answer does "
          "not return to node 0"}},
        {"one end transmits another width",
         [](sim::Machine &m) { m.poke(0, 0, 0x84, m.peek(0, 0, 0x84) & ~(7u << 28)); },
         {"link socket 0 link 0 <-> socket 1 link 1: socket 0 link 0 transmits 8 bits but socket "
          "1 link 1 receives 16 bits"}},
        {"a device end at another frequency",
         [](sim::Machine &m) {
             m.poke_device(1, 1, device_frequency(1),
                           m.peek_device(1, 1, device_frequency(1)) ^ 0x100);
         },
         {"link chain 1 device 0 link 1 <-> chain 1 device 1 link 1: the frequencies differ: "
          "chain 1 device 0 link 1 1000 MHz, chain 1 device 1 link 1 1200 MHz"}},
        {"both ends wider than they can carry",
         [](sim::Machine &m) {
             m.poke(0, 0, 0xC4, (m.peek(0, 0, 0xC4) & ~(0x77u << 16)));  // can do 8 bits
         },
         {"link socket 0 link 2 <-> chain 0 device 0 link 0: socket 0 link 2 to chain 0 device 0 "
          "link 0 at 16 bits is beyond what the ends can do (out 8 bits, in 16 bits)",
          "link socket 0 link 2 <-> chain 0 device 0 link 0: chain 0 device 0 link 0 to socket 0 "
          "link 2 at 16 bits is beyond what the ends can do (out 16 bits, in 8 bits)"}},
        {"a frequency neither end lists",
         [](sim::Machine &m) {
             m.poke(0, 0, 0x88, (m.peek(0, 0, 0x88) & ~0xF00u) | 12u << 8);
             m.poke(1, 0, 0xA8, (m.peek(1, 0, 0xA8) & ~0xF00u) | 12u << 8);
         },
         {"link socket 0 link 0 <-> socket 1 link 1: 2200 MHz is not in the frequency "
          "capabilities of both ends"}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine machine = sound.machine;
        c.fault(machine);
        const sim::FabricCheck check = machine.check_fabric(sound.buses);
        EXPECT_EQ(test::chain_link_findings(check), c.findings);
        EXPECT_FALSE(check.ok());
    }
}

// Every write is held to the registers the phases own: a write that reaches
// any other register, and bits outside the owned fields that leave their
// reset value, are findings; so are totals in F0x60 that disagree with the
// nodes. Each fault is a write put into a sound run afterwards, through the
// configuration mechanism as the module makes it (family 10h with extended
// access, family 0Fh without), or a value poked in.
TEST(RegisterCheck, FindsEachWriteOutsideTheOwnedRegisters) {
    const sim::RunResult sound = run_yaml(TWO_CHAINS, "two chains");
    ASSERT_EQ(sound.check().registers, Findings{});
    std::string family_0fh = TWO_CHAINS;
    for (size_t at; (at = family_0fh.find("10h")) != std::string::npos;) {
        family_0fh.replace(at, 3, "0Fh");
    }
    const sim::RunResult sound_0fh = run_yaml(family_0fh, "two chains, family 0Fh");
    ASSERT_EQ(sound_0fh.check().registers, Findings{});
    const auto node = [](unsigned n, unsigned function, unsigned offset) {
        return (24u + n) << 15 | function << 12 | offset;
    };
    const uint32_t device_1 = 0x30u << 20 | 3u << 15;  // chain 1's second device, unit ID 3
    const FaultCase cases[] = {
        {"the routing entry of a ninth target",
         [&](sim::Machine &m) { m.config_write(node(0, 0, 0x60), m.peek(0, 0, 0x60)); },
         {}},
        {"a write to the expansion ROM base",
         [&](sim::Machine &m) { m.config_write(node(1, 0, 0x30), 1); },
         {"node 1 F0x30: written by the run, a register no phase of the module owns (final "
          "0x00000001, reset 0x00000000)"}},
        {"a write to F3x1FC, extended access on",
         [&](sim::Machine &m) {
             m.wrmsr(0xC001001F, uint64_t{1} << 46);
             m.config_write(node(0, 3, 0x1FC), 0);
         },
         {"node 0 F3x1FC (northbridge clock): written by the run, a register no phase of the "
          "module owns (final 0x00000000, reset 0x00000000)"}},
        {"the node limit one bit off",
         [&](sim::Machine &m) { m.config_write(node(0, 0, 0x68), 1u << 15 | 1u << 14); },
         {"node 0 F0x68 (node limits): bits 0x00004000 changed outside the fields the module "
          "owns (final 0x0000C000, reset 0x00000000)"}},
        {"a link's CRC flags cleared",
         [&](sim::Machine &m) { m.poke(0, 0, 0x84, m.peek(0, 0, 0x84) ^ 1u << 8); },
         {"node 0 F0x84 (link control): bits 0x00000100 changed outside the fields the module "
          "owns (final " +
          [&] {
              char t[16];
              std::snprintf(t, sizeof t, "0x%08X", sound.machine.peek(0, 0, 0x84) ^ 1u << 8);
              return std::string(t);
          }() +
          ", reset " +
          [&] {
              char t[16];
              std::snprintf(t, sizeof t, "0x%08X", sound.machine.peek_reset(0, 0, 0x84));
              return std::string(t);
          }() +
          ")"}},
        {"a device register outside its capabilities",
         [&](sim::Machine &m) { m.config_write(device_1 | 0x3C, 0x0B); },
         {"chain 1 device 1 register 0x3C: written by the run, a register no phase of the module "
          "owns (final 0x0000000B, reset 0x00000000)"}},
        {"a device's unit ID field is owned, its link type is not",
         [&](sim::Machine &m) {
             m.config_write(device_1 | SLAVE, m.peek_device(1, 1, SLAVE));
             m.poke_device(1, 1, SLAVE, m.peek_device(1, 1, SLAVE) ^ 1u << 29);
         },
         {"chain 1 device 1 register 0x40 (slave capability): bits 0x20000000 changed outside the "
          "fields the module owns (final 0x24230008, reset 0x00200008)"}},
        {"a core count one too many",
         [&](sim::Machine &m) { m.poke(1, 0, 0x60, m.peek(1, 0, 0x60) + (1u << 16)); },
         {"node 1 F0x60 0x00080011: core count 9, the nodes have 8"}},
        {"a node count one too few",
         [&](sim::Machine &m) { m.poke(1, 0, 0x60, m.peek(1, 0, 0x60) & ~0x70u); },
         {"node 1 F0x60 0x00070001: node count 1, the fabric has 2"}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine machine = sound.machine;
        c.fault(machine);
        const sim::FabricCheck check = machine.check_fabric(sound.buses);
        EXPECT_EQ(check.registers, c.findings);
        EXPECT_EQ(check.ok(), c.findings.empty());
    }
    // Without extended access (family 0Fh) the register bits [11:8] are
    // dropped: a write meant for F0x170 reaches F0x70.
    sim::Machine machine = sound_0fh.machine;
    machine.config_write(node(0, 0, 0x170), 0);
    EXPECT_EQ(machine.check_fabric(sound_0fh.buses).registers,
              Findings{"node 0 F0x70 (reserved, reached by F0x170 + 4l without extended access): "
                       "written by the run, a register no phase of the module owns (final "
                       "0x00000000, reset 0x00000000)"});
}

// A host hook can leave the fabric unsound; the module trusts it, the check
// does not.
TEST(ChainLinkCheck, FindsWhatHostHooksLeave) {
    struct Case {
        const char *name;
        const char *host;
        Findings findings;
    };
    const Case cases[] = {
        {"a bus range over the southbridge chain's",
         "  bus_range: [{node: 1, link: 2, secondary: 0x20, subordinate: 0x2F}]\n",
         {"maps: configuration maps 0 and 1 overlap: buses 0x10 to 0x2F and 0x20 to 0x2F"}},
        {"a device end set to receive another width",
         "  device_port_set: [{node: 1, depth: 1, width_in: 8}]\n",
         {"link chain 1 device 0 link 1 <-> chain 1 device 1 link 1: chain 1 device 0 link 1 "
          "transmits 16 bits but chain 1 device 1 link 1 receives 8 bits"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const sim::RunResult r = run_yaml(std::string(TWO_CHAINS) + c.host, c.name);
        EXPECT_EQ(test::chain_link_findings(r.check()), c.findings);
    }
}

// What the module cannot tell from a sound chain, the check can: a host's
// unit-ID list that puts a device of bus 0 onto a northbridge's device
// number, and a southbridge field naming a coherent link, on which the first
// configuration map is then spent.
TEST(ChainLinkCheck, FindsNorthbridgeUnitIdsOnBus0AndMapsSpentOnCoherentLinks) {
    struct Case {
        const char *name;
        std::string yaml;
        Findings findings;
    };
    const std::string one_device_on_bus_0 = R"(
sockets:
  - {family: 10h, sb_link: 2}
chains:
  - socket: 0
    link: 2
    devices: [{unit_count: 2}]
host:
  bus_start: 0
)";
    std::string sb_on_coherent_link = TWO_CHAINS;
    sb_on_coherent_link.replace(sb_on_coherent_link.find("sb_link: 2"), 10, "sb_link: 0");
    const Case cases[] = {
        {"the walk keeps bus 0 below 24", one_device_on_bus_0, {}},
        {"a list renumbers to unit ID 23, reaching 24",
         one_device_on_bus_0 +
             "  unit_id_list: [{link: 2, renumber: [{device: 0, unit_id: 23}], chain: [{device: "
             "23}]}]\n",
         {"chain 0: device 0 (unit ID 23) reaches device number 24 of bus 0x00, where the "
          "northbridges answer at 24 to 31"}},
        {"a list renumbers to unit ID 30",
         one_device_on_bus_0 +
             "  unit_id_list: [{link: 2, renumber: [{device: 0, unit_id: 30}], chain: []}]\n",
         {"chain 0: device 0 (unit ID 30) reaches device number 31 of bus 0x00, where the "
          "northbridges answer at 24 to 31"}},
        {"the southbridge field names the coherent link",
         sb_on_coherent_link,
         {"maps: configuration map 0 sends buses 0x10 to 0x2F to node 0 link 0, a coherent "
          "link: no chain is there"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const sim::RunResult r = run_yaml(c.yaml, c.name);
        EXPECT_EQ(test::chain_link_findings(r.check()), c.findings);
        EXPECT_EQ(r.check().ok(), c.findings.empty());
    }
}

// A device the walk gave no unit ID because its units would not fit: the
// note says where the chain's unit IDs end and why, bus 0 ending at 23 for
// the northbridges at 24 to 31. A device that would fit says nothing more.
TEST(ChainLinkCheck, SaysWhyTheWalkGaveADeviceNoUnitId) {
    auto chain_of = [](int bus_start, int first_units, int second_units) {
        return "sockets:\n  - {family: 10h, sb_link: 2}\nchains:\n  - socket: 0\n    link: 2\n"
               "    devices: [{unit_count: " +
               std::to_string(first_units) + "}, {unit_count: " + std::to_string(second_units) +
               "}]\nhost:\n  bus_start: " + std::to_string(bus_start) + "\n";
    };
    const struct {
        const char *name;
        std::string yaml;
        std::vector<std::string> notes;
    } cases[] = {
        {"bus 0: units 17 to 26 pass 23",
         chain_of(0, 16, 10),
         {"device 1 keeps unit ID 0: not enumerated (it would need unit IDs 17 to 26, past unit "
          "ID 23, the last of a chain on bus 0x00: devices 24 to 31 of bus 0 are the "
          "northbridges of the processor nodes)"}},
        {"bus 0: unit 24 alone passes 23",
         chain_of(0, 23, 1),
         {"device 1 keeps unit ID 0: not enumerated (it would need unit ID 24, past unit ID 23, "
          "the last of a chain on bus 0x00: devices 24 to 31 of bus 0 are the northbridges of "
          "the processor nodes)"}},
        {"bus 0: units up to 23 fit", chain_of(0, 16, 7), {}},
        {"bus 0x40: units 17 to 31 pass 30",
         chain_of(0x40, 16, 15),
         {"device 1 keeps unit ID 0: not enumerated (it would need unit IDs 17 to 31, past unit "
          "ID 30, the last the walk hands out: unit ID 31 is never given)"}},
        {"bus 0x40: units up to 30 fit", chain_of(0x40, 16, 14), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const sim::RunResult r = run_yaml(c.yaml, c.name);
        ASSERT_EQ(r.check().chains.size(), 1u);
        EXPECT_EQ(r.check().chains[0].notes, c.notes);
    }
}

// Width capability codes the module reads as a width (3: 32 bits; 2, 6, 7:
// the 8 bits every link comes up at) are what the check holds the chosen
// widths to as well: a link sized from them is sound.
TEST(ChainLinkCheck, CapabilityCodesThatNameNoWidthAllowEightBits) {
    const sim::RunResult r = run_yaml(R"(
sockets:
  - {family: 10h, sb_link: 2}
chains:
  - socket: 0
    link: 2
    host: {width_in_code: 7, width_out_code: 6}
    devices:
      - link0: {width_in_code: 3, width_out_code: 2}
host:
  bus_start: 0x10
)",
                                      "no width");
    EXPECT_EQ(r.machine.peek(0, 0, 0xC4) >> 24, 0x00u);  // 8 bits each way
    EXPECT_EQ(test::chain_link_findings(r.check()), Findings{});
}

// The link phase writes a device's frequency with the error flags [14:12]
// written as 0, so that pending errors stay; the Retry Mode and Gen3 searches
// end in a list that loops after the slave capability, past foreign ones.
TEST(DeviceLinks, PendingErrorsStayAndSearchesEndInALoopingList) {
    const sim::RunResult r = run_yaml(R"(
sockets:
  - {family: 10h, sb_link: 2}
chains:
  - socket: 0
    link: 2
    host: {freq_cap: 0x0FFF}
    devices:
      - capabilities:
          - {id: 0x05, offset: 0x40}
          - {header: 0x28000008, offset: 0x48}
          - {kind: slave, offset: 0x80}
          - {id: 0x09, offset: 0xA0}
        capability_loop_to: 1
        link0: {errors: 0b111, freq_cap: 0x0FFF}
)",
                                      "pending");
    EXPECT_EQ(r.machine.device_unit_id(0, 0), 1);  // the walk found the slave at 0x80
    const uint32_t frequency = r.machine.peek_device(0, 0, 0x80 + 0x0C);
    const uint32_t code = frequency >> 8 & 0xF;
    EXPECT_GT(code, 6u);                 // a fast code was chosen...
    EXPECT_EQ(frequency >> 12 & 7, 7u);  // ...and the pending flags are still set
    EXPECT_EQ(r.machine.peek(0, 0, 0xC8) >> 8 & 0xF, code);
    // Neither capability is in the list: both warnings, and the run ended.
    EXPECT_EQ(r.events_with_code(EVT_NO_RETRY_CAPABILITY).size(), 1u);
    EXPECT_EQ(r.events_with_code(EVT_NO_GEN3_CAPABILITY).size(), 1u);
    EXPECT_EQ(test::chain_link_findings(r.check()), Findings{});
}

// Family 0Fh has neither the per-link retry and Gen3 enables F0x130 + 4l and
// F0x170 + 4l nor extended configuration access: the CF8 mechanism would
// carry those writes to F0x30 + 4l and F0x70 + 4l (the expansion ROM base,
// the capabilities pointer). The link phase makes none of them, not even a
// read there, also when the processor reports extended configuration space
// and the module sets MSR C001_001F bit 46 around its accesses.
TEST(DeviceLinks, Family0FhMakesNoRetryOrGen3Access) {
    for (const char *ecx : {"", ", cpuid_ecx: 0x00003001"}) {
        SCOPED_TRACE(ecx);
        const sim::Scenario scenario = sim::load_scenario_text(
            std::string("sockets: [{family: 0Fh, sb_link: 1") + ecx + R"(}, {family: 0Fh}]
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 2}
)",
            "0fh");
        sim::Machine machine(scenario.machine);
        const sim::RunLog log = sim::run_module(machine, scenario.host);
        for (const sim::TraceEntry &e : log.accesses) {
            const unsigned offset = e.address & 0xFFF;
            const bool northbridge = (e.address >> 20) == 0 && ((e.address >> 15) & 0x1F) >= 24;
            const bool function0 = ((e.address >> 12) & 7) == 0;
            EXPECT_FALSE(northbridge && function0 &&
                         ((offset >= 0x30 && offset <= 0x3C) || (offset >= 0x70 && offset <= 0x7C)))
                << std::hex << e.address;
        }
        EXPECT_EQ(test::chain_link_findings(machine.check_fabric(scenario.host.buses())),
                  Findings{});
        const std::string text = sim::text_report(scenario, machine, log);
        EXPECT_NE(
            text.find("node 0 link 0: in 16 bits, out 16 bits, 1000 MHz (until the next warm "
                      "reset: in 8 bits, out 8 bits, 200 MHz); no extended configuration access "
                      "(family 0Fh): the retry and Gen3 writes made none"),
            std::string::npos)
            << text;
    }
}

}  // namespace
