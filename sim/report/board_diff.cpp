// The comparison of a run with a board's dump: which dump register stands
// for each register the module wrote, the renumbering of node-valued fields,
// and the field-by-field comparison by the declared rows.
#include "report/board_diff.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "board/printable.h"
#include "model/registers.h"
#include "report/json_value.h"
#include "report/view.h"

namespace sim {

// Compares the register values a simulated run left behind with those in a board's dump, and
// explains each difference from the run's own accesses. diff_board drives a Comparer: its
// constructor groups the accesses by register, choose_pairing decides which dump northbridge
// stands for which socket, and compare_all then walks the sockets and the chain devices down to
// single fields. The pairing and the node numbering must be set before a register is compared,
// since names, offsets and node values depend on them. board_mismatch needs no run and checks only
// the description against the dump. diff_text and diff_json render a finished BoardDiff.
std::string FieldDifference::text() const {
    return where + " " + field + ": module " + module + ", board " + board;
}

// The reason is empty where explain could not tell why the module's value is what it is; the line
// then ends after the two values.
std::string FieldDifference::line() const { return why.empty() ? text() : text() + " — " + why; }

namespace {

// The fallback in explain for bits that were not set by a write, where the table offers no as-read
// text of its own.
constexpr const char *WRITTEN_BACK =
    "not programmed by the module (written back as read): the board's value comes from its "
    "hardware or firmware, the module's from the simulated reset";
// Stands in the table without a "programmed" text. That combination makes explain treat the field
// as never programmed, so a write that changed nothing is not credited to a phase.
constexpr const char *LATCHED =
    "not programmed by the module (written back as read): the hardware latches it from the link "
    "a request arrived on";
constexpr const char *FAST = "on for a frequency code above 6";
// explain gives this ahead of the table's rules, but only after it found no write that set the
// bits: a field that was programmed on such a link still gets its phase.
constexpr const char *UNCONNECTED =
    "not programmed by the module on an unconnected link (written back as read): the board's "
    "value is what its part shows on a link where nothing came up, the module's the simulated "
    "reset of such a link (end of chain and transmitter off set, widths of code 7)";

// The module's rules, by declared row and field. Only rules that are simple
// and fixed are here; a field they do not cover gets its phase alone.
constexpr FieldReason FIELD_REASONS[] = {
    // Coherent phase
    {"node ID", "node ID", Phase::Coherent,
     "numbered from node 0 in the order discovery reached the nodes", nullptr},
    {"node ID", "node count", Phase::Coherent, "the number of nodes in the fabric", nullptr},
    {"node ID", "core count", Phase::Coherent, "the cores of all the fabric's nodes", nullptr},
    {"node limits", "node limit", Phase::Coherent, "set on every node of the fabric", nullptr},
    {"routing control", "routing disabled", Phase::Coherent,
     "cleared once discovery has routed the node", nullptr},
    {"routing control", "default link", std::nullopt, nullptr, LATCHED},
    {"routing control", "default sublink", std::nullopt, nullptr, LATCHED},
    {"routing entry", nullptr, Phase::Coherent, "from template {template}", nullptr},
    {"routing entry", nullptr, Phase::Tuning,
     "responses between the two nodes moved to another of their links (traffic distribution)",
     nullptr},
    // Chain phase
    {"configuration map", "secondary bus", Phase::Chains, "{buses}", nullptr},
    {"configuration map", "subordinate bus", Phase::Chains, "{buses}", nullptr},
    {"configuration map", "node", Phase::Chains, "the node of the chain's link", nullptr},
    {"configuration map", "link", Phase::Chains, "the chain's link", nullptr},
    {"configuration map", "read/write enable", Phase::Chains, "on for every chain's map", nullptr},
    {"link bus numbers", "secondary bus", Phase::Chains, "{buses}", nullptr},
    {"link bus numbers", "subordinate bus", Phase::Chains, "{buses}", nullptr},
    {"slave capability", "base unit ID", Phase::Chains, "{unit IDs}", nullptr},
    // Link phase
    {"link control", "width in", Phase::Links, "{width}", nullptr},
    {"link control", "width out", Phase::Links, "{width}", nullptr},
    {"link control", "link failure", std::nullopt, "a latched failure is cleared by writing 1",
     nullptr},
    {"link frequency", "frequency", Phase::Links, "{frequency}", nullptr},
    {"link frequency and errors", "frequency", Phase::Links, "{frequency}", nullptr},
    {"link enable control", "retry enable", Phase::Links, FAST, nullptr},
    {"link extended control", "Gen3 enable", Phase::Links, FAST, nullptr},
    {"link extended control", "ganged", Phase::Links,
     "set where the two sublinks of a link were merged", nullptr},
    {"retry control", nullptr, Phase::Links, FAST, nullptr},
    {"Gen3 link control", "Gen3 enable", Phase::Links, FAST, nullptr},
    // Tuning phase
    {"traffic distribution", nullptr, Phase::Tuning,
     "the links between the two nodes of a two-node system", nullptr},
    {"link buffer settings", nullptr, Phase::Tuning,
     "0x26 for a coherent link, 0x25 for a non-coherent one", nullptr},
    {"link buffer counts", nullptr, Phase::Tuning,
     "fixed counts for the link's part in the traffic distribution or, on 7 or 8 nodes, the "
     "buffer tuning",
     nullptr},
    {"link buffer tokens", nullptr, Phase::Tuning, "fixed values for a merged or ganged link",
     nullptr},
    {"link-to-crossbar buffers", nullptr, Phase::Tuning, "0 on 7 or 8 nodes with an older part",
     nullptr},
    {"crossbar-to-link buffers", nullptr, Phase::Tuning, "0x25 on 7 or 8 nodes with an older part",
     nullptr},
};

// The table's entry for a field: the first that names the row and the field
// (or every field of the row) and, given a phase, is that phase's or any's.
const FieldReason *find_reason(const regs::RegisterRow *row, const std::string &field,
                               std::optional<Phase> phase) {
    // A register without a declared row has no rules. explain then names just the phase, or says
    // that the bits were written back.
    if (row == nullptr) {
        return nullptr;
    }
    // The first match wins, so the order of the table matters. "routing entry" has a Coherent and
    // a Tuning entry: asked with Phase::Tuning the first is passed over and the second returned,
    // asked without a phase the Coherent one is returned.
    for (const FieldReason &r : FIELD_REASONS) {
        // The string_view makes this a comparison of the names' text and not of two pointers. An
        // entry without a phase, such as "link failure", matches whatever phase is asked for.
        if (std::string_view(r.row) == row->name && (r.field == nullptr || field == r.field) &&
            (!phase || !r.phase || *r.phase == *phase)) {
            return &r;
        }
    }
    return nullptr;
}

// `from` must not be empty: an empty string is found at each position, and the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not expanded again.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

using report::hex;

// Capabilities in a function's list, by kind: the slave capability, Retry
// Mode, Gen3. The same kinds the model lays out.
enum class Capability { Slave, Retry, Gen3 };

// The low byte 0x08 is the PCI capability ID of HyperTransport; other capabilities are passed
// over. The slave type is told by the top three bits, the other two by the top five: 0xC0000008 >>
// 27 is 0x18, Retry, and 0xD0000008 >> 27 is 0x1A, Gen3.
std::optional<Capability> capability_kind(uint32_t header) {
    if ((header & 0xFF) != 0x08) {
        return std::nullopt;
    }
    if ((header >> 29) == 0) {
        return Capability::Slave;
    }
    if ((header >> 27) == 0x18) {
        return Capability::Retry;
    }
    if ((header >> 27) == 0x1A) {
        return Capability::Gen3;
    }
    return std::nullopt;
}

// Where each kind sits in a capability list read by `read` (offsets below 256).
template <typename Read>
std::array<std::optional<uint16_t>, 3> capability_offsets(Read read) {
    // Indexed by the enumerators of Capability. capability_at numbers its register sets in the
    // same order, and compare_device matches the two indices, so a new kind has to be added to
    // both at the same position.
    std::array<std::optional<uint16_t>, 3> found;
    const auto status = read(regs::DEVICE_STATUS);
    // Without the status bit for a capability list the pointer means nothing, so no kind is found.
    // An unreadable status register gives the same empty result.
    if (!status || !regs::CAPABILITY_LIST.get(*status)) {
        return found;
    }
    std::set<uint16_t> seen;
    auto pointer = read(regs::CAPABILITY_POINTER);
    // The two low bits of the pointer are dropped to get a dword address: 0x43 becomes 0x40. An
    // unreadable pointer becomes 0, which the loop takes as the end of the list.
    uint16_t p = pointer ? static_cast<uint16_t>(*pointer & 0xFC) : 0;
    // Capabilities lie behind the 64-byte standard header, so a pointer below 0x40 ends the walk.
    // The set ends it too when a list points back to an offset already visited, which would
    // otherwise loop forever.
    while (p >= 0x40 && seen.insert(p).second) {
        const auto header = read(p);
        // The next pointer is in the header that could not be read, so the walk cannot go on; the
        // kinds found up to here are kept.
        if (!header) {
            break;
        }
        if (auto kind = capability_kind(*header)) {
            auto &slot = found[static_cast<size_t>(*kind)];
            // Where a list holds two capabilities of one kind, the first in list order counts.
            if (!slot) {
                slot = p;
            }
        }
        p = static_cast<uint16_t>(regs::NEXT_CAPABILITY.get(*header) & 0xFC);
    }
    return found;
}

// A device name the importer writes: "BB:DD.F" or "DDDD:BB:DD.F".
std::optional<std::array<unsigned, 4>> parse_address(const std::string &name) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    char end = 0;
    // The trailing %c catches text behind the address: "03:00.1" converts three items in the short
    // form, "03:00.1x" four, and is rejected. The long form is tried first and, on "03:00.1", has
    // already stored 3 as the domain before it fails, so the domain is set back to 0 before the
    // second attempt.
    if (std::sscanf(name.c_str(), "%x:%x:%x.%u%c", &domain, &bus, &device, &function, &end) == 4 ||
        (domain = 0,
         std::sscanf(name.c_str(), "%x:%x.%u%c", &bus, &device, &function, &end) == 3)) {
        // The PCI limits for bus, device and function. They also make the casts to uint8_t in
        // compare_device lossless; the domain is passed on unchecked.
        if (bus < 256 && device < 32 && function < 8) {
            return std::array<unsigned, 4>{domain, bus, device, function};
        }
    }
    return std::nullopt;
}

// A register the module wrote, as the run's accesses name it: a socket's
// northbridge register, or a chain device's.
struct Place {
    // Decides what a and b mean. Without it in the key, function 0 of socket 0 and device 0 of
    // chain 0 would share their entries at equal offsets.
    bool device = false;
    size_t a = 0;  // the socket, or the chain
    size_t b = 0;  // the function, or the device
    uint16_t offset = 0;
    bool operator<(const Place &o) const {
        // The map takes two places as the same register when neither is less than the other, so
        // each field that tells registers apart must be in this comparison.
        return std::tie(device, a, b, offset) < std::tie(o.device, o.a, o.b, o.offset);
    }
};

// Bits 0 to 11 of the address are the offset and, for a northbridge, bits 12 to 14 the function:
// low bits 0x3080 mean function 3, offset 0x080. A responder that is not a device is taken as a
// socket, so accesses nobody answered must be filtered out before, as the constructor does.
Place place_of(const TraceEntry &e) {
    const Responder &r = e.responder;
    const auto offset = static_cast<uint16_t>(e.address & 0xFFFu);
    return r.kind == Responder::Kind::Device
               ? Place{true, r.chain, r.device, offset}
               : Place{false, r.socket, (e.address >> 12) & 7u, offset};
}

// A call without a result counts as a no, just like a result of 0.
bool hook_said_yes(const HookCall &call) { return call.result && *call.result != 0; }

class Comparer {
  public:
    // The dump, scenario, machine and log are kept by reference and must outlive the Comparer.
    // reset_ is a second machine built from the same description and not run, which is where the
    // reset values come from.
    Comparer(const LspciDump &dump, const std::string &dump_name, const Scenario &scenario,
             const Machine &machine, const RunLog &log, bool imported)
        : dump_(dump),
          scenario_(scenario),
          machine_(machine),
          log_(log),
          reset_(scenario.machine),
          view_(report::analyze(scenario, machine, log)),
          phases_(report::access_phases(machine, log)),
          imported_(imported) {
        diff_.dump = dump_name;
        // The indices are appended in run order, and explain relies on that: it replays a
        // register's accesses to follow its content. The same indices select the entry in phases_.
        for (size_t i = 0; i < log_.accesses.size(); ++i) {
            if (log_.accesses[i].responder.kind != Responder::Kind::NoResponse) {
                accesses_[place_of(log_.accesses[i])].push_back(i);
            }
        }
    }

