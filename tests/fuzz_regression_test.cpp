// Inputs found by the fuzz targets, replayed through the same decoder and
// checks (fuzz/); the seed corpus of the run target decoded as written; and
// the access checker shown to catch each fault it stands for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "board/description.h"
#include "fuzz_run.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> files_in(const fs::path &dir) {
    std::vector<fs::path> files;
    if (fs::is_directory(dir)) {
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().extension() != ".md") {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

RunResult replay(const fs::path &path, const Scope &scope = {}) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    return run_case(decode_case(bytes.data(), bytes.size(), scope));
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += "\n  " + line;
    }
    return text;
}

// ---- The seeds ------------------------------------------------------------------

fs::path seed(const std::string &name) { return fs::path(HTFABRIC_FUZZ_SEEDS) / "run" / name; }

TEST(FuzzSeeds, DecodeIntoTheMachinesTheyWereWrittenFor) {
    struct Case {
        const char *file;
        size_t sockets;
        size_t links;
        size_t chains;
        sim::Family family;
        uint64_t nodes_found;
        uint64_t port_set_calls;  // one per end of every link in the port list
    };
    const Case cases[] = {
        {"two_socket_10h", 2, 1, 1, sim::Family::F10h, 1, 2 * (1 + 2)},
        {"square_0fh", 4, 4, 1, sim::Family::F0Fh, 3, 2 * (4 + 1)},
        {"ladder_10h", 8, 10, 0, sim::Family::F10h, 7, 2 * 10},
        {"one_socket_no_hooks", 1, 0, 1, sim::Family::F10h, 0, 0},
        {"unit_id_list", 1, 0, 1, sim::Family::F10h, 0, 2 * 1},
        {"full_port_list", 1, 0, 3, sim::Family::F10h, 0, MAX_PORT_SET_CALLS},
        {"bus_ranges_end_at_0xff", 1, 0, 4, sim::Family::F10h, 0, 0},
        {"long_unit_id_list", 1, 0, 1, sim::Family::F10h, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = read_bytes(seed(c.file));
        ASSERT_FALSE(bytes.empty());
        const FuzzCase decoded = decode_case(bytes.data(), bytes.size());
        EXPECT_EQ(decoded.machine.sockets.size(), c.sockets);
        EXPECT_EQ(decoded.machine.links.size(), c.links);
        EXPECT_EQ(decoded.machine.chains.size(), c.chains);
        EXPECT_EQ(decoded.machine.sockets[0].family, c.family);
        const RunResult run = run_case(decoded);
        ASSERT_FALSE(run.skipped) << run.skip_reason;
        EXPECT_TRUE(run.violations.empty()) << joined(run.violations);
        // hook_notify is on in every seed but the one without hooks.
        EXPECT_EQ(run.nodes_found, c.nodes_found);
        EXPECT_EQ(run.port_set_calls, c.port_set_calls);
        EXPECT_GT(run.config_accesses, 0u);
    }
}

// The fabric target's seeds: sound machines, with chains, a run that ends
// with a clean post-run check.
TEST(FuzzSeeds, FabricSeedsLeaveASoundFabric) {
    const fs::path dir = fs::path(HTFABRIC_FUZZ_SEEDS) / "fabric";
    ASSERT_FALSE(files_in(dir).empty());
    for (const fs::path &path : files_in(dir)) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = read_bytes(path);
        const FuzzCase decoded = decode_sound_case(bytes.data(), bytes.size());
        EXPECT_FALSE(decoded.machine.chains.empty());
        EXPECT_EQ(decoded.host.hooks, 0u);
        const RunResult run = run_case(decoded, true);
        ASSERT_FALSE(run.skipped) << run.skip_reason;
        EXPECT_TRUE(run.violations.empty()) << joined(run.violations);
        EXPECT_TRUE(run.fabric_findings.empty()) << joined(run.fabric_findings);
    }
}

