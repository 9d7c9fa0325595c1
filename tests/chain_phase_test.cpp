// The chain phase on simulated machines: bus ranges and configuration maps,
// the unit-ID walk with its limits and endings, host unit-ID lists, and the
// port pairs handed on to the link phase.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "chains/chains.h"
#include "coherent/coherent.h"
#include "core/phases.h"
#include "family/family_ops.h"
#include "model/registers.h"
#include "run/run.h"
#include "test_support.h"

namespace {

using namespace htfabric;

// An event as "class code: data bytes", e.g. "5 0x2006: 0 2 1".
std::string event_text(const sim::Event &e) {
    char head[16];
    std::snprintf(head, sizeof head, "%u 0x%04X:", unsigned(e.event_class), unsigned(e.code));
    std::string text = head;
    for (uint8_t b : e.data) text += " " + std::to_string(b);
    return text;
}

using Events = std::vector<std::string>;

// One run up to the end of the chain phase, as the entry runs it, on the
// machine and host of a description. `prepare` may change the fabric state
// or the host block just before the chain phase starts.
struct ChainRun {
    using Prepare = std::function<void(FabricState &, HostParams &)>;

    explicit ChainRun(const std::string &yaml, const Prepare &prepare = {})
        : scenario(sim::load_scenario_text(yaml, "chains")), machine(scenario.machine) {
        sim::ActiveMachine bound(machine);
        sim::HostBinding binding(scenario.host);
        HostParams host = *binding.params();
        build_family_ops(0, &ops);
        state.host = &host;
        state.ops = &ops;
        state.mp_limit = ops.max_nodes;
        state.last_node = 0;
        ops.check_mp_capability(0, &state, &ops);
        run_coherent_phase(&state);
        state.next_bus = host.bus_start;
        state.cfg_maps_used = 0;
        if (prepare) prepare(state, host);
        run_chain_phase(&state);
        state.host = nullptr;
        for (const sim::Event &e : binding.events()) events.push_back(event_text(e));
    }

    uint32_t map(size_t socket, int index) const {
        return machine.peek(socket, 1, static_cast<uint16_t>(0xE0 + 4 * index));
    }
    // B + 0x14 of a processor link: the link's bus numbers.
    uint32_t link_buses(size_t socket, uint8_t link) const {
        const uint8_t function = link < 4 ? 0 : 4;
        return machine.peek(socket, function,
                            static_cast<uint16_t>(0x80 + 0x20 * (link % 4) + 0x14));
    }
    uint8_t unit_id(size_t chain, size_t device) const {
        return machine.device_unit_id(chain, device);
    }
    const PortRecord &port(int index) const { return state.ports[index]; }
    sim::FabricCheck check() const { return machine.check_fabric(scenario.host.buses()); }
    // What the post-run check finds wrong with the maps, chains and links.
    std::vector<std::string> findings() const { return test::chain_link_findings(check()); }