    BoardDiff run() {
        // Set before the pairing is chosen, because choose_pairing may copy diff_ and later start
        // again from that copy.
        diff_.board = scenario_.source;
        choose_pairing();
        // Moves the result out, so a Comparer is good for one run.
        return std::move(diff_);
    }

  private:
    using Pairing = std::vector<int>;  // per socket: its northbridge's device less 24; -1 none

    // Socket s at device 24 + s, the board's own numbering, or at 24 + its
    // module node, on a board the module already runs: the one that the
    // dump fits, told by the families, the link types and the routing
    // entries. Where both fit and differ (a board symmetric under the
    // renumbering), the one with fewer differences.
    void choose_pairing() {
        const size_t sockets = machine_.desc().sockets.size();
        // Both map a socket to a device number less 24. If the module made socket 1 its node 2,
        // board[1] is 1 (device 25) and module[1] is 2 (device 26).
        Pairing board(sockets), module(sockets);
        bool numbered = true;
        for (size_t s = 0; s < sockets; ++s) {
            board[s] = static_cast<int>(s);
            const auto node = module_node(s);
            module[s] = node ? *node : -1;
            // One socket without a module node is enough to drop the module's pairing, since that
            // socket would have no northbridge in it.
            numbered = numbered && node.has_value();
        }
        const std::string by_board = "socket s is the dump's northbridge at device 24 + s";
        const std::string by_module =
            "socket s is the dump's northbridge at device 24 + its node number from the module's "
            "run (a board that already runs the module)";
        // An imported description takes its sockets from this dump in the dump's order, so the
        // pairing is known and is not tested.
        if (imported_) {
            diff_.pairing = by_board + ": the description was imported from this dump";
            compare_all(board);
            return;
        }
        const auto board_misfit = misfit(board);
        if (!numbered || module == board) {
            // One pairing to choose from: where the dump does not fit it,
            // its registers differ, and the comparison shows them.
            diff_.pairing =
                by_board + (numbered ? ", which is also the module's numbering" : "") +
                (board_misfit ? " (the dump does not fit it: " + board_misfit->text + ")" : "");
            compare_all(board);
            return;
        }
        const auto module_misfit = misfit(module);
        // A misfit in the routing alone still leaves parts and link types that match, so the
        // pairing stays a candidate. Refusal needs both pairings to fail on the parts or link
        // types.
        const bool board_built = !board_misfit || board_misfit->routing;
        const bool module_built = !module_misfit || module_misfit->routing;
        // A pairing that is not "built" has a misfit by definition, so both texts exist here.
        // Nothing is compared after a refusal; the reason is left in diff_.refused.
        if (!board_built && !module_built) {
            diff_.refused =
                refusal("neither pairing fits. " + by_board + ": " + board_misfit->text + ". " +
                        by_module + ": " + module_misfit->text);
            return;
        }
        // One fits where the other does not: the parts and their link
        // types first, then the routing.
        const bool board_better =
            board_built && (!module_built || (!board_misfit && module_misfit));
        // The mirror of board_better; the two cannot both hold. If the board's pairing fails only
        // on routing and the module's has no misfit, both are built, and the module's wins through
        // the second condition.
        const bool module_better =
            module_built && (!board_built || (!module_misfit && board_misfit));
        if (board_better || module_better) {
            // The losing pairing has a misfit in each case that leads here, so the text below can
            // be read without a check.
            const auto &other = board_better ? module_misfit : board_misfit;
            diff_.pairing = (module_better ? by_module : by_board) + "; the other pairing (" +
                            (module_better ? "at device 24 + s" : "at the module's node numbers") +
                            ") does not fit the dump: " + other->text;
            compare_all(module_better ? module : board);
            return;
        }
        // Both fit, or both fit but for routing entries: the one with fewer
        // differences.
        const std::string both =
            board_misfit ? "the dump's routing entries fit neither pairing (" + board_misfit->text +
                               "; " + module_misfit->text + ")"
                         : "both pairings fit the dump's families, link types and routing entries";
        // Both comparisons must start from the same state, because compare_all appends to diff_.
        // The copy is taken before the first and put back before the second, after the first
        // result has been moved aside.
        const BoardDiff before = diff_;
        compare_all(board);
        BoardDiff by_board_diff = std::move(diff_);
        diff_ = before;
        compare_all(module);
        const size_t on_board = by_board_diff.differences.size();
        const size_t on_module = diff_.differences.size();
        // The smaller count is named first whichever pairing wins: 3 and 12 differences read "3
        // differences against 12" in both cases.
        const std::string counts = " (" + std::to_string(std::min(on_board, on_module)) +
                                   " differences against " +
                                   std::to_string(std::max(on_board, on_module)) + ")";
        // A tie goes to the board's own numbering. device_of_ and board_of_ still hold the
        // module's pairing at this point, but the results are complete and do not depend on them
        // any more.
        if (on_board <= on_module) {
            diff_ = std::move(by_board_diff);
            diff_.pairing = by_board + ": " + both +
                            ", and this one gives fewer or as many differences" + counts;
        } else {
            diff_.pairing =
                by_module + ": " + both + ", and this one gives fewer differences" + counts;
        }
    }

