// The inference of the board from its dump: the nodes and their families,
// which link ends meet, the chains and their devices, the configuration maps,
// and the module's numbering of nodes and buses.
#include "board/dump_board.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <set>

#include "board/printable.h"

namespace sim::dump {

// Reads a function's PCI capability list and returns what its HyperTransport capabilities tell, or
// nothing when the status register shows no list, the dump stops before the pointer at 0x34, or no
// slave block is in the list. The BoardInference methods take an empty result to mean that the
// function is no chain device.
std::optional<DeviceCaps> device_caps(const DumpFunction &f) {
    const auto status = f.dword(0x04);
    // Bit 20 of the dword at 0x04 is the status register's flag for a capability list; without it
    // the byte at 0x34 is no pointer.
    if (!status || field(*status, 20, 20) == 0 || !f.has(0x34)) {
        return std::nullopt;
    }
    DeviceCaps caps;
    bool found = false;
    // Offsets already visited. A damaged dump can hold a list that points back into itself, and
    // this set ends the walk there.
    std::set<uint16_t> seen;
    uint16_t p = f.bytes[0x34] & 0xFC;
    // Capabilities lie at 0x40 and above, so a next pointer of 0 ends the loop too, as does one
    // past the bytes that the dump holds.
    while (p >= 0x40 && f.has(p) && seen.insert(p).second) {
        const uint32_t h = *f.dword(p);
        // The low byte 0x08 is the HyperTransport capability ID and the top bits give the block's
        // type, here three zero bits for the slave block. Only the first slave block counts; the
        // later methods read their link registers relative to its offset.
        if ((h & 0xE00000FF) == 0x08 && !found) {
            caps.slave = p;
            found = true;
        } else if ((h & 0xF80000FF) == 0xC0000008) {
            caps.retry = true;
        } else if ((h & 0xF80000FF) == 0xD0000008) {
            caps.gen3 = true;
        }
        p = static_cast<uint16_t>(field(h, 15, 8) & 0xFC);
    }
    // Retry or Gen3 blocks alone are not enough, since without a slave block there is no offset to
    // read the links from.
    if (!found) {
        return std::nullopt;
    }
    return caps;
}

// Records a problem that does not stop the inference, in the form file:line: warning: text. The
// whole line goes through printable, because the file name and the text can carry characters from
// outside.
void DumpBoard::warn(int line, const std::string &text) {
    warnings.push_back(printable(file + ":" + std::to_string(line) + ": warning: " + text));
}

// Returns a pointer into chains, or null when the link has no chain. Adding a chain can make the
// pointer stale, so hold it only once find_chains has filled the list.
Chain *DumpBoard::find_chain(int socket, int link) {
    for (Chain &c : chains) {
        if (c.socket == socket && c.link == link) {
            return &c;
        }
    }
    return nullptr;
}

// The first map that names the link wins. Maps are stored in register order, so where two name the
// same link the one from the lower register is used.
const BoardMap *DumpBoard::board_map(int socket, int link) const {
    for (const BoardMap &m : maps) {
        if (m.node == socket && m.link == link) {
            return &m;
        }
    }
    return nullptr;
}

namespace {

// Works out one board from one dump. Each step reads what earlier steps left in board_, and
// find_nodes appends to it, so an object serves a single call of run or nodes.
class BoardInference {
  public:
    BoardInference(const LspciDump &dump, const std::string &file) : dump_(dump), file_(file) {
        // The board keeps pointers to the dump and to functions inside it, as the registers of its
        // nodes and the devices of its chains. The dump must therefore outlive the board and keep
        // its functions in place.
        board_.dump = &dump;
        board_.file = file;
    }

    // The order of the steps matters. Pairing needs the decoded routing of every node, the maps
    // are checked against the chains, devices are placed by the bus that a map or a link register
    // gives, the module's numbering follows the pairs, and the bus plan needs both that numbering
    // and the maps.
    DumpBoard run() {
        find_nodes();
        for (Node &n : board_.nodes) {
            read_node(n);
        }
        check_node_ids();
        pair_links();
        find_chains();
        read_board_maps();
        assign_devices();
        module_numbering();
        plan_bus_ranges();
        // A member is not moved by a plain return, so the move is spelled out; board_ must not be
        // used afterwards.
        return std::move(board_);
    }

    // The short way through the inference: nodes, families and routing only, with no pairing,
    // chains or warnings. It still throws where find_nodes or read_node finds the dump unusable.
    // Node 2, for example, is listed as 00:1a, since 24 + 2 is 0x1a.
    std::vector<DumpNode> nodes() {
        find_nodes();
        std::vector<DumpNode> found;
        for (Node &n : board_.nodes) {
            read_node(n);
            found.push_back({n.index, "00:" + lower_hex(static_cast<uint32_t>(24 + n.index), 2),
                             family_name(n.family), n.routing});
        }
        return found;
    }

  private:
    [[noreturn]] void fail(int line, const std::string &problem) const {
        throw DumpError(file_, line, problem);
    }

    // Collects the northbridge functions by node and checks what later steps take for granted:
    // nodes numbered from 0 without a gap, function 0 present, and 256 bytes in each stored
    // function.
    void find_nodes() {
        // The map sorts the nodes by number whatever their order in the dump, which the gap check
        // below needs.
        std::map<int, Node> found;
        for (const DumpFunction &f : dump_.functions) {
            if (!is_northbridge(f)) {
                continue;
            }
            Node &n = found[f.device - 24];
            n.index = f.device - 24;
            // A function above 4 makes its node known but is not stored, which also keeps the
            // index within the functions that the node has room for.
            if (f.function <= 4) {
                n.fn[f.function] = &f;
            }
        }
        if (found.empty()) {
            fail(0,
                 "no northbridge in the dump: bus 0 devices 24 to 31 (00:18.0 to 00:1f.4) "
                 "are absent");
        }
        int expected = 0;
        for (auto &[index, node] : found) {
            // The stored function that comes first in the dump gives the line for messages about
            // the node. It stays null when only functions above 4 were seen, and the line is then
            // 0.
            const DumpFunction *any = nullptr;
            for (const DumpFunction *f : node.fn) {
                if (f && (!any || f->line < any->line)) {
                    any = f;
                }
            }
            const int line = any ? any->line : 0;
            // With nodes 0 and 2 in the dump, node 2 arrives while 1 is expected, and the
            // inference fails. Past this check a node's number equals its position in
            // board_.nodes, which the other methods use as an index without a check.
            if (index != expected) {
                fail(line, "northbridge of node " + std::to_string(index) +
                               " (00:" + lower_hex(static_cast<uint32_t>(24 + index), 2) +
                               ") without node " + std::to_string(expected) +
                               " (00:" + lower_hex(static_cast<uint32_t>(24 + expected), 2) +
                               "): the nodes must be numbered from 0 without a gap");
            }
            // read_node dereferences the registers of function 0 without testing them, so a node
            // lacking that function must stop here.
            if (!node.fn[0]) {
                fail(line, "node " + std::to_string(index) + ": function 0 (00:" +
                               lower_hex(static_cast<uint32_t>(24 + index), 2) +
                               ".0) is not in the dump: its links and routing are unknown");
            }
            for (const DumpFunction *f : node.fn) {
                // Registers up to offset 0xFC are read later, some without a test, so a stored
                // function must show its full 256 bytes.
                if (f && f->bytes.size() < 256) {
                    fail(f->line, f->address() + " shows only " + std::to_string(f->bytes.size()) +
                                      " bytes: its northbridge registers are missing (lspci "
                                      "shows 256 bytes with -xxx when run as root)");
                }
            }
            board_.nodes.push_back(node);
            ++expected;
        }
    }

