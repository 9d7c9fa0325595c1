// The build setting HTFABRIC_FAMILY_FROM_DEVICE_ID on the real family 0Fh
// dump, whose parts read 0 at F3xFC. This file runs twice: in htfabric_tests,
// linked with the family key of the build's setting, and in
// htfabric_other_family_setting_tests, linked with the other one; each
// expectation follows sim::family_from_device_id().
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/dump_import.h"
#include "family/family_ops.h"
#include "model/machine.h"
#include "report/board_diff.h"
#include "report/report.h"
#include "report/view.h"
#include "run/build_setting.h"
#include "run/run.h"

namespace {

const std::string DUMP = "two-socket-0fh.lspci.txt";

std::string read_dump() {
    std::ifstream in(std::string(HTFABRIC_BOARDS) + "/" + DUMP);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string where(const sim::TraceEntry &e) {
    const unsigned device = (e.address >> 15) & 0x1F;
    char text[48];
    std::snprintf(text, sizeof text, "%s node %u F%ux%02X", e.write ? "W" : "R", device - 24,
                  (e.address >> 12) & 7, e.address & 0xFFF);
    return text;
}

// The dump imported as it is (F3xFC 0 on both nodes), run once.
struct RealDumpRun {
    RealDumpRun()
        : dump(sim::parse_lspci(read_dump(), DUMP)),
          scenario(sim::load_scenario_text(sim::import_dump(dump, DUMP).yaml, DUMP)),
          machine(scenario.machine),
          log(sim::run_module(machine, scenario.host)) {}
    sim::LspciDump dump;
    sim::Scenario scenario;
    sim::Machine machine;
    sim::RunLog log;
};

TEST(FamilySetting, TheRealDumpStopsAtNodeZeroOrRunsOnBothNodes) {
    const RealDumpRun r;
    std::vector<std::string> first;
    for (size_t i = 0; i < r.log.accesses.size() && i < 4; ++i) {
        first.push_back(where(r.log.accesses[i]));
    }
    const sim::report::FabricView view = sim::report::analyze(r.scenario, r.machine, r.log);
    const std::string text = sim::text_report(r.scenario, r.machine, r.log);
    const sim::BoardDiff diff = sim::diff_board(r.dump, DUMP, r.scenario, r.machine, r.log);
    EXPECT_EQ(view.build.family_from_device_id, sim::family_from_device_id());
    if (!sim::family_from_device_id()) {
        // F3xFC of node 0, for the key and again for the table: nothing else.
        EXPECT_EQ(first, (std::vector<std::string>{"R node 0 F3xFC", "R node 0 F3xFC"}));
        ASSERT_TRUE(view.stop.has_value());
        EXPECT_EQ(view.stop->at, "node 0's family key");
        EXPECT_NE(text.find("module: built with HTFABRIC_FAMILY_FROM_DEVICE_ID=0"),
                  std::string::npos);
        EXPECT_NE(text.find("  coherent phase: did not run (the module stopped at node 0's "
                            "family key); 0 writes, raised nothing\n"),
                  std::string::npos);
        EXPECT_EQ(text.find("numbered"), std::string::npos) << text;
        const std::string dot = sim::dot_report(r.scenario, r.machine, r.log);
        EXPECT_NE(dot.find("\\nthe module stopped at node 0's family key: nothing programmed"),
                  std::string::npos)
            << dot;
        EXPECT_EQ(dot.find("post-run check: problems"), std::string::npos);
        const std::string json = sim::json_report(r.scenario, r.machine, r.log);
        EXPECT_NE(json.find("\"at\": \"node 0's family key\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"family_from_device_id\": false"), std::string::npos);
        EXPECT_EQ(text.find("matches TOPO"), std::string::npos) << text;
        EXPECT_EQ(diff.compared, 0u);
        EXPECT_NE(diff.nothing_compared.find(
                      "the module stopped at node 0's family key: F3xFC of node 0 reads "
                      "0x00000000"),
                  std::string::npos);
        EXPECT_NE(diff.nothing_compared.find(
                      "To go on: build htfabric with HTFABRIC_FAMILY_FROM_DEVICE_ID=1, which "
                      "takes family 0Fh from the northbridge device ID 0x1100"),
                  std::string::npos)
            << diff.nothing_compared;
        return;
    }
    // F3xFC names no family, so the device ID is read: for the key, and
    // again for the table.
    EXPECT_EQ(first, (std::vector<std::string>{"R node 0 F3xFC", "R node 0 F0x00", "R node 0 F3xFC",
                                               "R node 0 F0x00"}));
    EXPECT_FALSE(view.stop.has_value());
    EXPECT_EQ(r.machine.peek(1, 0, 0x60) & 0x77, 0x11u) << "node 1, of a two-node fabric";
    EXPECT_NE(text.find("module: built with HTFABRIC_FAMILY_FROM_DEVICE_ID=1"), std::string::npos);
    const std::string json = sim::json_report(r.scenario, r.machine, r.log);
    EXPECT_NE(json.find("\"stopped\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"family_from_device_id\": true"), std::string::npos);
    EXPECT_NE(text.find("  coherent phase: numbered 2 nodes, routed them as TOPO_FULL_2,"),
              std::string::npos)
        << text;
    // The same four fields as with the F3xFC override (board_diff_test.cpp).
    std::vector<std::string> differing;
    for (const sim::FieldDifference &d : diff.differences) {
        differing.push_back(d.text());
    }
    EXPECT_EQ(differing, (std::vector<std::string>{
                             "node 0 F0x6C default link: module 0, board 3",
                             "node 0 F3xDC link 0 buffer setting: module 0x25, board 0x0",
                             "node 0 F3xDC link 1 buffer setting: module 0x26, board 0x25",
                             "node 1 F3xDC link 1 buffer setting: module 0x26, board 0x25"}));
}

// The family key of one node whose F3xFC reads `signature` and whose
// northbridge answers with device ID `device`: with the setting off, F3xFC
// alone; with it on, the device ID's family where F3xFC names none.
struct KeyCase {
    const char *name;
    uint32_t signature;
    uint32_t device;
    uint32_t key_off, key_on;
    bool reads_device_id;  // with the setting on
    // 1: the node read is node 1, behind node 0 (F3xFC 0, device ID 0x1100)
    // on link 0, with node 0's route to it on.
    uint8_t node = 0;
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class FamilyKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(FamilyKey, ComesFromTheDeviceIdOnlyWhereF3xFCNamesNoFamily) {
    const KeyCase &c = GetParam();
    sim::MachineDesc desc;
    desc.sockets.resize(c.node + 1u);
    sim::SocketDesc &read = desc.sockets[c.node];
    read.overrides[(3u << 12) | 0xFC] = c.signature;
    read.overrides[0x000] = c.device << 16 | 0x1022u;
    if (c.node == 1) {
        desc.sockets[0].overrides[(3u << 12) | 0xFC] = 0;
        desc.sockets[0].overrides[0x000] = 0x1100u << 16 | 0x1022u;
        sim::CoherentLinkDesc link;
        link.a.socket = 0;
        link.b.socket = 1;
        desc.links.push_back(link);
    }
    sim::Machine machine(desc);
    sim::ActiveMachine active(machine);
    if (c.node == 1) {
        machine.poke(0, 0, 0x44, 0x00000202);  // target 1: requests and responses on link 0
        machine.poke(0, 0, 0x6C, 0);           // routing on
    }
    std::vector<std::string> reads;
    machine.set_trace([&](const sim::TraceEntry &e) { reads.push_back(where(e)); });
    const bool on = sim::family_from_device_id();
    EXPECT_EQ(htfabric::read_family_key(c.node), on ? c.key_on : c.key_off);
    machine.set_trace(nullptr);
    const std::string node = "node " + std::to_string(c.node);
    std::vector<std::string> expected = {"R " + node + " F3xFC"};
    if (on && c.reads_device_id) {
        expected.push_back("R " + node + " F0x00");
    }
    EXPECT_EQ(reads, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FamilyKey,
    ::testing::Values(
        KeyCase{"zero_signature_0fh_device", 0x00000000, 0x1100, 0x0000, 0x0F00, true},
        KeyCase{"zero_signature_10h_device", 0x00000000, 0x1200, 0x0000, 0x0F01, true},
        // A device ID of neither family leaves the node of neither.
        KeyCase{"zero_signature_other_device", 0x00000000, 0x1300, 0x0000, 0x1300, true},
        KeyCase{"family_6_other_device", 0x00000600, 0x7000, 0x0600, 0x7000, true},
        // A signature that names a family wins, and no device ID is read.
        KeyCase{"signature_0fh_10h_device", 0x00000F42, 0x1200, 0x0F00, 0x0F00, false},
        KeyCase{"signature_10h_0fh_device", 0x00100F22, 0x1100, 0x0F01, 0x0F01, false},
        // Each node by its own device ID: node 1 of family 10h behind node 0
        // of family 0Fh, which a run reports as EVT_FAMILY_MISMATCH, node 0 alone.
        KeyCase{"node_1_by_its_own_device_id", 0x00000000, 0x1200, 0x0000, 0x0F01, true, 1},
        // No answer at all, whatever the setting: no device ID is asked for.
        KeyCase{"all_ones_no_answer", 0xFFFFFFFF, 0x1200, 0xFFFFFFFF, 0xFFFFFFFF, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