    std::string refusal(const std::string &why) const {
        return printable(scenario_.source) +
               ": sockets: cannot be paired with the northbridges "
               "of " +
               printable(diff_.dump) + ": " + why;
    }

    // Why the dump does not fit socket s at device 24 + pairing[s]: a
    // northbridge missing or of another family, a link of another type, or a
    // routing entry the description's links contradict; nullopt: it fits.
    struct Misfit {
        std::string text;
        bool routing = false;  // only the routing entries do not fit
    };
    // Returns the first misfit found. The sockets' families and link types are checked before the
    // routing, so a result with `routing` set also says that the parts matched; choose_pairing
    // builds on that order.
    std::optional<Misfit> misfit(const Pairing &pairing) const {
        const std::vector<DumpNode> nodes = dump_nodes(dump_, diff_.dump);
        const std::vector<SocketDesc> &sockets = machine_.desc().sockets;
        for (size_t s = 0; s < sockets.size(); ++s) {
            const int d = pairing[s];
            // A socket without a device in this pairing claims nothing in the dump, so nothing can
            // contradict it.
            if (d < 0) {
                continue;
            }
            const std::string at = "00:" + hex_byte(24 + static_cast<size_t>(d));
            // The dump's nodes are indexed by device number less 24, so the range must be checked
            // before the family is read from nodes[d].
            if (static_cast<size_t>(d) >= nodes.size()) {
                return Misfit{"socket " + std::to_string(s) + " would be " + at +
                              ", which the dump does not hold"};
            }
            const std::string family = report::family_name(sockets[s].family);
            if (family != nodes[static_cast<size_t>(d)].family) {
                return Misfit{"socket " + std::to_string(s) + " is of family " + family + ", " +
                              at + " of family " + nodes[static_cast<size_t>(d)].family};
            }
            for (unsigned l = 0; l < regs::max_links(sockets[s].family); ++l) {
                const uint8_t function = regs::link_block_function(l);
                const auto offset =
                    static_cast<uint16_t>(regs::link_block_offset(l) + regs::LINK_TYPE);
                const DumpFunction *f = dump_.find(0, 0, static_cast<uint8_t>(24 + d), function);
                const auto board = f ? f->dword(offset) : std::nullopt;
                // A link register the dump does not show is no evidence against the pairing.
                if (!board) {
                    continue;
                }
                const uint32_t module = machine_.peek(s, function, offset);
                // Bit 0 is tested first, because bit 2 only counts on a connected link: 0x3 is
                // coherent, 0x7 non-coherent, and 0x4 unconnected.
                auto kind = [](uint32_t type) {
                    return (type & 1u) == 0   ? "unconnected"
                           : (type & 4u) != 0 ? "non-coherent"
                                              : "coherent";
                };
                // The lambda returns character pointers; the string_view on one side makes the
                // comparison one of text.
                if (std::string_view(kind(module)) != kind(*board)) {
                    return Misfit{"socket " + std::to_string(s) + " link " + std::to_string(l) +
                                  " is " + kind(module) + ", " + at + " link " + std::to_string(l) +
                                  " " + kind(*board) + " (B+0x18 = " + hex(*board, 8) + ")"};
                }
            }
        }
        // The far end of each link, under the key 8 * node + link, with the nodes numbered as the
        // pairing places them in the dump. A link from node 0 link 1 to node 2 link 3 sets far[1]
        // = 19 and far[19] = 1. Both directions are entered, since a route may cross the link
        // either way.
        LinkPairing far = no_pairing();
        for (const CoherentLinkDesc &link : machine_.desc().links) {
            const int a = pairing[link.a.socket], b = pairing[link.b.socket];
            if (a >= 0 && b >= 0) {
                far[static_cast<size_t>(8 * a + link.a.link)] = 8 * b + link.b.link;
                far[static_cast<size_t>(8 * b + link.b.link)] = 8 * a + link.a.link;
            }
        }
        // Kept in the order of the dump's nodes, so its index is the same node number that the
        // keys of `far` use.
        std::vector<NodeRouting> routing;
        for (const DumpNode &n : nodes) {
            routing.push_back(n.routing);
        }
        if (auto conflict = routing_conflict(routing, far, true)) {
            return Misfit{"the description's links contradict the dump's routing: " + *conflict,
                          true};
        }
        return std::nullopt;
    }

