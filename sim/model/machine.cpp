// The simulated machine: reset state built from the description, the
// processor's ports, CPUID and MSRs, and the decode of every configuration
// access through the coherent routing and down the I/O chains.
#include "model/machine.h"

#include <stdexcept>

#include "model/layout.h"
#include "model/validate.h"

namespace sim {

using namespace layout;

// ---- Register file ---------------------------------------------------------

void Machine::RegisterFile::set_reset(size_t dword, uint32_t reset, uint32_t ro, uint32_t w1c) {
    // A bit declared both read-only and write-one-to-clear is treated as read-only, so the two
    // masks never overlap and write() can combine its three parts with a plain OR.
    const Behaviour wanted{ro, w1c & ~ro};
    size_t index = 0;
    // Registers with the same pair of masks share one entry of behaviours, so a dword needs just a
    // one-byte index in kind instead of two masks of its own. The search is linear, but the table
    // holds at most 128 entries.
    while (index < behaviours.size() &&
           (behaviours[index].read_only != wanted.read_only ||
            behaviours[index].write_one_clears != wanted.write_one_clears)) {
        ++index;
    }
    if (index == behaviours.size()) {
        // The index has seven bits, because bit 7 of kind is the written mark. A 129th distinct
        // behaviour would spill into that mark, so it is refused.
        if (index > 0x7F) {
            throw std::logic_error("register file: too many register behaviours");
        }
        behaviours.push_back(wanted);
    }
    value[dword] = reset;
    // Replaces the behaviour index and keeps the written mark, so the same dword can be placed
    // more than once and the last placement decides.
    kind[dword] = static_cast<uint8_t>((kind[dword] & 0x80) | index);
}

// Merges a write bit by bit: read-only bits keep the old value, write-one-to-clear bits stay set
// only where a 0 is written, and the rest take the data. With read_only 0xFF00, write_one_clears
// 0x000F, an old value of 0xAB05 and data 0x1231, the parts are 0xAB00, 0x0030 and 0x0004, giving
// 0xAB34.
void Machine::RegisterFile::write(size_t dword, uint32_t data) {
    const Behaviour &b = behaviours[kind[dword] & 0x7F];
    const uint32_t old = value[dword];
    value[dword] = (old & b.read_only) | (data & ~b.read_only & ~b.write_one_clears) |
                   (old & b.write_one_clears & ~data);
    // Marks the register as written even if the data changed nothing. Code that assigns to value
    // directly, such as the pokes and the link latch, leaves this mark alone.
    kind[dword] |= 0x80;
}

// ---- Reset state -----------------------------------------------------------

void Machine::RegisterFile::place(const regs::RegisterSet &set, unsigned function, unsigned base,
                                  regs::ResetInput in, unsigned link, unsigned end) {
    // Expands each row into its count registers, stride bytes apart. Where two placements meet on
    // a dword, the later one replaces value, behaviour and row information together, so the order
    // of place() calls matters.
    for (const regs::RegisterRow &row : set.rows) {
        for (unsigned i = 0; i < row.count; ++i) {
            // A register starting at or past end is dropped on its own; later rows are still
            // tried, since nothing here relies on rows being sorted by offset.
            if (base + row.offset + row.stride * i >= end) {
                continue;
            }
            // in is this call's own copy, so the function and index set here do not leak into the
            // caller's next placement.
            in.function = static_cast<uint8_t>(function + row.function);
            in.index = i;
            const regs::ResetValue reset =
                row.derive ? row.derive(in) : regs::ResetValue{row.reset};
            const auto dword = static_cast<uint32_t>(
                node_dword(function + row.function, base + row.offset + row.stride * i));
            // A derived reset can also hold bits: these become read-only for this one register, on
            // top of the bits its row declares read-only.
            set_reset(dword, reset.value, row.read_only | reset.held, row.write_one_clears);
            // Keeps a pointer to the row, not a copy, so the declared tables must outlive the
            // register file. capability_register() also relies on the pointer's identity to tell
            // which table a register came from.
            rows[dword] = RegisterInfo{&row, i, link};
        }
    }
}

// Builds the state in dependent steps: validate, create the sockets, connect links and chains,
// derive the link blocks from those connections, build the devices, apply the overrides, then save
// the reset copies. Throws std::invalid_argument for a description that find_problem() rejects.
Machine::Machine(MachineDesc desc) : desc_(std::move(desc)) {
    // Must come first: the steps below index sockets, links and devices with numbers from the
    // description and do not check them again.
    if (const auto problem = find_problem(desc_)) {
        throw std::invalid_argument("machine description: " + problem->path + ": " +
                                    problem->problem);
    }
    // Bit 8 of the APIC base is the boot processor flag; wrmsr() later preserves whatever is
    // chosen here.
    apic_base_ = 0xFEE00800u | (desc_.boot_processor ? 0x100u : 0u);
    sockets_.resize(desc_.sockets.size());
    for (size_t i = 0; i < sockets_.size(); ++i) {
        build_socket(i);
    }
    for (const CoherentLinkDesc &link : desc_.links) {
        // Each coherent link is recorded at both ends, so cross_link() can follow it from either
        // side without searching the description.
        sockets_[link.a.socket].peer[link.a.link] = LinkPeer{link.b.socket, link.b.link};
        sockets_[link.b.socket].peer[link.b.link] = LinkPeer{link.a.socket, link.a.link};
    }
    for (size_t i = 0; i < desc_.chains.size(); ++i) {
        sockets_[desc_.chains[i].socket].chain[desc_.chains[i].link] = static_cast<int>(i);
    }
    // Has to follow the loop over the chains, because build_link_blocks() looks at chain[] to tell
    // an I/O link from a coherent or unconnected one.
    for (size_t i = 0; i < sockets_.size(); ++i) {
        build_link_blocks(i);
    }
    chains_.resize(desc_.chains.size());
    for (size_t i = 0; i < chains_.size(); ++i) {
        build_chain(i);
    }
    // Raw values from the description replace whatever was derived; the
    // register keeps its behaviour (read-only and write-one-to-clear bits).
    for (size_t i = 0; i < sockets_.size(); ++i) {
        // An override key holds the function from bit 12 up and the byte offset in the low 12
        // bits: key 0x3044 is function 3, offset 0x044, which is dword 3 * 1024 + 17 = 3089.
        for (const auto &[key, raw] : desc_.sockets[i].overrides) {
            sockets_[i].regs.value[node_dword(key >> 12, key & 0xFFF)] = raw;
        }
    }
    // Taken after the overrides, so peek_reset() reports the described raw values and not the
    // derived ones they replaced.
    for (SocketState &s : sockets_) {
        s.regs.reset = s.regs.value;
    }
    for (ChainState &c : chains_) {
        for (DeviceState &dv : c.devices) {
            dv.regs.reset = dv.regs.value;
        }
    }
}

// Creates one node's register file and places its family's register sets. The link blocks wait for
// build_link_blocks(), since their reset values depend on what is connected.
void Machine::build_socket(size_t index) {
    const SocketDesc &d = desc_.sockets[index];
    SocketState &s = sockets_[index];
    s.family = d.family;
    s.functions = regs::northbridge_functions(d.family);
    // Space is reserved for all five functions whatever the family has; s.functions is what limits
    // which of them answer a configuration access.
    s.regs = RegisterFile(FUNCTIONS * FUNCTION_DWORDS);
    // -1 means no chain on this link. Zero would not do, as it is the index of the first chain.
    s.chain.fill(-1);
    regs::ResetInput in;
    in.family = d.family;
    in.socket = &d;
    for (const regs::RegisterSet &set : regs::northbridge_sets(d.family)) {
        s.regs.place(set, 0, 0, in);
    }
}

// Every link block B the node's family has, connected or not: a coherent
// link, a chain's first link, or an unconnected link.
void Machine::build_link_blocks(size_t index) {
    const SocketDesc &d = desc_.sockets[index];
    SocketState &s = sockets_[index];
    // A link matching neither a coherent link nor a chain keeps the default inputs for caps, peer
    // and link type, and its block is placed all the same.
    for (uint8_t link = 0; link < regs::max_links(d.family); ++link) {
        regs::ResetInput in;
        in.family = d.family;
        in.socket = &d;
        in.link = link;
        for (const CoherentLinkDesc &c : desc_.links) {
            // Looks at the link from both ends, so that the capabilities and faults come from this
            // node's end and peer from the opposite one.
            for (const auto &[end, far] : {std::pair{&c.a, &c.b}, std::pair{&c.b, &c.a}}) {
                if (end->socket == index && end->link == link) {
                    in.caps = &end->caps;
                    in.faults = &end->faults;
                    in.link_type = end->link_type.value_or(TYPE_COHERENT);
                    in.peer = &far->caps;
                }
            }
        }
        if (s.chain[link] >= 0) {
            const ChainDesc &chain = desc_.chains[static_cast<size_t>(s.chain[link])];
            in.caps = &chain.host_caps;
            in.faults = &chain.host_faults;
            in.link_type = TYPE_NONCOHERENT;
            // The host sees a peer only if the first device answers. An absent reachable_devices
            // means the whole chain answers, and 1 is enough to stand for that here because just
            // the first device matters.
            if (!chain.devices.empty() && chain.reachable_devices.value_or(1) > 0) {
                const DeviceDesc &first = chain.devices.front();
                in.peer = &first.links[first.upstream_link].caps;
            }
        }
        // Passing the link number lets register_info() report which link a block's register
        // belongs to.
        s.regs.place(regs::processor_link_block(), regs::link_block_function(link),
                     regs::link_block_offset(link), in, link);
    }
}

void Machine::build_chain(size_t index) {
    const ChainDesc &d = desc_.chains[index];
    ChainState &c = chains_[index];
    c.socket = d.socket;
    c.link = d.link;
    // Devices from this position on exist and can be peeked and poked, but routing stops before
    // them. With no limit described, the whole chain answers.
    c.reachable = d.reachable_devices.value_or(d.devices.size());

    // Every device's capabilities as described (or in the default layout),
    // linked in list order; the last may point back into the list.
    for (size_t k = 0; k < d.devices.size(); ++k) {
        const DeviceDesc &dd = d.devices[k];
        DeviceState dv;
        dv.regs = RegisterFile(DEVICE_DWORDS);
        dv.unit_count = dd.unit_count;
        dv.upstream_link = dd.upstream_link;
        dv.capabilities = regs::capability_layout(dd);
        regs::ResetInput in;
        in.family = desc_.sockets[d.socket].family;
        in.device = &dd;
        // The far ends of the device's links, as far as the chain answers.
        const unsigned up = dd.upstream_link & 1u;
        // With three devices of which two are reachable, device 0 sees the host and device 1,
        // device 1 sees device 0 and nothing below it, and device 2 sees nobody on either link.
        if (k < c.reachable) {
            in.device_peer[up] =
                k == 0 ? &d.host_caps
                       : &d.devices[k - 1].links[1 - d.devices[k - 1].upstream_link].caps;
        }
        if (k + 1 < c.reachable) {
            // The near end is this device's downstream link, while the far end is the next
            // device's upstream link; the two may have different link numbers.
            in.device_peer[1 - up] = &d.devices[k + 1].links[d.devices[k + 1].upstream_link].caps;
        }
        // An offset of 0 ends a capability list, so a device without capabilities gets an empty
        // one.
        in.first_capability = dv.capabilities.empty() ? 0 : dv.capabilities.front().offset;
        dv.regs.place(regs::device_header(), 0, 0, in);
        const auto loop = regs::capability_loop_target(dd);
        const std::vector<CapabilityDesc> &caps = dv.capabilities;
        // Placed last to first, so that where capabilities overlap the earlier
        // one's registers are kept; then the headers again, so that every
        // header the list links is there to be read. A capability's registers
        // past the function's 256 bytes are not there.
        for (const bool headers : {false, true}) {
            // Counts down without letting the unsigned index wrap: i is tested before the
            // decrement, so the body runs from size - 1 to 0, and not at all for an empty list.
            for (size_t i = caps.size(); i-- > 0;) {
                in.next_capability = 0;
                // A capability points to its successor in the list. The last one points to the
                // loop target if there is one, otherwise it keeps the 0 that ends the list.
                if (i + 1 < caps.size()) {
                    in.next_capability = caps[i + 1].offset;
                } else if (loop && *loop < caps.size()) {
                    in.next_capability = caps[*loop].offset;
                }
                in.capability_header = caps[i].header;
                const regs::RegisterSet &set = regs::capability_set(caps[i].kind);
                // The header pass narrows the set to its first row, still within the same table,
                // so the row pointers recorded by place() keep identifying the capability's kind.
                dv.regs.place(headers ? regs::RegisterSet{set.name, set.rows.first(1)} : set, 0,
                              caps[i].offset, in, 0, CAPABILITY_SPACE);
                // As the loop runs backwards, the earliest slave capability in the list is the one
                // that remains, which agrees with the first match returned by capability_offset().
                // A slave_offset of 0 means the device has none.
                if (caps[i].kind == CapabilityDesc::Kind::Slave) {
                    dv.slave_offset = caps[i].offset;
                }
            }
        }
        c.devices.push_back(std::move(dv));
    }
}

// ---- The processor ---------------------------------------------------------

void Machine::port_write32(uint16_t port, uint32_t value) {
    // Writing the index only stores it. The access happens at 0xCFC, and data_access() decodes the
    // index then, under the settings in force at that moment.
    if (port == 0xCF8) {
        ++counts_.index_writes;
        index_ = value;
    } else if (port == 0xCFC) {
        ++counts_.data_writes;
        data_access(true, value);
    } else {
        ++counts_.other_port_accesses;
    }
}

uint32_t Machine::port_read32(uint16_t port) {
    if (port == 0xCFC) {
        ++counts_.data_reads;
        return data_access(false, 0);
    }
    ++counts_.other_port_accesses;
    // Reading 0xCF8 gives back the last index but is counted among the other port accesses; ports
    // that are not modelled read as all ones.
    return port == 0xCF8 ? index_ : ALL_ONES;
}

std::array<uint32_t, 4> Machine::cpuid(uint32_t leaf) {
    ++counts_.cpuid;
    if (leaf != 0x80000008u) {
        return {0, 0, 0, 0};
    }
    return {0, 0, address_sizes_ecx(), 0};
}

// A described value wins over the default. Without one, a family 10h processor with six cores
// reports 0x00003000 | 5 = 0x00003005, and other families report 0. Socket 0 supplies the answer.
uint32_t Machine::address_sizes_ecx() const {
    const SocketDesc &s = desc_.sockets[0];
    const uint32_t default_ecx = s.family == Family::F10h ? 0x00003000u | (s.cores - 1u) : 0u;
    return s.cpuid_ecx.value_or(default_ecx);
}

uint64_t Machine::rdmsr(uint32_t msr, uint32_t /*edi*/) {
    ++counts_.rdmsr;
    if (msr == 0x1B) {
        return apic_base_;
    }
    if (msr == 0xC001001Fu) {
        return extended_config_;
    }
    const auto it = msrs_.find(msr);
    // An MSR that was never written reads as 0 instead of raising a fault.
    return it == msrs_.end() ? 0 : it->second;
}

void Machine::wrmsr(uint32_t msr, uint64_t value) {
    ++counts_.wrmsr;
    if (msr == 0x1B) {
        // With the boot flag set, writing 0xFEE00800 leaves 0xFEE00900 in place.
        apic_base_ =
            (value & ~uint64_t{0x100}) | (apic_base_ & 0x100);  // the boot flag is the hardware's
    } else if (msr == 0xC001001Fu) {
        extended_config_ = value;
    } else {
        msrs_[msr] = value;
    }
}

// ---- Configuration access --------------------------------------------------

namespace {

// Turns a flat address (bus from bit 20, device from bit 15, function from bit 12, register below)
// into a 0xCF8 index with the enable bit set. Register bits [11:8] move to [27:24]: device 24,
// register 0x170 is address 0xC0170 and becomes 0x8100C070.
uint32_t index_for(uint32_t address) {
    return 0x80000000u | ((address >> 8) & 0xFu) << 24 | ((address >> 20) & 0xFFu) << 16 |
           ((address >> 15) & 0x1Fu) << 11 | ((address >> 12) & 7u) << 8 | (address & 0xFCu);
}

}  // namespace

// Goes through the simulated ports, so a call counts as an index write and a data read, reaches
// the trace, and leaves its index in 0xCF8. Registers from 0x100 up need extended access enabled
// first.
uint32_t Machine::config_read(uint32_t address) {
    port_write32(0xCF8, index_for(address));
    return port_read32(0xCFC);
}

void Machine::config_write(uint32_t address, uint32_t value) {
    port_write32(0xCF8, index_for(address));
    port_write32(0xCFC, value);
}

// One 0xCFC access with the index last written to 0xCF8. Register bits [11:8]
// come from index [27:24] only while MSR C001_001F bit 46 is set now.
uint32_t Machine::data_access(bool write, uint32_t value) {
    uint32_t reg = index_ & 0xFCu;
    // Family 0Fh has no extended configuration access: there [27:24] are
    // ignored, and F0x130 reads and writes reach F0x30.
    if (desc_.sockets[0].family == Family::F10h && ((extended_config_ >> 46) & 1)) {
        // For index 0x8100C070 this makes register 0x170; without extended access the same index
        // reaches 0x070.
        reg |= ((index_ >> 24) & 0xFu) << 8;
    }
    // Rebuilt from the index, so the trace shows the address that was really decoded, which can
    // differ from the one given to config_read() or config_write().
    const uint32_t address = ((index_ >> 16) & 0xFFu) << 20 | ((index_ >> 11) & 0x1Fu) << 15 |
                             ((index_ >> 8) & 7u) << 12 | reg;
    AccessResult result;
    // With the enable bit clear nothing is routed, and the access ends like any other that gets no
    // answer: counted in no_response and read as all ones.
    if (index_ & 0x80000000u) {
        result = config_access(address, write, value);
    }
    if (!result.answered) {
        ++counts_.no_response;
    }
    if (trace_) {
        trace_(TraceEntry{address, write, write ? value : result.value,
                          result.answered ? result.responder : Responder{}});
    }
    return result.answered ? result.value : ALL_ONES;
}

Machine::AccessResult Machine::config_access(uint32_t address, bool write, uint32_t value) {
    const auto bus = static_cast<uint8_t>(address >> 20);
    const auto device = static_cast<uint8_t>((address >> 15) & 0x1F);
    const auto function = static_cast<uint8_t>((address >> 12) & 7);
    const auto offset = static_cast<uint16_t>(address & 0xFFC);
    // Devices 24 to 31 of bus 0 are nodes 0 to 7, so device 25 is a request for node 1.
    if (bus == 0 && device >= 24) {
        return northbridge_access(static_cast<uint8_t>(device - 24), function, offset, write,
                                  value);
    }
    return chain_access(bus, device, function, offset, write, value);
}

// A request for target t leaves socket 0 and goes node to node: a node whose
// routing is off takes it; otherwise its entry for t decides.
Machine::Delivery Machine::route_request(uint8_t target) const {
    size_t at = 0;
    int arrival = -1;
    unsigned crossings = 0;
    for (;;) {
        const SocketState &s = sockets_[at];
        if (regs::ROUTING_DISABLED.get(s.regs.value[routing_control_dword()])) {
            return {true, at, crossings, arrival};
        }
        const uint32_t bits =
            regs::route_fields(s.family).request.get(s.regs.value[route_entry_dword(target)]);
        // Bit 0 alone names the node itself, so the request has arrived.
        if (bits == 1) {
            return {true, at, crossings, arrival};
        }
        const int link = single_link(bits);
        if (link < 0) {
            return {};  // no route, or several
        }
        const auto far = cross_link(at, static_cast<unsigned>(link));
        // Route entries are set by software and can form a loop, such as two nodes sending to each
        // other; the limit turns that into an undelivered request.
        if (!far || ++crossings > CROSSING_LIMIT) {
            return {};
        }
        at = far->first;
        // This is the link number at the receiving end, the one that node needs to send its answer
        // back. It stays -1 when socket 0 takes the request itself.
        arrival = far->second;
    }
}

// A node whose routing is off latches the link a request arrived on as its
// default link: F0x6C[3:2], and [8] for sublinks 4 to 7.
void Machine::latch_arrival_link(const Delivery &delivery) {
    if (delivery.arrival_link < 0) {
        return;
    }
    uint32_t &control = sockets_[delivery.socket].regs.value[routing_control_dword()];
    if (regs::ROUTING_DISABLED.get(control)) {
        const auto link = static_cast<uint32_t>(delivery.arrival_link);
        // Link 6 is stored as default link 2 and sublink 1, and default_link() puts it together
        // again as 2 | 1 << 2 = 6. The value is changed directly, so the register does not count
        // as written by software.
        control = regs::DEFAULT_SUBLINK.put(regs::DEFAULT_LINK.put(control, link & 3), link >> 2);
    }
}

// The answer goes back to socket 0: from a node whose routing is off over its
// default link, otherwise by the response field of its entry for node 0.
bool Machine::route_answer(size_t socket, unsigned crossings) const {
    size_t at = socket;
    while (at != 0) {
        const SocketState &s = sockets_[at];
        const uint32_t control = s.regs.value[routing_control_dword()];
        int link;
        if (regs::ROUTING_DISABLED.get(control)) {
            link = static_cast<int>(default_link(control));
        } else {
            link = single_link(
                regs::route_fields(s.family).response.get(s.regs.value[route_entry_dword(0)]));
        }
        // Covers a response field that names no link, several links or the node itself: none of
        // them leads towards socket 0.
        if (link < 0) {
            return false;
        }
        const auto far = cross_link(at, static_cast<unsigned>(link));
        // crossings starts at the request's count, so both directions share the limit: a request
        // that took 9 crossings leaves 7 for its answer.
        if (!far || ++crossings > CROSSING_LIMIT) {
            return false;
        }
        at = far->first;
    }
    return true;
}

std::optional<std::pair<size_t, uint8_t>> Machine::cross_link(size_t socket, unsigned link) const {
    const SocketState &s = sockets_[socket];
    // The link is checked first because it indexes peer[]. A link that leads to an I/O chain or
    // nowhere has no peer socket and cannot carry coherent traffic.
    if (!valid_link(s.family, link) || s.peer[link].socket < 0) {
        return std::nullopt;
    }
    return std::pair<size_t, uint8_t>{static_cast<size_t>(s.peer[link].socket), s.peer[link].link};
}

Machine::AccessResult Machine::northbridge_access(uint8_t target, uint8_t function, uint16_t offset,
                                                  bool write, uint32_t value) {
    // The order is deliver, latch, access, answer. Latching before the access means that a read of
    // the routing control register already shows the link this request came in on, and that even a
    // request for an absent function updates it.
    const Delivery delivery = route_request(target);
    if (!delivery.delivered) {
        return {};
    }
    latch_arrival_link(delivery);
    if (function >= sockets_[delivery.socket].functions) {
        return {};  // no such function: nobody claims the access
    }
    RegisterFile &regs = sockets_[delivery.socket].regs;
    const size_t dword = node_dword(function, offset);
    uint32_t read = 0;
    if (write) {
        regs.write(dword, value);  // delivered: it takes effect whatever happens to the answer
        // A node whose routing is still off answers over the link the request
        // came in on, even when this write rewrote its default link bits.
        latch_arrival_link(delivery);
    } else {
        read = regs.value[dword];
    }
    // A lost answer makes the access count as unanswered, but a write made above stays in the
    // register.
    if (!route_answer(delivery.socket, delivery.crossings)) {
        return {};
    }
    AccessResult result{true, read, Responder{}};
    result.responder.kind = Responder::Kind::Node;
    // Names the node that took the request, which need not be the target.
    result.responder.socket = static_cast<uint8_t>(delivery.socket);
    return result;
}

// Other buses, and bus 0 below device 24: socket 0's first enabled
// configuration map holding the bus names node D and link L; the request
// reaches D through the coherent routing and goes down D's link L, and the
// first device whose base unit ID is the device number claims it.
Machine::ChainRoute Machine::route_chain_request(uint8_t bus, uint8_t device) const {
    // Filled in step by step and returned as it stands at the first failure, so the caller can
    // tell an undelivered request from one that reached a node but found no device. The node still
    // has to latch its arrival link in the second case.
    ChainRoute route;
    const RegisterFile &boot = sockets_[0].regs;
    uint32_t map = 0;
    // Maps may overlap; the loop stops at the first match, so the lowest-numbered one decides.
    for (unsigned i = 0; i < 4 && route.map < 0; ++i) {
        const uint32_t m = boot.value[node_dword(1, regs::CONFIG_MAP + 4 * i)];
        // Both enable bits must be set, and the bus range includes both of its ends.
        if (regs::MAP_ENABLE.get(m) == 3 && bus >= regs::MAP_SECONDARY.get(m) &&
            bus <= regs::MAP_SUBORDINATE.get(m)) {
            route.map = static_cast<int>(i);
            map = m;
        }
    }
    if (route.map < 0) {
        return route;
    }
    route.delivery = route_request(static_cast<uint8_t>(regs::MAP_NODE.get(map)));
    if (!route.delivery.delivered) {
        return route;
    }
    const SocketState &socket = sockets_[route.delivery.socket];
    const unsigned link = regs::MAP_LINK.get(map);
    // The chain is looked up on the node that took the request, so a request caught early by a
    // node with routing off goes down that node's link, if a chain hangs there.
    if (!valid_link(socket.family, link) || socket.chain[link] < 0) {
        return route;
    }
    // Only the chain's own secondary bus carries type 0 accesses; the model
    // has no bridges, so other buses of the range reach nothing.
    const uint32_t bus_numbers = socket.regs.value[link_block_dword(link, regs::LINK_BUS_NUMBERS)];
    if (bus != regs::LINK_SECONDARY_BUS.get(bus_numbers)) {
        return route;
    }
    route.chain = socket.chain[link];
    const ChainState &chain = chains_[static_cast<size_t>(route.chain)];
    // A device behind the reachable part is not asked, so a device number that would be its own
    // goes unanswered.
    for (size_t k = 0; k < chain.reachable; ++k) {
        const DeviceState &dv = chain.devices[k];
        // A device without a slave capability has no base unit ID register and stays at 0.
        const unsigned base =
            dv.slave_offset ? regs::BASE_UNIT_ID.get(dv.regs.value[dv.slave_offset / 4]) : 0;
        // With base 4 and three units, device number 4 is claimed, 5 and 6 get no answer, and 7
        // passes on to the next device.
        if (device > base && device < base + dv.unit_count) {
            return route;  // one of the device's own unit IDs: nothing answers there
        }
        // While several devices still have base 0, the one nearest the host takes device 0. Giving
        // it another base that leaves 0 free uncovers the next one, which is how software can
        // number a chain in order.
        if (device == base) {
            route.device = static_cast<int>(k);
            return route;
        }
        // Otherwise it passes on through the device's other link.
    }
    return route;
}

Machine::AccessResult Machine::chain_access(uint8_t bus, uint8_t device, uint8_t function,
                                            uint16_t offset, bool write, uint32_t value) {
    const ChainRoute route = route_chain_request(bus, device);
    if (!route.delivery.delivered) {
        return {};
    }
    // Comes before the device is checked, as the request has reached the node even if nothing on
    // the chain claims it.
    latch_arrival_link(route.delivery);
    if (route.device < 0 || function != 0) {
        return {};
    }
    const auto chain_index = static_cast<size_t>(route.chain);
    const auto k = static_cast<size_t>(route.device);
    ChainState &chain = chains_[chain_index];
    DeviceState &dv = chain.devices[k];
    const size_t dword = offset / 4u;
    uint32_t read = 0;
    if (write) {
        dv.regs.write(dword, value);
        // The test for 0 is needed because a device without a slave capability would otherwise
        // match on a write to offset 0.
        if (dv.slave_offset != 0 && offset == dv.slave_offset) {
            // Master Host names the link the write arrived on: the upstream one.
            uint32_t &slave = dv.regs.value[dword];
            // Done after the write, so the arrival link replaces whatever the written data put in
            // that field.
            slave = regs::MASTER_HOST.put(slave, dv.upstream_link);
        }
    } else {
        read = dv.regs.value[dword];
    }
    // The answer starts at the node that holds the chain; crossings counts coherent links, not the
    // hops between devices. As for a node, a write has taken effect even if its answer is lost.
    if (!route_answer(route.delivery.socket, route.delivery.crossings)) {
        return {};
    }
    AccessResult result{true, read, Responder{}};
    result.responder.kind = Responder::Kind::Device;
    result.responder.socket = static_cast<uint8_t>(chain.socket);
    result.responder.chain = chain_index;
    result.responder.device = k;
    return result;
}

// ---- Direct access and reports ----------------------------------------------

namespace {

// Shared by the direct node accessors. Accepts the five stored functions even where the family
// answers for fewer, and requires a dword-aligned offset.
void check_register(size_t sockets, size_t socket, uint8_t function, uint16_t offset) {
    if (socket >= sockets) {
        throw std::out_of_range("no socket " + std::to_string(socket));
    }
    if (function >= FUNCTIONS || offset >= 0x1000 || (offset & 3) != 0) {
        throw std::out_of_range("no northbridge register F" + std::to_string(function) + "x" +
                                std::to_string(offset));
    }
}

}  // namespace

// Reads the stored value directly: no routing, counting or tracing, and no effect on the latched
// links, so it also works for nodes the processor cannot reach.
uint32_t Machine::peek(size_t socket, uint8_t function, uint16_t offset) const {
    check_register(sockets_.size(), socket, function, offset);
    return sockets_[socket].regs.value[node_dword(function, offset)];
}

void Machine::poke(size_t socket, uint8_t function, uint16_t offset, uint32_t value) {
    check_register(sockets_.size(), socket, function, offset);
    // Bypasses the read-only and write-one-to-clear masks and sets no written mark, so
    // written_registers() does not list a register for being poked.
    sockets_[socket].regs.value[node_dword(function, offset)] = value;
}

const Machine::DeviceState &Machine::device_state(size_t chain, size_t device) const {
    if (chain >= chains_.size() || device >= chains_[chain].devices.size()) {
        throw std::out_of_range("no device " + std::to_string(device) + " on chain " +
                                std::to_string(chain));
    }
    return chains_[chain].devices[device];
}

uint32_t Machine::peek_device(size_t chain, size_t device, uint16_t offset) const {
    if (offset >= DEVICE_DWORDS * 4 || (offset & 3) != 0) {
        throw std::out_of_range("no device register " + std::to_string(offset));
    }
    return device_state(chain, device).regs.value[offset / 4u];
}

void Machine::poke_device(size_t chain, size_t device, uint16_t offset, uint32_t value) {
    if (offset >= DEVICE_DWORDS * 4 || (offset & 3) != 0) {
        throw std::out_of_range("no device register " + std::to_string(offset));
    }
    // Called for its range check; its result is const and cannot be used for the assignment below.
    device_state(chain, device);  // throws for a device that is not there
    chains_[chain].devices[device].regs.value[offset / 4u] = value;
}

uint32_t Machine::peek_reset(size_t socket, uint8_t function, uint16_t offset) const {
    check_register(sockets_.size(), socket, function, offset);
    return sockets_[socket].regs.reset[node_dword(function, offset)];
}

uint32_t Machine::peek_device_reset(size_t chain, size_t device, uint16_t offset) const {
    if (offset >= DEVICE_DWORDS * 4 || (offset & 3) != 0) {
        throw std::out_of_range("no device register " + std::to_string(offset));
    }
    return device_state(chain, device).regs.reset[offset / 4u];
}

// Reads the current register, so the result follows what software has programmed, and falls back
// to 0 in the same way as route_chain_request().
uint8_t Machine::device_unit_id(size_t chain, size_t device) const {
    const DeviceState &dv = device_state(chain, device);
    return dv.slave_offset
               ? static_cast<uint8_t>(regs::BASE_UNIT_ID.get(dv.regs.value[dv.slave_offset / 4]))
               : 0;
}

std::vector<RegisterValue> Machine::written_registers(size_t socket) const {
    if (socket >= sockets_.size()) {
        throw std::out_of_range("no socket " + std::to_string(socket));
    }
    const RegisterFile &r = sockets_[socket].regs;
    std::vector<RegisterValue> out;
    // Lists registers in order of function, then offset. Dword 1051 is function 1051 / 1024 = 1
    // and offset 27 * 4 = 0x6C. The values are the current ones, not the data that was written.
    for (size_t i = 0; i < r.value.size(); ++i) {
        if (r.written(i)) {
            out.push_back({static_cast<uint8_t>(i / FUNCTION_DWORDS),
                           static_cast<uint16_t>((i % FUNCTION_DWORDS) * 4), r.value[i]});
        }
    }
    return out;
}

std::vector<RegisterValue> Machine::written_device_registers(size_t chain, size_t device) const {
    const RegisterFile &r = device_state(chain, device).regs;
    std::vector<RegisterValue> out;
    for (size_t i = 0; i < r.value.size(); ++i) {
        if (r.written(i)) {
            out.push_back({0, static_cast<uint16_t>(i * 4), r.value[i]});
        }
    }
    return out;
}

std::optional<Machine::RegisterInfo> Machine::register_info(size_t socket, uint8_t function,
                                                            uint16_t offset) const {
    check_register(sockets_.size(), socket, function, offset);
    const auto &rows = sockets_[socket].regs.rows;
    const auto it = rows.find(static_cast<uint32_t>(node_dword(function, offset)));
    // No entry means that no declared row covers this dword; it can still be read and written as
    // plain storage.
    return it == rows.end() ? std::nullopt : std::optional<RegisterInfo>(it->second);
}

std::optional<Machine::RegisterInfo> Machine::device_register_info(size_t chain, size_t device,
                                                                   uint16_t offset) const {
    const auto &rows = device_state(chain, device).regs.rows;
    const auto it = rows.find(offset / 4u);
    return it == rows.end() ? std::nullopt : std::optional<RegisterInfo>(it->second);
}

std::optional<uint16_t> Machine::slave_capability_offset(size_t chain, size_t device) const {
    const DeviceState &dv = device_state(chain, device);
    return dv.slave_offset ? std::optional<uint16_t>(dv.slave_offset) : std::nullopt;
}

std::optional<uint16_t> Machine::capability_offset(size_t chain, size_t device,
                                                   CapabilityDesc::Kind kind) const {
    // The first match in list order wins if a kind appears more than once.
    for (const CapabilityDesc &cap : device_state(chain, device).capabilities) {
        if (cap.kind == kind) {
            return cap.offset;
        }
    }
    return std::nullopt;
}

std::optional<Machine::CapabilityRegister> Machine::capability_register(size_t chain, size_t device,
                                                                        uint16_t offset) const {
    using K = CapabilityDesc::Kind;
    const std::optional<RegisterInfo> info = device_register_info(chain, device, offset);
    if (!info || offset + 4u > CAPABILITY_SPACE) {
        return std::nullopt;
    }
    for (const K kind : {K::Slave, K::Retry, K::Gen3}) {
        // Offset alone cannot name the owner, because capabilities may overlap. The recorded row
        // pointer does: it lies in the table of whichever capability was placed there last. With a
        // slave capability at 0x40 owning the register at 0x48, the result is Slave with offset 8.
        const std::span<const regs::RegisterRow> rows = regs::capability_set(kind).rows;
        const std::optional<uint16_t> at = capability_offset(chain, device, kind);
        if (at && offset >= *at && info->row >= rows.data() &&
            info->row < rows.data() + rows.size()) {
            return CapabilityRegister{kind, static_cast<uint16_t>(offset - *at)};
        }
    }
    return std::nullopt;
}

// ---- Binding to the thread -------------------------------------------------

namespace {
// Each thread has its own binding, so machines running on different threads do not see one
// another.
thread_local Machine *active = nullptr;
}

// Saves the previous binding before replacing it, so bindings can nest; they must end in reverse
// order on the same thread. Only a pointer is kept, so the machine has to outlive the binding.
ActiveMachine::ActiveMachine(Machine &machine) : previous_(active) { active = &machine; }

ActiveMachine::~ActiveMachine() { active = previous_; }

// Null while no machine is bound on the calling thread.
Machine *active_machine() { return active; }

}  // namespace sim