    sim::Scenario scenario;
    sim::Machine machine;
    FamilyOps ops{};
    FabricState state{};
    Events events;
};

// The slave capability sits at 0x40 of every simulated device.
constexpr uint32_t slave_at(uint8_t bus, uint8_t device) {
    return uint32_t(bus) << 20 | uint32_t(device) << 15 | 0x40;
}

constexpr uint32_t map_value(uint8_t secondary, uint8_t subordinate, uint8_t node, uint8_t link) {
    return uint32_t(subordinate) << 24 | uint32_t(secondary) << 16 | uint32_t(link) << 8 |
           uint32_t(node) << 4 | 3;
}

// One family 10h socket whose southbridge is on link 0, with one chain of one
// device on each of links 0 to `chains` - 1, and the given host block.
std::string chains_of_one_device(int chains, const std::string &host) {
    std::string yaml = "sockets:\n  - {family: 10h, sb_link: 0}\nchains:\n";
    for (int l = 0; l < chains; ++l) {
        yaml += "  - {socket: 0, link: " + std::to_string(l) + ", devices: [{}]}\n";
    }
    return yaml + "host:\n" + host;
}

std::string one_chain(const std::string &devices, const std::string &host = "  bus_start: 0x40\n",
                      const std::string &extra = "") {
    return "sockets:\n  - {family: 10h, sb_link: 2}\nchains:\n  - socket: 0\n    link: 2\n" +
           extra + "    devices:\n" + devices + "host:\n" + host;
}

// ---- Bus ranges and configuration maps ----

struct BusRangeCase {
    const char *name;
    int chains;
    std::string host;
    std::vector<uint32_t> maps;  // F1xE0 to F1xEC
    uint8_t next_bus;
    std::vector<uint8_t> unit_ids;  // of each chain's device
    Events events;
    std::vector<std::string> findings = {};  // of the post-run check
};

TEST(ChainBuses, AutomaticRangesAndTheirLimits) {
    const BusRangeCase cases[] = {
        {"three chains, then the cursor reaches bus_max",
         4,
         "  {bus_start: 0x10, bus_increment: 0x10, bus_max: 0x40}\n",
         {map_value(0x10, 0x1F, 0, 0), map_value(0x20, 0x2F, 0, 1), map_value(0x30, 0x3F, 0, 2), 0},
         0x40,
         {1, 1, 1, 0},
         {"5 0x2006: 0 0 0", "5 0x2006: 0 1 0", "5 0x2006: 0 2 0", "2 0x2003: 0 3 64"}},
        {"the fifth chain finds every map in use",
         5,
         "  {bus_start: 0, bus_increment: 0x20, bus_max: 0xFF}\n",
         {map_value(0x00, 0x1F, 0, 0), map_value(0x20, 0x3F, 0, 1), map_value(0x40, 0x5F, 0, 2),
          map_value(0x60, 0x7F, 0, 3)},
         0x80,
         {1, 1, 1, 1, 0},
         {"5 0x2006: 0 0 0", "5 0x2006: 0 1 0", "5 0x2006: 0 2 0", "5 0x2006: 0 3 0",
          "2 0x2004: 0 4"}},
        {"a range may run past bus_max",
         1,
         "  {bus_start: 0x3F, bus_increment: 0x10, bus_max: 0x40}\n",
         {map_value(0x3F, 0x4E, 0, 0), 0, 0, 0},
         0x4F,
         {1},
         {"5 0x2006: 0 0 0"},
         // The check holds ranges to bus_max, though the module allows this one.
         {"chain 0: buses 0x3F to 0x4E (configuration map 0) lie outside bus_start 0x3F to "
          "bus_max 0x40"}},
        // An automatic range never wraps: it ends at bus 0xFF, and once the
        // cursor would pass 0xFF no bus is left for this chain or any later one.
        {"ranges end at bus 0xFF and then no bus is left",
         4,
         "  {bus_start: 0x80, bus_increment: 0x40, bus_max: 0xFF}\n",
         {map_value(0x80, 0xBF, 0, 0), map_value(0xC0, 0xFF, 0, 1), 0, 0},
         0xFF,
         {1, 1, 0, 0},
         {"5 0x2006: 0 0 0", "5 0x2006: 0 1 0", "2 0x2003: 0 2 255", "2 0x2003: 0 3 255"}},
        {"a range that would pass bus 0xFF is cut there",
         2,
         "  {bus_start: 0xF0, bus_increment: 0x20, bus_max: 0xFF}\n",
         {map_value(0xF0, 0xFF, 0, 0), 0, 0, 0},
         0xFF,
         {1, 0},
         {"5 0x2006: 0 0 0", "2 0x2003: 0 1 255"}},
        {"a range whose end is exactly 0xFF ends at bus 0xFE",
         2,
         "  {bus_start: 0xEF, bus_increment: 0x10, bus_max: 0xFF}\n",
         {map_value(0xEF, 0xFE, 0, 0), 0, 0, 0},
         0xFF,
         {1, 0},
         {"5 0x2006: 0 0 0", "2 0x2003: 0 1 255"}},
        // The bus test comes first: with neither a bus nor a map left, the
        // chain reports the buses.
        {"neither a bus nor a map left",
         5,
         "  {bus_start: 0, bus_increment: 0x20, bus_max: 0x80}\n",
         {map_value(0x00, 0x1F, 0, 0), map_value(0x20, 0x3F, 0, 1), map_value(0x40, 0x5F, 0, 2),
          map_value(0x60, 0x7F, 0, 3)},
         0x80,
         {1, 1, 1, 1, 0},
         {"5 0x2006: 0 0 0", "5 0x2006: 0 1 0", "5 0x2006: 0 2 0", "5 0x2006: 0 3 0",
          "2 0x2003: 0 4 128"}},
        // The increment is a byte and 0 is 256 buses: the first chain gets the
        // rest of the bus space, and no bus is left for a later one.
        {"an increment of 0 is 256 buses",
         2,
         "  {bus_start: 0x10, bus_increment: 0, bus_max: 0xFF}\n",
         {map_value(0x10, 0xFF, 0, 0), 0, 0, 0},
         0xFF,
         {1, 0},
         {"5 0x2006: 0 0 0", "2 0x2003: 0 1 255"}},
        {"an increment of 0 from bus 0: the whole bus space",
         2,
         "  {bus_start: 0, bus_increment: 0, bus_max: 0xFF}\n",
         {map_value(0x00, 0xFF, 0, 0), 0, 0, 0},
         0xFF,
         {1, 0},
         {"5 0x2006: 0 0 0", "2 0x2003: 0 1 255"}},
    };
    for (const BusRangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ChainRun r(chains_of_one_device(c.chains, c.host));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r.map(0, i), c.maps[i]) << "map " << i;
        EXPECT_EQ(r.machine.peek(0, 1, 0xF0), 0u);  // nothing beyond the fourth map
        EXPECT_EQ(r.state.next_bus, c.next_bus);
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.findings(), c.findings);
        // The link of each chain with a map has its secondary bus; a chain
        // without one is left as reset left it.
        for (int l = 0; l < c.chains; ++l) {
            const uint32_t m = l < 4 ? c.maps[l] : 0;
            EXPECT_EQ(r.link_buses(0, uint8_t(l)), m ? (m >> 16 & 0xFF) << 8 : 0u) << "link " << l;
            EXPECT_EQ(r.unit_id(size_t(l), 0), c.unit_ids[l]) << "link " << l;
        }
    }
}