    void compare_all(const Pairing &pairing) {
        // The order matters: number_nodes reads device_of_, and compare_socket reads the numbering
        // and board_of_ that number_nodes fills.
        device_of_ = pairing;
        number_nodes();
        for (size_t s = 0; s < machine_.desc().sockets.size(); ++s) {
            compare_socket(s);
        }
        for (size_t c = 0; c < machine_.desc().chains.size(); ++c) {
            for (size_t d = 0; d < machine_.desc().chains[c].devices.size(); ++d) {
                compare_device(c, d);
            }
        }
        // No differences because nothing was compared must not pass for agreement, so the reason
        // is recorded: the point where the run stopped or, if it did not stop, that no written
        // register is in the dump.
        if (diff_.compared == 0) {
            diff_.nothing_compared =
                view_.stop ? view_.stop->text() + ". To go on: " + view_.stop->go_on
                           : std::string("the module wrote no register that the dump holds");
        }
    }

    // Null both for a socket without a device in the pairing and for a function the dump does not
    // hold. Callers list such registers as not compared.
    const DumpFunction *northbridge(size_t socket, uint8_t function) const {
        const int d = socket < device_of_.size() ? device_of_[socket] : -1;
        return d < 0 ? nullptr : dump_.find(0, 0, static_cast<uint8_t>(24 + d), function);
    }

    // The dump's device number of socket s's northbridge.
    size_t device_of(size_t socket) const {
        // Unlike northbridge, this gives a number even for an unpaired socket: socket 2 without a
        // device becomes 26. It serves names and the numbering, not the lookup of registers.
        const int d = socket < device_of_.size() ? device_of_[socket] : -1;
        return 24 + (d < 0 ? socket : static_cast<size_t>(d));
    }

    // board_of_[m]: the board's number of the module's node m. Nodes the
    // module did not number keep their number where it is free.
    void number_nodes() {
        // Marks the board numbers already given away, so that board_of_ ends as a permutation of 0
        // to 7. Without it two module nodes could map to one board node, and two routing entries
        // would be compared with the same register.
        std::array<bool, 8> taken{};
        board_of_.fill(-1);
        for (const report::SocketView &sv : view_.sockets) {
            NodeNumber n;
            n.socket = sv.index;
            // The board's number is where the board answers: device 24 + n.
            // Its F0x60 node ID is compared like any other field.
            n.board = static_cast<uint8_t>((device_of(sv.index) - 24) & 7);
            n.module = sv.node;
            // The first socket to claim a module node or a board number keeps it; a later
            // duplicate is still listed in the numbering but does not change the map.
            if (sv.node && board_of_[*sv.node] < 0 && !taken[n.board]) {
                board_of_[*sv.node] = n.board;
                taken[n.board] = true;
                diff_.renumbered = diff_.renumbered || *sv.node != n.board;
            }
            // Added for sockets outside the fabric too, because compare_socket looks its entry up
            // by socket index.
            diff_.numbering.push_back(n);
        }
        // If module node 0 is board node 2 and no other node is numbered, nodes 1 and 3 to 7 keep
        // their numbers here. Node 2 cannot, since its number is taken, and is left for the next
        // loop.
        for (unsigned m = 0; m < 8; ++m) {
            if (board_of_[m] < 0 && !taken[m]) {
                board_of_[m] = static_cast<int>(m);
                taken[m] = true;
            }
        }
        // Gives the remaining nodes the lowest free numbers; in the example above node 2 gets 0. b
        // is not reset between nodes, and it cannot run past 7, because as many numbers are free
        // as nodes are left.
        for (unsigned m = 0, b = 0; m < 8; ++m) {
            while (board_of_[m] < 0) {
                if (!taken[b]) {
                    board_of_[m] = static_cast<int>(b);
                    taken[b] = true;
                }
                ++b;
            }
        }
    }

    uint32_t board_node(uint32_t module_node) const {
        // The mask keeps the index inside the eight entries, whatever value a register field
        // delivers.
        return static_cast<uint32_t>(board_of_[module_node & 7]);
    }

    // The module's value with its node-number fields in the board's numbering.
    uint32_t renumbered(uint8_t function, uint16_t offset, uint32_t value) const {
        // Only the node field is replaced; the rest of the register stays as the module wrote it.
        // With module node 0 as board node 2, an ID of 0 is compared as 2, so a mere renumbering
        // does not show up as a difference.
        if (function == 0 && offset == regs::NODE_ID_REGISTER) {
            return regs::NODE_ID.put(value, board_node(regs::NODE_ID.get(value)));
        }
        // Four configuration maps of one dword each, and each names the node its chain hangs on.
        if (function == 1 && offset >= regs::CONFIG_MAP && offset < regs::CONFIG_MAP + 16) {
            return regs::MAP_NODE.put(value, board_node(regs::MAP_NODE.get(value)));
        }
        return value;
    }

    // The board's offset of the module's register: a routing entry is the
    // entry for the same node in the board's numbering.
    uint16_t board_offset(uint8_t function, uint16_t offset) const {
        // Eight entries of four bytes, one per destination node. With module node 0 as board node
        // 2, the module's entry at ROUTE_ENTRY + 0 is compared with the board's at ROUTE_ENTRY +
        // 8. The entry's value is not translated, only its place.
        if (function == 0 && offset >= regs::ROUTE_ENTRY && offset < regs::ROUTE_ENTRY + 32) {
            return static_cast<uint16_t>(regs::ROUTE_ENTRY +
                                         4 * board_node((offset - regs::ROUTE_ENTRY) / 4u));
        }
        return offset;
    }

