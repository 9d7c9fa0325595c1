// A whole run, family by family: the four phases reach the hardware in their
// fixed order, as the access trace shows it, and the report gives each write
// to the phase that made it.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/description.h"
#include "model/machine.h"
#include "report/view.h"
#include "run/run.h"

namespace {

// Two sockets joined by two coherent links, the southbridge chain on socket 0
// link 2: every phase has something to write (the two links give the tuning
// phase a traffic distribution on both families).
std::string two_links(const std::string &family) {
    return "sockets:\n"
           "  - {family: " +
           family +
           ", cores: 2, sb_link: 2}\n"
           "  - {family: " +
           family +
           ", cores: 2}\n"
           "links:\n"
           "  - {a: {socket: 0, link: 0}, b: {socket: 1, link: 0}}\n"
           "  - {a: {socket: 0, link: 1}, b: {socket: 1, link: 1}}\n"
           "chains:\n"
           "  - socket: 0\n"
           "    link: 2\n"
           "    devices: [{name: southbridge}]\n";
}

struct Write {
    size_t at;  // position in the trace
    uint8_t socket;
    uint8_t function;
    uint16_t offset;
    uint32_t value;
};

bool is_link_control(const Write &w) {
    return (w.function == 0 || w.function == 4) && w.offset >= 0x80 && w.offset < 0x100 &&
           (w.offset & 0x1F) == 0x04;
}
bool is_link_buffer_counts(const Write &w) {
    return w.function == 0 && w.offset >= 0x80 && w.offset < 0x100 && (w.offset & 0x1F) == 0x10;
}
bool is_route_entry(const Write &w) {
    return w.function == 0 && w.offset >= 0x40 && w.offset < 0x60;
}

struct Order {
    std::optional<size_t> last_totals;  // F0x60 totals or F0x68 limit: the coherent finish
    std::optional<size_t> first_map;    // F1xE0 to F1xEC: the chain phase
    std::optional<size_t> first_width;  // a link control given a width: the link phase
    std::optional<size_t> last_width;
    std::optional<size_t> first_tuning;      // F0x164, F3x148, F3xDC, B + 0x10, F3x70, F3x78
    std::optional<size_t> last_route_write;  // any routing entry
};

Order phase_order(const std::vector<Write> &writes) {
    Order o;
    for (const Write &w : writes) {
        const bool totals = w.function == 0 && (w.offset == 0x60 || w.offset == 0x68) &&
                            ((w.value >> 4) & 7u) != 0;  // node count written: two nodes
        if (totals) {
            o.last_totals = w.at;
        }
        if (w.function == 1 && w.offset >= 0xE0 && w.offset <= 0xEC && !o.first_map) {
            o.first_map = w.at;
        }
        // The widths at reset are code 0 in [31:24] on a connected link and
        // code 7 on an unconnected one, which the module only writes back;
        // the link phase gives these 16-bit links code 1 each way.
        if (is_link_control(w) && (w.value >> 24) == 0x11) {
            o.first_width = o.first_width.value_or(w.at);
            o.last_width = w.at;
        }
        const bool tuning =
            (w.function == 0 && w.offset == 0x164) ||
            (w.function == 3 && (w.offset == 0xDC || w.offset == 0x70 || w.offset == 0x78 ||
                                 (w.offset >= 0x148 && w.offset < 0x158))) ||
            is_link_buffer_counts(w);
        if (tuning && !o.first_tuning) {
            o.first_tuning = w.at;
        }
        if (is_route_entry(w)) {
            o.last_route_write = w.at;
        }
    }
    return o;
}

struct FamilyCase {
    const char *family;
    bool routes_rewritten;  // family 0Fh moves the responses to the second link
};

void PrintTo(const FamilyCase &c, std::ostream *out) { *out << "family " << c.family; }

class FullRun : public testing::TestWithParam<FamilyCase> {};

TEST_P(FullRun, PhasesReachTheHardwareInOrder) {
    const FamilyCase &c = GetParam();
    const sim::Scenario scenario = sim::load_scenario_text(two_links(c.family), "two links");
    sim::Machine machine(scenario.machine);
    std::vector<Write> writes;
    size_t at = 0;
    machine.set_trace([&](const sim::TraceEntry &e) {
        if (e.write && e.responder.kind == sim::Responder::Kind::Node) {
            writes.push_back({at, e.responder.socket, static_cast<uint8_t>((e.address >> 12) & 7),
                              static_cast<uint16_t>(e.address & 0xFFF), e.value});
        }
        ++at;
    });
    const sim::RunLog log = sim::run_module(machine, scenario.host);
    const Order o = phase_order(writes);

    ASSERT_TRUE(o.last_totals && o.first_map && o.first_width && o.first_tuning);
    EXPECT_LT(*o.last_totals, *o.first_map) << "the coherent finish before the chain phase";
    EXPECT_LT(*o.first_map, *o.first_width) << "the chain phase before the link phase";
    EXPECT_LT(*o.last_width, *o.first_tuning) << "the link phase before the tuning phase";
    ASSERT_TRUE(o.last_route_write);
    if (c.routes_rewritten) {
        // The two routing entries between the nodes are rewritten after the
        // last link width, and before the link buffers are re-divided.
        EXPECT_GT(*o.last_route_write, *o.last_width);
        EXPECT_LT(*o.last_route_write, *o.first_tuning);
    } else {
        EXPECT_LT(*o.last_route_write, *o.first_map);
    }

    // The report gives every write to its phase by the same order.
    const sim::report::FabricView view = sim::report::analyze(scenario, machine, log);
    ASSERT_EQ(view.phases.size(), 4u);
    size_t total = 0;
    for (const sim::report::PhaseView &p : view.phases) {
        EXPECT_GT(p.writes, 0u) << p.name;
        total += p.writes;
    }
    size_t answered = 0;
    for (const sim::TraceEntry &e : log.accesses) {
        answered += e.write && e.responder.kind != sim::Responder::Kind::NoResponse ? 1 : 0;
    }
    EXPECT_EQ(total, answered);
    std::vector<uint8_t> retuned;
    for (const sim::report::SocketView &s : view.sockets) {
        for (const sim::report::RouteEntry &r : s.routes) {
            if (r.retuned) {
                retuned.push_back(static_cast<uint8_t>(s.index * 8 + r.target));
            }
        }
    }
    // Node 0's entry for node 1 and node 1's entry for node 0.
    const std::vector<uint8_t> rewritten =
        c.routes_rewritten ? std::vector<uint8_t>{1, 8} : std::vector<uint8_t>{};
    EXPECT_EQ(retuned, rewritten);
}

INSTANTIATE_TEST_SUITE_P(Families, FullRun,
                         testing::Values(FamilyCase{"10h", false}, FamilyCase{"0Fh", true}),
                         [](const auto &info) {
                             return std::string("family_") + info.param.family;
                         });

// The chain phase's line names each link it enumerated, with the map it wrote
// and what it found there: a southbridge link without a device too.
TEST(PhaseLines, TheChainPhaseSaysWhatEachLinkItEnumeratedHeld) {
    const struct {
        const char *name, *yaml, *line;
    } cases[] = {
        {"one socket, no chain", "sockets:\n  - {family: 10h}\n",
         "enumerated 1 link, its configuration map written on every node: node 0 link 0 (the "
         "southbridge link), buses 0x00 to 0x3F: no device found"},
        {"southbridge chain of one device",
         "sockets:\n  - {family: 0Fh, sb_link: 1}\nchains:\n  - socket: 0\n    link: 1\n"
         "    devices:\n      - {name: tunnel}\n",
         "enumerated 1 link, its configuration map written on every node: node 0 link 1 (the "
         "southbridge link), buses 0x00 to 0x3F: 1 device given a unit ID"},
        {"two chains, the second empty",
         "sockets:\n  - {family: 10h, sb_link: 2}\nchains:\n  - socket: 0\n    link: 2\n"
         "    devices:\n      - {name: a}\n      - {name: b}\n  - socket: 0\n    link: 3\n"
         "    devices: []\n",
         "enumerated 2 links, each with its configuration map written on every node: node 0 link "
         "2 (the southbridge link), buses 0x00 to 0x3F: 2 devices given unit IDs; node 0 link 3, "
         "buses 0x40 to 0x7F: no device found"},
    };
    for (const auto &c : cases) {
        const sim::Scenario scenario = sim::load_scenario_text(c.yaml, c.name);
        sim::Machine machine(scenario.machine);
        const sim::RunLog log = sim::run_module(machine, scenario.host);
        const sim::report::FabricView view = sim::report::analyze(scenario, machine, log);
        ASSERT_EQ(view.phases.size(), 4u) << c.name;
        EXPECT_EQ(view.phases[1].did, c.line) << c.name;
    }
}

}  // namespace