// The host's ranges are used as given, past bus_max, and leave the cursor
// where it was; with all four maps in use the host's range gets no map either.
TEST(ChainBuses, HostRangesKeepTheCursorAndNeedAMapToo) {
    const std::string yaml = chains_of_one_device(6, R"(  bus_start: 0x10
  bus_increment: 0x10
  bus_max: 0x30
  bus_range:
    - {link: 1, secondary: 0xA0, subordinate: 0xAF}
    - {link: 4, secondary: 0xB0, subordinate: 0xBF}
    - {link: 5, secondary: 0xC0, subordinate: 0xCF}
)");
    const ChainRun r(yaml);
    EXPECT_EQ(r.map(0, 0), map_value(0x10, 0x1F, 0, 0));
    EXPECT_EQ(r.map(0, 1), map_value(0xA0, 0xAF, 0, 1));
    EXPECT_EQ(r.map(0, 2), map_value(0x20, 0x2F, 0, 2));  // the cursor did not move for link 1
    EXPECT_EQ(r.map(0, 3), map_value(0xB0, 0xBF, 0, 4));
    EXPECT_EQ(r.machine.peek(0, 1, 0xF0), 0u);
    EXPECT_EQ(r.state.cfg_maps_used, 4);
    EXPECT_EQ(r.state.next_bus, 0x30);
    EXPECT_EQ(r.events, (Events{"5 0x2006: 0 0 0", "5 0x2006: 0 1 0", "5 0x2006: 0 2 0",
                                "2 0x2003: 0 3 48", "5 0x2006: 0 4 0", "2 0x2004: 0 5"}));
    // Link 5 is sublink 1 of link 1, its block in function 4: untouched, and
    // its device never addressed.
    EXPECT_EQ(r.link_buses(0, 5), 0u);
    EXPECT_EQ(r.unit_id(5, 0), 0);
    EXPECT_EQ(r.unit_id(1, 0), 1);
    EXPECT_EQ(r.unit_id(4, 0), 1);
    EXPECT_EQ(r.state.link_count, 4);
    // The host's ranges are trusted; the check still holds them to bus_max.
    EXPECT_EQ(r.findings(),
              (std::vector<std::string>{"chain 1: buses 0xA0 to 0xAF (configuration map 1) lie "
                                        "outside bus_start 0x10 to bus_max 0x30",
                                        "chain 4: buses 0xB0 to 0xBF (configuration map 3) lie "
                                        "outside bus_start 0x10 to bus_max 0x30"}));
}