    void compare_socket(size_t s) {
        // In register order, as the board's dump shows them.
        std::vector<RegisterValue> written = machine_.written_registers(s);
        // Sorted by the board's offset and not the module's, because renumbering can change the
        // order of the routing entries.
        std::stable_sort(written.begin(), written.end(),
                         [&](const RegisterValue &x, const RegisterValue &y) {
                             return std::pair(x.function, board_offset(x.function, x.offset)) <
                                    std::pair(y.function, board_offset(y.function, y.offset));
                         });
        if (written.empty()) {
            return;
        }
        const NodeNumber &n = diff_.numbering[s];
        const std::string node = "node " + std::to_string(n.board);
        // With functions 0 and 3 both absent the northbridge counts as missing, and one line
        // covers its registers. If only some functions are absent, the loop below reports those
        // one by one.
        if (!northbridge(s, 0) && !northbridge(s, 3)) {
            diff_.not_compared.push_back({"socket " + std::to_string(s),
                                          "no northbridge 00:" + hex_byte(device_of(s)) +
                                              " in the dump (" + std::to_string(written.size()) +
                                              " registers written)"});
            return;
        }
        // Counts the registers per absent function, so that each such function gets one line after
        // the loop instead of one per register.
        std::array<size_t, 8> missing_function{};
        for (const RegisterValue &r : written) {
            const DumpFunction *f = northbridge(s, r.function);
            if (!f) {
                ++missing_function[r.function & 7];
                continue;
            }
            // The board's offset is used for the name and the dump. The module's own offset stays
            // in use for the declared row, the reset value and the Place, because the simulated
            // machine and the access log know the register only by that one.
            const uint16_t offset = board_offset(r.function, r.offset);
            const std::string where = node + " " + report::register_name(r.function, offset);
            const auto board = f->dword(offset);
            // A dump can show fewer bytes than the function has: with 256 bytes shown, offset
            // 0x180 has no value, and the register is listed instead of compared.
            if (!board) {
                diff_.not_compared.push_back(
                    {where, "not in the dump (" + std::to_string(f->bytes.size()) +
                                " bytes of 00:" + hex_byte(device_of(s)) + "." +
                                std::to_string(r.function) + " shown)"});
                continue;
            }
            const auto info = machine_.register_info(s, r.function, r.offset);
            compare(where, info ? info->row : nullptr, renumbered(r.function, r.offset, r.value),
                    *board, reset_.peek(s, r.function, r.offset),
                    Place{false, s, r.function, r.offset});
        }
        for (unsigned function = 0; function < 8; ++function) {
            if (missing_function[function] != 0) {
                diff_.not_compared.push_back(
                    {node + " F" + std::to_string(function),
                     "00:" + hex_byte(device_of(s)) + "." + std::to_string(function) +
                         " is not in the dump (" + std::to_string(missing_function[function]) +
                         " registers written)"});
            }
        }
    }

    void compare_device(size_t c, size_t d) {
        const std::vector<RegisterValue> written = machine_.written_device_registers(c, d);
        if (written.empty()) {
            return;
        }
        const DeviceDesc &desc = machine_.desc().chains[c].devices[d];
        const std::string who = "chain " + std::to_string(c) + " device " + std::to_string(d) +
                                (desc.name.empty() ? "" : " \"" + desc.name + "\"");
        // A chain device is found through its name in the description, which must be the dump's
        // address. A name that does not parse and an address the dump lacks get different reasons
        // below.
        const auto address = parse_address(desc.name);
        const DumpFunction *f = address
                                    ? dump_.find((*address)[0], static_cast<uint8_t>((*address)[1]),
                                                 static_cast<uint8_t>((*address)[2]),
                                                 static_cast<uint8_t>((*address)[3]))
                                    : nullptr;
        if (!f) {
            diff_.not_compared.push_back(
                {who, std::string(address ? "its address is not in the dump"
                                          : "its name is no dump address (BB:DD.F)") +
                          " (" + std::to_string(written.size()) + " registers written)"});
            return;
        }
        // The model and the real device may place the same capability at different offsets, so
        // both lists are walked. With the slave capability at 0x40 in the model and 0x60 in the
        // dump, the model's register 0x44 is compared with the dump's 0x64.
        const auto in_model = capability_offsets(
            [&](uint16_t o) -> std::optional<uint32_t> { return machine_.peek_device(c, d, o); });
        const auto in_dump = capability_offsets([&](uint16_t o) { return f->dword(o); });
        for (const RegisterValue &r : written) {
            // The register's place relative to its capability, moved to where
            // the real device has that capability.
            uint16_t offset = r.offset;
            bool placed = true;
            for (size_t k = 0; k < in_model.size(); ++k) {
                // The 0x20-byte window alone is not enough, since capabilities may lie closer
                // together than that; the register's declared row decides which one it belongs to.
                // A register outside the capabilities keeps its offset.
                if (in_model[k] && r.offset >= *in_model[k] && r.offset < *in_model[k] + 0x20 &&
                    capability_at(c, d, r.offset) == static_cast<int>(k)) {
                    // Where the dump's device lacks the capability, the offset computed next means
                    // nothing; it is not used, because the register is listed as not compared.
                    placed = in_dump[k].has_value();
                    offset =
                        static_cast<uint16_t>(in_dump[k].value_or(0) + (r.offset - *in_model[k]));
                }
            }
            const std::string where = "device " + f->address();
            if (!placed) {
                diff_.not_compared.push_back(
                    {where + " " + hex(r.offset, 2), "the dump's device has no such capability"});
                continue;
            }
            const auto board = f->dword(offset);
            if (!board) {
                diff_.not_compared.push_back(
                    {where + " " + hex(offset, 2),
                     "not in the dump (" + std::to_string(f->bytes.size()) + " bytes shown)"});
                continue;
            }
            const auto info = machine_.device_register_info(c, d, r.offset);
            // The value goes in as written: node renumbering applies to northbridge registers
            // only. The reset value and the Place use the model's offset, as the access log does.
            compare(where + " " + hex(offset, 2), info ? info->row : nullptr, r.value, *board,
                    reset_.peek_device(c, d, r.offset), Place{true, c, d, r.offset});
        }
    }

    // Which capability of the model's device a register belongs to, by its row.
    int capability_at(size_t c, size_t d, uint16_t offset) const {
        const auto info = machine_.device_register_info(c, d, offset);
        if (!info) {
            return -1;
        }
        // In the order of the Capability enumerators, because the index returned is compared with
        // an index into capability_offsets' result.
        const regs::RegisterSet *sets[] = {&regs::slave_capability(), &regs::retry_capability(),
                                           &regs::gen3_capability()};
        for (int k = 0; k < 3; ++k) {
            for (const regs::RegisterRow &row : sets[k]->rows) {
                // Rows are told apart by address and not by content. This works only while the row
                // from register_info points into these same sets, so the sets must be handed out
                // by reference and not copied.
                if (&row == info->row) {
                    return k;
                }
            }
        }
        return -1;
    }

    // Field by field by the row; the bits no field covers only where the
    // module changed them from their reset value. A register without a row
    // or without fields is one value.
    void compare(const std::string &where, const regs::RegisterRow *row, uint32_t module,
                 uint32_t board, uint32_t reset, const Place &place) {
        // Counts registers and not fields, and counts those that agree too, so a count of 0 means
        // that nothing could be compared.
        ++diff_.compared;
        const size_t first = diff_.differences.size();
        // Runs parallel to the differences added from index `first` on. Each push to the
        // differences in compare_fields needs its push here, or explain would be asked about the
        // wrong bits.
        std::vector<uint32_t> masks;  // of each difference
        compare_fields(where, row, module, board, reset, masks);
        for (size_t i = first; i < diff_.differences.size(); ++i) {
            FieldDifference &d = diff_.differences[i];
            const auto [why, phase] = explain(place, row, d.field, masks[i - first]);
            d.why = why;
            d.phase = phase;
        }
    }

