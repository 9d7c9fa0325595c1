// The module's programming against a board's firmware: the module's final
// value of every register it wrote on a simulated board, compared field by
// field (by the declared register tables) with the value the board's own
// firmware left in an lspci dump of that board.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/dump_import.h"
#include "model/machine.h"
#include "run/phases.h"
#include "run/run.h"

namespace sim {

// One field where the two differ: "node 0 F0x44 request: module link 1, board link 0".
struct FieldDifference {
    std::string where;   // "node 0 F0x44", "device 01:00.0 0x44"
    std::string field;   // the declared field; "value" for a register without fields
    std::string module;  // the module's value as the report shows it
    std::string board;   // the board's
    uint32_t module_value = 0;
    uint32_t board_value = 0;
    // Why the module's value is what it is, where the run tells it (see
    // field_reasons): "tuning phase: 0x26 for a coherent link, 0x25 for a
    // non-coherent one". Empty: nothing can be said.
    std::string why;
    std::optional<Phase> phase;  // the phase whose write set the field; none: no write changed it
    std::string text() const;    // the difference alone
    std::string line() const;    // the difference and, where known, " — " and why
};

// The module's rule for a kind of field, keyed by the declared register row
// and field names (sim/model/register_sets.cpp). Where the run shows that a
// phase set the field, the diff gives that phase and `programmed`; where no
// write changed the field from what the module read (it only wrote the
// register back in a read-modify-write of another field), it gives
// `as_read`, or the general text when that is null. In `programmed`,
// "{template}" stands for the matched topology template's name, "{buses}"
// and "{unit IDs}" for whether the chain's bus range and unit IDs came from
// the module's own numbering or from a host rule.
struct FieldReason {
    const char *row;
    const char *field;           // null: every field of the row
    std::optional<Phase> phase;  // none: whichever phase set it
    const char *programmed;      // null: the phase alone
    const char *as_read;         // null: the general text
};
std::span<const FieldReason> field_reasons();

// A register the module wrote that the dump cannot be compared with.
struct NotCompared {
    std::string where;
    std::string reason;
    std::string text() const { return where + ": " + reason; }
};

// Which node number each socket got: on the board (the dump's northbridge
// device less 24, where the board's firmware made it answer) and from the
// module.
struct NodeNumber {
    size_t socket = 0;
    uint8_t board = 0;
    std::optional<uint8_t> module;  // none: the module left the socket out of the fabric
};

struct BoardDiff {
    std::string dump;   // the dump's name
    std::string board;  // the description's name
    std::vector<NodeNumber> numbering;
    bool renumbered = false;  // some socket's module node is not its board node
    // Which northbridge of the dump each socket was compared with, and why:
    // the board's own numbering (socket s at device 24 + s, as the import
    // writes it) or the module's (the northbridge holding the socket's node
    // number after the module's run, on a board already running it).
    std::string pairing;
    // Why the description cannot be compared with the dump (neither pairing
    // fits it); nothing else is filled in then.
    std::string refused;
    // What the dump leaves open that the comparison depends on (from the
    // import: several pairings of the coherent links the routing allows).
    std::vector<std::string> notes;
    size_t compared = 0;  // registers compared
    std::vector<FieldDifference> differences;
    std::vector<NotCompared> not_compared;
    // Why nothing was compared (compared is 0): where the module stopped and
    // what would let it go on, or that the dump holds none of its registers.
    std::string nothing_compared;

    // Nothing compared is no agreement.
    bool agree() const { return compared != 0 && differences.empty(); }
};

// Compares `machine`, after the module ran on `scenario` with `log` as its
// record, with `dump`. The description's socket s is the dump's northbridge
// at bus 0 device 24 + s (as the importer writes it), or, on a board that
// already runs the module, the one at 24 + the socket's module node: the
// pairing that the dump's families, link types and routing entries fit
// (see BoardDiff::pairing; `refused` when neither does). `imported`: the
// description was imported from this dump, so its sockets are the dump's
// nodes in order. A chain device is the dump function its name gives
// as an address ("01:00.0", as the importer names it). Registers are compared
// in the board's numbering: a routing entry for the module's target t with
// the board's entry for the node that t is on the board, and node-number
// fields (F0x60 node ID, F1xE0-F1xEC node) renumbered likewise. Read-only
// fields are the parts', not the module's, and are not compared; bits outside
// the declared fields are compared where the module changed them from reset.
// Each difference says why from the log's accesses; a log without accesses
// leaves every why empty.
BoardDiff diff_board(const LspciDump &dump, const std::string &dump_name, const Scenario &scenario,
                     const Machine &machine, const RunLog &log, bool imported = false);

// Why `scenario` is no description of the board in `dump`: its sockets are
// not the dump's nodes (their count; each one's family, where the families
// differ in any order). Null when they may be. Throws DumpError as
// dump_nodes does.
std::optional<std::string> board_mismatch(const LspciDump &dump, const std::string &dump_name,
                                          const Scenario &scenario);

std::string diff_text(const BoardDiff &diff);
std::string diff_json(const BoardDiff &diff);

}  // namespace sim