// Every node holds every map; family 0Fh also puts the subordinate bus into
// the link's bus register, family 10h leaves that field as it was.
TEST(ChainBuses, MapsOnEveryNodeAndTheLinkBusRegisterPerFamily) {
    struct Case {
        const char *family;
        uint32_t node0_link1;  // F0xB4
        uint32_t node1_link2;  // F0xD4
    };
    const Case cases[] = {
        {"10h", 0x00772000, 0x00004000},
        {"0Fh", 0x003F2000, 0x005F4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.family);
        const std::string f = c.family;
        const ChainRun r(R"(
sockets:
  - {family: )" + f + R"(, sb_link: 1, registers: {F0xB4: 0x00770000}}
  - {family: )" + f + R"(}
links:
  - a: {socket: 0, link: 0}
    b: {socket: 1, link: 0}
chains:
  - {socket: 0, link: 1, devices: [{unit_count: 2}]}
  - {socket: 1, link: 2, devices: [{upstream_link: 1}, {}]}
host: {bus_start: 0x20, bus_increment: 0x20}
)");
        EXPECT_EQ(r.state.last_node, 1);
        for (size_t s = 0; s < 2; ++s) {
            EXPECT_EQ(r.map(s, 0), map_value(0x20, 0x3F, 0, 1)) << "socket " << s;
            EXPECT_EQ(r.map(s, 1), map_value(0x40, 0x5F, 1, 2)) << "socket " << s;
            EXPECT_EQ(r.map(s, 2), 0u);
        }
        EXPECT_EQ(r.machine.peek(0, 0, 0xB4), c.node0_link1);
        EXPECT_EQ(r.machine.peek(1, 0, 0xD4), c.node1_link2);
        // The chain behind node 1 was reached through node 0's map and routing.
        EXPECT_EQ(r.unit_id(1, 0), 1);
        EXPECT_EQ(r.unit_id(1, 1), 2);
        EXPECT_EQ(r.events, (Events{"5 0x1004: 0 0 1", "5 0x2006: 0 1 0", "5 0x2006: 1 2 1"}));
        EXPECT_TRUE(r.check().ok());
    }
}

// ---- Which links are enumerated ----

TEST(ChainLinks, TheSouthbridgeChainComesFirstAndOnlyOnce) {
    struct Case {
        const char *name;
        const char *excluded;
        std::vector<uint32_t> maps;
        Events events;
    };
    const Case cases[] = {
        {"nothing excluded",
         "[]",
         {map_value(0x00, 0x3F, 0, 2), map_value(0x40, 0x7F, 0, 1), 0},
         {"5 0x2006: 0 2 0", "5 0x2006: 0 1 0"}},
        {"every link excluded",
         "[{node: 0}]",
         {map_value(0x00, 0x3F, 0, 2), 0, 0},
         {"5 0x2006: 0 2 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ChainRun r(std::string(R"(
sockets:
  - {family: 10h, sb_link: 2}
chains:
  - {socket: 0, link: 1, devices: [{}]}
  - {socket: 0, link: 2, devices: [{}]}
host:
  link_excluded: )") + c.excluded +
                         "\n");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r.map(0, i), c.maps[i]) << "map " << i;
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.findings(), std::vector<std::string>{});
    }
    // The hook is asked about every link, the southbridge link included.
    auto scenario = sim::load_scenario_text(R"(
sockets:
  - {family: 10h, sb_link: 2}
chains:
  - {socket: 0, link: 2, devices: [{}]}
host:
  link_excluded: []
)",
                                            "asked");
    const sim::RunResult run = sim::run_scenario(scenario);
    std::vector<uint32_t> asked;
    for (const sim::HookCall &call : run.calls_of("link_excluded")) {
        if (call.args[0] == 0) asked.push_back(call.args[1]);
    }
    // Discovery asks first (links 0 to 7), then the chain phase.
    EXPECT_EQ(asked, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(run.machine.device_unit_id(0, 0), 1);
}

// Family 0Fh has links 0 to 2; a southbridge field naming another link
// points at no link block, and nothing is written for it: the real chain
// gets configuration map 0. Link 3 is the first such value.
TEST(ChainLinks, ASouthbridgeLinkTheFamilyLacksIsLeftAlone) {
    for (const unsigned sb : {3u, 5u}) {
        SCOPED_TRACE("southbridge field " + std::to_string(sb));
        const ChainRun r(
            "sockets:\n  - {family: 0Fh, registers: {F0x64: " + std::to_string(sb << 8) +
            "}}\nchains:\n  - {socket: 0, link: 1, devices: [{}]}\n");
        EXPECT_EQ(r.map(0, 0), map_value(0x00, 0x3F, 0, 1));
        EXPECT_EQ(r.map(0, 1), 0u);
        EXPECT_EQ(r.events, (Events{"5 0x2006: 0 1 0"}));
        EXPECT_EQ(r.findings(), std::vector<std::string>{});
        const uint8_t function = sim::regs::link_block_function(sb);
        const uint16_t block = sim::regs::link_block_offset(sb);
        for (const sim::RegisterValue &reg : r.machine.written_registers(0)) {
            EXPECT_FALSE(reg.function == function && reg.offset >= block &&
                         reg.offset < block + 0x20)
                << "F" << int(reg.function) << "x" << std::hex << reg.offset;
        }
    }
}

// ---- The automatic walk ----