    // Decodes one node: its family, its link registers and its routing. The family comes first,
    // because it decides how many links there are and how wide the fields of a routing entry are.
    void read_node(Node &n) {
        const uint32_t device_id = field(*n.reg(0, 0x00), 31, 16);
        std::optional<Fam> by_device;
        if (device_id == NB_DEVICE_10H) {
            by_device = Fam::F10h;
        } else if (device_id == NB_DEVICE_0FH) {
            by_device = Fam::F0Fh;
        }
        n.f3xfc = n.reg(3, 0xFC);
        const std::string who = "node " + std::to_string(n.index);
        if (n.f3xfc) {
            // The key joins bits 11:8 as its upper part with bits 27:20 as its lower byte: 0xF and
            // 0x10 make 0xF10.
            const uint32_t key = field(*n.f3xfc, 11, 8) << 8 | field(*n.f3xfc, 27, 20);
            if (key == KEY_10H || key == KEY_0FH) {
                n.family = key == KEY_10H ? Fam::F10h : Fam::F0Fh;
                n.family_source = "F3xFC family key " + hex(key, 4);
            } else if (by_device) {
                // F3 is present but its key matches neither family, so the device ID decides, and
                // key_unusable records that the register could not be relied on.
                n.family = *by_device;
                n.key_unusable = true;
                n.family_source = "F3xFC names no family; the northbridge device ID " +
                                  hex(device_id, 4) + " does";
            } else {
                fail(n.line_of(3), who + ": F3xFC = " + hex(*n.f3xfc, 8) + " and device ID " +
                                       hex(device_id, 4) +
                                       " name neither family 0Fh nor family 10h");
            }
        } else if (by_device) {
            // Without F3 the device ID is the only evidence, and family_source says that the
            // family is assumed.
            n.family = *by_device;
            n.family_source = "assumed from the northbridge device ID " + hex(device_id, 4) +
                              ": F3 is not in the dump";
        } else {
            fail(n.line(), who + ": F3 is not in the dump and device ID " + hex(device_id, 4) +
                               " names neither family 0Fh nor family 10h");
        }

        // Links 4 to 7 have their registers in function 4, so a family 10h node shows eight links
        // only if that function is in the dump, and four otherwise. A family 0Fh node has three.
        n.link_limit = n.family == Fam::F0Fh ? 3 : (n.f(4) ? 8 : 4);
        for (int l = 0; l < n.link_limit; ++l) {
            const int function = l < 4 ? 0 : 4;
            // Each link has a block of 0x20 bytes, four blocks to a function. Link 5 is block 1 of
            // function 4, so its base is 0xA0, its control register F4xA4 and its type register
            // F4xB8.
            const uint16_t base = static_cast<uint16_t>(0x80 + 0x20 * (l % 4));
            LinkEndRegs e;
            e.link = static_cast<uint8_t>(l);
            e.control = *n.reg(function, base + 0x04);
            e.frequency = *n.reg(function, base + 0x08);
            e.buses = *n.reg(function, base + 0x14);
            e.type = *n.reg(function, base + 0x18);
            n.links.push_back(e);
        }

        // Bit 0 of F0x6C turns the routing table off when set, so the entries are in force only
        // while it is clear.
        n.routing_on = field(*n.reg(0, 0x6C), 0, 0) == 0;
        // The highest bit of the request field: bit 0 is the node itself and bit l + 1 is link l,
        // which takes nine bits for eight links and four for three.
        const int link_bits = n.family == Fam::F10h ? 8 : 3;
        for (int t = 0; t < 8; ++t) {
            const uint32_t request =
                field(*n.reg(0, static_cast<uint16_t>(0x40 + 4 * t)), link_bits, 0);
            // Turns the request mask for node t into one number. A mask of 0x04 has bit 2 set and
            // gives link 1. The value 15, for bit 0 alone, and -1, for no bit or several, match no
            // link number, so targets_over passes over both.
            if (request == 1) {
                n.request[static_cast<size_t>(t)] = 15;
            } else if (std::popcount(request) == 1) {
                n.request[static_cast<size_t>(t)] = std::countr_zero(request) - 1;
            } else {
                n.request[static_cast<size_t>(t)] = -1;
            }
        }
        // The whole entries are decoded a second time for the check of complete pairings, which
        // needs the response and broadcast routes too; n.request holds only the request link.
        std::array<uint32_t, 8> entries{};
        for (size_t t = 0; t < entries.size(); ++t) {
            entries[t] = *n.reg(0, static_cast<uint16_t>(0x40 + 4 * t));
        }
        n.routing = decode_routing(n.family == Fam::F10h ? Family::F10h : Family::F0Fh,
                                   n.routing_on, entries);
        // Marks failed links in a mask with one bit per link, so link 2 adds 0x04. This must
        // follow decode_routing, whose result replaces the whole routing value.
        for (const LinkEndRegs &e : n.links) {
            if (e.failed()) {
                n.routing.failed = static_cast<uint8_t>(n.routing.failed | 1u << e.link);
            }
        }
    }

    // Compares what the nodes say about themselves with the dump. A mismatch only warns, and the
    // device numbers stay in force as node numbers.
    void check_node_ids() {
        const int count = static_cast<int>(board_.nodes.size());
        for (const Node &n : board_.nodes) {
            const uint32_t f0x60 = *n.reg(0, 0x60);
            if (static_cast<int>(field(f0x60, 2, 0)) != n.index) {
                board_.warn(n.line(),
                            "node " + std::to_string(n.index) + ": F0x60[2:0] holds node ID " +
                                std::to_string(field(f0x60, 2, 0)) +
                                ", not its device number less 24: the routing entries are "
                                "read as naming device numbers");
            }
            // The field holds the node count less one, so 3 means four nodes. Only node 0 is
            // asked, which keeps the warning to one.
            if (n.index == 0 && static_cast<int>(field(f0x60, 6, 4)) + 1 != count) {
                board_.warn(n.line(), "node 0: F0x60[6:4] counts " +
                                          std::to_string(field(f0x60, 6, 4) + 1) +
                                          " nodes, the dump holds " + std::to_string(count) +
                                          ": the description has only the nodes of the dump");
            }
        }
    }

