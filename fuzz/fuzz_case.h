// Fuzz input of a whole run: a byte string decoded into a simulated machine
// and into the behaviour of every host hook. The decoder never fails: a byte
// reader hands out defaults once the input runs out, and every choice is
// taken modulo what is valid (link ends are picked among the free ones), so
// nearly every input gives a machine the simulator accepts.
//
// Shared by the run fuzz target and the regression tests that replay the
// inputs it found.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coherent/topology.h"
#include "htfabric/htfabric.h"
#include "model/machine.h"

namespace fuzz {

class ByteReader {
  public:
    ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t u8(uint8_t fallback = 0) { return pos_ < size_ ? data_[pos_++] : fallback; }
    uint16_t u16(uint16_t fallback = 0) {
        if (pos_ + 2 > size_) {
            pos_ = size_;
            return fallback;
        }
        return static_cast<uint16_t>(u8() | u8() << 8);
    }
    uint32_t u32(uint32_t fallback = 0) {
        if (pos_ + 4 > size_) {
            pos_ = size_;
            return fallback;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(u8()) << (8 * i);
        }
        return v;
    }
    // A number below n (n > 0); `fallback` once the input is used up.
    size_t below(size_t n, size_t fallback = 0) { return pos_ < size_ ? u8() % n : fallback % n; }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Limits of the decoder. Each bounds a loop of the module that the host or
// the machine drives, and the access bound (fuzz_checks.h) counts on them.
constexpr size_t MAX_COHERENT_LINKS = 16;
constexpr size_t MAX_CHAINS = 5;
constexpr size_t MAX_CHAIN_DEVICES = 32;
constexpr size_t MAX_UNIT_ID_LIST = 576;  // bytes of a host unit-ID list, end bytes included
constexpr size_t MAX_TEMPLATES = 6;
constexpr size_t MAX_ANSWERS = 8;  // answers of one hook, used in turn

// Bits of HostBehaviour::hooks: which hooks the host provides.
enum HookBit : uint16_t {
    HOOK_LINK_EXCLUDED = 1u << 0,
    HOOK_BUS_RANGE = 1u << 1,
    HOOK_UNIT_ID_LIST = 1u << 2,
    HOOK_DEVICE_CAPS = 1u << 3,
    HOOK_CPU_LINK_LIMITS = 1u << 4,
    HOOK_IO_LINK_LIMITS = 1u << 5,
    HOOK_REGANG_VETO = 1u << 6,
    HOOK_TRAFFIC_CUSTOM = 1u << 7,
    HOOK_BUFFERS_CUSTOM = 1u << 8,
    HOOK_DEVICE_PORT_SET = 1u << 9,
    HOOK_CPU_PORT_SET = 1u << 10,
    HOOK_NOTIFY = 1u << 11,
};

struct BusRangeAnswer {
    uint32_t result = 0;  // boolean: only the low byte counts
    bool sets_secondary = true;
    bool sets_subordinate = true;
    uint8_t secondary = 0;
    uint8_t subordinate = 0;
};

struct UnitIdAnswer {
    uint32_t result = 0;
    bool null_list = false;  // answers true but leaves the pointer null
    // Pairs part, 0xFF, chain part, 0xFF, and not a byte more: the list ends
    // right after its second end byte, wherever that falls.
    std::vector<uint8_t> list;
};

// New values for up to three in/out values of a hook; `change` false leaves them.
struct ValuesAnswer {
    bool change = false;
    uint8_t a = 0;
    uint8_t b = 0;
    uint16_t c = 0;  // a frequency mask, or a frequency code in its low byte
};

struct HostBehaviour {
    uint8_t bus_start = 0x20;
    uint8_t bus_max = 0xFF;
    uint8_t bus_increment = 0x20;
    uint16_t hooks = 0x0FFF;

    bool host_topology_list = false;  // false: null, the built-in list
    std::vector<std::vector<uint8_t>> templates;
    std::vector<int> builtin_entries;  // per list entry: built-in index, or -1 for templates[k]

    uint64_t excluded = 0;  // bit 8 * node + link
    uint32_t true_value = 1;
    uint32_t false_value = 0;  // low byte 0, maybe higher bits set