    void compare_fields(const std::string &where, const regs::RegisterRow *row, uint32_t module,
                        uint32_t board, uint32_t reset, std::vector<uint32_t> &masks) {
        // With no fields to split it by, the register is one value, and its mask covers all bits.
        if (!row || row->fields.empty()) {
            if (module != board) {
                diff_.differences.push_back(
                    {where, "value", hex(module, 8), hex(board, 8), module, board, {}, {}});
                masks.push_back(0xFFFFFFFFu);
            }
            return;
        }
        uint32_t declared = 0;
        for (const regs::Field &field : row->fields) {
            // Added before the read-only test, so the bits of a skipped field are not picked up
            // again below as undeclared ones.
            declared |= field.mask();
            // A read-only field is the part's, not the module's: where it
            // differs, the description differs from the board.
            if ((field.mask() & ~row->read_only) == 0) {
                continue;
            }
            if (field.get(module) != field.get(board)) {
                diff_.differences.push_back({where,
                                             field.name,
                                             report::field_value_text(field, module),
                                             report::field_value_text(field, board),
                                             field.get(module),
                                             field.get(board),
                                             {},
                                             {}});
                masks.push_back(field.mask());
            }
        }
        // Undeclared, writable and changed from reset. If the reset value is 0x00110000 and the
        // module's 0x00130000, only bit 17 remains, given that no field declares it; a difference
        // from the board in bit 16 is then not reported.
        const uint32_t other = ~declared & ~row->read_only & (module ^ reset);
        if (((module ^ board) & other) != 0) {
            diff_.differences.push_back({where,
                                         "bits " + hex(other, 8) + " (no declared field)",
                                         hex(module & other, 8),
                                         hex(board & other, 8),
                                         module & other,
                                         board & other,
                                         {},
                                         {}});
            masks.push_back(other);
        }
    }

    // Why the module's value of the bits `mask` of a register is what it is.
    // The module writes one field per write (a read-modify-write of that
    // field, or a whole dword it composed), so:
    // - a write that changed these bits, wrote a 1 into a flag that a written
    //   1 clears, or was made without reading the register first set them:
    //   the last such write's phase and the field's rule;
    // - otherwise, when every write changed some other field, these bits
    //   were only written back as read;
    // - a write that changed nothing at all may have set these bits to the
    //   value they had: where the table gives the field to that write's
    //   phase, the phase and its rule; otherwise nothing is said.
    std::pair<std::string, std::optional<Phase>> explain(const Place &place,
                                                         const regs::RegisterRow *row,
                                                         const std::string &field,
                                                         uint32_t mask) const {
        // Looked up by the module's own offset. Without an access in the log there is nothing to
        // reason from, and both the reason and the phase stay empty.
        const auto found = accesses_.find(place);
        if (found == accesses_.end()) {
            return {};
        }
        // A register without a row is taken as having no flags that a written 1 clears and no
        // read-only bits.
        const uint32_t clears = row ? row->write_one_clears : 0u;
        const uint32_t writable = row ? ~row->read_only : 0xFFFFFFFFu;
        // The register's content as last read or written. Empty until the first access, so a write
        // that comes before a read counts as changing all bits.
        std::optional<uint32_t> seen;
        std::optional<size_t> set_at, unchanged_at;
        for (const size_t i : found->second) {
            const TraceEntry &e = log_.accesses[i];
            if (e.write) {
                // After a read of 0x10, a write of 0x13 changes 0x03. For a field of mask 0x03
                // this write set it; for a field of mask 0x10 it changed something else and counts
                // as a write-back. A write of 0x10 changes nothing, and its purpose stays open for
                // both fields. Read-only bits are masked out, as a write cannot change them.
                const uint32_t changed = seen ? (e.value ^ *seen) & writable : 0xFFFFFFFFu;
                // Writing back a 1 that was read looks unchanged but clears such a flag, so it
                // counts as setting the bits. The later of several such writes replaces the
                // earlier, as it is the one that left the final value.
                if ((changed & mask) != 0 || (e.value & mask & clears) != 0) {
                    set_at = i;
                } else if ((changed & ~mask) == 0 && (e.value & ~mask & clears) == 0) {
                    unchanged_at = i;
                }
            }
            seen = e.value;
        }
        // The rule is looked up for the phase of that very write. Where the table has none, or
        // expand cannot fill its placeholders from the run, the text falls back to naming the
        // phase.
        const auto programmed = [&](size_t at) -> std::pair<std::string, std::optional<Phase>> {
            const Phase phase = phases_[at];
            const std::string phase_name(PHASES[static_cast<size_t>(phase)].name);
            const FieldReason *r = find_reason(row, field, phase);
            const std::string text = r && r->programmed ? expand(r->programmed, place) : "";
            return {text.empty() ? "set by the " + phase_name : phase_name + ": " + text, phase};
        };
        // A write that demonstrably set the bits outranks the other explanations, including that
        // of an unconnected link.
        if (set_at) {
            return programmed(*set_at);
        }
        if (unconnected_link(place)) {
            return {UNCONNECTED, std::nullopt};
        }
        const FieldReason *any = find_reason(row, field, std::nullopt);
        // True for entries such as "default link", which have an as-read text and no programmed
        // one. For these a write that changed nothing is no sign of programming.
        const bool never_programmed = any && any->as_read && !any->programmed;
        // Without a write that changed nothing, the writes that reached the register were all
        // aimed at other bits, so this field was only carried along.
        if (!unchanged_at || never_programmed) {
            return {any && any->as_read ? any->as_read : WRITTEN_BACK, std::nullopt};
        }
        const FieldReason *r = find_reason(row, field, phases_[*unchanged_at]);
        // The entry must name its phase. One that holds for any phase, such as "link failure",
        // does not show that this write was meant for the field, and no reason is given.
        if (r && r->phase && r->programmed) {
            return programmed(*unchanged_at);
        }
        return {};
    }

    // A register of a processor link block whose link reads unconnected
    // (link type B+0x18 [0] clear) in the simulated board.
    bool unconnected_link(const Place &place) const {
        const auto function = static_cast<uint8_t>(place.b);
        // Link blocks are in functions 0 and 4 only, four to a function, one stride apart.
        if (place.device || (function != 0 && function != 4) || place.offset < regs::LINK_BLOCK ||
            place.offset >= regs::LINK_BLOCK + 4 * regs::LINK_BLOCK_STRIDE) {
            return false;
        }
        // Function 4 holds links 4 to 7: an offset in its third block gives 4 + 2 = link 6.
        const unsigned link =
            (function == 4 ? 4u : 0u) + (place.offset - regs::LINK_BLOCK) / regs::LINK_BLOCK_STRIDE;
        // Read from the simulated machine after the run and not from the dump, because the
        // question is what the module found on this link.
        const uint32_t type = machine_.peek(place.a, regs::link_block_function(link),
                                            regs::link_block_offset(link) + regs::LINK_TYPE);
        return (type & 1u) == 0;
    }