    // Tells the ends to be paired with other nodes. find_chains takes the connected ends that fail
    // this test, so a connected link is treated either as a coherent end or as a chain, not as
    // both.
    bool coherent_end(const Node &n, const LinkEndRegs &e) const {
        (void)n;
        return e.connected() && !e.noncoherent();
    }

    // Targets t that node n sends to over link l.
    std::vector<int> targets_over(const Node &n, int l) const {
        std::vector<int> out;
        // Entries of a table that is switched off say nothing about the wiring, so the node counts
        // as sending to nobody.
        if (!n.routing_on) {
            return out;
        }
        for (int t = 0; t < static_cast<int>(board_.nodes.size()); ++t) {
            // The node itself is left out, and t stays below the node count, so entries for nodes
            // that are not in the dump are ignored.
            if (t != n.index && n.request[static_cast<size_t>(t)] == l) {
                out.push_back(t);
            }
        }
        return out;
    }

    // Whether x's node sends to y's node over x, and y's node back over y:
    // the plain reading of a direct link.
    bool routes_to_each_other(const End &x, const End &y) const {
        // Both directions are required. If node 0 sends to node 1 over link 2, but node 1 answers
        // through some other link, these two ends are not taken as a plain direct link.
        const auto tx = targets_over(board_.nodes[static_cast<size_t>(x.socket)], x.link);
        const auto ty = targets_over(board_.nodes[static_cast<size_t>(y.socket)], y.link);
        return std::find(tx.begin(), tx.end(), y.socket) != tx.end() &&
               std::find(ty.begin(), ty.end(), x.socket) != ty.end();
    }

    // Every largest pairing of the connected coherent link ends that every
    // routing entry of every node fits (requests, responses, broadcasts,
    // walked node by node; see dump_routing.h), in order of preference:
    // ends that route to each other first, then link order. Where some of
    // them route every request and response by a shortest path, as a
    // routing table made for the wiring does, only those. The search stops
    // after SEARCH_STEPS checks; `complete` says whether it finished.
    struct Pairings {
        std::vector<LinkPairing> found;  // the first MAX_KEPT
        // Counts every pairing of the best kind, including those beyond MAX_KEPT that are no
        // longer stored, so it can be larger than found.size().
        size_t count = 0;
        bool shortest = false;  // found: pairings whose routes are all shortest
        bool complete = true;
        std::string conflict;  // when none fits: what the first full pairing tried broke
    };
    // The limit covers checks of partial and of full pairings alike. The number of pairings grows
    // very fast with the number of ends, and this bounds the time spent on it.
    static constexpr long SEARCH_STEPS = 40000;
    // Limits the memory and the length of the texts; the first pairing found is always among those
    // kept, and it is the one that pair_links chooses.
    static constexpr size_t MAX_KEPT = 16;

    // A depth-first search over the ends in node and link order. Each end is joined to every
    // fitting later end in turn and then left alone, and far and decided are changed in place and
    // restored on the way back.
    Pairings consistent_pairings(const std::vector<End> &ends) const {
        std::vector<NodeRouting> routing;
        for (const Node &n : board_.nodes) {
            routing.push_back(n.routing);
        }
        // An end's index in the pairing, and also the value stored for its partner: node 2 link 3
        // is 19. Dividing by 8 gives back the node and the remainder gives the link; -1 stands for
        // no partner.
        auto key = [](const End &e) { return 8 * e.socket + e.link; };
        Pairings result;
        LinkPairing far = no_pairing();
        std::vector<bool> decided(ends.size(), false);
        // Starts below zero so that a pairing with no pairs at all can still count as a result
        // when the routing entries fit it.
        int best = -1;
        long steps = 0;
        std::function<void(size_t, int)> search = [&](size_t i, int matched) {
            while (i < ends.size() && decided[i]) {
                ++i;
            }
            // The ends still undecided. Half of them, rounded down, is the most pairs that can be
            // added on this branch.
            int open = 0;
            for (size_t k = i; k < ends.size(); ++k) {
                open += decided[k] ? 0 : 1;
            }
            // Drops a branch that cannot reach the best size: with best 3, one pair made and three
            // ends open, at most 1 + 1 = 2 is possible. Equal sizes go on, since they must be
            // counted. Once the step limit is hit, the same test unwinds the whole recursion.
            if (matched + open / 2 < best || !result.complete) {
                return;
            }
            if (i >= ends.size()) {
                if (++steps > SEARCH_STEPS) {
                    result.complete = false;
                    return;
                }
                // Every end is decided here, so the full check applies, unlike the one made while
                // ends are still open. The first conflict is kept for the warning that nothing
                // fits.
                if (auto conflict = routing_conflict(routing, far, true)) {
                    if (result.conflict.empty()) {
                        result.conflict = *conflict;
                    }
                    return;
                }
                const bool shortest = routes_shortest(routing, far);
                // Smaller pairings were cut off above, so matched is at least best here. A larger
                // pairing starts the list afresh even if its routes are not shortest; among equal
                // sizes, the first one with shortest routes does so too.
                if (matched > best || (shortest && !result.shortest)) {
                    best = matched;
                    result.found.clear();
                    result.count = 0;
                    result.shortest = shortest;
                } else if (!shortest && result.shortest) {
                    // Same size, but with longer routes than those already kept: neither stored
                    // nor counted.
                    return;
                }
                if (result.found.size() < MAX_KEPT) {
                    result.found.push_back(far);
                }
                ++result.count;
                return;
            }
            // Only later ends are offered, because earlier ones are already decided. This produces
            // each pairing once rather than once from either end. Ends of the same node are not
            // joined to each other.
            std::vector<size_t> partners;
            for (size_t k = i + 1; k < ends.size(); ++k) {
                if (!decided[k] && ends[k].socket != ends[i].socket) {
                    partners.push_back(k);
                }
            }
            // Moves the ends that route to each other to the front and keeps link order within
            // both groups. As the search goes depth first, this order decides which pairing is
            // found first and so which one is chosen.
            std::stable_partition(partners.begin(), partners.end(),
                                  [&](size_t k) { return routes_to_each_other(ends[i], ends[k]); });
            decided[i] = true;
            for (const size_t k : partners) {
                // Written in both directions, so that a route can be followed across the link from
                // either side.
                far[static_cast<size_t>(key(ends[i]))] = key(ends[k]);
                far[static_cast<size_t>(key(ends[k]))] = key(ends[i]);
                decided[k] = true;
                if (++steps > SEARCH_STEPS) {
                    result.complete = false;
                } else if (!routing_conflict(routing, far, false)) {
                    search(i + 1, matched + 1);
                }
                // The choice is undone before the next partner is tried, since all levels of the
                // recursion share these arrays.
                decided[k] = false;
                far[static_cast<size_t>(key(ends[i]))] = -1;
                far[static_cast<size_t>(key(ends[k]))] = -1;
            }
            search(i + 1, matched);  // the end's far end is not in the dump
            decided[i] = false;
        };
        search(0, 0);
        return result;
    }