// Unit IDs 1, 2, 4 for unit counts 1, 2, 1; each pair's upstream end is the
// processor link or the previous device's other link.
TEST(ChainWalk, UnitIdsInChainOrderAndThePortPairs) {
    const ChainRun r(one_chain(R"(      - {unit_count: 1, upstream_link: 1}
      - {unit_count: 2, upstream_link: 0}
      - {unit_count: 1, upstream_link: 1}
)"));
    EXPECT_EQ(r.unit_id(0, 0), 1);
    EXPECT_EQ(r.unit_id(0, 1), 2);
    EXPECT_EQ(r.unit_id(0, 2), 4);
    EXPECT_EQ(r.events, (Events{"5 0x2006: 0 2 2"}));
    ASSERT_EQ(r.state.link_count, 3);

    struct End {
        uint8_t kind, link, node, host_link, depth;
        uint32_t cap_addr;
    };
    const End expected[] = {
        {PORT_CPU, 2, 0, 0, 0, 0},                 // the processor link
        {PORT_IO, 1, 0, 2, 0, slave_at(0x40, 1)},  // depth 0, upstream link 1
        {PORT_IO, 0, 0, 2, 0, slave_at(0x40, 1)},  // depth 0's other link
        {PORT_IO, 0, 0, 2, 1, slave_at(0x40, 2)},  // depth 1, upstream link 0
        {PORT_IO, 1, 0, 2, 1, slave_at(0x40, 2)},  // 1 - upstream link of depth 1
        {PORT_IO, 1, 0, 2, 2, slave_at(0x40, 4)},  // depth 2, upstream link 1
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("port " + std::to_string(i));
        const PortRecord &p = r.port(i);
        EXPECT_EQ(p.kind, expected[i].kind);
        EXPECT_EQ(p.link, expected[i].link);
        EXPECT_EQ(p.node, expected[i].node);
        if (i == 0) continue;  // a processor end has no host link, depth or capability here
        EXPECT_EQ(p.host_link, expected[i].host_link);
        EXPECT_EQ(p.depth, expected[i].depth);
        EXPECT_EQ(p.cap_addr, expected[i].cap_addr);
    }
    EXPECT_EQ(r.findings(), std::vector<std::string>{});
}

struct WalkCase {
    const char *name;
    std::string yaml;
    std::vector<uint8_t> unit_ids;  // read back from the devices
    uint8_t pairs;
    Events events;
    std::vector<std::string> findings = {};  // of the post-run check
};

TEST(ChainWalk, HowAWalkEnds) {
    const WalkCase cases[] = {
        {"an empty chain keeps its map", one_chain("      []\n"), {}, 0, {"5 0x2006: 0 2 255"}},
        {"bus 0: a device reaching 25 is refused",
         one_chain("      - {unit_count: 20}\n      - {unit_count: 4}\n", "  bus_start: 0\n"),
         {1, 0},
         1,
         {"2 0x2001: 0 2 1 21 4", "5 0x2006: 0 2 0"}},
        {"another bus: the same device is accepted",
         one_chain("      - {unit_count: 20}\n      - {unit_count: 4}\n"),
         {1, 21},
         2,
         {"5 0x2006: 0 2 1"}},
        {"bus 0: up to 24 is accepted",
         one_chain("      - {unit_count: 20}\n      - {unit_count: 3}\n", "  bus_start: 0\n"),
         {1, 21},
         2,
         {"5 0x2006: 0 2 1"}},
        {"up to 31 is accepted",
         one_chain("      - {unit_count: 26}\n      - {unit_count: 4}\n"),
         {1, 27},
         2,
         {"5 0x2006: 0 2 1"}},
        {"unit ID 31 is never handed out",
         one_chain("      - {unit_count: 26}\n      - {unit_count: 5}\n"),
         {1, 0},
         1,
         {"2 0x2001: 0 2 1 27 5", "5 0x2006: 0 2 0"}},
        {"a unit ID that does not stick",
         one_chain("      - {unit_count: 2}\n      - {unit_id_sticks: false}\n      - {}\n"),
         {1, 0, 0},
         1,
         {"2 0x2005: 0 2 1 3", "5 0x2006: 0 2 0"}},
        // A device occupies its base unit ID whatever its count says: a count
        // of 0 counts as 1, so the next device does not get the same unit ID.
        {"a unit count of 0 occupies the base unit ID",
         one_chain("      - {unit_count: 0}\n      - {}\n"),
         {1, 2},
         2,
         {"5 0x2006: 0 2 1"}},
        {"bus 0: a unit count of 0 at unit ID 24 is refused",
         one_chain("      - {unit_count: 23}\n      - {unit_count: 0}\n", "  bus_start: 0\n"),
         {1, 0},
         1,
         {"2 0x2001: 0 2 1 24 1", "5 0x2006: 0 2 0"}},
        {"a chain cut short",
         one_chain("      - {}\n      - {}\n", "  bus_start: 0x40\n", "    reachable_devices: 1\n"),
         {1, 0},
         1,
         {"5 0x2006: 0 2 0"}},
        // The device stays at unit ID 0, in front of the rest of the chain:
        // the walk ends there rather than finding it again.
        {"a device without a slave capability",
         one_chain("      - {}\n      - {slave_capability: false, retry_capability: true}\n"
                   "      - {}\n"),
         {1, 0, 0},
         1,
         {"5 0x2006: 0 2 0"}},
        {"a capability list that loops without a slave capability",
         one_chain("      - {slave_capability: false, retry_capability: true, gen3_capability: "
                   "true, capability_loop: true}\n"),
         {0},
         0,
         {"5 0x2006: 0 2 255"}},
        // The walk passes foreign capabilities (another ID, and a HyperTransport
        // capability of another type) to the slave capability wherever it sits.
        {"a walk past foreign capabilities",
         one_chain("      - capabilities: [{id: 0x05, offset: 0x40}, {header: 0x28000008, offset: "
                   "0x44}, {kind: slave, offset: 0xE0}]\n      - {}\n"),
         {1, 2},
         2,
         {"5 0x2006: 0 2 1"}},
        // The slave capability's registers that the module uses end at its
        // link 1 frequency register, + 0x10: at 0xEC they end at 0xFC, at
        // 0xF0 they would pass 0xFF and the header counts as absent.
        {"a slave capability whose registers end at 0xFC",
         one_chain("      - capabilities: [{kind: slave, offset: 0xEC}]\n      - {}\n"),
         {1, 2},
         2,
         {"5 0x2006: 0 2 1"}},
        {"a slave header at 0xF0, its registers past 0xFF",
         one_chain("      - capabilities: [{header: 0x00010008, offset: 0xF0}]\n      - {}\n"),
         {0, 0},
         0,
         {"5 0x2006: 0 2 255"}},
        // As the model places it, a slave capability at 0xF8 has its link
        // registers at 0xFC to 0x108: the walk ends there, and the post-run
        // check reads no link through it (a link that comes up at 4 bits
        // from reset would read 8 bits at the device end, from no register).
        {"a slave capability at 0xF8, its link registers past 0xFF",
         one_chain("      - capabilities: [{id: 0x05, offset: 0x40}, {kind: slave, offset: 0xF8}]\n"
                   "        link0: {width_in: 4, width_out: 4}\n"
                   "        link1: {width_in: 4, width_out: 4}\n"
                   "      - capabilities: [{kind: slave, offset: 0xF8}]\n"),
         {0, 0},
         0,
         {"5 0x2006: 0 2 255"}},
        {"a list that loops after the slave capability",
         one_chain("      - capabilities: [{kind: slave, offset: 0x40}, {id: 0x05, offset: 0x60}, "
                   "{id: 0x0D, offset: 0x70}]\n        capability_loop_to: 1\n      - {}\n"),
         {1, 2},
         2,
         {"5 0x2006: 0 2 1"}},
        {"a capability list that loops through the slave capability",
         one_chain("      - {retry_capability: true, capability_loop: true}\n      - {}\n"),
         {1, 2},
         2,
         {"5 0x2006: 0 2 1"}},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ChainRun r(c.yaml);
        EXPECT_NE(r.map(0, 0), 0u);
        for (size_t d = 0; d < c.unit_ids.size(); ++d) {
            EXPECT_EQ(r.unit_id(0, d), c.unit_ids[d]) << "device " << d;
        }
        EXPECT_EQ(r.state.link_count, c.pairs);
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.findings(), c.findings);
    }
}

