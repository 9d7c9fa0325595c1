// The comparison with a board whose firmware numbered the nodes otherwise
// than the module does: the diff gives the mapping and compares after
// renumbering.
#include <gtest/gtest.h>

#include <utility>

#include "board/description.h"
#include "board/dump_import.h"
#include "report/board_diff.h"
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
            set_dword(f, static_cast<uint16_t>(0x40 + 4 * a), dword(f, static_cast<uint16_t>(0x40 + 4 * b)));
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
    const sim::Scenario line = sim::load_scenario_file(std::string(HTFABRIC_TEST_MACHINES) + "/line3.yaml");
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
    EXPECT_NE(sim::diff_text(diff).find("socket 1: board node 1, module node 2"), std::string::npos);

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
}

}  // namespace