// The explained target's seeds and the inputs it stopped on, once mended:
// every problem of the post-run check comes with an event that explains it.
// The seeds hold coherent links failed at one end only, which the decoder
// keeps, and a device with capabilities near the end of its 256 bytes.
TEST(FuzzSeeds, ExplainedSeedsAndInputsEndExplained) {
    std::vector<fs::path> inputs = files_in(fs::path(HTFABRIC_FUZZ_SEEDS) / "explained");
    ASSERT_FALSE(inputs.empty());
    for (const fs::path &path : files_in(fs::path(HTFABRIC_FUZZ_REGRESSIONS) / "explained")) {
        inputs.push_back(path);
    }
    size_t one_ended = 0;
    for (const fs::path &path : inputs) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = read_bytes(path);
        const FuzzCase decoded = decode_explained_case(bytes.data(), bytes.size());
        EXPECT_EQ(decoded.host.hooks, HOOK_NOTIFY);
        for (const sim::CoherentLinkDesc &l : decoded.machine.links) {
            one_ended += (l.a.faults.failure == sim::FailureMode::Persistent) !=
                         (l.b.faults.failure == sim::FailureMode::Persistent);
        }
        const RunResult run = run_case(decoded, true);
        ASSERT_FALSE(run.skipped) << run.skip_reason;
        EXPECT_TRUE(run.violations.empty()) << joined(run.violations);
        EXPECT_TRUE(unexplained_findings(run).empty()) << joined(unexplained_findings(run));
    }
    EXPECT_GE(one_ended, 4u);  // two seeds and two inputs
}