    std::vector<BusRangeAnswer> bus_ranges;
    std::vector<UnitIdAnswer> unit_id_lists;
    std::vector<ValuesAnswer> device_caps;
    std::vector<ValuesAnswer> cpu_limits;
    std::vector<ValuesAnswer> io_limits;
    std::vector<uint32_t> regang_vetoes;
    uint32_t traffic_custom = 0;
    uint8_t buffers_custom = 0;  // bit per node
    std::vector<ValuesAnswer> device_port_sets;
    std::vector<ValuesAnswer> cpu_port_sets;
};

struct FuzzCase {
    sim::MachineDesc machine;
    HostBehaviour host;
};

// Which machines the decoder builds. The run target takes every machine;
// the fabric target only machines that the module can bring up soundly, so
// that its run must end with a clean post-run check. `open_findings` asks for
// the machines the fabric decoder keeps out, as its inputs were found.
struct Scope {
    bool open_findings = false;
    bool sound_fabric = false;
    // Sound machines but for coherent links failed for good at one end only
    // (the explained target): the run must report what it cannot bring up.
    bool one_ended_failures = false;
};

namespace detail {

inline uint8_t max_links(sim::Family family) { return family == sim::Family::F10h ? 8 : 3; }

inline uint8_t width_code(ByteReader &r) {
    const uint8_t b = r.u8(1);
    if (b & 0x80) {
        return b & 7;  // any code, the undefined ones included
    }
    static constexpr uint8_t codes[4] = {0, 1, 4, 5};
    return codes[b & 3];
}

inline sim::LinkEndCaps decode_caps(ByteReader &r) {
    sim::LinkEndCaps caps;
    caps.width_in_code = width_code(r);
    caps.width_out_code = width_code(r);
    caps.freq_cap = r.u16(0x007F);
    return caps;
}

inline sim::LinkFaults decode_faults(ByteReader &r) {
    const uint8_t b = r.u8(0);
    sim::LinkFaults faults;
    switch (b & 0x0F) {
        case 1:
        case 2:
            faults.failure = sim::FailureMode::Once;
            break;
        case 3:
            faults.failure = sim::FailureMode::Persistent;
            break;
        default:
            break;
    }
    if (b & 0x10) {
        faults.crc_errors = static_cast<uint8_t>((b >> 5) & 3);
    }
    return faults;
}

// A free link of the socket, or -1 when it has none.
inline int take_free_link(ByteReader &r, const sim::MachineDesc &m,
                          std::vector<std::vector<bool>> &used, size_t socket) {
    std::vector<uint8_t> free;
    for (uint8_t l = 0; l < max_links(m.sockets[socket].family); ++l) {
        if (!used[socket][l]) {
            free.push_back(l);
        }
    }
    if (free.empty()) {
        return -1;
    }
    const uint8_t link = free[r.below(free.size())];
    used[socket][link] = true;
    return link;
}

// Registers worth overriding raw: the derived identity and clock registers,
// node ID, southbridge link and routing control, and a few link registers.
inline uint32_t override_key(ByteReader &r) {
    static constexpr uint32_t keys[] = {
        0x30E8, 0x3190, 0x30FC, 0x31FC, 0x30A0, 0x30D4, 0x41E0, 0x0060, 0x0064, 0x006C,
        0x0084, 0x0088, 0x0098, 0x00A4, 0x00B8, 0x00C4, 0x00D8, 0x4084, 0x4098, 0x0040,
    };
    const uint8_t b = r.u8(0);
    if (b & 0x80) {
        return (static_cast<uint32_t>(b % 5) << 12) | (r.u16(0) & 0xFFCu);
    }
    return keys[b % (sizeof keys / sizeof keys[0])];
}

inline sim::SocketDesc decode_socket(ByteReader &r, sim::Family family) {
    sim::SocketDesc s;
    s.family = family;
    s.cores = static_cast<uint8_t>(1 + r.below(4, 3));
    const uint8_t disabled = r.u8(0);
    s.disabled_cores = (disabled & 0x10) ? (disabled & 0x0F) : 0;
    static constexpr uint8_t mp[8] = {8, 8, 8, 8, 4, 2, 1, 8};
    s.mp_capability = mp[r.below(8)];
    s.model_stepping = r.u8(0x02);
    const uint8_t sb = r.u8(0);
    s.sb_link = (sb & 0x80) ? (sb & 7) : static_cast<uint8_t>(sb % max_links(family));
    const uint8_t token = r.u8(0);
    if (token & 0x10) {
        s.stale_token = token & 0x0F;
    }
    const uint8_t extras = r.u8(0);
    if (extras & 1) {
        // Any value: a processor that reports no extended configuration
        // space gets no access to a register at 0x100 or above.
        s.cpuid_ecx = r.u32(0);
    }
    if (extras & 2) {
        s.nb_clock.f3xd4_fid = r.u8(0x0A) & 0x1F;
        const uint8_t b = r.u8(0);
        s.nb_clock.f3x1fc_valid = b & 1;
        s.nb_clock.f3xa0_bit8 = b & 2;
        s.nb_clock.halved = b & 4;
        s.nb_clock.f3x1fc_offset = (b >> 3) & 7;
        s.nb_clock.f3x1fc_fid = r.u8(0) & 0x1F;
    }
    const size_t overrides = (extras >> 2) & 3;
    for (size_t i = 0; i < overrides; ++i) {
        const uint32_t key = override_key(r);
        s.overrides[key] = r.u32(0);
    }
    return s;
}

// Two capabilities of the module's kinds whose registers share a dword, the
// later one's header outside the earlier one's registers that the module
// uses (a Gen3 capability at 0x44 and a slave capability at 0x4C): the model
// keeps the earlier one's registers there, and the module, finding no header
// inside the later one's registers, programs it through them. Such lists are
// an open finding (tests/fuzz_regressions/open-fabric/), kept out of the
// decoder: the later capability of such a pair is dropped. Every other
// overlap is left in; the module takes a capability holding another header
// of the list as absent.
inline void keep_module_capabilities_apart(sim::DeviceDesc &dev) {
    using K = sim::CapabilityDesc::Kind;
    std::vector<sim::CapabilityDesc> kept;
    for (const sim::CapabilityDesc &c : dev.capabilities) {
        bool clash = false;
        for (const sim::CapabilityDesc &k : kept) {
            clash = clash || (c.kind != K::Foreign && k.kind != K::Foreign &&
                              c.offset < k.offset + sim::regs::capability_size(k.kind) &&
                              k.offset < c.offset + sim::regs::capability_size(c.kind));
        }
        if (!clash) {
            kept.push_back(c);
        }
    }
    dev.capabilities = std::move(kept);
}

// A device's own capability list (device flags [6:3] all set, which would
// otherwise be a device without a slave capability whose unit ID does not
// stick). One byte: [1:0] + 1 entries, [2] the last points back into the
// list at entry [4:3], [7] the unit ID does not stick. Per entry one byte:
// [1:0] the kind (slave, Retry Mode, Gen3, foreign; a module kind met twice
// is foreign), [3:2] where it sits: after the one before it (0x20 apart from
// 0x40), anywhere from 0x40 to 0xFC, near the end of the 256 bytes (0xE0 to
// 0xFC: its registers may pass 0xFF), or overlapping the one before it (4 to
// 16 bytes on); a foreign header is raw with [4], else one of FOREIGN_HEADERS
// by [7:5]. Two headers never share an offset.
inline void decode_capability_list(ByteReader &r, sim::DeviceDesc &dev, const Scope &scope) {
    // HyperTransport capabilities of the types the module has no use for (a
    // host interface, a type 11001 beside Retry Mode's 11000 and Gen3's
    // 11010, others), and a capability of another ID.
    static constexpr uint32_t FOREIGN_HEADERS[8] = {0x20000008, 0x40000008, 0x60000008, 0x80000008,
                                                    0xA0000008, 0xC8000008, 0xE0000008, 0x00000005};
    using K = sim::CapabilityDesc::Kind;
    const uint8_t b = r.u8(0);
    const size_t entries = 1 + (b & 3u);
    dev.unit_id_sticks = (b & 0x80) == 0;
    dev.capability_loop = false;
    bool seen[3] = {};
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t e = r.u8(0);
        sim::CapabilityDesc cap;
        cap.kind = static_cast<K>(e & 3u);
        if (cap.kind != K::Foreign) {
            const auto k = static_cast<size_t>(cap.kind);
            if (seen[k]) {
                cap.kind = K::Foreign;
            }
            seen[k] = true;
        }
        const unsigned previous = dev.capabilities.empty() ? 0x40u : dev.capabilities.back().offset;
        unsigned offset = 0x40;
        switch ((e >> 2) & 3u) {
            case 0:
                offset = 0x40 + 0x20 * i;
                break;
            case 1:
                offset = 0x40 + 4u * (r.u8(0) % 48u);
                break;
            case 2:
                offset = 0xFC - 4u * (r.u8(0) % 8u);
                break;
            default:
                offset = previous + 4u * (1u + r.u8(0) % 4u);
                break;
        }
        const auto taken = [&dev](unsigned at) {
            for (const sim::CapabilityDesc &c : dev.capabilities) {
                if (c.offset == at) {
                    return true;
                }
            }
            return false;
        };
        offset = 0x40 + (offset - 0x40) % 0xC0;
        while (taken(offset)) {
            offset = offset == 0xFC ? 0x40 : offset + 4;
        }
        cap.offset = static_cast<uint16_t>(offset);
        if (cap.kind == K::Foreign) {
            cap.header = (e & 0x10) ? r.u32(0x05) : FOREIGN_HEADERS[(e >> 5) & 7u];
            // A raw header that a walk would take for one of the module's
            // kinds is that kind: its ID is moved off 0x08.
            const uint32_t type = cap.header & 0xF80000FFu;
            if ((cap.header & 0xE00000FFu) == 0x08u || type == 0xC0000008u || type == 0xD0000008u) {
                cap.header ^= 1u;
            }
        }
        dev.capabilities.push_back(cap);
    }
    if (!scope.open_findings) {
        keep_module_capabilities_apart(dev);
    }
    if ((b & 4) && !dev.capabilities.empty()) {
        dev.capability_loop_to = ((b >> 3) & 3u) % dev.capabilities.size();
    }
}

// What the fabric target leaves out, each because the module cannot bring
// such a machine up soundly (the post-run check would rightly fail):
// - a southbridge field naming a coherent link: the chain phase enumerates
//   that link first whatever it is, and spends a map on it. The field is
//   moved to socket 0's first chain, or a link without a coherent link
//   (one of socket 0's coherent links is dropped when it has none free).
// - a link end without the 200 MHz code: every HyperTransport link runs at
//   200 MHz after a cold reset, and the module falls back to it when the
//   ends share no code. Bit 0 of every frequency capability is set.
// - a coherent link that has failed for good at one end only: the model
//   carries traffic over it from the sound end, which the hardware may not,
//   so a fabric routed over it need not be sound. A link failed for good
//   fails at both ends here. The findings once made with such links
//   (tests/fuzz_regressions/fabric/) are replayed with them kept, and the
//   explained target keeps them.
// - a run on a processor that is not the boot processor: it does nothing.
// - raw register values (overrides, link types of coherent links): they can
//   describe any state at all.
// - a stale discovery token of 1 to 7: it cannot be told from a node numbered
//   in this run (a limitation of the discovery, in the integration guide).
//   Tokens of 8 and above lie above every node number and stay.
inline void keep_to_a_sound_fabric(sim::MachineDesc &m, const Scope &scope) {
    m.boot_processor = true;
    for (sim::SocketDesc &s : m.sockets) {
        s.overrides.clear();
        if (s.stale_token && *s.stale_token < 8) {
            s.stale_token.reset();
        }
    }
    for (sim::CoherentLinkDesc &l : m.links) {
        l.a.link_type.reset();
        l.b.link_type.reset();
        l.a.caps.freq_cap |= 1u;
        l.b.caps.freq_cap |= 1u;
        if (!scope.open_findings && !scope.one_ended_failures &&
            (l.a.faults.failure == sim::FailureMode::Persistent ||
             l.b.faults.failure == sim::FailureMode::Persistent)) {
            l.a.faults.failure = l.b.faults.failure = sim::FailureMode::Persistent;
        }
    }
    for (sim::ChainDesc &c : m.chains) {
        c.host_caps.freq_cap |= 1u;
        for (sim::DeviceDesc &d : c.devices) {
            for (sim::DeviceLinkDesc &dl : d.links) {
                dl.caps.freq_cap |= 1u;
            }
        }
    }

    const auto coherent_at = [&m](uint8_t link) {
        for (size_t i = 0; i < m.links.size(); ++i) {
            const sim::CoherentLinkDesc &l = m.links[i];
            if ((l.a.socket == 0 && l.a.link == link) || (l.b.socket == 0 && l.b.link == link)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    sim::SocketDesc &boot = m.sockets[0];
    if (coherent_at(boot.sb_link) < 0) {
        return;
    }
    for (const sim::ChainDesc &c : m.chains) {
        if (c.socket == 0) {
            boot.sb_link = c.link;
            return;
        }
    }
    for (uint8_t link = 0; link < max_links(boot.family); ++link) {
        if (coherent_at(link) < 0) {
            boot.sb_link = link;
            return;
        }
    }
    m.links.erase(m.links.begin() + coherent_at(boot.sb_link));
}

inline sim::MachineDesc decode_machine(ByteReader &r, const Scope &scope) {
    sim::MachineDesc m;
    const uint8_t first = r.u8(0);
    m.boot_processor = (first & 0x0F) != 0x0F;
    const size_t sockets = 1 + r.below(8, 1);
    const uint8_t family_byte = r.u8(0);
    const sim::Family family = (family_byte & 1) ? sim::Family::F0Fh : sim::Family::F10h;
    const bool mixed = (family_byte & 0x0E) == 0x0E;
    for (size_t i = 0; i < sockets; ++i) {
        sim::Family f = family;
        if (mixed && (r.u8(0) & 1)) {
            f = f == sim::Family::F10h ? sim::Family::F0Fh : sim::Family::F10h;
        }
        m.sockets.push_back(decode_socket(r, f));
    }

    std::vector<std::vector<bool>> used(sockets, std::vector<bool>(8, false));
    const size_t links = r.below(MAX_COHERENT_LINKS, sockets - 1);
    for (size_t i = 0; i < links; ++i) {
        const size_t sa = r.below(sockets, i);
        const size_t sb = r.below(sockets, i + 1);
        const int la = take_free_link(r, m, used, sa);
        if (la < 0) {
            continue;
        }
        const int lb = take_free_link(r, m, used, sb);
        if (lb < 0) {
            used[sa][static_cast<size_t>(la)] = false;
            continue;
        }
        sim::CoherentLinkDesc link;
        link.a.socket = static_cast<uint8_t>(sa);
        link.a.link = static_cast<uint8_t>(la);
        link.b.socket = static_cast<uint8_t>(sb);
        link.b.link = static_cast<uint8_t>(lb);
        for (sim::LinkEnd *end : {&link.a, &link.b}) {
            end->caps = decode_caps(r);
            end->faults = decode_faults(r);
            const uint8_t type = r.u8(0);
            if (type & 0x40) {
                static constexpr uint32_t types[4] = {0x00, 0x07, 0x01, 0x13};
                end->link_type = (type & 0x80) ? r.u32(0) : types[type & 3];
            }
        }
        m.links.push_back(link);
    }

    const size_t chains = r.below(MAX_CHAINS, 1);
    for (size_t i = 0; i < chains; ++i) {
        sim::ChainDesc c;
        const size_t socket = r.below(sockets);
        const int link = take_free_link(r, m, used, socket);
        if (link < 0) {
            continue;
        }
        c.socket = static_cast<uint8_t>(socket);
        c.link = static_cast<uint8_t>(link);
        c.host_caps = decode_caps(r);
        c.host_faults = decode_faults(r);
        const uint8_t count = r.u8(2);
        const size_t devices = (count & 0x80) ? count % (MAX_CHAIN_DEVICES + 1) : count % 5;
        // [6]: every device after the first is a copy of it, so that long
        // chains (and full port lists) take few input bytes.
        const bool copies = (count & 0x40) != 0;
        for (size_t d = 0; d < devices; ++d) {
            if (copies && d > 0) {
                c.devices.push_back(c.devices.front());
                continue;
            }
            sim::DeviceDesc dev;
            dev.vendor_device_id = r.u32(0x00001022);
            const uint8_t units = r.u8(0);
            dev.unit_count = (units & 0x80) ? (units & 0x1F) : static_cast<uint8_t>(1 + units % 3);
            const uint8_t flags = r.u8(0);
            dev.upstream_link = flags & 1;
            if ((flags & 0x78) == 0x78) {
                decode_capability_list(r, dev, scope);
            } else {
                dev.retry_capability = flags & 2;
                dev.gen3_capability = flags & 4;
                dev.unit_id_sticks = (flags & 0x18) != 0x18;
                dev.slave_capability = (flags & 0x60) != 0x60;
                dev.capability_loop = (flags & 0x80) != 0;
            }
            for (sim::DeviceLinkDesc &l : dev.links) {
                l.caps = decode_caps(r);
                l.faults = decode_faults(r);
            }
            c.devices.push_back(dev);
        }
        const uint8_t reach = r.u8(0);
        if (reach & 0x80) {
            c.reachable_devices = (reach & 0x7F) % (c.devices.size() + 1);
        }
        m.chains.push_back(std::move(c));
    }
    if (scope.sound_fabric) {
        keep_to_a_sound_fabric(m, scope);
    }
    return m;
}

inline uint32_t bool_answer(ByteReader &r, const HostBehaviour &h) {
    return (r.u8(0) & 1) ? h.true_value : h.false_value;
}

inline ValuesAnswer decode_values(ByteReader &r) {
    ValuesAnswer v;
    const uint8_t b = r.u8(0);
    v.change = b & 1;
    if (v.change) {
        static constexpr uint8_t widths[8] = {2, 4, 8, 16, 8, 16, 0, 32};
        v.a = (b & 2) ? r.u8(0) : widths[(b >> 2) & 7];
        v.b = (b & 0x20) ? r.u8(0) : widths[(b >> 5) & 7];
        v.c = r.u16(0);
    }
    return v;
}

template <typename T, typename F>
std::vector<T> decode_answers(ByteReader &r, F one) {
    std::vector<T> answers(r.below(MAX_ANSWERS + 1));
    for (T &a : answers) {
        a = one();
    }
    return answers;
}

// A template: a built-in one mutated in a few bytes, or raw bytes; in both
// the node count byte is 1 to 8 and the length 1 + 2 N N.
inline std::vector<uint8_t> decode_template(ByteReader &r) {
    const uint8_t kind = r.u8(0);
    std::vector<uint8_t> t;
    if (kind & 1) {
        const TopologyGraph *const *list = nullptr;
        htfabric::builtin_topology_list(&list);
        const TopologyGraph *g = list[r.below(htfabric::BUILTIN_TOPOLOGY_COUNT)];
        t.assign(g, g + HT_TOPOLOGY_SIZE(g[0]));
        const size_t flips = (kind >> 1) & 7;
        for (size_t i = 0; i < flips; ++i) {
            const size_t at = 1 + r.u8(0) % (t.size() - 1);
            t[at] = r.u8(0);
        }
    } else {
        const uint8_t n = static_cast<uint8_t>(1 + (kind >> 1) % 8);
        t.resize(HT_TOPOLOGY_SIZE(n));
        t[0] = n;
        for (size_t i = 1; i < t.size(); ++i) {
            t[i] = r.u8(0xFF);
        }
    }
    return t;
}

// A host unit-ID list: [7:4] of `b` picks a body of 0 to 62 bytes, or (15)
// one of 63 to 573 bytes; the body may hold end bytes of its own. Two end
// bytes follow, and the list is cut right after its second end byte (any
// 0xFF ends its part): so a list may end in a pair cut short, an empty chain
// part, or a chain byte, and a read past its end leaves the allocation.
inline std::vector<uint8_t> decode_unit_id_list(ByteReader &r, uint8_t b) {
    const size_t k = b >> 4;
    const size_t length = k < 15 ? k * 62 / 14 : 63 + 2 * size_t{r.u8(0)};
    std::vector<uint8_t> list;
    for (size_t i = 0; i < length; ++i) {
        list.push_back(r.u8(0xFF));
    }
    list.push_back(0xFF);
    list.push_back(0xFF);
    size_t ends = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == 0xFF && ++ends == 2) {
            list.resize(i + 1);
            break;
        }
    }
    return list;
}

inline HostBehaviour decode_host(ByteReader &r) {
    HostBehaviour h;
    h.bus_start = r.u8(0x20);
    h.bus_max = r.u8(0xFF);
    h.bus_increment = r.u8(0x20);
    h.hooks = r.u16(0x0FFF);
    const uint8_t truth = r.u8(0);
    h.true_value = (truth & 1) ? (r.u32(1) | 1u) : 1u;
    h.false_value = (truth & 2) ? (r.u32(0) & ~0xFFu) : 0u;

    const uint8_t topo = r.u8(0);
    h.host_topology_list = topo & 1;
    if (h.host_topology_list) {
        const size_t entries = (topo >> 1) % (MAX_TEMPLATES + 1);
        for (size_t i = 0; i < entries; ++i) {
            const uint8_t e = r.u8(0);
            if (e & 1) {
                h.builtin_entries.push_back(
                    static_cast<int>((e >> 1) % htfabric::BUILTIN_TOPOLOGY_COUNT));
            } else {
                h.builtin_entries.push_back(-1 - static_cast<int>(h.templates.size()));
                h.templates.push_back(decode_template(r));
            }
        }
    }

    h.excluded = 0;
    const uint8_t excluded = r.u8(0);
    for (size_t i = 0; i < (excluded & 7u); ++i) {
        h.excluded |= uint64_t{1} << (r.u8(0) & 63);
    }

    h.bus_ranges = decode_answers<BusRangeAnswer>(r, [&] {
        BusRangeAnswer a;
        a.result = bool_answer(r, h);
        const uint8_t b = r.u8(0);
        a.sets_secondary = (b & 3) != 3;
        a.sets_subordinate = (b & 0x0C) != 0x0C;
        a.secondary = r.u8(0x40);
        a.subordinate = r.u8(0x4F);
        return a;
    });
    h.unit_id_lists = decode_answers<UnitIdAnswer>(r, [&] {
        UnitIdAnswer a;
        a.result = bool_answer(r, h);
        const uint8_t b = r.u8(0);
        a.null_list = (b & 0x0F) == 0x0F;
        a.list = decode_unit_id_list(r, b);
        return a;
    });
    h.device_caps = decode_answers<ValuesAnswer>(r, [&] { return decode_values(r); });
    h.cpu_limits = decode_answers<ValuesAnswer>(r, [&] { return decode_values(r); });
    h.io_limits = decode_answers<ValuesAnswer>(r, [&] { return decode_values(r); });
    h.regang_vetoes = decode_answers<uint32_t>(r, [&] { return bool_answer(r, h); });
    h.traffic_custom = bool_answer(r, h);
    h.buffers_custom = r.u8(0);
    h.device_port_sets = decode_answers<ValuesAnswer>(r, [&] { return decode_values(r); });
    h.cpu_port_sets = decode_answers<ValuesAnswer>(r, [&] { return decode_values(r); });
    return h;
}

// Bus numbers the automatic assignment hands out soundly: every range within
// bus_start to bus_max (bus_max is bus_start + k increments - 1, or 0xFF),
// none wrapping.
inline void decode_sound_buses(ByteReader &r, HostBehaviour &h) {
    h.bus_start = r.u8(0x20);
    h.bus_increment = static_cast<uint8_t>(1 + r.below(0x80, 0x1F));
    const unsigned last = h.bus_start + (1 + r.below(8, 3)) * unsigned{h.bus_increment} - 1;
    h.bus_max = static_cast<uint8_t>(last > 0xFF ? 0xFF : last);
}

}  // namespace detail

namespace detail {

inline FuzzCase decode_sound(const uint8_t *data, size_t size, Scope scope, uint16_t hooks) {
    ByteReader r(data, size);
    FuzzCase c;
    scope.sound_fabric = true;
    c.machine = decode_machine(r, scope);
    decode_sound_buses(r, c.host);
    c.host.hooks = hooks;
    return c;
}

}  // namespace detail

// A case of the fabric target: a machine the module can bring up soundly,
// sound bus settings, the built-in templates and no hooks at all.
inline FuzzCase decode_sound_case(const uint8_t *data, size_t size, bool open_findings = false) {
    Scope scope;
    scope.open_findings = open_findings;
    return detail::decode_sound(data, size, scope, 0);
}

// A case of the explained target: as a case of the fabric target, with
// coherent links that failed for good at one end only, and the event hook.
inline FuzzCase decode_explained_case(const uint8_t *data, size_t size) {
    Scope scope;
    scope.one_ended_failures = true;
    return detail::decode_sound(data, size, scope, HOOK_NOTIFY);
}

inline FuzzCase decode_case(const uint8_t *data, size_t size, const Scope &scope = {}) {
    ByteReader r(data, size);
    FuzzCase c;
    c.machine = detail::decode_machine(r, scope);
    c.host = detail::decode_host(r);
    return c;
}

}  // namespace fuzz