    std::string end_text(const End &e) const {
        return "node " + std::to_string(e.socket) + " link " + std::to_string(e.link);
    }

    // Which link end meets which: the one pairing the routing entries
    // allow, or, where they allow several, the first in order of
    // preference, said in the description, a warning and a note for diff.
    // Where they fit none, the plain reading of each entry decides.
    void pair_links() {
        std::vector<End> ends;
        for (const Node &n : board_.nodes) {
            for (const LinkEndRegs &e : n.links) {
                if (coherent_end(n, e)) {
                    ends.push_back({n.index, e.link});
                }
            }
        }
        // A board with no coherent link, such as one with a single node, has nothing to pair and
        // gets no warning.
        if (ends.empty()) {
            return;
        }
        const Pairings pairings = consistent_pairings(ends);
        // Nothing was found either because every full pairing contradicts an entry or because the
        // search stopped before it met one that fits. The warning tells the two apart, and the
        // local reading of the entries takes over in both cases.
        if (pairings.found.empty()) {
            board_.warn(board_.nodes[0].line(),
                        pairings.complete
                            ? "no pairing of the coherent links fits every routing entry (" +
                                  pairings.conflict +
                                  "): the links are paired by each entry alone (inferred)"
                            : "the pairings of the coherent links are too many to hold each to "
                              "every routing entry: the links are paired by each entry alone "
                              "(inferred)");
            pair_links_by_local_routes();
            return;
        }
        const LinkPairing &chosen = pairings.found.front();
        // A search that stopped early may have missed other pairings, so even a single result is
        // then not treated as the only one.
        const bool several = pairings.count > 1 || !pairings.complete;
        // Looks up an end's partner and decodes it: 19 becomes node 2 link 3, and a negative value
        // becomes no partner.
        auto far_of = [](const LinkPairing &p, const End &e) {
            const int to = p[static_cast<size_t>(8 * e.socket + e.link)];
            return to < 0 ? std::optional<End>() : std::optional<End>(End{to / 8, to % 8});
        };
        std::vector<std::string> open;  // the ends whose far end differs between the pairings
        for (const End &a : ends) {
            const auto b = far_of(chosen, a);
            // The chosen pairing leaves this end alone, so it is reported and listed in unpaired
            // rather than joined to a guess.
            if (!b) {
                const Node &node = board_.nodes[static_cast<size_t>(a.socket)];
                board_.warn(node.line(),
                            end_text(a) + " is a connected coherent link (B+0x18 = " +
                                hex(node.link(a.link)->type, 8) +
                                ") whose far end is not in the dump: left out, it reads as "
                                "unconnected");
                board_.unpaired.push_back(a);
                continue;
            }
            // The different far ends that the other kept pairings give this end, each listed once.
            // A pairing that leaves the end alone adds nothing.
            std::vector<End> others;
            for (const LinkPairing &p : pairings.found) {
                const auto o = far_of(p, a);
                if (o && std::tie(o->socket, o->link) != std::tie(b->socket, b->link) &&
                    std::none_of(others.begin(), others.end(), [&](const End &x) {
                        return std::tie(x.socket, x.link) == std::tie(o->socket, o->link);
                    })) {
                    others.push_back(*o);
                }
            }
            // Every pair comes up twice in this loop, once from each end. Only the lower end
            // writes the pair and its text, so a is below b in each stored pair.
            const bool first_end = std::tie(a.socket, a.link) < std::tie(b->socket, b->link);
            if (!others.empty() && first_end) {
                open.push_back(end_text(a) + " meets " + end_text(*b) + [&] {
                    std::string text;
                    for (const End &o : others) {
                        text += " or " + end_text(o);
                    }
                    return text;
                }() + deciding_registers(a, *b, others));
            }
            if (!first_end) {
                continue;
            }
            const bool direct = routes_to_each_other(a, *b);
            // Whether either node sends requests over the link. If neither does, the pair rests on
            // which ends were left over, and the text below calls it inferred.
            const bool used =
                !targets_over(board_.nodes[static_cast<size_t>(a.socket)], a.link).empty() ||
                !targets_over(board_.nodes[static_cast<size_t>(b->socket)], b->link).empty();
            std::string why =
                direct ? "node " + std::to_string(a.socket) + " sends to node " +
                             std::to_string(b->socket) + " over link " + std::to_string(a.link) +
                             ", node " + std::to_string(b->socket) + " to node " +
                             std::to_string(a.socket) + " over link " + std::to_string(b->link)
                : used ? "the only far end that every routing entry over these links fits"
                       : "the routing entries send nothing over these links";
            // A pair that differs in another kept pairing is called inferred even when its two
            // ends route to each other, since the entries alone do not settle it.
            if (!others.empty()) {
                why = "inferred: " + why + "; the routing entries allow " +
                      std::to_string(pairings.count) +
                      " pairings of the coherent links (see "
                      "above)";
            } else if (!used) {
                why = "inferred: " + why + "; the only unpaired coherent link ends";
            } else {
                why = "from the routing entries: " + why;
            }
            board_.pairs.push_back({a, *b, why});
        }
        std::sort(board_.pairs.begin(), board_.pairs.end(), [](const Pair &x, const Pair &y) {
            return std::tie(x.a.socket, x.a.link) < std::tie(y.a.socket, y.a.link);
        });
        // With a finished search, several pairings matter only if some end has a different far end
        // in one of them. After a search that stopped early the note is always written, with the
        // count given as a lower bound.
        if (several && (!open.empty() || !pairings.complete)) {
            std::string text = "the routing entries allow " +
                               std::string(pairings.complete ? "" : "at least ") +
                               std::to_string(pairings.count) +
                               " pairings of the coherent links; the first is taken" +
                               (pairings.complete ? "" : " (the search stopped early)");
            for (size_t i = 0; i < open.size(); ++i) {
                text += (i ? "; " : ": ") + open[i];
            }
            board_.pairing_note = text;
            board_.notes.push_back(text);
            board_.warn(board_.nodes[0].line(), text);
        }
    }