// ---- Host unit-ID lists ----

// Two devices, both at device 0 after reset, renumbered to 3 and 6; the
// first faces the processor with its link 0, the second with its link 1.
std::string listed_chain(const std::string &list) {
    return one_chain("      - {unit_count: 2, upstream_link: 0}\n      - {upstream_link: 1}\n",
                     "  bus_start: 0x40\n  unit_id_list:\n    - {link: 2, list: " + list + "}\n");
}

TEST(ChainList, RenumberingAndTheUpstreamLinks) {
    struct Case {
        const char *name;
        const char *list;
        uint8_t links[2];  // the device ends' upstream links
    };
    const Case cases[] = {
        {"0xC3: link 1 as the list gives it", "[0, 3, 0, 6, 0xFF, 0xC3, 0x06, 0xFF]", {1, 1}},
        {"0x03: link from the Master Host bit", "[0, 3, 0, 6, 0xFF, 0x03, 0x06, 0xFF]", {0, 1}},
        {"0x46: link 0 as the list gives it", "[0, 3, 0, 6, 0xFF, 0x03, 0x46, 0xFF]", {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ChainRun r(listed_chain(c.list));
        EXPECT_EQ(r.unit_id(0, 0), 3);
        EXPECT_EQ(r.unit_id(0, 1), 6);
        EXPECT_EQ(r.events, Events{});  // the manual path reports nothing
        ASSERT_EQ(r.state.link_count, 2);
        EXPECT_EQ(r.port(0).kind, PORT_CPU);
        EXPECT_EQ(r.port(0).link, 2);
        EXPECT_EQ(r.port(1).link, c.links[0]);
        EXPECT_EQ(r.port(1).cap_addr, slave_at(0x40, 3));
        EXPECT_EQ(r.port(1).depth, 0);
        EXPECT_EQ(r.port(2).kind, PORT_IO);
        EXPECT_EQ(r.port(2).link, 1 - c.links[0]);
        EXPECT_EQ(r.port(2).cap_addr, slave_at(0x40, 3));
        EXPECT_EQ(r.port(2).depth, 0);
        EXPECT_EQ(r.port(3).link, c.links[1]);
        EXPECT_EQ(r.port(3).cap_addr, slave_at(0x40, 6));
        EXPECT_EQ(r.port(3).depth, 1);
        EXPECT_EQ(r.port(3).host_link, 2);
        EXPECT_EQ(r.findings(), std::vector<std::string>{});
    }
}

// Bytes that name no device, or a device without a slave capability, never
// turn into an access elsewhere.
TEST(ChainList, ListsTheModuleCannotFollow) {
    struct Case {
        const char *name;
        const char *list;
        uint8_t unit_ids[2];
        uint8_t pairs;
    };
    const Case cases[] = {
        {"FF FF: nothing renumbered, nothing recorded", "[0xFF, 0xFF]", {0, 0}, 0},
        // 35 cut to five bits would be device 3.
        {"a renumbering pair for device 35 is passed over",
         "[0, 3, 35, 9, 0xFF, 0x03, 0xFF]",
         {3, 0},
         1},
        {"a chain byte for device 35 ends the chain part",
         "[0, 3, 0, 6, 0xFF, 0x23, 0x06, 0xFF]",
         {3, 6},
         0},
        {"a chain byte after it is not read",
         "[0, 3, 0, 6, 0xFF, 0x03, 0x63, 0x06, 0xFF]",
         {3, 6},
         1},
        {"a device that is not there ends the chain part",
         "[0, 3, 0, 6, 0xFF, 0x03, 0x09, 0x06, 0xFF]",
         {3, 6},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ChainRun r(listed_chain(c.list));
        EXPECT_NE(r.map(0, 0), 0u);  // the chain keeps its range and map
        EXPECT_EQ(r.unit_id(0, 0), c.unit_ids[0]);
        EXPECT_EQ(r.unit_id(0, 1), c.unit_ids[1]);
        EXPECT_EQ(r.state.link_count, c.pairs);
        EXPECT_EQ(r.events, Events{});
        EXPECT_EQ(r.findings(), std::vector<std::string>{});
    }
}

// A renumbering part that ends inside a pair (a device byte, then 0xFF) is a
// list the module reads: the cut pair renumbers nothing, and the chain part
// follows that 0xFF. The description loader takes it as written.
TEST(ChainList, APairCutShortByTheEndByteEndsTheRenumbering) {
    const ChainRun r(listed_chain("[0, 3, 0, 0xFF, 0x03, 0x00, 0xFF]"));
    EXPECT_EQ(r.unit_id(0, 0), 3);
    EXPECT_EQ(r.unit_id(0, 1), 0);  // the cut pair wrote no unit ID
    ASSERT_EQ(r.state.link_count, 2);
    EXPECT_EQ(r.port(1).cap_addr, slave_at(0x40, 3));
    EXPECT_EQ(r.port(1).depth, 0);
    EXPECT_EQ(r.port(3).cap_addr, slave_at(0x40, 0));
    EXPECT_EQ(r.port(3).depth, 1);
    EXPECT_EQ(r.events, Events{});
    EXPECT_EQ(r.findings(), std::vector<std::string>{});
}

// The list as a host hands it over, byte by byte, and what the hook answers.
const uint8_t *host_list = nullptr;
HtBool host_list_answer = 1;

HtBool give_host_list(uint8_t, uint8_t, const uint8_t **list) {
    *list = host_list;
    return host_list_answer;
}

TEST(ChainList, EveryEndByteEndsItsPart) {
    // The second byte ends the renumbering part: device 0 is not renumbered
    // (the end byte is no unit ID), and the chain part records it at device 0.
    const uint8_t list[] = {0x00, 0xFF, 0x00, 0xFF, 0x00, 0x05};
    host_list = list;
    const ChainRun r(one_chain("      - {}\n      - {}\n"), [](FabricState &, HostParams &host) {
        host.hook_unit_id_list = give_host_list;
    });
    EXPECT_EQ(r.unit_id(0, 0), 0);
    EXPECT_EQ(r.unit_id(0, 1), 0);
    ASSERT_EQ(r.state.link_count, 1);
    EXPECT_EQ(r.port(1).cap_addr, slave_at(0x40, 0));
    EXPECT_EQ(r.events, Events{});
    EXPECT_EQ(r.findings(), std::vector<std::string>{});
}

TEST(ChainList, ADeviceWithoutASlaveCapabilityEndsTheChainPart) {
    const ChainRun r(one_chain("      - {slave_capability: false}\n      - {}\n",
                               "  bus_start: 0x40\n  unit_id_list:\n"
                               "    - {link: 2, list: [0, 5, 0xFF, 0x00, 0x05, 0xFF]}\n"));
    // The renumbering pair passes over the first device and reaches no one.
    EXPECT_EQ(r.unit_id(0, 1), 0);
    EXPECT_EQ(r.state.link_count, 0);
    EXPECT_EQ(r.events, Events{});
    EXPECT_EQ(r.findings(), std::vector<std::string>{});
}

// The chain gets the automatic walk, its unit IDs and its depth event, unless
// the hook answers true and hands back a list. A list handed back with a
// false answer (only the low byte counts) is not looked at: it would
// renumber the devices to 3 and 6.
TEST(ChainList, AHookThatHandsBackNoListLeavesTheWalk) {
    static const uint8_t list[] = {0, 3, 0, 6, 0xFF, 0x03, 0x06, 0xFF};
    struct Case {
        const char *name;
        HtBool answer;
        const uint8_t *list;
    };
    const Case cases[] = {
        {"true without a list", 1, nullptr},
        {"false with a list", 0, list},
        {"0x100 with a list", 0x100, list},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_list = c.list;
        host_list_answer = c.answer;
        const ChainRun r(
            one_chain("      - {}\n      - {}\n"),
            [](FabricState &, HostParams &host) { host.hook_unit_id_list = give_host_list; });
        EXPECT_EQ(r.unit_id(0, 0), 1);
        EXPECT_EQ(r.unit_id(0, 1), 2);
        EXPECT_EQ(r.state.link_count, 2);
        EXPECT_EQ(r.events, (Events{"5 0x2006: 0 2 1"}));
        EXPECT_EQ(r.findings(), std::vector<std::string>{});
    }
    host_list_answer = 1;
}

// ---- A full port list ----

TEST(ChainPorts, NoPairBeyondTheLastOne) {
    struct Case {
        const char *name;
        std::string host;
        uint8_t pairs_before;
        std::vector<uint8_t> unit_ids;
        Events events;
    };
    const Case cases[] = {
        {"the walk",
         "  bus_start: 0x40\n",
         62,
         {1, 2, 0},
         {"2 0x2002: 0 2 2 8", "5 0x2006: 0 2 1"}},
        {"a host list",
         "  bus_start: 0x40\n  unit_id_list:\n"
         "    - {link: 2, list: [0, 3, 0, 6, 0, 9, 0xFF, 0x03, 0x06, 0x09, 0xFF]}\n",
         63,
         {3, 6, 9},
         {"2 0x2002: 0 2 1 8"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t before = c.pairs_before;
        const ChainRun r(one_chain("      - {}\n      - {}\n      - {}\n", c.host),
                         [before](FabricState &state, HostParams &) { state.link_count = before; });
        EXPECT_EQ(r.state.link_count, MAX_PORT_PAIRS);
        for (size_t d = 0; d < 3; ++d) EXPECT_EQ(r.unit_id(0, d), c.unit_ids[d]) << d;
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.port(2 * before).kind, PORT_CPU);  // the chain's first pair
        EXPECT_EQ(r.port(2 * MAX_PORT_PAIRS - 1).depth, 63 - before);
        EXPECT_EQ(r.findings(), std::vector<std::string>{});
    }
}

}  // namespace