// A problem of the post-run check is explained by an error of the phase that
// left it, or by a hardware fault on links; a register problem by nothing.
TEST(FuzzSeeds, ProblemsAreExplainedByTheirPhasesEvents) {
    sim::FabricCheck check;
    check.paths.push_back({0, 1, false, true, "request 0->1 loops"});
    check.chains.push_back({0, true, {"device 0 does not answer"}, {}});
    sim::LinkCheck link;
    link.coherent = true;
    link.problems = {"the frequencies differ"};
    check.links.push_back(link);
    check.registers = {"node 0 F0x30: written"};
    struct Case {
        const char *what;
        std::vector<std::pair<uint8_t, uint16_t>> events;
        size_t unexplained;  // of the four problems
    };
    const Case cases[] = {
        {"no event", {}, 4},
        {"information only", {{EVENT_CLASS_INFO, EVT_NODE_FOUND}}, 4},
        {"a chain error", {{EVENT_CLASS_ERROR, EVT_UNIT_IDS_EXHAUSTED}}, 3},
        {"a hardware fault", {{EVENT_CLASS_HW_FAULT, EVT_LINK_SYNC_FLOOD}}, 3},
        {"a coherent error", {{EVENT_CLASS_ERROR, EVT_NO_TOPOLOGY_MATCH}}, 1},
        {"a warning", {{EVENT_CLASS_WARNING, EVT_NO_RETRY_CAPABILITY}}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult run;
        run.check = check;
        run.events = c.events;
        EXPECT_EQ(unexplained_findings(run).size(), c.unexplained)
            << joined(unexplained_findings(run));
    }
}

// A device's capability list as the decoder builds it from `input`: kind and offset of each.
std::vector<std::pair<sim::CapabilityDesc::Kind, uint16_t>> decoded_list(
    const std::vector<uint8_t> &input, const Scope &scope, sim::DeviceDesc &dev) {
    ByteReader r(input.data(), input.size());
    detail::decode_capability_list(r, dev, scope);
    std::vector<std::pair<sim::CapabilityDesc::Kind, uint16_t>> list;
    for (const sim::CapabilityDesc &cap : dev.capabilities) {
        list.emplace_back(cap.kind, cap.offset);
    }
    return list;
}

// The decoder's own capability lists: each kind once at most, headers at
// their own dword-aligned offsets from 0x40 to 0xFC, near the end of the 256
// bytes where asked, overlapping where asked (the module takes a capability
// that holds another header of the list as absent).
TEST(FuzzSeeds, DecoderBuildsCapabilityLists) {
    using K = sim::CapabilityDesc::Kind;
    struct Case {
        const char *what;
        std::vector<uint8_t> input;  // the list byte, then the entries
        std::vector<std::pair<K, uint16_t>> list;
    };
    const Case cases[] = {
        {"one after the other",
         {0x02, 0x00, 0x01, 0x02},
         {{K::Slave, 0x40}, {K::Retry, 0x60}, {K::Gen3, 0x80}}},
        {"Gen3 first, anywhere", {0x01, 0x06, 0x10, 0x00}, {{K::Gen3, 0x80}, {K::Slave, 0x60}}},
        {"near the end, with its registers past 0xFF", {0x00, 0x0A, 0x00}, {{K::Gen3, 0xFC}}},
        {"a second slave is foreign", {0x01, 0x00, 0x00}, {{K::Slave, 0x40}, {K::Foreign, 0x60}}},
        {"Retry control on the Gen3 header",
         {0x01, 0x09, 0x01, 0x0A, 0x00},
         {{K::Retry, 0xF8}, {K::Gen3, 0xFC}}},
        {"a foreign header in the slave capability",
         {0x01, 0x00, 0x0F, 0x00},
         {{K::Slave, 0x40}, {K::Foreign, 0x44}}},
        {"two foreign capabilities overlap",
         {0x01, 0x03, 0x0F, 0x00},
         {{K::Foreign, 0x40}, {K::Foreign, 0x44}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::DeviceDesc dev;
        // As the open findings are replayed: every list as its bytes give it,
        // overlaps kept (the fuzz targets keep two module capabilities apart).
        Scope scope;
        scope.open_findings = true;
        EXPECT_EQ(decoded_list(c.input, scope, dev), c.list);
        // The model keeps every header the list links where capabilities
        // overlap (the Gen3 header at 0xFC is not the Retry Mode control).
        const sim::Machine machine(sim::MachineDesc{
            true, {sim::SocketDesc{}}, {}, {sim::ChainDesc{0, 0, {}, {}, {dev}, {}}}});
        for (const sim::CapabilityDesc &cap : dev.capabilities) {
            const uint32_t id = cap.kind == K::Foreign ? cap.header & 0xFF : 0x08;
            EXPECT_EQ(machine.peek_device(0, 0, cap.offset) & 0xFF, id) << cap.offset;
        }
    }
}

// The fuzz targets keep two module capabilities whose registers overlap
// apart (the later one goes), and a foreign header in a module capability's
// registers in: the module takes that capability as absent.
TEST(FuzzSeeds, DecoderKeepsTwoModuleCapabilitiesApartInTheTargets) {
    using K = sim::CapabilityDesc::Kind;
    struct Case {
        const char *what;
        std::vector<uint8_t> input;
        std::vector<std::pair<K, uint16_t>> list;
    };
    const Case cases[] = {
        {"a slave capability inside a Gen3 capability's registers goes",
         {0x01, 0x06, 0x01, 0x0C, 0x01},
         {{K::Gen3, 0x44}}},
        {"a foreign header in the slave capability stays",
         {0x01, 0x00, 0x0F, 0x00},
         {{K::Slave, 0x40}, {K::Foreign, 0x44}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::DeviceDesc dev;
        EXPECT_EQ(decoded_list(c.input, Scope{}, dev), c.list);
    }
}

TEST(FuzzSeeds, UnitIdListSeedHandsTheListToTheModule) {
    const std::vector<uint8_t> bytes = read_bytes(seed("unit_id_list"));
    const FuzzCase decoded = decode_case(bytes.data(), bytes.size());
    ASSERT_EQ(decoded.host.unit_id_lists.size(), 1u);
    const UnitIdAnswer &a = decoded.host.unit_id_lists[0];
    EXPECT_EQ(a.result & 0xFF, 1u);
    // Cut right after its second end byte.
    EXPECT_EQ(a.list, (std::vector<uint8_t>{0x00, 0x05, 0xFF, 0x05, 0xFF}));

    const std::vector<uint8_t> long_bytes = read_bytes(seed("long_unit_id_list"));
    const FuzzCase long_list = decode_case(long_bytes.data(), long_bytes.size());
    ASSERT_EQ(long_list.host.unit_id_lists.size(), 1u);
    EXPECT_EQ(long_list.host.unit_id_lists[0].list.size(), 260u + 4u);  // ... FF 05 07 FF
}

// The decoder's unit-ID lists end where the module stops reading them, at
// their second end byte, and may be longer than 64 bytes.
TEST(FuzzSeeds, UnitIdListsEndAtTheirSecondEndByte) {
    struct Case {
        const char *what;
        std::vector<uint8_t> input;  // the selector byte, then what the decoder reads
        std::vector<uint8_t> list;
    };
    const Case cases[] = {
        {"no end byte in the body", {0x10, 0x00, 0x05, 0x01, 0x02}, {0, 5, 1, 2, 0xFF, 0xFF}},
        {"a pair cut short", {0x10, 0x03, 0xFF, 0x04, 0x05}, {3, 0xFF, 4, 5, 0xFF}},
        {"both end bytes in the body", {0x10, 0xFF, 0x07, 0xFF, 0x09}, {0xFF, 7, 0xFF}},
        {"an empty list part by part", {0x00}, {0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ByteReader r(c.input.data() + 1, c.input.size() - 1);
        EXPECT_EQ(detail::decode_unit_id_list(r, c.input[0]), c.list);
    }
    std::vector<uint8_t> long_body(1 + 63 + 2 * 100, 0x01);
    long_body[0] = 100;  // 63 + 2 * 100 bytes
    ByteReader r(long_body.data(), long_body.size());
    const std::vector<uint8_t> list = detail::decode_unit_id_list(r, 0xF0);
    EXPECT_EQ(list.size(), 63u + 200u + 2u);
    EXPECT_LE(list.size(), MAX_UNIT_ID_LIST);
}

// ---- Findings -------------------------------------------------------------------

// Every input a fuzz target stopped on, once its fault is mended, runs clean.
TEST(FuzzRegressions, RunInputsRunClean) {
    for (const fs::path &path : files_in(fs::path(HTFABRIC_FUZZ_REGRESSIONS) / "run")) {
        SCOPED_TRACE(path.filename().string());
        const RunResult run = replay(path);
        EXPECT_TRUE(run.violations.empty()) << joined(run.violations);
    }
}

// Open findings, not mended yet (see the README there), are not replayed: the
// test is skipped, visibly and naming them, so that the suite stays green and
// still shows what is open. HTFABRIC_REPLAY_OPEN=1 replays them (and each
// still fails). With none the test passes: nothing is open. The reason to
// skip, or none to replay.
std::optional<std::string> not_replayed(const std::vector<fs::path> &open) {
    if (open.empty() || std::getenv("HTFABRIC_REPLAY_OPEN") != nullptr) {
        return std::nullopt;
    }
    std::string names;
    for (const fs::path &path : open) {
        names += " " + path.filename().string();
    }
    return std::to_string(open.size()) + " open finding(s), not mended yet:" + names +
           " (HTFABRIC_REPLAY_OPEN=1 replays them)";
}

TEST(FuzzRegressions, OpenRunFindings) {
    const std::vector<fs::path> open = files_in(fs::path(HTFABRIC_FUZZ_REGRESSIONS) / "open");
    if (const auto why = not_replayed(open)) {
        GTEST_SKIP() << *why;
    }
    for (const fs::path &path : open) {
        SCOPED_TRACE(path.filename().string());
        Scope scope;
        scope.open_findings = true;  // the machines the decoder keeps out, as they were found
        const RunResult run = replay(path, scope);
        EXPECT_TRUE(run.violations.empty()) << joined(run.violations);
    }
}

// Every input the fabric target stopped on, once its fault is mended, leaves
// a sound fabric. Each is replayed as it was found: with the coherent links
// failed at one end only that the target's decoder now keeps out.
TEST(FuzzRegressions, FabricInputsLeaveASoundFabric) {
    const std::vector<fs::path> inputs = files_in(fs::path(HTFABRIC_FUZZ_REGRESSIONS) / "fabric");
    ASSERT_FALSE(inputs.empty());
    for (const fs::path &path : inputs) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = read_bytes(path);
        const RunResult run = run_case(decode_sound_case(bytes.data(), bytes.size(), true), true);
        EXPECT_TRUE(run.violations.empty()) << joined(run.violations);
        EXPECT_TRUE(run.fabric_findings.empty()) << joined(run.fabric_findings);
    }
}

// The fabric target's open findings: a sound machine on which the run still
// leaves an unsound fabric. Skipped as above while there are any.
TEST(FuzzRegressions, OpenFabricFindings) {
    const std::vector<fs::path> open =
        files_in(fs::path(HTFABRIC_FUZZ_REGRESSIONS) / "open-fabric");
    if (const auto why = not_replayed(open)) {
        GTEST_SKIP() << *why;
    }
    for (const fs::path &path : open) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = read_bytes(path);
        const RunResult run = run_case(decode_sound_case(bytes.data(), bytes.size(), true), true);
        EXPECT_TRUE(run.violations.empty()) << joined(run.violations);
        EXPECT_TRUE(run.fabric_findings.empty()) << joined(run.fabric_findings);
    }
}

// Loads or refuses the text in a child process under a time limit, so that
// a hang fails the test instead of stalling the suite.
void expect_loaded_or_refused(const fs::path &path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EXIT(
        {
            alarm(10);
            try {
                const sim::Scenario s = sim::load_scenario_text(text, "fuzz.yaml");
                const sim::Machine machine(s.machine);
                std::exit(0);
            } catch (const sim::DescriptionError &e) {
                std::exit(e.problem().empty() ? 2 : 0);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FuzzRegressions, LoaderInputsAreLoadedOrRefusedWithAMessage) {
    for (const fs::path &path : files_in(fs::path(HTFABRIC_FUZZ_REGRESSIONS) / "loader")) {
        SCOPED_TRACE(path.filename().string());
        expect_loaded_or_refused(path);
    }
}

// ---- The checker ------------------------------------------------------------------

// CF8 index of bus/device/function/register, as the module's accesses make it.
uint32_t index_of(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
    return 0x80000000u | (reg & 0xF00u) << 16 | uint32_t{bus} << 16 | uint32_t{device} << 11 |
           uint32_t{function} << 8 | (reg & 0xFCu);
}

struct Access {
    uint32_t index;
    bool write;
    uint32_t value;
};

TEST(FuzzChecker, CatchesEveryFaultItStandsFor) {
    const uint32_t map_bus_0x20 = 0x2F200003;  // buses 0x20-0x2F to node 0 link 0
    struct Case {
        const char *what;
        std::vector<Access> accesses;
        bool flagged;
    };
    const Case cases[] = {
        {"routing entry written whole", {{index_of(0, 24, 0, 0x5C), true, 0x00040201}}, false},
        {"routing entry for a ninth target lands on F0x60",
         {{index_of(0, 24, 0, 0x60), true, 0x00000402}},
         true},
        {"node ID written by read-modify-write",
         {{index_of(0, 25, 0, 0x60), false, 0x00030000},
          {index_of(0, 25, 0, 0x60), true, 0x00030001}},
         false},
        {"F0x60 read-modify-write changing bit 10",
         {{index_of(0, 25, 0, 0x60), false, 0}, {index_of(0, 25, 0, 0x60), true, 0x400}},
         true},
        {"limit nodes setting bit 15",
         {{index_of(0, 24, 0, 0x68), false, 0}, {index_of(0, 24, 0, 0x68), true, 0x8000}},
         false},
        {"southbridge link F0x64 is not the module's", {{index_of(0, 24, 0, 0x64), true, 0}}, true},
        {"link control of link 5", {{index_of(0, 24, 4, 0xA4), true, 0}}, false},
        {"link type F0x98 is read-only", {{index_of(0, 24, 0, 0x98), true, 0}}, true},
        {"F3x148 + 4l for link 3", {{index_of(0, 31, 3, 0x154), true, 0}}, false},
        {"F3x148 + 4l for link 4", {{index_of(0, 31, 3, 0x158), true, 0}}, true},
        {"index with [1:0] set", {{index_of(0, 24, 0, 0x60) | 1, false, 0}}, true},
        {"index with [30:28] set", {{index_of(0, 24, 0, 0x60) | 0x10000000, false, 0}}, true},
        {"index with the enable clear", {{index_of(0, 24, 0, 0x60) & 0x7FFFFFFF, false, 0}}, true},
        {"bus 0 device 0 with no chain on bus 0 (node 8 wrapped)",
         {{index_of(0, 0, 0, 0x60), false, 0}},
         true},
        {"bus 1 device 0 with no chain on bus 1 (node 8's link block)",
         {{index_of(1, 0, 0, 0x84), false, 0}},
         true},
        {"device on a mapped bus",
         {{index_of(0, 24, 1, 0xE0), true, map_bus_0x20}, {index_of(0x25, 0, 0, 0x00), false, 0}},
         false},
        {"device unit ID written on a mapped bus",
         {{index_of(0, 24, 1, 0xE0), true, map_bus_0x20}, {index_of(0x20, 3, 0, 0x40), true, 0}},
         false},
        {"device register outside its capabilities",
         {{index_of(0, 24, 1, 0xE0), true, map_bus_0x20}, {index_of(0x20, 3, 0, 0x04), true, 0}},
         true},
        {"device on a bus beyond the map",
         {{index_of(0, 24, 1, 0xE0), true, map_bus_0x20}, {index_of(0x30, 0, 0, 0x00), false, 0}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AccessChecker checker;
        for (const Access &a : c.accesses) {
            checker.on_access(a.index, a.write, a.value);
        }
        EXPECT_EQ(!checker.violations().empty(), c.flagged) << joined(checker.violations());
    }
}

// Writes are judged by the register they reach: without extended
// configuration access the writes for F0x130 + 4l and F0x170 + 4l would reach
// F0x30 + 4l and F0x70 + 4l (the header's expansion ROM base and capabilities
// pointer among them), which no phase owns, whatever the value.
TEST(FuzzChecker, JudgesAWriteByTheRegisterItReaches) {
    struct Case {
        const char *what;
        uint16_t asked;
        uint16_t reached;
        uint32_t before;  // read just before the write
        uint32_t written;
        bool flagged;
    };
    const Case cases[] = {
        {"F0x130 reached, extended access on", 0x130, 0x130, 0x0, 0xFFFFFFFF, false},
        {"F0x30 reached, the ROM enable set", 0x130, 0x30, 0x0, 0x1, true},
        {"F0x30 reached, written back unchanged", 0x130, 0x30, 0x0, 0x0, true},
        {"F0x34 reached, the capabilities pointer rewritten", 0x134, 0x34, 0x80, 0x00, true},
        {"F0x78 reached, bits 0 and 3 set", 0x178, 0x78, 0x0, 0x9, true},
        {"F0x70 reached, written back unchanged", 0x170, 0x70, 0x0, 0x0, true},
        {"F0x184 reached, extended access on", 0x184, 0x184, 0x0, 0x9, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AccessChecker checker;
        const uint32_t index = index_of(0, 24, 0, c.asked);
        checker.on_access(index, c.reached, false, c.before);
        checker.on_access(index, c.reached, true, c.written);
        EXPECT_EQ(!checker.violations().empty(), c.flagged) << joined(checker.violations());
    }
    // Written whole, without the read before it.
    AccessChecker whole;
    whole.on_access(index_of(0, 24, 0, 0x60), 0x60, true, 0);
    EXPECT_FALSE(whole.violations().empty());
}

// Every automatic bus range lies within bus_start to bus_max, holds at most
// bus_increment buses, does not wrap and overlaps no other; the host's
// ranges are its own.
TEST(FuzzChecker, HoldsAutomaticBusRangesToTheHostSettings) {
    const auto map_write = [](uint8_t secondary, uint8_t subordinate, uint8_t device) {
        return Access{index_of(0, device, 1, 0xE0), true,
                      uint32_t{subordinate} << 24 | uint32_t{secondary} << 16 | 3};
    };
    struct Case {
        const char *what;
        BusSettings buses;
        std::vector<Access> maps;
        bool host_range;  // the last map's range came from the host's hook
        bool flagged;
    };
    const BusSettings from_80{0x80, 0xFF, 0x40};
    const Case cases[] = {
        {"ranges one after the other",
         from_80,
         {map_write(0x80, 0xBF, 24), map_write(0xC0, 0xFF, 24)},
         false,
         false},
        {"the same map on node 1 is not another range",
         from_80,
         {map_write(0x80, 0xBF, 24), map_write(0x80, 0xBF, 25)},
         false,
         false},
        {"wrapped past 0xFF onto bus 0",
         from_80,
         {map_write(0x80, 0xBF, 24), map_write(0xC0, 0xFF, 24), map_write(0x00, 0x3F, 24)},
         false,
         true},
        {"the host may hand out bus 0", from_80, {map_write(0x00, 0x3F, 24)}, true, false},
        {"upside down", {0xF0, 0xFF, 0x20}, {map_write(0xF0, 0x0F, 24)}, false, true},
        {"starting at bus_max", {0x10, 0x40, 0x10}, {map_write(0x40, 0x4F, 24)}, false, true},
        {"running past bus_max", {0x3F, 0x40, 0x10}, {map_write(0x3F, 0x4E, 24)}, false, false},
        {"more buses than the increment",
         {0x10, 0xFF, 0x10},
         {map_write(0x10, 0x20, 24)},
         false,
         true},
        {"an increment of 0 is 256 buses",
         {0x10, 0xFF, 0},
         {map_write(0x10, 0xFF, 24)},
         false,
         false},
        {"after a range of 256 buses",
         {0x10, 0xFF, 0},
         {map_write(0x10, 0xFF, 24), map_write(0xFF, 0xFF, 24)},
         false,
         true},
        {"overlapping an earlier range",
         {0x10, 0xFF, 0x10},
         {map_write(0x20, 0x2F, 24), map_write(0x28, 0x37, 24)},
         false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AccessChecker checker(c.buses);
        for (size_t i = 0; i < c.maps.size(); ++i) {
            if (i + 1 == c.maps.size()) {
                checker.next_range_from_host(c.host_range);
            }
            checker.on_access(c.maps[i].index, c.maps[i].write, c.maps[i].value);
        }
        EXPECT_EQ(!checker.violations().empty(), c.flagged) << joined(checker.violations());
    }
}

TEST(FuzzChecker, BoundCoversTheLargestSeedManyTimesOver) {
    const RunResult run = replay(seed("ladder_10h"));
    EXPECT_LT(run.config_accesses * 10, CONFIG_ACCESS_BOUND);
}

}  // namespace
}  // namespace fuzz
