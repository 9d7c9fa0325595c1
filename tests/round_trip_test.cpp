// The round trip on every example and test machine, and on each of them with
// its sockets listed in another order than the module numbers them: run the
// module, dump the machine as lspci shows it, then compare the dump with the
// description (diff --board) and with the dump's own import (import, diff).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/dump_import.h"
#include "report/board_diff.h"
#include "report/lspci.h"
#include "run/run.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Sockets 1 to n - 1 in reverse order: the board's firmware would have
// numbered them so, the module numbers them by discovery from socket 0.
Scenario sockets_reversed(Scenario s) {
    const size_t n = s.machine.sockets.size();
    auto moved = [n](uint8_t socket) { return static_cast<uint8_t>(socket == 0 ? 0 : n - socket); };
    std::reverse(s.machine.sockets.begin() + 1, s.machine.sockets.end());
    for (CoherentLinkDesc &link : s.machine.links) {
        link.a.socket = moved(link.a.socket);
        link.b.socket = moved(link.b.socket);
    }
    for (ChainDesc &chain : s.machine.chains) {
        chain.socket = moved(chain.socket);
    }
    s.source += " (sockets 1 to " + std::to_string(n - 1) + " reversed)";
    return s;
}

// A host block the import cannot write: rules that hooks answer.
bool host_rules(const HostConfig &h) {
    return h.topology || h.link_excluded || h.unit_id_list || h.device_caps || h.cpu_link_limits ||
           h.io_link_limits || h.regang_veto || h.traffic_custom || h.buffers_custom ||
           h.device_port_set || h.cpu_port_set;
}

std::string differences(const BoardDiff &diff) {
    std::string text = diff.refused;
    for (const FieldDifference &d : diff.differences) {
        text += "\n  " + d.line();
    }
    return text;
}

struct Machine_ {
    Scenario scenario;
    bool renumbered = false;  // the module numbers some socket otherwise than its place
};

std::vector<Machine_> machines() {
    std::vector<Machine_> out;
    for (const char *dir : {HTFABRIC_EXAMPLES, HTFABRIC_TEST_MACHINES}) {
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".yaml") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path &file : files) {
            Scenario s;
            try {
                s = load_scenario_file(file.string());
            } catch (const std::exception &) {
                continue;  // the loader's refusal fixtures
            }
            out.push_back({s});
            if (s.machine.sockets.size() > 2) {
                out.push_back({sockets_reversed(s)});
            }
        }
    }
    return out;
}

TEST(RoundTrip, EveryMachineAgreesWithItsOwnDumpByItsDescriptionAndByTheImport) {
    size_t renumbered = 0;
    for (const Machine_ &m : machines()) {
        SCOPED_TRACE(m.scenario.source);
        const RunResult run(m.scenario);
        const std::string name = "sim.lspci";
        const LspciDump dump = parse_lspci(lspci_dump(run.machine), name);

        // diff --board: the description against the dump of its own run.
        const BoardDiff by_board = diff_board(dump, name, m.scenario, run.machine, run.log());
        bool numbered_otherwise = false, every_socket = true;
        for (const NodeNumber &n : by_board.numbering) {
            every_socket = every_socket && n.module.has_value();
            numbered_otherwise = numbered_otherwise || (n.module && *n.module != n.socket);
        }
        if (!every_socket) {
            continue;  // a socket outside the fabric is not in the dump at all
        }
        ASSERT_EQ(board_mismatch(dump, name, m.scenario), std::nullopt);
        EXPECT_TRUE(by_board.refused.empty()) << by_board.refused;
        EXPECT_TRUE(by_board.agree()) << differences(by_board);
        if (numbered_otherwise) {
            ++renumbered;
            EXPECT_EQ(by_board.pairing.rfind("socket s is the dump's northbridge at device 24 + "
                                             "its node number from the module's run",
                                             0),
                      0u)
                << by_board.pairing;
        }

        // import, diff: what the dump holds gives the same run.
        if (host_rules(m.scenario.host)) {
            continue;
        }
        const ImportResult imported = import_dump(dump, name);
        // The routing tells every link's far end, except between two nodes
        // joined by more than one link.
        std::set<std::pair<int, int>> joined;
        bool twice = false;
        for (const CoherentLinkDesc &l : m.scenario.machine.links) {
            twice = !joined.insert(std::minmax<int>(l.a.socket, l.b.socket)).second || twice;
        }
        if (!twice) {
            EXPECT_EQ(imported.notes, std::vector<std::string>{});
        }
        const Scenario board = load_scenario_text(imported.yaml, name + " (imported)");
        Machine again(board.machine);
        const RunLog again_log = run_module(again, board.host);
        const BoardDiff by_import = diff_board(dump, name, board, again, again_log, true);
        EXPECT_TRUE(by_import.agree()) << differences(by_import) << "\n" << imported.yaml;
    }
    EXPECT_GT(renumbered, 0u);  // the module's numbering is exercised
}

}  // namespace
}  // namespace sim