    // The registers that would tell which far end an end meets: the routing
    // entries of its node for the far nodes, had one sent over the link; for
    // two far ends on one node, nothing the routing holds.
    static std::string deciding_registers(const End &a, const End &b,
                                          const std::vector<End> &others) {
        // A set, so that two far ends on the same node count as one and the nodes are listed in
        // ascending order.
        std::set<int> far_nodes = {b.socket};
        for (const End &o : others) {
            far_nodes.insert(o.socket);
        }
        // All the possible far ends lie on one node. A routing entry names the near link and not
        // the far one, so it cannot tell them apart.
        if (far_nodes.size() == 1) {
            return " (the routing reaches node " + std::to_string(b.socket) +
                   " over either: only the cabling decides)";
        }
        std::string nodes, registers;
        for (const int m : far_nodes) {
            nodes += (nodes.empty() ? "" : ", ") + std::to_string(m);
            // Each target node has its own routing entry, four bytes apart from 0x40: node 3's is
            // F0x4C.
            registers += (registers.empty() ? "" : ", ") + std::string("F0x") +
                         upper_hex(static_cast<uint32_t>(0x40 + 4 * m));
        }
        return " (decided by node " + std::to_string(a.socket) + "'s routing entries for nodes " +
               nodes + " (" + registers + ") had one of them sent over link " +
               std::to_string(a.link) + ")";
    }

    // The fallback where no pairing fits every routing entry: ends that the
    // routing entries name are paired so that each end's far node is one
    // that the end's node sends to over it, and that node sends back over
    // the far end. Ends the routing entries name for no node (a second link
    // between two nodes, a failed link, a link the firmware left unused) are
    // paired among themselves, and the pairing is marked as inferred.
    void pair_links_by_local_routes() {
        // Ends that some routing entry uses go to routed and are matched by the entries; the
        // others go to rest and are matched by order further down.
        std::vector<End> routed, rest;
        for (const Node &n : board_.nodes) {
            for (const LinkEndRegs &e : n.links) {
                if (!coherent_end(n, e)) {
                    continue;
                }
                (targets_over(n, e.link).empty() ? rest : routed).push_back({n.index, e.link});
            }
        }
        // The same two-way test as routes_to_each_other, with ends on the same node ruled out
        // first.
        auto candidate = [&](const End &x, const End &y) {
            if (x.socket == y.socket) {
                return false;
            }
            const auto tx = targets_over(board_.nodes[static_cast<size_t>(x.socket)], x.link);
            const auto ty = targets_over(board_.nodes[static_cast<size_t>(y.socket)], y.link);
            return std::find(tx.begin(), tx.end(), y.socket) != tx.end() &&
                   std::find(ty.begin(), ty.end(), x.socket) != ty.end();
        };

        // Largest pairing of the routed ends; count whether it is the only one.
        std::vector<int> partner(routed.size(), -1), best;
        int best_count = -1, solutions = 0;
        long steps = 0;
        // Tries every matching of the routed ends. partner holds the index of the other end, -1
        // for an end still undecided, or -2 for one deliberately left alone. An end is marked on
        // both sides and reset on the way back.
        std::function<void(size_t, int)> search = [&](size_t i, int matched) {
            // Past this limit every call returns at once, and the best matching so far stands. It
            // is then not reported as the only one.
            if (++steps > 200000) {
                return;
            }
            while (i < routed.size() && partner[i] != -1) {
                ++i;
            }
            int open = 0;
            for (size_t k = i; k < routed.size(); ++k) {
                open += partner[k] == -1 ? 1 : 0;
            }
            // The same bound as in consistent_pairings: half the undecided ends is the most that
            // can still be added. Equal sizes continue so that solutions can tell whether the best
            // matching is unique.
            if (matched + open / 2 < best_count) {
                return;
            }
            if (i >= routed.size()) {
                if (matched > best_count) {
                    best_count = matched;
                    best = partner;
                    solutions = 1;
                } else if (matched == best_count) {
                    ++solutions;
                }
                return;
            }
            for (size_t k = i + 1; k < routed.size(); ++k) {
                if (partner[k] == -1 && candidate(routed[i], routed[k])) {
                    partner[i] = static_cast<int>(k);
                    partner[k] = static_cast<int>(i);
                    search(i + 1, matched + 1);
                    partner[i] = partner[k] = -1;
                }
            }
            // A value other than -1 keeps later ends from choosing this one and takes it out of
            // the count of open ends.
            partner[i] = -2;  // left unpaired
            search(i + 1, matched);
            partner[i] = -1;
        };
        search(0, 0);
        // One solution proves nothing if the search was cut short, so the step count must be
        // within the limit as well.
        const bool unique = solutions == 1 && steps <= 200000;
        for (size_t i = 0; i < routed.size(); ++i) {
            const int k = best.empty() ? -2 : best[i];
            if (k < 0) {
                // Ends that the best matching could not place get a second chance among the unused
                // ones.
                rest.push_back(routed[i]);
                continue;
            }
            // Both ends of a pair hold each other's index; the lower one has already written the
            // pair.
            if (static_cast<size_t>(k) < i) {
                continue;
            }
            const End &a = routed[i];
            const End &b = routed[static_cast<size_t>(k)];
            std::string why = "node " + std::to_string(a.socket) + " sends to node " +
                              std::to_string(b.socket) + " over link " + std::to_string(a.link) +
                              ", node " + std::to_string(b.socket) + " to node " +
                              std::to_string(a.socket) + " over link " + std::to_string(b.link);
            if (unique) {
                // This prefix is more than wording: the last loop of this method looks for it and
                // cuts it off by its length, so the two places must change together.
                why = "from the routing entries: " + why;
            } else {
                why = "inferred: " + why + "; the routing entries allow other pairings";
            }
            board_.pairs.push_back({a, b, why});
        }
        if (!unique && !routed.empty()) {
            board_.warn(board_.nodes[0].line(),
                        "the routing entries allow more than one pairing of the "
                        "coherent links: check the links marked inferred");
        }

        // Leftover routed ends were appended at the back, so the list is sorted again. The scan
        // below looks only forward and takes the first match, which is link order only in a sorted
        // list.
        std::sort(rest.begin(), rest.end(), [](const End &x, const End &y) {
            return std::tie(x.socket, x.link) < std::tie(y.socket, y.link);
        });
        std::vector<bool> used(rest.size(), false);
        // Whether two nodes already share a link. It reads the pairs as they stand at each call,
        // so pairs added by the loop below count for later ends too.
        auto joined = [&](int x, int y) {
            for (const Pair &p : board_.pairs) {
                if ((p.a.socket == x && p.b.socket == y) || (p.a.socket == y && p.b.socket == x)) {
                    return true;
                }
            }
            return false;
        };
        for (size_t i = 0; i < rest.size(); ++i) {
            if (used[i]) {
                continue;
            }
            // choices holds every free end on another node, and preferred those on a node already
            // joined to this one, as with a second link between the same two nodes.
            std::vector<size_t> choices, preferred;
            for (size_t k = i + 1; k < rest.size(); ++k) {
                if (!used[k] && rest[k].socket != rest[i].socket) {
                    choices.push_back(k);
                    if (joined(rest[i].socket, rest[k].socket)) {
                        preferred.push_back(k);
                    }
                }
            }
            const End &a = rest[i];
            const Node &node = board_.nodes[static_cast<size_t>(a.socket)];
            if (choices.empty()) {
                board_.warn(node.line(),
                            "node " + std::to_string(a.socket) + " link " + std::to_string(a.link) +
                                " is a connected coherent link (B+0x18 = " +
                                hex(node.link(a.link)->type, 8) +
                                ") whose far end is not in the dump: left out, it reads as "
                                "unconnected");
                board_.unpaired.push_back(a);
                used[i] = true;
                continue;
            }
            // A second link between joined nodes is favoured over a link between nodes that have
            // none. The front of the list is the lowest end in link order.
            const std::vector<size_t> &pool = preferred.empty() ? choices : preferred;
            const size_t k = pool.front();
            used[i] = used[k] = true;
            const End &b = rest[k];
            std::string why = "inferred: the routing entries send nothing over these links; ";
            // With one possible partner nothing had to be picked, so no warning is given. This
            // looks at all the choices, not only at the preferred ones.
            if (choices.size() == 1) {
                why += "the only unpaired coherent link ends";
            } else {
                why += "paired in link order (assumed)";
                board_.warn(node.line(),
                            "node " + std::to_string(a.socket) + " link " + std::to_string(a.link) +
                                ": its far end is not told by the routing entries; paired "
                                "with node " +
                                std::to_string(b.socket) + " link " + std::to_string(b.link) +
                                " in link order (check the cabling)");
            }
            board_.pairs.push_back({a, b, why});
        }
        // Two links between the same two nodes: which end meets which is
        // not in the routing entries.
        for (Pair &p : board_.pairs) {
            int between = 0;
            for (const Pair &q : board_.pairs) {
                // minmax puts the two node numbers in order, so a pair 0-1 and a pair 1-0 compare
                // equal. The pair itself is counted as well, so a single link gives 1.
                between +=
                    (std::minmax(p.a.socket, p.b.socket) == std::minmax(q.a.socket, q.b.socket))
                        ? 1
                        : 0;
            }
            // Only reasons that claim to come from the routing entries are rewritten as inferred;
            // the others already say so. Searching backwards from position 0 is a test for the
            // prefix.
            if (between > 1 && p.why.rfind("from the routing", 0) == 0) {
                p.why =
                    "inferred: " + p.why.substr(std::string("from the routing entries: ").size()) +
                    "; " + std::to_string(between) + " links join these nodes";
            }
        }
        std::sort(board_.pairs.begin(), board_.pairs.end(), [](const Pair &x, const Pair &y) {
            return std::tie(x.a.socket, x.a.link) < std::tie(y.a.socket, y.a.link);
        });
    }