    // A rule's text with its placeholders filled from the run; empty where
    // the run cannot tell.
    std::string expand(const std::string &rule, const Place &place) const {
        // An empty result tells the caller to fall back to naming the phase, so a rule with an
        // unfilled placeholder does not reach the report.
        std::string text = rule;
        if (text.find("{template}") != std::string::npos) {
            const report::TopologyView &t = view_.topology;
            if (!t.list_index || t.template_name.empty()) {
                return "";
            }
            text = replace_all(text, "{template}", t.template_name);
        }
        if (text.find("{buses}") != std::string::npos) {
            // The chain is needed only to ask whether the host's hook spoke for it. Without it the
            // two texts cannot be told apart, and none is given.
            const auto chain = chain_of(place);
            if (!chain) {
                return "";
            }
            text = replace_all(text, "{buses}",
                               host_rule("bus_range", *chain)
                                   ? "from the host's bus_range rule"
                                   : "automatic bus numbering from bus_start in steps of "
                                     "bus_increment");
        }
        if (text.find("{unit IDs}") != std::string::npos) {
            const auto chain = chain_of(place);
            if (!chain) {
                return "";
            }
            text =
                replace_all(text, "{unit IDs}",
                            host_rule("unit_id_list", *chain) ? "from the host's unit_id_list rule"
                                                              : "assigned in chain order from 1");
        }
        // Width and frequency share one test, since a single port-set hook covers both. Where it
        // intervened, its text replaces the whole rule and not just the placeholder.
        for (const char *setting : {"{width}", "{frequency}"}) {
            if (text.find(setting) == std::string::npos) {
                continue;
            }
            if (const std::string hook = port_set_override(place); !hook.empty()) {
                return "set by the host's " + hook + " rule";
            }
            text = replace_all(
                text, setting,
                std::string(setting) == "{width}"
                    ? "the narrower of both ends' capabilities and the host limits"
                    : (at_processor_link(place)
                           ? "the fastest code both ends, the northbridge and the host limits allow"
                           : "the fastest code both ends and the host limits allow"));
        }
        return text;
    }

    std::optional<uint8_t> module_node(size_t socket) const {
        // Empty for a socket the module did not take into the fabric and for an index out of
        // range.
        return socket < view_.sockets.size() ? view_.sockets[socket].node : std::nullopt;
    }

    // The module's node and link of the chain a register belongs to: the
    // node and link a configuration map names, a link block's own, or the
    // root of a device's chain.
    std::optional<std::pair<uint8_t, uint8_t>> chain_of(const Place &place) const {
        if (place.device) {
            const ChainDesc &chain = machine_.desc().chains[place.a];
            const auto node = module_node(chain.socket);
            return node ? std::optional(std::pair<uint8_t, uint8_t>(*node, chain.link))
                        : std::nullopt;
        }
        const auto function = static_cast<uint8_t>(place.b);
        if (function == 1 && place.offset >= regs::CONFIG_MAP &&
            place.offset < regs::CONFIG_MAP + 16) {
            // Read from the simulated machine, so the node is in the module's numbering. The hook
            // calls use that numbering too; the renumbered value made for the comparison would
            // match the wrong chain.
            const uint32_t map = machine_.peek(place.a, function, place.offset);
            return std::pair<uint8_t, uint8_t>(static_cast<uint8_t>(regs::MAP_NODE.get(map)),
                                               static_cast<uint8_t>(regs::MAP_LINK.get(map)));
        }
        const auto info = machine_.register_info(place.a, function, place.offset);
        const auto node = module_node(place.a);
        if (!info || !node) {
            return std::nullopt;
        }
        return std::pair<uint8_t, uint8_t>(*node, static_cast<uint8_t>(info->link));
    }

    // Whether the host's hook of that name answered yes for the chain.
    bool host_rule(const char *hook, std::pair<uint8_t, uint8_t> chain) const {
        // The first two arguments of the hook are taken as node and link, so the argument count is
        // tested before they are read.
        return std::any_of(log_.hook_calls.begin(), log_.hook_calls.end(), [&](const HookCall &c) {
            return c.hook == hook && c.args.size() >= 2 && c.args[0] == chain.first &&
                   c.args[1] == chain.second && hook_said_yes(c);
        });
    }

    // The port-set hook that changed the width or frequency of this link
    // end before it was written; empty: none did.
    std::string port_set_override(const Place &place) const {
        std::vector<uint32_t> key;  // the call's arguments that name the end
        const char *hook = place.device ? "device_port_set" : "cpu_port_set";
        if (place.device) {
            const ChainDesc &chain = machine_.desc().chains[place.a];
            const auto node = module_node(chain.socket);
            const auto info = machine_.device_register_info(place.a, place.b, place.offset);
            if (!node || !info) {
                return "";
            }
            // A device's link end is named by four arguments: node and link of the chain's root,
            // the device's place in the chain and its link. A processor's end needs only node and
            // link.
            key = {*node, chain.link, static_cast<uint32_t>(place.b), info->link};
        } else {
            const auto node = module_node(place.a);
            const auto info =
                machine_.register_info(place.a, static_cast<uint8_t>(place.b), place.offset);
            if (!node || !info) {
                return "";
            }
            key = {*node, info->link};
        }
        for (const HookCall &c : log_.hook_calls) {
            // The call carries the key and then three settings, and returns three: five arguments
            // for a processor's end, seven for a device's. The sizes are tested first, or the
            // comparisons could read past the end of the arguments.
            if (c.hook != hook || c.args.size() != key.size() + 3 || c.out.size() != 3 ||
                !std::equal(key.begin(), key.end(), c.args.begin())) {
                continue;
            }
            // Compares the settings handed in with those returned. If one of the three differs,
            // the hook changed the link; if all are equal, it let them stand, and the search goes
            // on with the next call.
            if (!std::equal(c.out.begin(), c.out.end(),
                            c.args.begin() + static_cast<long>(key.size()))) {
                return hook;
            }
        }
        return "";
    }

    // A processor's link end, or the upstream link of a chain's first
    // device: the link the northbridge clock limits.
    bool at_processor_link(const Place &place) const {
        if (!place.device) {
            return true;
        }
        const DeviceDesc &device = machine_.desc().chains[place.a].devices[place.b];
        const auto info = machine_.device_register_info(place.a, place.b, place.offset);
        // Only the chain's first device faces the processor, and only with its upstream link; its
        // other end faces the next device.
        return place.b == 0 && info && info->link == device.upstream_link;
    }

    static std::string hex_byte(size_t value) {
        // Room for two digits and the terminator, which the mask on the value guarantees to
        // suffice. Device 24 gives "18", the first northbridge's device number in the dump.
        char text[4];
        std::snprintf(text, sizeof text, "%02zx", value & 0xFF);
        return text;
    }

    const LspciDump &dump_;
    const Scenario &scenario_;
    const Machine &machine_;
    const RunLog &log_;
    const Machine reset_;  // the same board before the run
    const report::FabricView view_;
    const std::vector<Phase> phases_;                // of each access of the run
    std::map<Place, std::vector<size_t>> accesses_;  // each register's accesses, in order
    // The board's number of each module node, a permutation of 0 to 7 once number_nodes has run.
    // Rebuilt for each pairing that is compared.
    std::array<int, 8> board_of_{};
    bool imported_;
    std::vector<int> device_of_;  // per socket: its northbridge's device less 24; -1 none
    BoardDiff diff_;
};

}  // namespace

// The span points at the constant table, so it stays valid for the whole program.
std::span<const FieldReason> field_reasons() { return FIELD_REASONS; }

