/*
 * Turns the final registers of the machine and the log of a run into one FabricView, the data the
 * text report prints. analyze is the way in: it settles the build and a possible early stop, reads
 * sockets, chains and links, derives the topology, shares the recorded accesses out among the
 * phases and attaches the fabric check. The order follows from what each step reads: links and
 * topology need the node numbers, and the phase summaries need the links and the topology. The
 * machine is const throughout; the view is filled step by step.
 */
#include "report/view.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "coherent/topology.h"
#include "run/build_setting.h"

namespace sim::report {

// Picks the declared row by which an end's control value is decoded: a processor's link block has
// one layout, a device's slave capability another. Both lookups are dereferenced, so the tables
// must declare these rows.
const regs::RegisterRow &LinkEndView::control_row() const {
    return processor ? *regs::link_block_row(regs::LINK_CONTROL)
                     : *regs::capability_row(CapabilityDesc::Kind::Slave,
                                             regs::device_link_control(link));
}

const regs::RegisterRow &LinkEndView::frequency_row() const {
    return processor ? *regs::link_block_row(regs::LINK_FREQUENCY)
                     : *regs::capability_row(CapabilityDesc::Kind::Slave,
                                             regs::device_link_frequency(link));
}

namespace {

bool written(const std::vector<RegisterValue> &registers, uint8_t function, uint16_t offset) {
    return std::any_of(registers.begin(), registers.end(), [&](const RegisterValue &r) {
        return r.function == function && r.offset == offset;
    });
}

LinkEndView processor_end(const Machine &m, const std::vector<SocketView> &sockets, size_t socket,
                          uint8_t link) {
    LinkEndView end;
    end.processor = true;
    end.socket = socket;
    end.node = sockets[socket].node;
    end.link = link;
    end.name =
        (end.node ? "node " + std::to_string(*end.node) : "socket " + std::to_string(socket)) +
        " link " + std::to_string(link);
    const uint8_t f = regs::link_block_function(link);
    const uint16_t b = regs::link_block_offset(link);
    end.control = m.peek(socket, f, static_cast<uint16_t>(b + regs::LINK_CONTROL));
    // An end counts as programmed by its frequency register, not by link control: other phases
    // also write link control back to clear a failure, so a write there proves nothing about
    // widths or speed.
    end.programmed =
        written(sockets[socket].written, f, static_cast<uint16_t>(b + regs::LINK_FREQUENCY));
    end.frequency = m.peek(socket, f, static_cast<uint16_t>(b + regs::LINK_FREQUENCY));
    end.control_reset = m.peek_reset(socket, f, static_cast<uint16_t>(b + regs::LINK_CONTROL));
    end.frequency_reset = m.peek_reset(socket, f, static_cast<uint16_t>(b + regs::LINK_FREQUENCY));
    // The registers are four bytes apart, one per link, so link 2 is read 8 bytes above the base.
    // info must hold a row, which is why the lambda is called for family 10h alone.
    const auto enable = [&](uint16_t base, const char *field) {
        const auto offset = static_cast<uint16_t>(base + 4 * link);
        const auto info = m.register_info(socket, 0, offset);
        return info->row->field(field).get(m.peek(socket, 0, offset)) != 0;
    };
    if (sockets[socket].desc->family == Family::F10h) {
        end.retry = enable(regs::LINK_RETRY_CONTROL, "retry enable");
        end.gen3 = enable(regs::LINK_EXTENDED_CONTROL, "Gen3 enable");
    } else {
        // No extended configuration access: the enables' writes reached
        // F0x30 + 4l and F0x70 + 4l; show what those registers hold.
        for (const uint16_t base : {uint16_t{regs::LINK_RETRY_CONTROL & 0xFF},
                                    uint16_t{regs::LINK_EXTENDED_CONTROL & 0xFF}}) {
            const auto offset = static_cast<uint16_t>(base + 4 * link);
            if (written(sockets[socket].written, 0, offset)) {
                end.enables_reached.push_back(decode_register(m, socket, 0, offset));
            }
        }
    }
    return end;
}

// Reads one device end of a link. A capability can lie at a different place in each device, so its
// offset is looked up first; without a slave capability the end is marked unreadable and its
// control and frequency are not read.
LinkEndView device_end(const Machine &m, const ChainView &chain, size_t device, uint8_t link) {
    LinkEndView end;
    end.processor = false;
    end.chain = chain.index;
    end.device = device;
    end.link = link;
    end.name = chain.devices[device].name + " link " + std::to_string(link);
    const auto cap = m.slave_capability_offset(chain.index, device);
    end.readable = cap.has_value();
    if (cap) {
        // Within the slave capability the control registers start at 0x04 and the frequency
        // registers at 0x0C, four bytes per link. With the capability at 0x40, link 1 has its
        // control at 0x48 and its frequency at 0x50.
        end.programmed = written(chain.devices[device].written, 0,
                                 static_cast<uint16_t>(*cap + 0x0C + 4 * link));
        end.control =
            m.peek_device(chain.index, device, static_cast<uint16_t>(*cap + 0x04 + 4 * link));
        end.frequency =
            m.peek_device(chain.index, device, static_cast<uint16_t>(*cap + 0x0C + 4 * link));
        end.control_reset =
            m.peek_device_reset(chain.index, device, static_cast<uint16_t>(*cap + 0x04 + 4 * link));
        end.frequency_reset =
            m.peek_device_reset(chain.index, device, static_cast<uint16_t>(*cap + 0x0C + 4 * link));
    }
    const auto enable = [&](CapabilityDesc::Kind kind, uint16_t offset, const char *field) {
        std::optional<bool> on;
        if (const auto at = m.capability_offset(chain.index, device, kind)) {
            const auto reg = static_cast<uint16_t>(*at + offset);
            const auto info = m.device_register_info(chain.index, device, reg);
            on = info->row->field(field).get(m.peek_device(chain.index, device, reg)) != 0;
        }
        return on;
    };
    // One retry control register serves both links with a field for each, so the link picks the
    // field name; for Gen3 the link picks the register offset and the field name stays the same.
    end.retry =
        enable(CapabilityDesc::Kind::Retry, regs::RETRY_CONTROL, regs::RETRY_ENABLE[link & 1].name);
    end.gen3 = enable(CapabilityDesc::Kind::Gen3, regs::gen3_link_control(link), "Gen3 enable");
    return end;
}

// Whether discovery, probing from (socket, link), would take the link as a
// coherent link: the host does not exclude it, its failure does not persist,
// and its type reads connected coherent.
bool probe_passes(const Scenario &s, const std::vector<SocketView> &sockets, const LinkEnd &end) {
    // A probe starts from a numbered node, so an end on a socket outside the fabric cannot pass.
    // The host's exclusion is asked by that node number too, not by the socket index.
    const auto node = sockets[end.socket].node;
    if (!node) {
        return false;
    }
    if (s.host.excludes_link(*node, end.link)) {
        return false;
    }
    if (end.faults.failure == FailureMode::Persistent) {
        return false;
    }
    // Without an override the type passes. With one, the low five bits must be 0x03 and higher
    // bits are ignored: 0x23 passes and 0x07 does not.
    return !end.link_type || (*end.link_type & 0x1F) == 0x03;
}

// A small graph with fixed room for eight nodes, so n must stay at or below 8. degree holds the
// number of neighbours in each row of adj and has to be kept in step with it, because the search
// prunes on it.
struct Graph {
    uint8_t n = 0;
    bool adj[8][8] = {};
    uint8_t degree[8] = {};
};

// The report's own template search, written apart from the module's: the
// module keeps no record of its match, so the report derives it from the
// final fabric. A test holds it to the module's choice on every built-in
// shape, renumbered. The lexicographically first permutation mapping hardware
// nodes onto template nodes: nodes assigned in ascending order, candidates in
// ascending order, degrees pruned, adjacency compared once the assignment is
// complete.
bool report_find_isomorphism(const Graph &hw, const Graph &tmpl, std::vector<uint8_t> &perm,
                             uint8_t k) {
    // perm must have room for n entries, and the first call passes k = 0; the entries before k are
    // the choices made so far. Take a hardware path 0-1-2 and a template whose middle is node 0:
    // the degrees are 1, 2, 1 against 2, 1, 1, so node 0 takes 1, node 1 takes 0 and node 2 takes
    // 2.
    const uint8_t n = hw.n;
    if (k == n) {
        for (uint8_t i = 0; i < n; ++i) {
            for (uint8_t j = 0; j < n; ++j) {
                if (hw.adj[i][j] != tmpl.adj[perm[i]][perm[j]]) {
                    return false;
                }
            }
        }
        return true;
    }
    for (uint8_t x = 0; x < n; ++x) {
        if (hw.degree[k] != tmpl.degree[x]) {
            continue;
        }
        // Looks only at the entries before k. Those from k on may be left over from an abandoned
        // branch and must not block a candidate.
        if (std::find(perm.begin(), perm.begin() + k, x) != perm.begin() + k) {
            continue;
        }
        perm[k] = x;
        if (report_find_isomorphism(hw, tmpl, perm, static_cast<uint8_t>(k + 1))) {
            return true;
        }
    }
    return false;
}

// First settles the cases in which no graph can be given, each with a note of its own. Then it
// builds the hardware graph from the described links and takes the first template of the list that
// fits.
TopologyView derive_topology(const Scenario &s, const std::vector<SocketView> &sockets,
                             const RunLog &log, bool module_ran) {
    TopologyView view;
    if (!module_ran) {
        view.note =
            "the module made no configuration access (the caller is not the boot "
            "processor, or the run stopped at once)";
        return view;
    }
    // Without hook_notify the run left no word of a failed coherent phase,
    // and the registers do not tell it apart from a one-node fabric: the view
    // says so rather than guess (the report never runs the module itself).
    const std::vector<Event> &events = log.events;
    // The other two parts matter as much as the hook: one node is the expected result when no
    // links are described, and a larger total shows that nodes were found.
    if (!s.host.notify && sockets[0].node_count == 1 && !s.machine.links.empty()) {
        view.note =
            "the fabric is node 0 alone; hook_notify is off, so whether the coherent phase "
            "failed cannot be told from the registers";
        return view;
    }
    // A discovery failure can be followed by a failed match: name them all,
    // the cause first.
    std::string failures;
    for (const Event &e : events) {
        if (e.code == EVT_NO_TOPOLOGY_MATCH || e.code == EVT_FAMILY_MISMATCH ||
            e.code == EVT_MP_CAP_EXCEEDED) {
            failures += (failures.empty() ? "" : ", ") + event_name(e.code);
        }
    }
    if (!failures.empty()) {
        view.note = "the coherent phase failed (" + failures + "): the fabric is node 0 alone";
        return view;
    }
    Graph hw;
    hw.n = sockets[0].node_count;
    for (const CoherentLinkDesc &link : s.machine.links) {
        const auto na = sockets[link.a.socket].node;
        const auto nb = sockets[link.b.socket].node;
        // Both numbers index the fixed arrays, so an end outside the fabric or a number at or
        // above the node total is dropped before use, and so is a link from a node to itself.
        if (!na || !nb || *na >= hw.n || *nb >= hw.n || *na == *nb) {
            continue;
        }
        if (!probe_passes(s, sockets, link.a) && !probe_passes(s, sockets, link.b)) {
            continue;
        }
        // Parallel links count once. Two links between nodes 0 and 1 give one edge and degree 1 at
        // each node; counting both would give degree 2, which would not fit a two-node template.
        if (!hw.adj[*na][*nb]) {
            hw.adj[*na][*nb] = hw.adj[*nb][*na] = true;
            ++hw.degree[*na];
            ++hw.degree[*nb];
            view.edges.emplace_back(std::min(*na, *nb), std::max(*na, *nb));
        }
    }
    std::sort(view.edges.begin(), view.edges.end());
    view.nodes = hw.n;

    std::vector<const TopologyGraph *> list;
    std::vector<std::string> names;
    const auto &builtin_names = builtin_topology_names();
    const TopologyGraph *const *builtin = nullptr;
    htfabric::builtin_topology_list(&builtin);
    if (s.host.topology) {
        view.builtin_list = false;
        size_t own = 0;
        for (const TopologyEntry &entry : *s.host.topology) {
            if (!entry.builtin.empty()) {
                // The position of the name is used as an index into the built-in array, so the two
                // must keep the same order and the entry must carry a known name.
                const auto at = static_cast<size_t>(
                    std::find(builtin_names.begin(), builtin_names.end(), entry.builtin) -
                    builtin_names.begin());
                list.push_back(builtin[at]);
                names.push_back(entry.builtin);
            } else {
                list.push_back(entry.bytes.data());
                names.push_back("host template " + std::to_string(own++));
            }
        }
    } else {
        for (size_t i = 0; builtin[i] != nullptr; ++i) {
            list.push_back(builtin[i]);
            names.push_back(i < builtin_names.size() ? builtin_names[i]
                                                     : "built-in " + std::to_string(i));
        }
    }
    // Set before the search, because the graph is known by now: if no template fits, the report
    // still shows the edges, with the note.
    view.derived = true;
    for (size_t t = 0; t < list.size(); ++t) {
        const TopologyGraph *g = list[t];
        if (htfabric::graph_node_count(g) != hw.n) {
            continue;
        }
        Graph tmpl;
        tmpl.n = hw.n;
        for (uint8_t i = 0; i < hw.n; ++i) {
            for (uint8_t j = 0; j < hw.n; ++j) {
                tmpl.adj[i][j] = htfabric::graph_is_adjacent(g, i, j);
                tmpl.degree[i] = static_cast<uint8_t>(tmpl.degree[i] + (tmpl.adj[i][j] ? 1 : 0));
            }
        }
        std::vector<uint8_t> perm(hw.n, 0);
        if (report_find_isomorphism(hw, tmpl, perm, 0)) {
            view.list_index = t;
            view.template_name = names[t];
            view.perm = perm;
            return view;
        }
    }
    view.note = "no template of the list matches the derived graph";
    return view;
}

// ---- The phases of the run ------------------------------------------------

// A set of phases, bit p for Phase p.
using PhaseSet = unsigned;
// The bit number is the phase's number, so sets are joined with | and tested with &. Phases 1 and
// 3 together give 2 + 8 = 10.
constexpr PhaseSet phase_bit(Phase p) { return 1u << static_cast<unsigned>(p); }
// Stands for a write that says nothing about its phase: the set holds whatever bit the cursor has,
// so the cursor stays.
constexpr PhaseSet ANY_PHASE = 0xFu;

// Covers count registers of four bytes. With first 0x130 and count 8 the range is 0x130 to 0x14F,
// and 0x150 is already outside.
bool in_range(uint16_t offset, uint16_t first, unsigned count) {
    return offset >= first && offset < first + 4 * count;
}

// Whether a link control write changed the link's widths: only the link
// phase does that; the coherent and chain phases write link control back to
// clear a latched failure.
bool widths_changed(const std::optional<uint32_t> &before, uint32_t value) {
    const regs::RegisterRow &row = *regs::link_block_row(regs::LINK_CONTROL);
    for (const char *name : {"width in", "width out"}) {
        const regs::Field &f = row.field(name);
        // Without an earlier value there is nothing to compare, and the answer is false: the write
        // then counts as a plain write back, which does not move the run on to another phase.
        if (before && f.get(*before) != f.get(value)) {
            return true;
        }
    }
    return false;
}

PhaseSet link_register_phases(bool control, bool frequency, const std::optional<uint32_t> &before,
                              uint32_t value) {
    // A frequency write is taken as proof of the link phase. A control write is proof only if it
    // changes a width; otherwise three phases remain possible and the caller keeps its current
    // one.
    if (frequency) {
        return phase_bit(Phase::Links);
    }
    if (control) {
        return widths_changed(before, value)
                   ? phase_bit(Phase::Links)
                   : phase_bit(Phase::Coherent) | phase_bit(Phase::Chains) |
                         phase_bit(Phase::Links);
    }
    return ANY_PHASE;
}

// The phases that program a northbridge register, by its declared row.
PhaseSet node_write_phases(const Machine &m, size_t socket, uint8_t function, uint16_t offset,
                           const std::optional<uint32_t> &before, uint32_t value) {
    const auto info = m.register_info(socket, function, offset);
    if (!info) {
        return ANY_PHASE;  // plain storage: no phase's mark
    }
    const regs::RegisterRow &row = *info->row;
    switch (row.section) {
        // For a routing entry two phases are possible, and the cursor in access_phases decides:
        // during the coherent phase the write stays there, but once the chain or link phase has
        // begun, the next phase in the set is tuning.
        case regs::Section::Coherent:
            // Routing entries: matching writes them; the family 0Fh traffic
            // distribution rewrites two of them.
            return function == 0 && in_range(offset, regs::ROUTE_ENTRY, 8)
                       ? phase_bit(Phase::Coherent) | phase_bit(Phase::Tuning)
                       : phase_bit(Phase::Coherent);
        case regs::Section::Chains:
            return phase_bit(Phase::Chains);
        case regs::Section::Links:
            return link_register_phases(row.offset == regs::LINK_CONTROL,
                                        row.offset == regs::LINK_FREQUENCY, before, value);
        case regs::Section::Tuning:
            // The link enables and the ganged bit belong to the link phase.
            return function == 0 && (in_range(offset, 0x130, 8) || in_range(offset, 0x170, 8))
                       ? phase_bit(Phase::Links)
                       : phase_bit(Phase::Tuning);
        case regs::Section::Identity:
            break;
    }
    return ANY_PHASE;
}

PhaseSet device_write_phases(const Machine &m, size_t chain, size_t device, uint16_t offset,
                             const std::optional<uint32_t> &before, uint32_t value) {
    const auto info = m.device_register_info(chain, device, offset);
    if (!info) {
        return ANY_PHASE;
    }
    const regs::RegisterRow &row = *info->row;
    if (row.section == regs::Section::Chains) {
        return phase_bit(Phase::Chains);  // the unit ID, the master host
    }
    if (row.section == regs::Section::Links) {
        const auto cap = m.slave_capability_offset(chain, device);
        // The first word of the slave capability is left out, so the span covers the link
        // registers behind it. The test is needed since a row's offset counts from the start of
        // its capability, and 0x04 in another capability would be a different register.
        const bool in_slave = cap && offset > *cap && offset < *cap + 0x14;
        if (in_slave && row.offset == 0x04) {
            return link_register_phases(true, false, before, value);
        }
        return phase_bit(Phase::Links);  // frequencies, retry and Gen3 enables
    }
    return ANY_PHASE;
}

std::string count_text(size_t n, const std::string &one, const std::string &many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string links_text(uint32_t mask) {
    std::string text;
    for (unsigned l = 0; l < 32; ++l) {
        if ((mask >> l) & 1u) {
            text += (text.empty() ? "" : ", ") + std::to_string(l);
        }
    }
    return text.empty() ? "none" : text;
}

// A register the run reached: a northbridge register of a socket, or a
// device register.
struct Key {
    // The flag decides what a and b mean: chain and device when it is true, socket and function
    // when it is false. It is part of the comparison, so the two kinds cannot collide in a map.
    bool device;
    size_t a, b;
    uint32_t offset;
    bool operator<(const Key &o) const {
        return std::tie(device, a, b, offset) < std::tie(o.device, o.a, o.b, o.offset);
    }
};

Key access_key(const TraceEntry &e) {
    const Responder &r = e.responder;
    // The low 12 bits are the register offset and bits 14:12 the function: an address ending in
    // 0x30FC is function 3, offset 0x0FC. For a device the function is not kept.
    const uint16_t offset = static_cast<uint16_t>(e.address & 0xFFFu);
    return r.kind == Responder::Kind::Device
               ? Key{true, r.chain, r.device, offset}
               : Key{false, r.socket, static_cast<uint8_t>((e.address >> 12) & 7u), offset};
}

}  // namespace

// The phases run in a fixed order, so the cursor only moves on: a write that
// the current phase never makes belongs to the next phase that makes it. A
// write of a kind that several phases make (a link control written back)
// stays with the current phase.
std::vector<Phase> access_phases(const Machine &m, const RunLog &log) {
    // Holds the last value read or written per register. Reads count too, so a write that follows
    // a read of the same register finds its old value here; a first access that is a write finds
    // none.
    std::map<Key, uint32_t> last_seen;
    std::vector<Phase> phase_at(log.accesses.size(), Phase::Coherent);
    Phase cursor = Phase::Coherent;
    for (size_t i = 0; i < log.accesses.size(); ++i) {
        const TraceEntry &e = log.accesses[i];
        const Responder &r = e.responder;
        if (r.kind == Responder::Kind::NoResponse) {
            phase_at[i] = cursor;
            continue;
        }
        const Key key = access_key(e);
        if (e.write) {
            const auto found = last_seen.find(key);
            const std::optional<uint32_t> before =
                found == last_seen.end() ? std::nullopt : std::optional<uint32_t>(found->second);
            const uint16_t offset = static_cast<uint16_t>(key.offset);
            const PhaseSet set =
                key.device ? device_write_phases(m, r.chain, r.device, offset, before, e.value)
                           : node_write_phases(m, r.socket, static_cast<uint8_t>(key.b), offset,
                                               before, e.value);
            // Moves when the current phase cannot have made the write, and then to the nearest
            // later phase in the set, so phases may be skipped: from coherent, a frequency write
            // leads straight to links. If no later phase fits, the cursor stays; it does not go
            // back.
            if ((set & phase_bit(cursor)) == 0) {
                for (unsigned q = static_cast<unsigned>(cursor) + 1; q < 4; ++q) {
                    if (set & (1u << q)) {
                        cursor = static_cast<Phase>(q);
                        break;
                    }
                }
            }
        }
        last_seen[key] = e.value;
        phase_at[i] = cursor;
    }
    return phase_at;
}

namespace {

// Gives every access of the run to a phase (access_phases) and sums up what
// each did.
void attribute_phases(const Machine &m, const RunLog &log, FabricView &view) {
    // False when the machine counted accesses that the log does not hold; a run that made no
    // access has a complete, empty record.
    view.access_record = !log.accesses.empty() || view.counts.config_accesses() == 0;
    if (view.stop) {
        // No phase ran: each says so, and where the module stopped.
        for (const PhaseStatus &status : PHASES) {
            PhaseView pv;
            pv.phase = status.phase;
            pv.name = std::string(status.name);
            pv.did = "did not run (the module stopped at " + view.stop->at + ")";
            pv.raised = "nothing";
            view.phases.push_back(std::move(pv));
        }
        return;
    }
    if (log.accesses.empty()) {
        return;
    }
    const std::vector<Phase> phase_at = access_phases(m, log);
    std::map<Key, Phase> last_writer;
    std::array<size_t, 4> writes{};
    for (size_t i = 0; i < log.accesses.size(); ++i) {
        const TraceEntry &e = log.accesses[i];
        if (e.write && e.responder.kind != Responder::Kind::NoResponse) {
            ++writes[static_cast<size_t>(phase_at[i])];
            // Later writes replace earlier ones, so this ends up with the last writer of each
            // register. A routing entry written by the coherent phase and then by tuning belongs
            // to tuning alone.
            last_writer[access_key(e)] = phase_at[i];
        }
    }

    // The views are later picked by phase number, so the table has to list the phases in that
    // order.
    for (const PhaseStatus &status : PHASES) {
        PhaseView pv;
        pv.phase = status.phase;
        pv.name = std::string(status.name);
        pv.writes = writes[static_cast<size_t>(status.phase)];
        view.phases.push_back(std::move(pv));
    }
    // Events by their area; a link failure by where the run was when it was
    // raised (discovery or the chain phase clears it).
    for (size_t i = 0; i < log.events.size(); ++i) {
        // The area is what stands above the low 12 bits of the code: 0x2001 gives 2. Areas other
        // than 2, 3 and 4 fall to the coherent phase.
        const unsigned area = log.events[i].code >> 12;
        Phase phase = Phase::Coherent;
        if (area == 2) {
            phase = Phase::Chains;
        } else if (area == 3) {
            phase = Phase::Links;
        } else if (area == 4 && i < log.event_positions.size()) {
            // The position is the number of accesses made before the event, so the last of them is
            // at index at - 1, and 0 means that none came first. A phase later than coherent is
            // counted as chains.
            const size_t at = log.event_positions[i];
            const Phase then = at == 0 ? Phase::Coherent : phase_at[at - 1];
            phase = then == Phase::Coherent ? Phase::Coherent : Phase::Chains;
        }
        view.phases[static_cast<size_t>(phase)].events.push_back(i);
    }
    for (PhaseView &pv : view.phases) {
        std::vector<std::pair<std::string, size_t>> counted;
        for (size_t i : pv.events) {
            const std::string name = event_name(log.events[i].code);
            auto it = std::find_if(counted.begin(), counted.end(),
                                   [&](const auto &c) { return c.first == name; });
            if (it == counted.end()) {
                counted.emplace_back(name, 1);
            } else {
                ++it->second;
            }
        }
        for (const auto &[name, n] : counted) {
            pv.raised +=
                (pv.raised.empty() ? "" : ", ") + name + (n > 1 ? " x" + std::to_string(n) : "");
        }
        if (pv.raised.empty()) {
            pv.raised = "nothing";
        }
    }

    // Which registers each phase left, for the summaries and the routes.
    const auto wrote = [&](Phase phase, const Key &key) {
        const auto it = last_writer.find(key);
        return it != last_writer.end() && it->second == phase;
    };
    size_t routes = 0, retuned = 0, ends = 0, buffer_registers = 0;
    std::vector<size_t> unit_ids_given(view.chains.size(), 0);  // per chain
    std::vector<bool> buffer_nodes(view.sockets.size(), false);
    std::vector<std::string> distribution;
    for (SocketView &sv : view.sockets) {
        for (RouteEntry &entry : sv.routes) {
            const Key key{false, sv.index, 0,
                          static_cast<uint32_t>(regs::ROUTE_ENTRY + 4 * entry.target)};
            routes += wrote(Phase::Coherent, key) ? 1 : 0;
            entry.retuned = wrote(Phase::Tuning, key);
            retuned += entry.retuned ? 1 : 0;
        }
        for (const RegisterValue &r : sv.written) {
            const Key key{false, sv.index, r.function, r.offset};
            const auto info = m.register_info(sv.index, r.function, r.offset);
            if (wrote(Phase::Links, key) && info && info->row->section == regs::Section::Links &&
                info->row->offset == regs::LINK_FREQUENCY) {
                ++ends;
            }
            if (!wrote(Phase::Tuning, key) || !info ||
                info->row->section != regs::Section::Tuning) {
                continue;
            }
            // The mask in this register goes into the tuning text as a list of links, and the
            // register is kept out of the buffer count; the remaining tuning registers that the
            // phase wrote last are counted as link buffers.
            if (r.function == 0 && r.offset == 0x164) {
                const uint32_t mask = info->row->field("distribution links").get(r.value);
                distribution.push_back("links " + links_text(mask) + " of " +
                                       (sv.node ? "node " + std::to_string(*sv.node)
                                                : "socket " + std::to_string(sv.index)));
                continue;
            }
            ++buffer_registers;
            buffer_nodes[sv.index] = true;
        }
    }
    for (const ChainView &cv : view.chains) {
        for (const DeviceView &dv : cv.devices) {
            const auto cap = m.slave_capability_offset(cv.index, dv.index);
            // A chain-phase write to the first word of the slave capability, at the capability's
            // own offset, is counted as a unit ID given to the device.
            if (cap && wrote(Phase::Chains, Key{true, cv.index, dv.index, *cap})) {
                ++unit_ids_given[cv.index];
            }
            if (cap) {
                for (uint16_t l = 0; l < 2; ++l) {
                    if (wrote(Phase::Links, Key{true, cv.index, dv.index,
                                                static_cast<uint32_t>(*cap + 0x0C + 4 * l)})) {
                        ++ends;
                    }
                }
            }
        }
    }

    const SocketView &node0 = view.sockets[0];
    PhaseView &coherent = view.phases[0];
    coherent.did = "numbered " + count_text(node0.node_count, "node", "nodes");
    if (!view.topology.template_name.empty()) {
        coherent.did += ", routed them as " + view.topology.template_name;
    }
    coherent.did += ", " + count_text(routes, "routing entry", "routing entries") +
                    " written, totals " + count_text(node0.node_count, "node", "nodes") + " and " +
                    count_text(node0.core_count, "core", "cores");

    // Each link the chain phase enumerated has the configuration map it
    // wrote on every node: what it found there, by the chain described on
    // that link (none: no device answered).
    PhaseView &chains = view.phases[1];
    std::string enumerated;
    size_t links_enumerated = 0;
    const uint8_t sb_link = node0.desc->sb_link;
    for (const ConfigMap &map : node0.maps) {
        const Key key{false, 0, 1, static_cast<uint32_t>(regs::CONFIG_MAP + 4 * map.index)};
        // Node 0's copy of the maps is enough to name the links. A map counts if it is enabled and
        // the chain phase wrote it last; one that the run did not write is passed over.
        if (!map.enabled || !wrote(Phase::Chains, key)) {
            continue;
        }
        // Adds up the devices of the chains that analyze tied to this map. No such chain, or one
        // whose devices got no unit ID, gives 0 and the text "no device found".
        size_t given = 0;
        for (const ChainView &cv : view.chains) {
            if (cv.map && cv.map->index == map.index) {
                given += unit_ids_given[cv.index];
            }
        }
        enumerated += std::string(links_enumerated++ == 0 ? "" : "; ") + "node " +
                      std::to_string(map.node) + " link " + std::to_string(map.link) +
                      (map.node == 0 && map.link == sb_link ? " (the southbridge link)" : "") +
                      ", buses " + hex(map.secondary, 2) + " to " + hex(map.subordinate, 2) + ": " +
                      (given == 0   ? std::string("no device found")
                       : given == 1 ? std::string("1 device given a unit ID")
                                    : std::to_string(given) + " devices given unit IDs");
    }
    if (chains.writes == 0) {
        chains.did = "wrote nothing";
    } else if (links_enumerated == 0) {
        chains.did = "enumerated no link (no configuration map written)";
    } else {
        chains.did = "enumerated " + count_text(links_enumerated, "link", "links") + ", " +
                     (links_enumerated == 1 ? "its" : "each with its") +
                     " configuration map written on every node: " + enumerated;
    }

    PhaseView &links = view.phases[2];
    size_t ganged = 0;
    for (const LinkView &lv : view.links) {
        // A ganged pair is described as two links, such as 0 and 4, and both carry a note.
        // Counting only the one numbered 4 or higher counts the pair once.
        ganged += lv.coherent && !lv.note.empty() && lv.a.link >= 4 ? 1 : 0;
    }
    links.did = links.writes == 0
                    ? "wrote nothing"
                    : "set width and frequency of " + count_text(ends, "link end", "link ends");
    if (ganged != 0) {
        links.did += ", merged " + count_text(ganged, "pair of sublinks", "pairs of sublinks");
    }

    PhaseView &tuning = view.phases[3];
    // Traffic is spread in one of two ways: by a mask of links, or by rewritten routing entries.
    // The mask is looked at first, so rewritten entries are not mentioned beside it.
    if (!distribution.empty()) {
        tuning.did = "spread the traffic between nodes 0 and 1 over ";
        for (size_t i = 0; i < distribution.size(); ++i) {
            tuning.did += (i ? " and " : "") + distribution[i];
        }
    } else if (retuned != 0) {
        tuning.did = "moved the responses between nodes 0 and 1 to a second link (" +
                     count_text(retuned, "routing entry", "routing entries") + " rewritten)";
    } else {
        tuning.did = "distributed no traffic";
    }
    const size_t tuned_nodes =
        static_cast<size_t>(std::count(buffer_nodes.begin(), buffer_nodes.end(), true));
    tuning.did += buffer_registers == 0
                      ? ", left every link buffer as it was"
                      : ", set link buffers on " + count_text(tuned_nodes, "node", "nodes") + " (" +
                            count_text(buffer_registers, "register", "registers") + ")";
}

}  // namespace

std::string StopView::text() const { return "the module stopped at " + at + ": " + why; }

// Returns a reason when the module ended before its first phase, and nothing when it went on. Two
// causes are told apart: a caller that is not the boot processor, and a node 0 whose family cannot
// be told.
std::optional<StopView> module_stop(const Machine &m, const RunLog &log) {
    const MachineDesc &d = m.desc();
    if (!d.boot_processor) {
        if (m.counts().config_accesses() != 0) {
            return std::nullopt;
        }
        return StopView{"the boot-processor test",
                        "the caller is not the boot processor (MSR 0x1B bit 8 clear), so "
                        "fabric_init returned at once, with no configuration access and no hook "
                        "call",
                        "call fabric_init on the boot processor (in the description: "
                        "boot_processor: true, the default)"};
    }
    // A hook call or a write proves that the run got past the family test, so there is no stop to
    // explain. The case of no sockets is ruled out here because the code below reads socket 0.
    if (d.sockets.empty() || !log.hook_calls.empty() ||
        std::any_of(log.accesses.begin(), log.accesses.end(),
                    [](const TraceEntry &e) { return e.write; })) {
        return std::nullopt;
    }
    // Node 0's family key and device ID by the model's own declared fields.
    const Family family = d.sockets[0].family;
    const uint32_t signature = m.peek(0, 3, 0xFC);
    const regs::RegisterRow *cpuid = regs::northbridge_row(family, 3, 0xFC);
    // Puts the base family in the high byte and the extended family in the low byte: a signature
    // of 0x00100F12 has base 0xF and extended 0x01, which gives 0x0F01, family 10h.
    const uint32_t key = cpuid->field("base family").get(signature) << 8 |
                         cpuid->field("extended family").get(signature);
    if (key == 0x0F00 || key == 0x0F01) {
        return std::nullopt;
    }
    const uint32_t device =
        regs::northbridge_row(family, 0, 0x00)->field("device ID").get(m.peek(0, 0, 0x00));
    const char *by_device = device == 0x1100 ? "0Fh" : device == 0x1200 ? "10h" : nullptr;
    // An object that records no settings is read as with 0: the run made no
    // write, which with 1 and a device ID of either family it would have.
    const bool from_device_id = build_of(log).family_from_device_id.value_or(false);
    if (from_device_id && by_device != nullptr) {
        return std::nullopt;
    }
    StopView stop;
    stop.at = "node 0's family key";
    stop.why = "F3xFC of node 0 reads " + hex(signature, 8) + ", whose family key " + hex(key, 4) +
               " names neither family 0Fh (0x0F00) nor 10h (0x0F01)";
    if (from_device_id) {
        stop.why += ", and its northbridge device ID " + hex(device, 4) +
                    " (F0x00[31:16]) names neither either";
    }
    stop.why += ", so there is no family table to run the phases with: no write, no hook call";
    // The signature with the family of the description's socket 0, its
    // model and stepping kept.
    const uint32_t fixed =
        (signature & ~0x0FF00F00u) | 0x00000F00u | (family == Family::F10h ? 0x00100000u : 0u);
    const std::string override_text = "set F3xFC: " + hex(fixed, 8) + " (family " +
                                      family_name(family) +
                                      ") in the registers of socket 0 in the description";
    // The build setting is offered when it would help: it is off or unrecorded now, and the device
    // ID names a family. Otherwise the override is the one way given.
    if (!from_device_id && by_device != nullptr) {
        stop.go_on = std::string("build htfabric with ") + family_setting_name() +
                     "=1, which takes family " + by_device + " from the northbridge device ID " +
                     hex(device, 4) + " (F0x00[31:16]); or " + override_text;
    } else {
        stop.go_on = override_text;
    }
    return stop;
}

BuildView build_of(const RunLog &log) {
    if (log.engine.name != "image") {
        return {BuildView::From::host_build, family_from_device_id(), std::nullopt};
    }
    if (!log.engine.settings) {
        return {BuildView::From::unknown, std::nullopt, std::nullopt};
    }
    return {BuildView::From::object, log.engine.settings->family_from_device_id,
            log.engine.settings};
}

std::string PhaseView::text() const {
    return name + ": " + did + "; " + count_text(writes, "write", "writes") + ", raised " + raised;
}

FabricView analyze(const Scenario &s, const Machine &m, const RunLog &log) {
    FabricView view;
    view.counts = m.counts();
    view.module_ran = view.counts.config_accesses() != 0;
    view.build = build_of(log);
    view.stop = module_stop(m, log);
    const MachineDesc &desc = m.desc();

    // Nodes: socket 0 is node 0; another socket belongs to the fabric when the
    // coherent finish gave it the same node total and the node limit.
    for (size_t i = 0; i < desc.sockets.size(); ++i) {
        SocketView sv;
        sv.index = i;
        // The view points into the machine's description instead of copying it, so it must not
        // outlive the machine.
        sv.desc = &desc.sockets[i];
        const uint32_t f0x60 = m.peek(i, 0, regs::NODE_ID_REGISTER);
        sv.f0x60 = f0x60;
        sv.node_id = static_cast<uint8_t>(regs::NODE_ID.get(f0x60));
        // The register holds the total less one, so a stored 3 means 4 nodes; the cores are stored
        // the same way.
        sv.node_count = static_cast<uint8_t>(regs::NODE_COUNT.get(f0x60) + 1);
        sv.core_count = static_cast<uint8_t>(regs::CORE_COUNT.get(f0x60) + 1);
        sv.limited = regs::NODE_LIMIT.get(m.peek(i, 0, 0x68)) != 0;
        sv.written = m.written_registers(i);
        for (uint8_t t = 0; t < 8; ++t) {
            const auto offset = static_cast<uint16_t>(regs::ROUTE_ENTRY + 4 * t);
            RouteEntry entry = decode_route_entry(sv.desc->family, t, m.peek(i, 0, offset));
            entry.written = std::any_of(
                sv.written.begin(), sv.written.end(),
                [&](const RegisterValue &r) { return r.function == 0 && r.offset == offset; });
            sv.routes.push_back(entry);
        }
        for (uint8_t k = 0; k < 4; ++k) {
            sv.maps.push_back(decode_config_map(
                k, m.peek(i, 1, static_cast<uint16_t>(regs::CONFIG_MAP + 4 * k))));
        }
        for (const RegisterValue &r : sv.written) {
            DecodedRegister d = decode_register(m, i, r.function, r.offset);
            if (d.section == regs::Section::Tuning) {
                sv.tuning.push_back(r);
            }
            sv.decoded.push_back(std::move(d));
        }
        view.sockets.push_back(std::move(sv));
    }
    // Numbering needs a second pass, since socket 0's total must be known before the others can be
    // compared with it. After a stop the numbers stay empty.
    if (view.module_ran && !view.stop && !view.sockets.empty()) {
        const uint8_t total = view.sockets[0].node_count;
        view.sockets[0].node = 0;
        for (size_t i = 1; i < view.sockets.size(); ++i) {
            SocketView &sv = view.sockets[i];
            // An ID of 0 is refused because socket 0 already holds it, and a total of 1 leaves no
            // room for a second node. The number taken is the ID the socket was given, not its
            // index.
            if (total > 1 && sv.limited && sv.node_count == total && sv.node_id != 0) {
                sv.node = sv.node_id;
            }
        }
    }

    for (size_t c = 0; c < desc.chains.size(); ++c) {
        const ChainDesc &cd = desc.chains[c];
        ChainView cv;
        cv.index = c;
        cv.desc = &cd;
        cv.node = view.sockets[cd.socket].node;
        if (cv.node && !view.sockets.empty()) {
            for (const ConfigMap &map : view.sockets[0].maps) {
                if (map.enabled && map.node == *cv.node && map.link == cd.link) {
                    cv.map = map;
                    break;
                }
            }
        }
        // Without a limit in the description the whole chain is reachable. With a limit of 1 and
        // three devices, device 0 is reachable and devices 1 and 2 are not.
        const size_t reachable = cd.reachable_devices.value_or(cd.devices.size());
        for (size_t d = 0; d < cd.devices.size(); ++d) {
            DeviceView dv;
            dv.index = d;
            dv.desc = &cd.devices[d];
            dv.name =
                cd.devices[d].name.empty() ? "device " + std::to_string(d) : cd.devices[d].name;
            dv.unit_id = m.device_unit_id(c, d);
            if (const auto cap = m.slave_capability_offset(c, d)) {
                const auto info = m.device_register_info(c, d, *cap);
                dv.master_host = static_cast<uint8_t>(
                    info->row->field("master host").get(m.peek_device(c, d, *cap)));
            }
            dv.reachable = d < reachable;
            dv.written = m.written_device_registers(c, d);
            for (const RegisterValue &r : dv.written) {
                dv.decoded.push_back(decode_device_register(m, c, d, r.offset));
            }
            cv.devices.push_back(std::move(dv));
        }
        view.chains.push_back(std::move(cv));
    }

    // Coherent links, with sublinks that reganging merged marked as such.
    for (const CoherentLinkDesc &link : desc.links) {
        LinkView lv;
        lv.coherent = true;
        lv.a = processor_end(m, view.sockets, link.a.socket, link.a.link);
        lv.b = processor_end(m, view.sockets, link.b.socket, link.b.link);
        const auto ganged = [&](size_t socket, uint8_t l) {
            // A sublink shares the register of the link it belongs to: links 1 and 5 both use
            // 0x174.
            const auto offset = static_cast<uint16_t>(0x170 + 4 * (l & 3));
            const auto info = m.register_info(socket, 0, offset);
            return view.sockets[socket].desc->family == Family::F10h && info &&
                   info->row->field("ganged").get(m.peek(socket, 0, offset)) != 0;
        };
        // The first end stands for the pair. The ganged flag is set for a link below 4, which
        // carries the merged link; a sublink from 4 up gets just the note, which attribute_phases
        // counts.
        if (ganged(link.a.socket, link.a.link)) {
            lv.ganged = link.a.link < 4;
            lv.note = link.a.link < 4 ? "ganged"
                                      : "sublink 1: merged into link " +
                                            std::to_string(link.a.link & 3) + " (ganged)";
        }
        view.links.push_back(std::move(lv));
    }
    // Chain links: the processor to the first device, then each device's
    // downstream link to the next one's upstream link.
    for (const ChainView &cv : view.chains) {
        const ChainDesc &cd = *cv.desc;
        for (size_t d = 0; d < cd.devices.size(); ++d) {
            LinkView lv;
            lv.coherent = false;
            lv.chain = cv.index;
            if (d == 0) {
                lv.a = processor_end(m, view.sockets, cd.socket, cd.link);
            } else {
                // A device has links 0 and 1, so the one leading down the chain is the one that is
                // not upstream: upstream 0 gives downstream 1.
                lv.a = device_end(m, cv, d - 1,
                                  static_cast<uint8_t>(1 - cd.devices[d - 1].upstream_link));
            }
            lv.b = device_end(m, cv, d, cd.devices[d].upstream_link);
            view.links.push_back(std::move(lv));
        }
    }

    if (view.stop) {
        view.topology.note = "not derived: the module stopped at " + view.stop->at +
                             ", before the coherent phase: no node was discovered or routed";
    } else {
        view.topology = derive_topology(s, view.sockets, log, view.module_ran);
    }
    // Must come after the topology and the links, whose template name and ganged notes go into the
    // phase summaries.
    attribute_phases(m, log, view);
    view.check = m.check_fabric(s.host.buses());
    // The check lists the chains and links in the same order as the view.
    for (size_t i = 0; i < view.chains.size() && i < view.check.chains.size(); ++i) {
        view.chains[i].check = view.check.chains[i];
    }
    for (size_t i = 0; i < view.links.size() && i < view.check.links.size(); ++i) {
        view.links[i].check = view.check.links[i];
    }
    return view;
}

}  // namespace sim::report