    // Makes one chain for each connected non-coherent link, in node and link order. Bus and
    // devices stay empty until assign_devices. All chains are added here, before any pointer to
    // one is taken.
    void find_chains() {
        for (const Node &n : board_.nodes) {
            for (const LinkEndRegs &e : n.links) {
                if (e.connected() && e.noncoherent()) {
                    board_.chains.push_back({n.index, e.link, std::nullopt, {}, {}});
                    // A low field other than 0x07 still counts as a chain, but the warning says
                    // that the description will not repeat the dumped value.
                    if (field(e.type, 4, 0) != 0x07) {
                        board_.warn(n.line(),
                                    "node " + std::to_string(n.index) + " link " +
                                        std::to_string(e.link) +
                                        ": link type B+0x18 = " + hex(e.type, 8) +
                                        " is taken as a non-coherent link; the description "
                                        "gives it the plain type 0x07");
                    }
                }
            }
        }
    }

    // Takes the configuration maps, which say which buses go to which node and link, from one node
    // and reports where other nodes disagree.
    void read_board_maps() {
        // The lowest node with function 1 in the dump supplies the maps.
        const Node *source = nullptr;
        for (const Node &n : board_.nodes) {
            if (n.f(1)) {
                source = &n;
                break;
            }
        }
        if (!source) {
            // plan_bus_ranges tests for this exact word to tell that no maps could be read, as
            // opposed to maps that were read but are all disabled.
            board_.map_source = "none";
            return;
        }
        board_.map_source_node = source->index;
        for (int i = 0; i < 4; ++i) {
            const uint32_t v = *source->reg(1, static_cast<uint16_t>(0xE0 + 4 * i));
            // Bits 1:0 are the read and write enables; a map without both is not taken.
            if (field(v, 1, 0) != 3) {
                continue;
            }
            // For example, 0x7F400213 is enabled and sends buses 0x40 to 0x7F to node 1 link 2:
            // bits 31:24 and 23:16 give the buses, bits 10:8 the link and bits 6:4 the node.
            BoardMap m;
            m.index = i;
            m.value = v;
            m.secondary = static_cast<uint8_t>(field(v, 23, 16));
            m.subordinate = static_cast<uint8_t>(field(v, 31, 24));
            m.link = static_cast<uint8_t>(field(v, 10, 8));
            m.node = static_cast<uint8_t>(field(v, 6, 4));
            board_.maps.push_back(m);
        }
        for (const Node &n : board_.nodes) {
            if (!n.f(1) || n.index == source->index) {
                continue;
            }
            for (int i = 0; i < 4; ++i) {
                const uint16_t offset = static_cast<uint16_t>(0xE0 + 4 * i);
                // The raw registers are compared, so a difference in a disabled map counts too.
                // The loop stops at the first difference, which gives one warning per node.
                if (*n.reg(1, offset) != *source->reg(1, offset)) {
                    board_.warn(n.line_of(1),
                                "node " + std::to_string(n.index) + ": F1x" + upper_hex(offset) +
                                    " = " + hex(*n.reg(1, offset), 8) + " differs from node " +
                                    std::to_string(source->index) + "'s " +
                                    hex(*source->reg(1, offset), 8) + ": node " +
                                    std::to_string(source->index) + "'s maps are taken");
                    break;
                }
            }
        }
        for (const BoardMap &m : board_.maps) {
            // Such a map stays in the list, but as the bus plan looks maps up by the link it
            // visits, it has no effect there.
            if (!board_.find_chain(m.node, m.link)) {
                board_.warn(source->line_of(1),
                            "F1x" + upper_hex(static_cast<uint32_t>(0xE0 + 4 * m.index)) + " = " +
                                hex(m.value, 8) + " sends buses " + hex(m.secondary, 2) + " to " +
                                hex(m.subordinate, 2) + " to node " + std::to_string(m.node) +
                                " link " + std::to_string(m.link) +
                                ", which is no non-coherent link in the dump: not reproduced");
            }
        }
    }

