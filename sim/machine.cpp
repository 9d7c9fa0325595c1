// The simulated machine: reset state built from the description, the
// processor's ports, CPUID and MSRs, and the decode of every configuration
// access through the coherent routing and down the I/O chains.
#include "machine.h"

#include <stdexcept>

#include "model_layout.h"

namespace sim {

using namespace layout;

namespace {

std::string socket_label(size_t index) { return "socket " + std::to_string(index); }

// Links are numbered from 0, so a family's count is the first number refused. It guards links
// named by the description as well as those decoded from register contents at run time.
bool valid_link(Family family, unsigned link) { return link < max_links(family); }

// F3xE8 MP capability field. Family 10h: [18:16] = v with 8 >> (v & 3) the
// node count. Family 0Fh: [2:1], 0 = 1 node, 1 = 2 nodes, 2 = 8 nodes; it
// has no code for 4, so a part described as allowing 4 reads as allowing 8.
uint32_t mp_capability_field(Family family, uint8_t nodes) {
    // The code is the shift that turns 8 into the node count: 4 nodes give v = 1, since 8 >> 1 is
    // 4. validate() has already limited the count to 1, 2, 4 or 8, so the default here can only
    // mean 1 node and gives v = 3.
    if (family == Family::F10h) {
        switch (nodes) {
            case 8:
                return 0u << 16;
            case 4:
                return 1u << 16;
            case 2:
                return 2u << 16;
            default:
                return 3u << 16;
        }
    }
    switch (nodes) {
        case 1:
            return 0u << 1;
        case 2:
            return 1u << 1;
        default:
            return 2u << 1;
    }
}

// Throws std::invalid_argument at the first broken rule. The constructor calls it before it builds
// any state, because the build steps index sockets and links straight from the description without
// checking them again.
void validate(const MachineDesc &desc) {
    auto fail = [](const std::string &what) {
        throw std::invalid_argument("machine description: " + what);
    };
    if (desc.sockets.empty()) {
        fail("at least one socket is needed");
    }
    for (size_t i = 0; i < desc.sockets.size(); ++i) {
        const SocketDesc &s = desc.sockets[i];
        // F3xE8 holds the core count less one in the two bits [13:12], so 4 is the most it can
        // express; a count of 0 would wrap round in that subtraction.
        if (s.cores < 1 || s.cores > 4) {
            fail(socket_label(i) + ": cores must be 1 to 4");
        }
        if (s.mp_capability != 1 && s.mp_capability != 2 && s.mp_capability != 4 &&
            s.mp_capability != 8) {
            fail(socket_label(i) + ": mp_capability must be 1, 2, 4 or 8");
        }
        if (s.sb_link > 7) {
            fail(socket_label(i) + ": sb_link must be 0 to 7");
        }
        // The token goes into a four-bit field, [19:16] of the node ID register. Absent is allowed
        // and reads as 0.
        if (s.stale_token && *s.stale_token > 15) {
            fail(socket_label(i) + ": stale_token must be 0 to 15");
        }
        for (const auto &[key, raw] : s.overrides) {
            (void)raw;
            // The constructor splits the key the same way to find the register. 0x30E8 is function
            // 3, offset 0xE8; 0x30EA is refused for not being dword-aligned, and 0x5000 for naming
            // a function past 4.
            if ((key >> 12) >= FUNCTIONS || (key & 3) != 0 || key > 0x4FFF) {
                fail(socket_label(i) +
                     ": override key must be (function 0 to 4) << 12 | dword offset");
            }
        }
    }
    // One flag per link of each socket, shared by the coherent links and the chains, so that no
    // link can serve both or appear twice.
    std::vector<std::array<bool, 8>> used(desc.sockets.size(), std::array<bool, 8>{});
    // The order of the checks matters: the socket number must be good before its family is looked
    // up, and the link number before it indexes the flags.
    auto claim = [&](uint8_t socket, uint8_t link, const std::string &what) {
        if (socket >= desc.sockets.size()) {
            fail(what + ": no socket " + std::to_string(socket));
        }
        if (!valid_link(desc.sockets[socket].family, link)) {
            fail(what + ": " + socket_label(socket) + " has no link " + std::to_string(link));
        }
        if (used[socket][link]) {
            fail(what + ": link " + std::to_string(link) + " of " + socket_label(socket) +
                 " is used twice");
        }
        used[socket][link] = true;
    };
    // Both ends are claimed, so a link whose two ends name the same socket and link fails on the
    // second claim.
    for (size_t i = 0; i < desc.links.size(); ++i) {
        const std::string what = "coherent link " + std::to_string(i);
        claim(desc.links[i].a.socket, desc.links[i].a.link, what);
        claim(desc.links[i].b.socket, desc.links[i].b.link, what);
    }
    for (size_t i = 0; i < desc.chains.size(); ++i) {
        const ChainDesc &c = desc.chains[i];
        const std::string what = "chain " + std::to_string(i);
        claim(c.socket, c.link, what);
        // chain_access() walks the devices up to this count without looking at the size of the
        // list, so a larger count would run past its end.
        if (c.reachable_devices && *c.reachable_devices > c.devices.size()) {
            fail(what + ": reachable_devices exceeds the number of devices");
        }
        for (size_t d = 0; d < c.devices.size(); ++d) {
            const DeviceDesc &dev = c.devices[d];
            // The count is reported in a five-bit field, [25:21] of the slave capability's first
            // dword, which ends at 31.
            if (dev.unit_count > 31) {
                fail(what + ", device " + std::to_string(d) + ": unit_count must be 0 to 31");
            }
            if (dev.upstream_link > 1) {
                fail(what + ", device " + std::to_string(d) + ": upstream_link must be 0 or 1");
            }
        }
    }
}

}  // namespace

// ---- Register file ---------------------------------------------------------

void Machine::RegisterFile::set_reset(size_t dword, uint32_t reset, uint32_t ro, uint32_t w1c) {
    // Read-only wins where both masks name a bit, so that no bit falls under two rules in write().
    // Each distinct pair of masks is stored once, and the registers sharing it keep only its
    // index.
    const Behaviour wanted{ro, w1c & ~ro};
    size_t index = 0;
    while (index < behaviours.size() &&
           (behaviours[index].read_only != wanted.read_only ||
            behaviours[index].write_one_clears != wanted.write_one_clears)) {
        ++index;
    }
    if (index == behaviours.size()) {
        // The index has the low seven bits of the kind byte, since bit 7 marks a written register;
        // a 129th behaviour would not fit.
        if (index > 0x7F) {
            throw std::logic_error("register file: too many register behaviours");
        }
        behaviours.push_back(wanted);
    }
    value[dword] = reset;
    // The written mark is carried over, so giving a register its reset value never counts as a
    // write. A later call for the same dword replaces the earlier value and behaviour, which is
    // how a connected link overrides its unconnected block.
    kind[dword] = static_cast<uint8_t>((kind[dword] & 0x80) | index);
}

void Machine::RegisterFile::write(size_t dword, uint32_t data) {
    const Behaviour &b = behaviours[kind[dword] & 0x7F];
    const uint32_t old = value[dword];
    // Three disjoint groups of bits: read-only ones keep the old value, plain ones take the data,
    // and write-one-to-clear ones stay set only where the data has 0. With read-only 0x00FF and
    // clearing 0x0F00, writing 0x5234 over 0x0A12 leaves 0x5812.
    value[dword] = (old & b.read_only) | (data & ~b.read_only & ~b.write_one_clears) |
                   (old & b.write_one_clears & ~data);
    // The mark records that a write arrived, even one that changed no bit.
    kind[dword] |= 0x80;
}

// ---- Reset state -----------------------------------------------------------

Machine::Machine(MachineDesc desc) : desc_(std::move(desc)) {
    validate(desc_);
    // The APIC base register at reset: base 0xFEE00000 with the enable bit 11, plus bit 8 on the
    // boot processor, which makes 0xFEE00900.
    apic_base_ = 0xFEE00800u | (desc_.boot_processor ? 0x100u : 0u);
    // All sockets come first, each with its eight links unconnected. The coherent links and the
    // chains then rebuild the blocks of the links they use, so the order cannot be swapped.
    sockets_.resize(desc_.sockets.size());
    for (size_t i = 0; i < sockets_.size(); ++i) {
        build_socket(i);
    }
    for (const CoherentLinkDesc &link : desc_.links) {
        // Each pass treats one end as the near one. Both ends record the other as their peer, so
        // requests and answers can cross in either direction.
        for (int end = 0; end < 2; ++end) {
            const LinkEnd &near = end == 0 ? link.a : link.b;
            const LinkEnd &far = end == 0 ? link.b : link.a;
            SocketState &socket = sockets_[near.socket];
            socket.peer[near.link] = LinkPeer{far.socket, far.link};
            build_link_block(socket, near.link, &near.caps, &near.faults,
                             near.link_type.value_or(TYPE_COHERENT));
        }
    }
    chains_.resize(desc_.chains.size());
    for (size_t i = 0; i < chains_.size(); ++i) {
        build_chain(i);
    }
    // Raw values from the description replace whatever was derived; the
    // register keeps its behaviour (read-only and write-one-to-clear bits).
    for (size_t i = 0; i < sockets_.size(); ++i) {
        for (const auto &[key, raw] : desc_.sockets[i].overrides) {
            // Stored directly rather than through write(), so read-only bits change too and the
            // register is not marked as written. This must stay the last step, because building a
            // link block would overwrite the raw value.
            sockets_[i].regs.value[node_dword(key >> 12, key & 0xFFF)] = raw;
        }
    }
}

void Machine::build_socket(size_t index) {
    const SocketDesc &d = desc_.sockets[index];
    SocketState &s = sockets_[index];
    s.family = d.family;
    s.regs = RegisterFile(FUNCTIONS * FUNCTION_DWORDS);
    // -1 means no chain hangs from the link; chain_access() tests for a negative entry.
    // build_chain() fills in the real index.
    s.chain.fill(-1);
    RegisterFile &r = s.regs;
    const bool f10 = d.family == Family::F10h;

    // Identity of the five functions; function 0 lists the link blocks as
    // its capabilities.
    for (unsigned f = 0; f < FUNCTIONS; ++f) {
        // The device ID goes in the upper half and the vendor ID in the lower: function 3 of a
        // family 10h node reads 0x12031022.
        const uint32_t device_id = (f10 ? 0x1200u : 0x1100u) + f;
        r.set_reset(node_dword(f, 0x00), (device_id << 16) | 0x1022u, ALL_ONES);
    }
    r.set_reset(node_dword(0, 0x04), CAPABILITY_LIST, CAPABILITY_LIST);
    // The capability pointer leads to the first link block at 0x80; build_link_block() chains the
    // following ones from there.
    r.set_reset(node_dword(0, 0x34), 0x80, 0xFF);

    // Routing: every entry points at the node itself, and the table is off.
    for (unsigned t = 0; t < 8; ++t) {
        r.set_reset(node_dword(0, ROUTE_ENTRY + 4 * t), reset_route_entry(d.family));
    }
    r.set_reset(node_dword(0, NODE_ID), static_cast<uint32_t>(d.stale_token.value_or(0) & 0xF)
                                            << 16);
    r.set_reset(node_dword(0, SB_LINK), static_cast<uint32_t>(d.sb_link & 7) << 8);
    // While this bit is set the node takes any request that reaches it, whatever node the request
    // names. Route entries matter only once software has cleared it.
    r.set_reset(node_dword(0, ROUTING_CONTROL), ROUTING_DISABLED);

    // All eight blocks are built whatever the family; whether a link can be used is left to
    // valid_link().
    for (uint8_t link = 0; link < 8; ++link) {
        build_link_block(s, link, nullptr, nullptr, 0);
    }

    // Read-only registers derived from the part.
    r.set_reset(node_dword(3, 0xE8),
                (static_cast<uint32_t>(d.cores - 1) & 3) << 12 |
                    mp_capability_field(d.family, d.mp_capability),
                ALL_ONES);
    r.set_reset(node_dword(3, 0x190), d.disabled_cores & 0xFu, ALL_ONES);
    // The family is told apart in bits [23:20], 1 for 10h and 0 for 0Fh; bits [11:8] are all ones,
    // and the description's model and stepping value is merged in below.
    r.set_reset(node_dword(3, 0xFC), (f10 ? 0x01u : 0x00u) << 20 | 0xFu << 8 | d.model_stepping,
                ALL_ONES);
    const NorthbridgeClock &nb = d.nb_clock;
    // Bit 0 is the valid flag, [6:2] the FID and [16:14] the offset. A valid entry with FID 4 and
    // offset 2 reads 0x8011. Wider values are cut to their fields rather than refused.
    r.set_reset(
        node_dword(3, 0x1FC),
        (nb.f3x1fc_valid ? 1u : 0u) | (nb.f3x1fc_fid & 0x1Fu) << 2 | (nb.f3x1fc_offset & 7u) << 14,
        ALL_ONES);
    r.set_reset(node_dword(3, 0xA0), nb.f3xa0_bit8 ? 1u << 8 : 0u, ALL_ONES);
    r.set_reset(node_dword(3, 0xD4), nb.f3xd4_fid & 0x1Fu, ALL_ONES);
    // Five registers, F4x1E0 to F4x1F0, are made read-only. Only the first can be nonzero: its bit
    // 16 is set when the description halves the northbridge clock.
    for (unsigned off = 0x1E0; off <= 0x1F0; off += 4) {
        r.set_reset(node_dword(4, off), (off == 0x1E0 && nb.halved) ? 1u << 16 : 0u, ALL_ONES);
    }
}

// The link's register block B. Without caps the link is unconnected and reads
// as the hardware leaves such a link: End of Chain and Transmitter Off set,
// width capabilities of code 7, link type 0, and on family 0Fh the link
// failure flag set. That flag is a live state of the dead link, so a written 1
// does not clear it.
void Machine::build_link_block(SocketState &socket, uint8_t link, const LinkEndCaps *caps,
                               const LinkFaults *faults, uint32_t link_type) {
    RegisterFile &r = socket.regs;
    const size_t b = link_block_dword(link);
    const unsigned sub = link & 3;
    // Each block points at the next, 0x20 further on: link 0 to 0xA0, link 1 to 0xC0, link 2 to
    // 0xE0, and link 3 ends the list with 0. Links 4 to 7 repeat the same pointers.
    const uint32_t next = sub < 3 ? 0x80u + 0x20u * (sub + 1) : 0u;
    r.set_reset(b + LINK_HEADER, 0x20000008u | next << 8, ALL_ONES);
    // Null caps select the unconnected form and return early, so the faults may be null as well.
    // With caps given, the faults are read and must not be null.
    if (caps == nullptr) {
        const uint32_t failure = socket.family == Family::F0Fh ? LINK_FAILURE : 0u;
        r.set_reset(b + LINK_CONTROL, LINK_STOPPED | LINK_WIDTH_CAPS | failure,
                    LINK_WIDTH_CAPS | failure, LINK_CRC);
        r.set_reset(b + LINK_FREQUENCY, 0, LINK_FREQ_CAPS);
        r.set_reset(b + LINK_TYPE, 0, ALL_ONES);
        return;
    }
    const bool failed = faults->failure != FailureMode::None;
    const bool persistent = faults->failure == FailureMode::Persistent;
    // Width codes sit in [18:16] for in and [22:20] for out, CRC errors in [9:8]. Code 1 both ways
    // with no fault gives 0x00110000.
    const uint32_t control = (caps->width_in_code & 7u) << 16 | (caps->width_out_code & 7u) << 20 |
                             (failed ? LINK_FAILURE : 0u) | (faults->crc_errors & 3u) << 8;
    // The failure flag is listed as write-one-to-clear in both cases, but a persistent failure
    // also makes it read-only, and set_reset() lets read-only win. Writing 1 therefore clears a
    // one-time failure and leaves a persistent one standing.
    r.set_reset(b + LINK_CONTROL, control, LINK_WIDTH_CAPS | (persistent ? LINK_FAILURE : 0u),
                LINK_CRC | LINK_FAILURE);
    r.set_reset(b + LINK_FREQUENCY, static_cast<uint32_t>(caps->freq_cap) << 16, LINK_FREQ_CAPS);
    r.set_reset(b + LINK_TYPE, link_type, ALL_ONES);
}

void Machine::build_chain(size_t index) {
    const ChainDesc &d = desc_.chains[index];
    ChainState &c = chains_[index];
    c.socket = d.socket;
    c.link = d.link;
    // Without a given count every device can be reached. A smaller count keeps the later devices
    // in the model, open to peek_device(), while configuration accesses never get to them.
    c.reachable = d.reachable_devices.value_or(d.devices.size());
    SocketState &socket = sockets_[d.socket];
    socket.chain[d.link] = static_cast<int>(index);
    // Replaces the unconnected block that build_socket() gave this link.
    build_link_block(socket, d.link, &d.host_caps, &d.host_faults, TYPE_NONCOHERENT);

    // Capability layout of every device: slave at 0x40, Retry Mode at 0x60,
    // Gen3 at 0x80, each present or not as described, linked in that order.
    for (const DeviceDesc &dd : d.devices) {
        DeviceState dv;
        dv.regs = RegisterFile(DEVICE_DWORDS);
        dv.unit_count = dd.unit_count;
        dv.upstream_link = dd.upstream_link;
        RegisterFile &r = dv.regs;
        std::vector<uint16_t> caps;
        if (dd.slave_capability) caps.push_back(SLAVE_CAPABILITY);
        if (dd.retry_capability) caps.push_back(RETRY_CAPABILITY);
        if (dd.gen3_capability) caps.push_back(GEN3_CAPABILITY);

        r.set_reset(0, dd.vendor_device_id, ALL_ONES);
        // A device without capabilities has both the status bit clear and a null pointer, so a
        // scan ends before it starts.
        r.set_reset(0x04 / 4, caps.empty() ? 0u : CAPABILITY_LIST, CAPABILITY_LIST);
        r.set_reset(0x34 / 4, caps.empty() ? 0u : caps.front(), 0xFF);
        for (size_t k = 0; k < caps.size(); ++k) {
            uint32_t next = 0;
            // The last capability ends the list with 0, or with capability_loop points back at the
            // first, so a scan never ends: slave and Gen3 give 0x40, 0x80, 0x40 and so on. A
            // single capability then points at itself.
            if (k + 1 < caps.size()) {
                next = caps[k + 1];
            } else if (dd.capability_loop) {
                next = caps.front();
            }
            const size_t h = caps[k] / 4;
            switch (caps[k]) {
                case SLAVE_CAPABILITY: {
                    dv.slave_offset = SLAVE_CAPABILITY;
                    // Software may not change the capability ID and pointer, the unit count,
                    // Master Host or the type bits [31:29]. When the unit ID does not stick, its
                    // bits are read-only too, so a write to them is lost and the device stays at
                    // unit ID 0.
                    const uint32_t ro = 0xFFFFu | 0x1Fu << 21 | MASTER_HOST | 0x7u << 29 |
                                        (dd.unit_id_sticks ? 0u : UNIT_ID_MASK);
                    r.set_reset(h, 0x08u | next << 8 | (dd.unit_count & 0x1Fu) << 21, ro);
                    // The two links share one capability: control registers follow the header at
                    // 0x44 and 0x48, then the frequency registers at 0x4C and 0x50. Faults act as
                    // they do on the host's end.
                    for (unsigned l = 0; l < 2; ++l) {
                        const DeviceLinkDesc &link = dd.links[l];
                        const bool failed = link.faults.failure != FailureMode::None;
                        const bool persistent = link.faults.failure == FailureMode::Persistent;
                        r.set_reset(h + 1 + l,
                                    (link.caps.width_in_code & 7u) << 16 |
                                        (link.caps.width_out_code & 7u) << 20 |
                                        (failed ? LINK_FAILURE : 0u) |
                                        (link.faults.crc_errors & 3u) << 8,
                                    LINK_WIDTH_CAPS | (persistent ? LINK_FAILURE : 0u),
                                    LINK_CRC | LINK_FAILURE);
                        r.set_reset(h + 3 + l, static_cast<uint32_t>(link.caps.freq_cap) << 16,
                                    LINK_FREQ_CAPS, LINK_ERRORS);
                    }
                    break;
                }
                case RETRY_CAPABILITY:
                    r.set_reset(h, 0xC0000008u | next << 8, ALL_ONES);
                    break;
                case GEN3_CAPABILITY:
                    r.set_reset(h, 0xD0000008u | next << 8, ALL_ONES);
                    break;
            }
        }
        c.devices.push_back(std::move(dv));
    }
}

// ---- The processor ---------------------------------------------------------

void Machine::port_write32(uint16_t port, uint32_t value) {
    if (port == 0xCF8) {
        ++counts_.index_writes;
        // Only stored here. Decoding waits for the data access, so one index serves any number of
        // 0xCFC accesses and an MSR change in between still counts.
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
    // Reading the index back returns it whole, but it is counted among the other port accesses,
    // since index_writes covers writes only.
    return port == 0xCF8 ? index_ : ALL_ONES;
}

std::array<uint32_t, 4> Machine::cpuid(uint32_t leaf) {
    ++counts_.cpuid;
    if (leaf != 0x80000008u) {
        return {0, 0, 0, 0};
    }
    // The answer comes from socket 0, where the simulated processor sits. The description's raw
    // ECX wins; otherwise four cores on family 10h give 0x3003, and family 0Fh gives 0.
    const SocketDesc &s = desc_.sockets[0];
    const uint32_t default_ecx = s.family == Family::F10h ? 0x00003000u | (s.cores - 1u) : 0u;
    return {0, 0, s.cpuid_ecx.value_or(default_ecx), 0};
}

uint64_t Machine::rdmsr(uint32_t msr, uint32_t /*edi*/) {
    ++counts_.rdmsr;
    if (msr == 0x1B) {
        return apic_base_;
    }
    if (msr == 0xC001001Fu) {
        return extended_config_;
    }
    // An MSR that was never written reads as 0 instead of faulting.
    const auto it = msrs_.find(msr);
    return it == msrs_.end() ? 0 : it->second;
}

void Machine::wrmsr(uint32_t msr, uint64_t value) {
    ++counts_.wrmsr;
    if (msr == 0x1B) {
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

// Packs an address of the form bus [27:20], device [19:15], function [14:12], register [11:0] into
// the index that data_access() unpacks. Device 24, function 3, register 0x1FC is address 0xC31FC
// and index 0x8100C3FC. The low two register bits are dropped.
uint32_t index_for(uint32_t address) {
    return 0x80000000u | ((address >> 8) & 0xFu) << 24 | ((address >> 20) & 0xFFu) << 16 |
           ((address >> 15) & 0x1Fu) << 11 | ((address >> 12) & 7u) << 8 | (address & 0xFCu);
}

}  // namespace

// Goes through the ports like the code under simulation, so it is counted and traced and leaves a
// new index behind. Without MSR C001_001F bit 46, register 0x1FC would read 0xFC.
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
    if ((extended_config_ >> 46) & 1) {
        reg |= ((index_ >> 24) & 0xFu) << 8;
    }
    const uint32_t address = ((index_ >> 16) & 0xFFu) << 20 | ((index_ >> 11) & 0x1Fu) << 15 |
                             ((index_ >> 8) & 7u) << 12 | reg;
    AccessResult result;
    // With the enable bit 31 clear nothing is decoded; the access counts as unanswered, is still
    // traced, and a read gives all ones.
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
    // Devices 24 to 31 on bus 0 stand for nodes 0 to 7. The rest of bus 0 belongs to the chains.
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
    // -1 means no link has been crossed, as when socket 0 takes the request itself.
    int arrival = -1;
    unsigned crossings = 0;
    for (;;) {
        const SocketState &s = sockets_[at];
        // Tested before the route entry, so the node that takes the request need not be the
        // target: with routing off on socket 0, an access to node 5 lands on socket 0.
        if (s.regs.value[node_dword(0, ROUTING_CONTROL)] & ROUTING_DISABLED) {
            return {true, at, crossings, arrival};
        }
        const uint32_t bits = route_bits(s.regs.value[node_dword(0, ROUTE_ENTRY + 4u * target)],
                                         request_field(s.family));
        // Bit 0 alone means the node itself; a set link bit sends the request onwards.
        if (bits == 1) {
            return {true, at, crossings, arrival};
        }
        const int link = single_link(bits);
        if (link < 0) {
            return {};  // no route, or several
        }
        const auto far = cross_link(at, static_cast<unsigned>(link));
        // The limit ends a walk that would go round for ever, such as two nodes whose entries for
        // the target point at each other.
        if (!far || ++crossings > CROSSING_LIMIT) {
            return {};
        }
        at = far->first;
        arrival = far->second;
    }
}

// A node whose routing is off latches the link a request arrived on as its
// default link: F0x6C[3:2], and [8] for sublinks 4 to 7.
void Machine::latch_arrival_link(const Delivery &delivery) {
    if (delivery.arrival_link < 0) {
        return;
    }
    uint32_t &control = sockets_[delivery.socket].regs.value[node_dword(0, ROUTING_CONTROL)];
    if (control & ROUTING_DISABLED) {
        const auto link = static_cast<uint32_t>(delivery.arrival_link);
        // Link 6 has sublink bit 1 and low bits 2, so it sets 0x108. The value is stored directly,
        // since this is the node's own doing and must not mark the register as written.
        control =
            (control & ~(DEFAULT_LINK_MASK | DEFAULT_SUBLINK)) | (link & 3) << 2 | (link >> 2) << 8;
    }
}

// The answer goes back to socket 0: from a node whose routing is off over its
// default link, otherwise by the response field of its entry for node 0.
bool Machine::route_answer(size_t socket, unsigned crossings) const {
    size_t at = socket;
    // An access socket 0 took itself needs no way back and always succeeds. Otherwise the
    // crossings of the request carry on counting here, so both legs share one limit.
    while (at != 0) {
        const SocketState &s = sockets_[at];
        const uint32_t control = s.regs.value[node_dword(0, ROUTING_CONTROL)];
        int link;
        if (control & ROUTING_DISABLED) {
            link = static_cast<int>(default_link(control));
        } else {
            // Only the entry for node 0 matters on the way back. A node can therefore receive
            // requests and still seem absent when its response route is wrong.
            link = single_link(
                route_bits(s.regs.value[node_dword(0, ROUTE_ENTRY)], response_field(s.family)));
        }
        if (link < 0) {
            return false;
        }
        const auto far = cross_link(at, static_cast<unsigned>(link));
        if (!far || ++crossings > CROSSING_LIMIT) {
            return false;
        }
        at = far->first;
    }
    return true;
}

std::optional<std::pair<size_t, uint8_t>> Machine::cross_link(size_t socket, unsigned link) const {
    const SocketState &s = sockets_[socket];
    // The link number is checked first because it indexes the peer table, where a negative socket
    // means that nothing is connected. The link returned is the one on the far side, where the
    // request arrives.
    if (!valid_link(s.family, link) || s.peer[link].socket < 0) {
        return std::nullopt;
    }
    return std::pair<size_t, uint8_t>{static_cast<size_t>(s.peer[link].socket), s.peer[link].link};
}

Machine::AccessResult Machine::northbridge_access(uint8_t target, uint8_t function, uint16_t offset,
                                                  bool write, uint32_t value) {
    const Delivery delivery = route_request(target);
    if (!delivery.delivered) {
        return {};
    }
    // Latched before the register is read, so a read of F0x6C already shows the link it came in
    // on. An access to a function that does not exist latches it as well.
    latch_arrival_link(delivery);
    if (function >= FUNCTIONS) {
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
    // Uses the registers as the write left them: once a write has turned routing on, its own
    // answer must already find a valid response route.
    if (!route_answer(delivery.socket, delivery.crossings)) {
        return {};
    }
    AccessResult result{true, read, Responder{}};
    result.responder.kind = Responder::Kind::Node;
    // The node that took the request, which can differ from the one addressed while routing is
    // off.
    result.responder.socket = static_cast<uint8_t>(delivery.socket);
    return result;
}

// Other buses, and bus 0 below device 24: socket 0's first enabled
// configuration map holding the bus names node D and link L; the request
// reaches D through the coherent routing and goes down D's link L.
Machine::AccessResult Machine::chain_access(uint8_t bus, uint8_t device, uint8_t function,
                                            uint16_t offset, bool write, uint32_t value) {
    const RegisterFile &boot = sockets_[0].regs;
    uint32_t map = 0;
    // A matching map has its two low bits set, so it is never 0 and 0 can stand for none found.
    // The first match in register order wins when ranges overlap.
    for (unsigned i = 0; i < 4 && map == 0; ++i) {
        const uint32_t m = boot.value[node_dword(1, CONFIG_MAP + 4 * i)];
        // Bits [1:0] enable reads and writes and both must be set; [23:16] is the first bus and
        // [31:24] the last. 0x07040213 sends buses 4 to 7 to node 1, link 2.
        if ((m & 3) == 3 && bus >= ((m >> 16) & 0xFF) && bus <= (m >> 24)) {
            map = m;
        }
    }
    if (map == 0) {
        return {};
    }
    const Delivery delivery = route_request(static_cast<uint8_t>((map >> 4) & 7));
    if (!delivery.delivered) {
        return {};
    }
    latch_arrival_link(delivery);
    const SocketState &socket = sockets_[delivery.socket];
    // The link is looked up on the node that took the request, which may not be the one the map
    // names if a node on the way has routing off.
    const unsigned link = (map >> 8) & 7;
    if (!valid_link(socket.family, link) || socket.chain[link] < 0) {
        return {};
    }
    // Only the chain's own secondary bus carries type 0 accesses; the model
    // has no bridges, so other buses of the range reach nothing.
    const uint32_t bus_numbers = socket.regs.value[link_block_dword(link) + LINK_BUS_NUMBERS];
    if (bus != ((bus_numbers >> 8) & 0xFF)) {
        return {};
    }
    const auto chain_index = static_cast<size_t>(socket.chain[link]);
    ChainState &chain = chains_[chain_index];
    // From the host outwards, so the first device whose base unit ID matches takes the access.
    // Devices all start at 0: once the first is moved to 1, device number 0 reaches the second.
    for (size_t k = 0; k < chain.reachable; ++k) {
        DeviceState &dv = chain.devices[k];
        // Read from the live register, so a new unit ID counts from the next access on. A device
        // without the slave capability stays at 0.
        const unsigned base =
            dv.slave_offset ? (dv.regs.value[dv.slave_offset / 4] >> 16) & 0x1F : 0;
        // A device with base 1 and a unit count of 3 also owns 2 and 3. The search stops there, so
        // a later device with such a number stays hidden.
        if (device > base && device < base + dv.unit_count) {
            return {};  // one of the device's own unit IDs: nothing answers there
        }
        if (device != base) {
            continue;  // passes on through the device's other link
        }
        if (function != 0) {
            return {};
        }
        const size_t dword = offset / 4u;
        uint32_t read = 0;
        if (write) {
            dv.regs.write(dword, value);
            if (dv.slave_offset != 0 && offset == dv.slave_offset) {
                // Master Host names the link the write arrived on: the upstream one.
                uint32_t &slave = dv.regs.value[dword];
                // The bit is read-only to software, so it is set here after the ordinary write,
                // and only for writes to the capability's first dword.
                slave = (slave & ~MASTER_HOST) | (dv.upstream_link ? MASTER_HOST : 0u);
            }
        } else {
            read = dv.regs.value[dword];
        }
        // As with a node, a write has already taken effect when its answer is lost.
        if (!route_answer(delivery.socket, delivery.crossings)) {
            return {};
        }
        AccessResult result{true, read, Responder{}};
        result.responder.kind = Responder::Kind::Device;
        result.responder.socket = static_cast<uint8_t>(chain.socket);
        result.responder.chain = chain_index;
        result.responder.device = k;
        return result;
    }
    return {};
}

// ---- Direct access and reports ----------------------------------------------

namespace {

// Throws std::out_of_range unless the socket exists and the offset is dword-aligned and inside one
// of the functions' 4 KiB spaces.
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

// Reads the stored value without routing, counters or trace, so a node that software cannot reach
// can still be inspected.
uint32_t Machine::peek(size_t socket, uint8_t function, uint16_t offset) const {
    check_register(sockets_.size(), socket, function, offset);
    return sockets_[socket].regs.value[node_dword(function, offset)];
}

void Machine::poke(size_t socket, uint8_t function, uint16_t offset, uint32_t value) {
    check_register(sockets_.size(), socket, function, offset);
    // Replaces all 32 bits, read-only ones included, and leaves the written mark alone, so a poked
    // register does not show up in written_registers().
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

uint8_t Machine::device_unit_id(size_t chain, size_t device) const {
    const DeviceState &dv = device_state(chain, device);
    return dv.slave_offset ? static_cast<uint8_t>((dv.regs.value[dv.slave_offset / 4] >> 16) & 0x1F)
                           : 0;
}

std::vector<RegisterValue> Machine::written_registers(size_t socket) const {
    if (socket >= sockets_.size()) {
        throw std::out_of_range("no socket " + std::to_string(socket));
    }
    const RegisterFile &r = sockets_[socket].regs;
    std::vector<RegisterValue> out;
    for (size_t i = 0; i < r.value.size(); ++i) {
        if (r.written(i)) {
            // The file holds the functions one after another, so the quotient is the function and
            // the remainder, times 4, the byte offset. The value is the current one, which may
            // differ from what was written.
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
            // A device has a single function here, so the function is always 0.
            out.push_back({0, static_cast<uint16_t>(i * 4), r.value[i]});
        }
    }
    return out;
}

// ---- Binding to the thread -------------------------------------------------

namespace {
// One pointer per thread, so machines on different threads do not see each other.
thread_local Machine *active = nullptr;
}

// The earlier binding is kept and put back by the destructor, so bindings nest as long as they end
// in reverse order. Only the address is held: the machine must outlive its binding.
ActiveMachine::ActiveMachine(Machine &machine) : previous_(active) { active = &machine; }

ActiveMachine::~ActiveMachine() { active = previous_; }

// Null when nothing is bound on the calling thread.
Machine *active_machine() { return active; }

}  // namespace sim