// The Comparer lives only for this call, and its result is moved out. The caller has to look at
// `refused` first: it is set when no pairing fitted, and then no register was compared.
BoardDiff diff_board(const LspciDump &dump, const std::string &dump_name, const Scenario &scenario,
                     const Machine &machine, const RunLog &log, bool imported) {
    return Comparer(dump, dump_name, scenario, machine, log, imported).run();
}

std::optional<std::string> board_mismatch(const LspciDump &dump, const std::string &dump_name,
                                          const Scenario &scenario) {
    const std::vector<DumpNode> nodes = dump_nodes(dump, dump_name);
    const std::vector<SocketDesc> &sockets = scenario.machine.sockets;
    const auto plural = [](size_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // The names are input: their control characters are shown escaped.
    const std::string lead =
        printable(scenario.source) + ": sockets: not the nodes of " + printable(dump_name) + ": ";
    // The counts must be equal before the loops below, which index sockets and nodes with the same
    // s.
    if (sockets.size() != nodes.size()) {
        std::string addresses;
        for (const DumpNode &n : nodes) {
            addresses += (addresses.empty() ? "" : ", ") + n.address;
        }
        return lead + "the description has " + plural(sockets.size(), "socket", "sockets") +
               ", the dump " + plural(nodes.size(), "node", "nodes") + " (" + addresses +
               "); socket s is the dump's node s, at device 24 + s";
    }
    // The families in any order: which socket is which northbridge is told
    // after the run (a board the module renumbered holds them in its order).
    std::vector<std::string> wanted, held;
    // Sorting both lists compares which families are present and how often, not where: families A,
    // B in the description match B, A in the dump. A, A against A, B does not match.
    for (size_t s = 0; s < nodes.size(); ++s) {
        wanted.push_back(report::family_name(sockets[s].family));
        held.push_back(nodes[s].family);
    }
    std::sort(wanted.begin(), wanted.end());
    std::sort(held.begin(), held.end());
    if (wanted == held) {
        return std::nullopt;
    }
    // The message goes by position even though the test did not, so it can also name sockets whose
    // families are merely swapped.
    std::string families;
    for (size_t s = 0; s < nodes.size(); ++s) {
        const std::string family = report::family_name(sockets[s].family);
        if (family != nodes[s].family) {
            families += (families.empty() ? "" : "; ") + std::string("socket ") +
                        std::to_string(s) + " is of family " + family + ", the dump's node " +
                        std::to_string(s) + " (" + nodes[s].address + ") of family " +
                        nodes[s].family;
        }
    }
    if (!families.empty()) {
        return lead + families;
    }
    return std::nullopt;
}

std::string diff_text(const BoardDiff &diff) {
    std::string out =
        "Module on " + diff.board + " against the board's firmware in " + diff.dump + "\n\n";
    if (diff.renumbered) {
        out +=
            "Node numbering: the board's firmware numbered the nodes differently; compared "
            "after renumbering, named by the board's numbers:\n";
    } else {
        out += "Node numbering: as the board's firmware numbered the nodes.\n";
    }
    // Sockets outside the fabric are listed as well, so that each socket's dump number can be
    // looked up.
    for (const NodeNumber &n : diff.numbering) {
        out += "  socket " + std::to_string(n.socket) + ": board node " + std::to_string(n.board) +
               ", module " +
               (n.module ? "node " + std::to_string(*n.module) : std::string("not in the fabric")) +
               "\n";
    }
    out += "Pairing: " + diff.pairing + ".\n";
    for (const std::string &note : diff.notes) {
        out += "Note: " + note + ".\n";
    }
    out += "\nRegisters compared: " + std::to_string(diff.compared) + "\n";
    out += "\nDifferences (" + std::to_string(diff.differences.size()) + "):\n";
    for (const FieldDifference &d : diff.differences) {
        out += "  " + d.line() + "\n";
    }
    if (diff.differences.empty()) {
        out += "  none\n";
    }
    out += "\nNot compared (" + std::to_string(diff.not_compared.size()) + "):\n";
    for (const NotCompared &n : diff.not_compared) {
        out += "  " + n.text() + "\n";
    }
    if (diff.not_compared.empty()) {
        out += "  none\n";
    }
    // Returns before the verdict: with no register compared, an empty list of differences says
    // nothing about agreement.
    if (diff.compared == 0) {
        out += "\nNothing compared: " + diff.nothing_compared + ".\n";
        return out;
    }
    out += diff.agree() ? "\nThe module and the board's firmware agree.\n"
                        : "\nThe module and the board's firmware differ in " +
                              std::to_string(diff.differences.size()) + " field(s).\n";
    return out;
}

// The keys stay the same for each result: where there is no reason, phase or module node, an empty
// Value is set instead of leaving the key out, so scripts need not test for missing keys.
std::string diff_json(const BoardDiff &diff) {
    using json::Value;
    Value root = Value::object();
    // Named and versioned as the run report is, for scripts that take both.
    root.set("format", "htfabric-sim diff");
    root.set("version", 1);
    root.set("dump", diff.dump);
    root.set("board", diff.board);
    root.set("agree", diff.agree());
    root.set("nothing_compared", diff.compared == 0 ? Value(diff.nothing_compared) : Value());
    Value numbering = Value::object();
    numbering.set("renumbered", diff.renumbered);
    Value nodes = Value::array();
    for (const NodeNumber &n : diff.numbering) {
        Value node = Value::object();
        node.set("socket", n.socket);
        // Widened from uint8_t, which is a character type on common platforms, so that it is
        // stored as a number.
        node.set("board_node", static_cast<unsigned>(n.board));
        node.set("module_node", n.module ? Value(static_cast<unsigned>(*n.module)) : Value());
        nodes.push(std::move(node));
    }
    numbering.set("nodes", std::move(nodes));
    numbering.set("pairing", diff.pairing);
    root.set("numbering", std::move(numbering));
    Value notes = Value::array();
    for (const std::string &note : diff.notes) {
        notes.push(note);
    }
    root.set("notes", std::move(notes));
    root.set("compared", diff.compared);
    Value differences = Value::array();
    for (const FieldDifference &d : diff.differences) {
        Value item = Value::object();
        item.set("where", d.where);
        item.set("field", d.field);
        item.set("module", d.module);
        item.set("board", d.board);
        // The raw field values next to the formatted ones, so a script can compare numbers without
        // parsing the text.
        item.set("module_value", d.module_value);
        item.set("board_value", d.board_value);
        // The text without the reason, because the reason has a key of its own.
        item.set("text", d.text());
        item.set("why", d.why.empty() ? Value() : Value(d.why));
        item.set("phase", d.phase ? Value(std::string(PHASES[static_cast<size_t>(*d.phase)].name))
                                  : Value());
        differences.push(std::move(item));
    }
    root.set("differences", std::move(differences));
    Value not_compared = Value::array();
    for (const NotCompared &n : diff.not_compared) {
        Value item = Value::object();
        item.set("where", n.where);
        item.set("reason", n.reason);
        not_compared.push(std::move(item));
    }
    root.set("not_compared", std::move(not_compared));
    return root.dump() + "\n";
}

}  // namespace sim