    // Gives each chain its bus, hangs every HyperTransport device on the chain with that bus, and
    // then puts each chain in order. All buses must be set before the first device is placed.
    void assign_devices() {
        for (Chain &c : board_.chains) {
            if (const BoardMap *m = board_.board_map(c.socket, c.link)) {
                c.bus = m->secondary;
            } else {
                // Without a map, the secondary bus number in the link's own bus register, bits
                // 15:8, is the next best evidence.
                c.bus = static_cast<uint8_t>(
                    field(board_.nodes[static_cast<size_t>(c.socket)].link(c.link)->buses, 15, 8));
            }
        }
        for (const DumpFunction &f : dump_.functions) {
            if (is_northbridge(f)) {
                continue;
            }
            // Set for any short function outside the northbridges, even one that turns out to be
            // no HyperTransport device.
            if (f.bytes.size() < 256) {
                board_.short_devices = true;
            }
            const auto caps = device_caps(f);
            if (!caps) {
                continue;
            }
            // A function belongs to the chain whose bus it is on. The chains lie in PCI domain 0,
            // so functions of other domains find no home.
            Chain *home = nullptr;
            int homes = 0;
            for (Chain &c : board_.chains) {
                if (f.domain == 0 && c.bus == f.bus) {
                    ++homes;
                    // The first matching chain is kept unless it has no map and a later one has. A
                    // bus number backed by a map outweighs one read from the link register.
                    if (!home || (!board_.board_map(home->socket, home->link) &&
                                  board_.board_map(c.socket, c.link))) {
                        home = &c;
                    }
                }
            }
            if (!home) {
                board_.warn(f.line,
                            f.address() +
                                " has a HyperTransport slave capability but lies on the bus of "
                                "no chain of the dump: left out");
                continue;
            }
            if (homes > 1) {
                board_.warn(f.line, f.address() + ": several chains have bus " + hex(f.bus, 2) +
                                        "; taken as a device of node " +
                                        std::to_string(home->socket) + " link " +
                                        std::to_string(home->link));
            }
            home->devices.push_back(&f);
        }
        // Ordering needs the complete list of devices, so it waits until every function has been
        // placed.
        for (Chain &c : board_.chains) {
            order_chain(c);
        }
    }

    // Whether a device ends its chain, told by the link that does not face
    // the host (Master Host [26] names the one that does): end of chain [6]
    // or transmitter off [7] set on it, no frequency capability there (a
    // device with one link), or Init Complete [5] clear there while set on
    // the host's side (nothing came up on it). Set on it: the chain goes
    // on. Empty: the dump does not tell.
    struct ChainEnd {
        std::optional<bool> ends;
        std::string why;
    };
    static ChainEnd chain_end(const DumpFunction &d) {
        // The capability is dereferenced without a test: this is called only for devices in a
        // chain, and assign_devices puts none there without a slave block.
        const uint16_t slave = device_caps(d)->slave;
        const uint32_t command = *d.dword(slave);
        // The bit names the device's link that faces the host, 0 or 1, so the other link leads
        // away from it.
        const int host = static_cast<int>(field(command, 26, 26));
        const int far = 1 - host;
        // Link control dwords follow the capability header, and the frequency dwords start at
        // 0x0C. With the slave block at 0x60 and link 0 facing the host, the far link's registers
        // are at 0x68 and 0x70.
        const auto control = [&](int l) {
            return d.dword(static_cast<uint16_t>(slave + 4 + 4 * l));
        };
        const auto frequency = d.dword(static_cast<uint16_t>(slave + 0x0C + 4 * far));
        const auto far_control = control(far), host_control = control(host);
        const std::string link = "link " + std::to_string(far);
        // The dump ends before these registers, so the answer stays open instead of being read
        // from missing bytes.
        if (!far_control || !frequency) {
            return {};
        }
        if (field(*far_control, 6, 6) != 0 || field(*far_control, 7, 7) != 0) {
            const bool eoc = field(*far_control, 6, 6) != 0, off = field(*far_control, 7, 7) != 0;
            return {true, link + ": " + (eoc ? "end of chain" : "") + (eoc && off ? " and " : "") +
                              (off ? "transmitter off" : "")};
        }
        // The upper half of this dword lists the frequencies that the link supports; none at all
        // means that the link does not exist.
        if (field(*frequency, 31, 16) == 0) {
            return {true, link + ": no frequency capability, a device with one link"};
        }
        if (field(*far_control, 5, 5) != 0) {
            return {false, link + ": Init Complete"};
        }
        // The host's side came up and the far side did not, so nothing answered there. If neither
        // side shows Init Complete the comparison means nothing, and the result stays empty.
        if (host_control && field(*host_control, 5, 5) != 0) {
            return {true, link + ": Init Complete clear, set on link " + std::to_string(host)};
        }
        return {};
    }

    // A chain's devices in chain order. The dump tells the last device (the
    // one device that ends the chain, see chain_end), so with two devices
    // the whole order; the order of the tunnels in front of the last one it
    // does not tell, and they go in the order of their unit IDs, as a
    // firmware that numbers the chain from the host outward leaves them.
    void order_chain(Chain &c) {
        // Sorts by the base unit ID in bits 20:16 of the capability's first dword, then by device
        // number where unit IDs are equal.
        auto unit = [](const DumpFunction *d) {
            return std::make_pair(field(*d->dword(device_caps(*d)->slave), 20, 16), d->device);
        };
        std::stable_sort(
            c.devices.begin(), c.devices.end(),
            [&](const DumpFunction *x, const DumpFunction *y) { return unit(x) < unit(y); });
        if (c.devices.size() == 1) {
            c.order = "the chain's one device";
            return;
        }
        if (c.devices.empty()) {
            return;
        }
        std::vector<size_t> last;
        std::string why;
        for (size_t i = 0; i < c.devices.size(); ++i) {
            const ChainEnd end = chain_end(*c.devices[i]);
            // A device whose registers do not tell counts the same as one where the chain goes on;
            // neither is a candidate for the end.
            if (end.ends.value_or(false)) {
                last.push_back(i);
                why = c.devices[i]->address() + " ends the chain (" + end.why + ")";
            }
        }
        // With no candidate or several, the registers do not settle the end, so the unit ID order
        // stays and the text calls it assumed.
        if (last.size() != 1) {
            c.order = "in the order of their unit IDs (assumed chain order: " +
                      std::string(last.empty() ? "no device's far link shows the chain's end"
                                               : std::to_string(last.size()) +
                                                     " devices show the chain's end") +
                      ")";
            return;
        }
        const DumpFunction *end = c.devices[last.front()];
        // Moves the end device to the back without disturbing the rest: unit IDs 1, 2, 3 with
        // device 1 ending the chain become 2, 3, 1.
        c.devices.erase(c.devices.begin() + static_cast<long>(last.front()));
        c.devices.push_back(end);
        c.order = "in chain order: " + why +
                  (c.devices.size() == 2 ? ""
                                         : "; the devices in front of it in the order of their "
                                           "unit IDs (assumed: the dump does not tell the order "
                                           "of tunnels)");
    }

    bool end_failed(const End &e) const {
        return board_.nodes[static_cast<size_t>(e.socket)].link(e.link)->failed();
    }

