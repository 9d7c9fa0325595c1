// The comparison with a board whose firmware numbered the nodes otherwise
// than the module does: the diff gives the mapping and compares after
// renumbering. Why each field differs: the phase and the module's rule, or
// that the module only wrote the field back as read.
#include "report/board_diff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "board/description.h"
#include "board/dump_import.h"
#include "model/registers.h"
#include "report/lspci.h"
#include "run/run.h"

namespace {

uint32_t dword(const sim::DumpFunction &f, uint16_t offset) { return *f.dword(offset); }
void set_dword(sim::DumpFunction &f, uint16_t offset, uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) {
        f.bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The dump of a machine whose firmware gave node numbers a and b to each
// other's northbridge: the devices swap, every routing entry for a and b
// swaps, and the node-number fields name the other node.
sim::LspciDump swap_nodes(sim::LspciDump dump, uint8_t a, uint8_t b) {
    auto other = [&](uint32_t n) { return n == a ? b : n == b ? a : n; };
    for (sim::DumpFunction &f : dump.functions) {
        if (f.bus != 0 || f.device < 24) {
            continue;
        }
        f.device = static_cast<uint8_t>(24 + other(f.device - 24u));
        if (f.function == 0) {
            const uint32_t ra = dword(f, static_cast<uint16_t>(0x40 + 4 * a));
            set_dword(f, static_cast<uint16_t>(0x40 + 4 * a),
                      dword(f, static_cast<uint16_t>(0x40 + 4 * b)));
            set_dword(f, static_cast<uint16_t>(0x40 + 4 * b), ra);
            const uint32_t id = dword(f, 0x60);
            set_dword(f, 0x60, (id & ~7u) | other(id & 7u));
        }
        if (f.function == 1) {
            for (uint16_t o = 0xE0; o <= 0xEC; o += 4) {
                const uint32_t map = dword(f, o);
                set_dword(f, o, (map & ~0x70u) | other((map >> 4) & 7u) << 4);
            }
        }
    }
    return dump;
}

TEST(BoardDiff, ABoardNumberedOtherwiseIsComparedAfterRenumbering) {
    // A line end - middle - far: the module numbers the middle node 1; this
    // board's firmware numbered the far node 1 and the middle node 2.
    const sim::Scenario line =
        sim::load_scenario_file(std::string(HTFABRIC_TEST_MACHINES) + "/line3.yaml");
    sim::RunResult run(line);
    const sim::LspciDump dump =
        swap_nodes(sim::parse_lspci(sim::lspci_dump(run.machine), "sim"), 1, 2);

    const sim::ImportResult imported = sim::import_dump(dump, "board.lspci");
    const sim::Scenario board = sim::load_scenario_text(imported.yaml, "board.yaml");
    sim::Machine machine(board.machine);
    const sim::RunLog log = sim::run_module(machine, board.host);
    const sim::BoardDiff diff = sim::diff_board(dump, "board.lspci", board, machine, log);

    EXPECT_TRUE(diff.renumbered);
    ASSERT_EQ(diff.numbering.size(), 3u);
    const std::pair<int, int> expected[] = {{0, 0}, {1, 2}, {2, 1}};  // board node, module node
    for (size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(diff.numbering[s].board, expected[s].first) << "socket " << s;
        EXPECT_EQ(diff.numbering[s].module, expected[s].second) << "socket " << s;
    }
    EXPECT_GT(diff.compared, 10u);
    for (const sim::FieldDifference &d : diff.differences) {
        ADD_FAILURE() << d.text();
    }
    EXPECT_TRUE(diff.agree());
    EXPECT_NE(sim::diff_text(diff).find("socket 1: board node 1, module node 2"),
              std::string::npos);

    // The same board with the middle node's F0x60 naming node 0: that field,
    // compared in the board's numbering, is reported.
    sim::LspciDump wrong = dump;
    for (sim::DumpFunction &f : wrong.functions) {
        if (f.device == 26 && f.function == 0) {
            set_dword(f, 0x60, dword(f, 0x60) & ~7u);
        }
    }
    const sim::BoardDiff changed = sim::diff_board(wrong, "wrong.lspci", board, machine, log);
    ASSERT_EQ(changed.differences.size(), 1u);
    EXPECT_EQ(changed.differences[0].text(), "node 2 F0x60 node ID: module 2, board 0");

    // Node 0's broadcast entries for both other nodes changed: the module's
    // entry for its node 1 is the board's F0x48, for its node 2 F0x44; the
    // differences come in the board's register order.
    sim::LspciDump broadcasts = dump;
    set_dword(broadcasts.functions[0], 0x44, dword(broadcasts.functions[0], 0x44) & ~0x40000u);
    set_dword(broadcasts.functions[0], 0x48, dword(broadcasts.functions[0], 0x48) & ~0x40000u);
    const sim::BoardDiff sorted =
        sim::diff_board(broadcasts, "broadcasts.lspci", board, machine, log);
    ASSERT_EQ(sorted.differences.size(), 2u) << sorted.pairing;
    EXPECT_EQ(sorted.differences[0].where, "node 0 F0x44");
    EXPECT_EQ(sorted.differences[1].where, "node 0 F0x48");
}

void set_byte(sim::LspciDump &dump, uint8_t device, uint8_t function, uint16_t offset,
              uint8_t value) {
    for (sim::DumpFunction &f : dump.functions) {
        if (f.bus == 0 && f.device == device && f.function == function) {
            f.bytes.at(offset) = value;
            return;
        }
    }
    ADD_FAILURE() << "no function 00:" << std::hex << int(device) << "." << int(function);
}

std::vector<std::string> lines_of(const sim::BoardDiff &diff) {
    std::vector<std::string> lines;
    for (const sim::FieldDifference &d : diff.differences) {
        lines.push_back(d.line());
    }
    return lines;
}

std::string lines_of_text(const sim::BoardDiff &diff) {
    std::string text = diff.refused;
    for (const std::string &line : lines_of(diff)) {
        text += line + "\n";
    }
    return text;
}

// A board already running the module, dumped: the line end - middle - far
// described with the far socket before the middle one, as its old firmware
// numbered them. The module numbers the middle socket 1, and the dump holds
// each northbridge at the module's node number.
TEST(BoardDiff, ABoardRunningTheModuleIsPairedByTheModulesNumbers) {
    const sim::Scenario board = sim::load_scenario_text(
        "sockets:\n  - {name: end, sb_link: 2}\n  - {name: far}\n  - {name: middle}\n"
        "links:\n  - {a: {socket: 0, link: 0}, b: {socket: 2, link: 0}}\n"
        "  - {a: {socket: 2, link: 1}, b: {socket: 1, link: 0}}\n",
        "board.yaml");
    sim::RunResult run(board);
    const sim::LspciDump dump = sim::parse_lspci(sim::lspci_dump(run.machine), "new.lspci");
    sim::Machine machine(board.machine);
    const sim::RunLog log = sim::run_module(machine, board.host);

    const sim::BoardDiff diff = sim::diff_board(dump, "new.lspci", board, machine, log);
    EXPECT_EQ(diff.pairing,
              "socket s is the dump's northbridge at device 24 + its node number from the "
              "module's run (a board that already runs the module); the other pairing (at device "
              "24 + s) does not fit the dump: socket 1 link 1 is unconnected, 00:19 link 1 "
              "coherent (B+0x18 = 0x00000003)");
    EXPECT_FALSE(diff.renumbered);
    const std::pair<int, int> expected[] = {{0, 0}, {2, 2}, {1, 1}};  // board node, module node
    for (size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(diff.numbering[s].board, expected[s].first) << "socket " << s;
        EXPECT_EQ(diff.numbering[s].module, expected[s].second) << "socket " << s;
    }
    EXPECT_GT(diff.compared, 10u);
    EXPECT_TRUE(diff.agree()) << lines_of_text(diff);

    // The middle northbridge's link 1 reads unconnected: neither pairing
    // fits the dump's link types, and the comparison is refused.
    sim::LspciDump other = dump;
    set_byte(other, 25, 0, 0xB8, 0x00);
    const sim::BoardDiff refused = sim::diff_board(other, "other.lspci", board, machine, log);
    EXPECT_EQ(refused.refused,
              "board.yaml: sockets: cannot be paired with the northbridges of other.lspci: "
              "neither pairing fits. socket s is the dump's northbridge at device 24 + s: socket 2 "
              "link 1 is coherent, 00:1a link 1 unconnected (B+0x18 = 0x00000000). socket s is "
              "the dump's northbridge at device 24 + its node number from the module's run (a "
              "board that already runs the module): socket 2 link 1 is coherent, 00:19 link 1 "
              "unconnected (B+0x18 = 0x00000000)");
    EXPECT_EQ(refused.compared, 0u);
}

// The real two-socket family 0Fh board, run with the F3xFC override its
// import writes commented out (these older parts read 0 there).
struct RealBoard {
    RealBoard() {
        std::ifstream in(std::string(HTFABRIC_BOARDS) + "/two-socket-0fh.lspci.txt");
        std::stringstream text;
        text << in.rdbuf();
        dump = sim::parse_lspci(text.str(), "two-socket-0fh.lspci.txt");
        const sim::ImportResult imported = sim::import_dump(dump, "two-socket-0fh.lspci.txt");
        std::istringstream yaml(imported.yaml);
        std::string line, edited;
        while (std::getline(yaml, line)) {
            if (line.rfind("      F3xFC: 0x00000000", 0) == 0) {
                continue;
            }
            if (line.rfind("      # F3xFC: 0x00000F00", 0) == 0) {
                line = "      F3xFC: 0x00000F00";
            }
            edited += line + "\n";
        }
        scenario = sim::load_scenario_text(edited, "board.yaml");
    }
    sim::LspciDump dump;
    sim::Scenario scenario;
};

constexpr std::string_view UNCONNECTED =
    " — not programmed by the module on an unconnected link (written back as read): the board's "
    "value is what its part shows on a link where nothing came up, the module's the simulated "
    "reset of such a link (end of chain and transmitter off set, widths of code 7)";
constexpr std::string_view BUFFERS =
    " — tuning phase: 0x26 for a coherent link, 0x25 for a non-coherent one";

TEST(BoardDiffWhy, TheRealBoardsDifferencesSayWhy) {
    const RealBoard real;
    sim::Machine machine(real.scenario.machine);
    const sim::RunLog log = sim::run_module(machine, real.scenario.host);
    const std::string latched =
        " — not programmed by the module (written back as read): the hardware latches it "
        "from the link a request arrived on";
    const std::vector<std::string> as_dumped = {
        "node 0 F0x6C default link: module 0, board 3" + latched,
        "node 0 F3xDC link 0 buffer setting: module 0x25, board 0x0" + std::string(BUFFERS),
        "node 0 F3xDC link 1 buffer setting: module 0x26, board 0x25" + std::string(BUFFERS),
        "node 1 F3xDC link 1 buffer setting: module 0x26, board 0x25" + std::string(BUFFERS),
    };
    const sim::BoardDiff diff = sim::diff_board(real.dump, "real", real.scenario, machine, log);
    EXPECT_EQ(lines_of(diff), as_dumped);
    EXPECT_EQ(diff.differences[3].phase, sim::Phase::Tuning);
    EXPECT_EQ(diff.differences[0].phase, std::nullopt);

    // Node 0's unconnected link 2 with the widths an 8-bit link reads: the
    // module only wrote its link control back (clearing the failure flag),
    // so the widths are the hardware's on both sides, which on an
    // unconnected link the model gives otherwise than the part.
    sim::LspciDump narrow = real.dump;
    set_byte(narrow, 24, 0, 0xC7, 0x00);
    const sim::BoardDiff widths = sim::diff_board(narrow, "narrow", real.scenario, machine, log);
    std::vector<std::string> expected = {
        "node 0 F0xC4 width in: module code 7, board 8 bits" + std::string(UNCONNECTED),
        "node 0 F0xC4 width out: module code 7, board 8 bits" + std::string(UNCONNECTED),
    };
    expected.insert(expected.begin(), as_dumped[0]);
    expected.insert(expected.end(), as_dumped.begin() + 1, as_dumped.end());
    EXPECT_EQ(lines_of(widths), expected);

    // Without the run's record nothing can be said.
    const sim::BoardDiff blind =
        sim::diff_board(real.dump, "real", real.scenario, machine, sim::RunLog{});
    for (const sim::FieldDifference &d : blind.differences) {
        EXPECT_EQ(d.why, "") << d.text();
    }
}

// A simulated board's dump with one byte changed by hand: the one field it
// holds is reported, with the phase that programmed it and the rule.
TEST(BoardDiffWhy, AFieldTheModuleProgrammedNamesItsPhaseAndRule) {
    const sim::Scenario server =
        sim::load_scenario_file(std::string(HTFABRIC_EXAMPLES) + "/server-2p-10h.yaml");
    sim::RunResult run(server);
    const sim::LspciDump dump = sim::parse_lspci(sim::lspci_dump(run.machine), "sim");
    const sim::ImportResult imported = sim::import_dump(dump, "sim");
    const sim::Scenario board = sim::load_scenario_text(imported.yaml, "board.yaml");
    sim::Machine machine(board.machine);
    const sim::RunLog log = sim::run_module(machine, board.host);
    ASSERT_TRUE(sim::diff_board(dump, "sim", board, machine, log).agree());

    const struct {
        uint8_t device, function;
        uint16_t offset;
        uint8_t value;
        std::string line;
    } cases[] = {
        {24, 0, 0x44, 0x04,
         "node 0 F0x44 request: module link 0, board link 1 — coherent phase: from template "
         "TOPO_FULL_2"},
        {24, 0, 0x87, 0x10,
         "node 0 F0x84 width in: module 16 bits, board 8 bits — link phase: the narrower of "
         "both ends' capabilities and the host limits"},
        {24, 0, 0x89, 0x05,
         "node 0 F0x88 frequency: module 2600 MHz, board 800 MHz — link phase: the fastest "
         "code both ends, the northbridge and the host limits allow"},
        {24, 0, 0x60, 0x11,
         "node 0 F0x60 node ID: module 0, board 1 — coherent phase: numbered from node 0 in "
         "the order discovery reached the nodes"},
        {24, 1, 0xE2, 0x20,
         "node 0 F1xE0 secondary bus: module 0x0, board 0x20 — chain phase: automatic bus "
         "numbering from bus_start in steps of bus_increment"},
        {24, 0, 0x130, 0x00,
         "node 0 F0x130 retry enable: module set, board clear — link phase: on for a "
         "frequency code above 6"},
        // Link 1 is unconnected: the part shows it otherwise than the model.
        {24, 0, 0xA4, 0x80,
         "node 0 F0xA4 end of chain: module set, board clear" + std::string(UNCONNECTED)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        sim::LspciDump changed = dump;
        set_byte(changed, c.device, c.function, c.offset, c.value);
        const sim::BoardDiff diff = sim::diff_board(changed, "changed", board, machine, log);
        EXPECT_EQ(lines_of(diff), std::vector<std::string>{c.line});
    }
}

// Every reason names a row and a field the declared register tables hold,
// so that a renamed field cannot silently lose its reason.
TEST(BoardDiffWhy, EveryReasonNamesADeclaredRowAndField) {
    std::vector<const sim::regs::RegisterSet *> sets = {
        &sim::regs::processor_link_block(), &sim::regs::slave_capability(),
        &sim::regs::retry_capability(), &sim::regs::gen3_capability()};
    for (const sim::Family family : {sim::Family::F10h, sim::Family::F0Fh}) {
        for (const sim::regs::RegisterSet &set : sim::regs::northbridge_sets(family)) {
            sets.push_back(&set);
        }
    }
    for (const sim::FieldReason &reason : sim::field_reasons()) {
        bool found = false;
        for (const sim::regs::RegisterSet *set : sets) {
            for (const sim::regs::RegisterRow &row : set->rows) {
                if (std::string_view(row.name) != reason.row) {
                    continue;
                }
                for (const sim::regs::Field &field : row.fields) {
                    found = found || reason.field == nullptr ||
                            std::string_view(field.name) == reason.field;
                }
            }
        }
        EXPECT_TRUE(found) << reason.row << " / " << (reason.field ? reason.field : "every field");
        EXPECT_TRUE(reason.programmed || reason.as_read) << reason.row;
    }
}

}  // namespace