    // The order in which the module will number the nodes of this
    // description: breadth first from node 0, each node's links in order,
    // skipping links whose failure flag stays set and links of another type.
    void module_numbering() {
        // -1 marks a node not reached yet, which also keeps the walk from numbering a node twice.
        board_.number.assign(board_.nodes.size(), -1);
        std::vector<int> order = {0};
        board_.number[0] = 0;
        // order is both the queue and the result. It grows inside the loop, so it is walked by
        // index, and the node number is copied out before anything is appended.
        for (size_t i = 0; i < order.size(); ++i) {
            const int s = order[i];
            const Node &n = board_.nodes[static_cast<size_t>(s)];
            for (const LinkEndRegs &e : n.links) {
                // Only a link whose low type bits read 0x03 is followed, which is narrower than
                // the test used for pairing, so a paired link can still be skipped here.
                if (e.failed() || field(e.type, 4, 0) != 0x03) {
                    continue;
                }
                for (const Pair &p : board_.pairs) {
                    int far = -1;
                    if (p.a.socket == s && p.a.link == e.link) {
                        far = p.b.socket;
                    } else if (p.b.socket == s && p.b.link == e.link) {
                        far = p.a.socket;
                    }
                    if (far >= 0 && board_.number[static_cast<size_t>(far)] < 0) {
                        // The number is the node's position in order, taken just before it is
                        // appended. If node 0 reaches node 2 over link 0 and node 1 over link 1,
                        // node 2 becomes number 1 and node 1 becomes number 2.
                        board_.number[static_cast<size_t>(far)] = static_cast<int>(order.size());
                        order.push_back(far);
                    }
                }
            }
        }
        // Unreached nodes are missing from this list, so plan_bus_ranges does not visit their
        // chains.
        board_.module_order = order;
        for (const Node &n : board_.nodes) {
            if (board_.number[static_cast<size_t>(n.index)] < 0) {
                board_.warn(n.line(),
                            "node " + std::to_string(n.index) +
                                " is not reachable from node 0 over working coherent links: "
                                "the module will not find it");
            }
        }
    }

    // How the board's bus ranges come out of the module: the automatic
    // numbering with its defaults, with another start and increment, or
    // one bus_range rule per chain.
    void plan_bus_ranges() {
        // No node showed its maps, so there is nothing to reproduce and the plan keeps its initial
        // value.
        if (board_.maps.empty() && board_.map_source == "none") {
            return;
        }
        // The chains in the order the module enumerates them: node 0's
        // southbridge link first, then every node's chain links in order.
        struct Visit {
            int socket, link;
            // The first and last bus that the board's maps give this link; empty when no map names
            // it.
            std::optional<std::pair<uint8_t, uint8_t>> board;
        };
        std::vector<Visit> visits;
        const int sb = sb_link(board_.nodes[0]);
        auto add = [&](int socket, int link) {
            Visit v{socket, link, std::nullopt};
            if (const BoardMap *m = board_.board_map(socket, link)) {
                v.board = std::make_pair(m->secondary, m->subordinate);
            }
            visits.push_back(v);
        };
        // Added even if the link carries no chain, because the automatic numbering gives it a
        // range all the same.
        add(0, sb);
        for (int s : board_.module_order) {
            for (const Chain &c : board_.chains) {
                // The southbridge link is already first in the list, and failed links are not
                // enumerated, so both are skipped.
                if (c.socket == s && !(s == 0 && c.link == sb) &&
                    !board_.nodes[static_cast<size_t>(s)].link(c.link)->failed()) {
                    add(c.socket, c.link);
                }
            }
        }
        // Replays the automatic numbering and tells whether it gives exactly the board's ranges.
        // Starting at 0x00 with steps of 0x40 gives 0x00-0x3F, 0x40-0x7F, 0x80-0xBF and 0xC0-0xFF.
        auto automatic = [&](unsigned start, unsigned increment) {
            unsigned next = start;
            for (size_t i = 0; i < visits.size(); ++i) {
                // A visited chain without a map cannot come out of the automatic numbering, which
                // would give it a range. The one exception is a southbridge link with no chain: it
                // has no map, but it uses up a range.
                if (!visits[i].board) {
                    if (visits[i].socket == 0 && visits[i].link == sb &&
                        !board_.find_chain(0, sb)) {
                        next = (next + increment) &
                               0xFF;  // an empty southbridge link takes a range too
                        continue;
                    }
                    return false;
                }
                // There are only four map registers, so a fifth visit cannot match, and no range
                // may start at 0xFF.
                if (next >= 0xFF || i >= 4) {
                    return false;
                }
                // The sum is cut to eight bits, so a range can end at 0xFF, while a step that runs
                // past it wraps to a low number and fails the comparison.
                const auto range =
                    std::make_pair(static_cast<uint8_t>(next),
                                   static_cast<uint8_t>((next + increment - 1) & 0xFF));
                if (range != *visits[i].board) {
                    return false;
                }
                next = (next + increment) & 0xFF;
            }
            return true;
        };
        if (automatic(0x00, 0x40)) {
            board_.bus_plan = BusPlan::Defaults;
            return;
        }
        // Derives start and step from the first range: 0x10 to 0x2F gives start 0x10 and step
        // 0x20, and the next chain must then have 0x30 to 0x4F. Without a map on the first link
        // there is nothing to derive them from.
        if (visits[0].board) {
            const unsigned start = visits[0].board->first;
            const unsigned increment = (visits[0].board->second - start + 1u) & 0xFFu;
            // A first range of 0x00 to 0xFF makes the step 256, which is cut to 0 and rejected
            // here, as is a range that ends before it starts. Both fall through to the rules.
            if (increment >= 1 && visits[0].board->second >= start && automatic(start, increment)) {
                board_.bus_plan = BusPlan::StartIncrement;
                board_.bus_start = static_cast<uint8_t>(start);
                board_.bus_increment = static_cast<uint8_t>(increment);
                return;
            }
        }
        // No even spacing fits, so each mapped chain gets a rule of its own, in the order of the
        // visits. Chains without a map get none.
        board_.bus_plan = BusPlan::Rules;
        for (const Visit &v : visits) {
            if (v.board) {
                board_.range_rules.push_back({v.socket, v.link, v.board->first, v.board->second});
            }
        }
    }

    // Both references belong to the caller and must stay valid while the object works; the
    // functions below use it as a temporary within one expression.
    const LspciDump &dump_;
    const std::string &file_;
    DumpBoard board_;
};

}  // namespace

// The full inference. It throws DumpError when the nodes cannot be read; doubts about links,
// chains and maps come back as warnings in the board instead.
DumpBoard infer_board(const LspciDump &dump, const std::string &file) {
    return BoardInference(dump, file).run();
}

// For callers that want only the nodes. It applies the same checks to them as infer_board and
// throws the same errors, but does none of the later steps.
std::vector<DumpNode> read_nodes(const LspciDump &dump, const std::string &file) {
    return BoardInference(dump, file).nodes();
}

}  // namespace sim::dump
