// What a run must never do, whatever the machine and the host answer: the
// registers the module owns (the only ones it may write), the bound on its
// configuration accesses, and the checker that watches every access of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_case.h"
#include "model/machine.h"

namespace fuzz {

// ---- The registers the module owns ------------------------------------------
//
// Every configuration write of a run must land in one of these rows. They are
// all the registers that the module's phases write (src/: routing and node
// identity in discovery and the coherent finish, link failure clearing and
// stopping, configuration maps and link bus numbers in the chain phase, widths,
// frequencies, ganging, retry and Gen3 in the link phase, traffic distribution
// and buffers in tuning; on devices the unit ID, link settings, retry and
// Gen3 enables).
//
// `changeable` is the set of bits that a write may change against the value
// read just before it (a read-modify-write): F0x60, F0x68 and F0x6C share
// their dwords with bits the module does not own, and a routing entry written
// for a ninth target would land at F0x60 (F0x40 + 4 * 8) and beyond, changing
// bits outside the node ID, node count and token/core count fields.
enum class Target : uint8_t { Northbridge, Device };

struct OwnedRegister {
    Target target;
    uint8_t function;
    uint16_t first;  // offsets first, first + stride, ..., last
    uint16_t last;
    uint16_t stride;
    uint32_t changeable;
    bool whole;  // false: written only field by field, each write right after its read
    const char *name;
};

// Device capability offsets as the simulated device lays them out by
// default: slave capability at 0x40, Retry Mode at 0x60, Gen3 at 0x80. A
// device with a list of its own has its registers judged at the offset they
// hold in this layout (AccessChecker::set_machine).
constexpr uint16_t DEVICE_SLAVE = 0x40;
constexpr uint16_t DEVICE_RETRY = 0x60;
constexpr uint16_t DEVICE_GEN3 = 0x80;

// Link register block B of links 0-3 at F0x80 + 0x20 l, of links 4-7 at
// F4x80 + 0x20 (l - 4): its control (+0x04), frequency (+0x08), buffer counts
// (+0x10) and bus numbers (+0x14).
constexpr OwnedRegister OWNED_REGISTERS[] = {
    {Target::Northbridge, 0, 0x40, 0x5C, 4, ~0u, true, "routing entry F0x40 + 4t"},
    {Target::Northbridge, 0, 0x60, 0x60, 4, 0x001F0077u, false,
     "node ID, node count, token/cores F0x60"},
    {Target::Northbridge, 0, 0x68, 0x68, 4, 1u << 15, false, "limit nodes F0x68[15]"},
    {Target::Northbridge, 0, 0x6C, 0x6C, 4, 1u << 0, false, "routing disable F0x6C[0]"},
    {Target::Northbridge, 0, 0x84, 0xE4, 0x20, ~0u, true, "link control B+0x04, links 0-3"},
    {Target::Northbridge, 0, 0x88, 0xE8, 0x20, ~0u, true, "link frequency B+0x08, links 0-3"},
    {Target::Northbridge, 0, 0x90, 0xF0, 0x20, ~0u, true, "link buffer counts B+0x10, links 0-3"},
    {Target::Northbridge, 0, 0x94, 0xF4, 0x20, ~0u, true, "link bus numbers B+0x14, links 0-3"},
    {Target::Northbridge, 4, 0x84, 0xE4, 0x20, ~0u, true, "link control B+0x04, links 4-7"},
    {Target::Northbridge, 4, 0x88, 0xE8, 0x20, ~0u, true, "link frequency B+0x08, links 4-7"},
    {Target::Northbridge, 4, 0x90, 0xF0, 0x20, ~0u, true, "link buffer counts B+0x10, links 4-7"},
    {Target::Northbridge, 4, 0x94, 0xF4, 0x20, ~0u, true, "link bus numbers B+0x14, links 4-7"},
    {Target::Northbridge, 0, 0x130, 0x14C, 4, ~0u, true, "link retry F0x130 + 4l"},
    {Target::Northbridge, 0, 0x164, 0x164, 4, ~0u, true, "traffic distribution F0x164"},
    {Target::Northbridge, 0, 0x170, 0x18C, 4, ~0u, true, "link ganging and Gen3 F0x170 + 4l"},
    {Target::Northbridge, 1, 0xE0, 0xEC, 4, ~0u, true, "configuration maps F1xE0-EC"},
    {Target::Northbridge, 3, 0x148, 0x154, 4, ~0u, true, "link buffer tokens F3x148 + 4l"},
    {Target::Northbridge, 3, 0x70, 0x70, 4, ~0u, true, "request/crossbar buffers F3x70"},
    {Target::Northbridge, 3, 0x78, 0x78, 4, ~0u, true, "crossbar/request buffers F3x78"},
    {Target::Northbridge, 3, 0xDC, 0xDC, 4, ~0u, true, "link buffer settings F3xDC"},
    {Target::Device, 0, DEVICE_SLAVE, DEVICE_SLAVE, 4, ~0u, true, "slave capability: unit ID"},
    {Target::Device, 0, DEVICE_SLAVE + 0x04, DEVICE_SLAVE + 0x08, 4, ~0u, true,
     "slave capability: link 0/1 control"},
    {Target::Device, 0, DEVICE_SLAVE + 0x0C, DEVICE_SLAVE + 0x10, 4, ~0u, true,
     "slave capability: link 0/1 frequency"},
    {Target::Device, 0, DEVICE_RETRY + 0x04, DEVICE_RETRY + 0x04, 4, ~0u, true,
     "Retry Mode control"},
    {Target::Device, 0, DEVICE_GEN3 + 0x10, DEVICE_GEN3 + 0x20, 0x10, ~0u, true,
     "Gen3 link 0/1 control"},
};

inline const OwnedRegister *owned_register(Target target, uint8_t function, uint16_t offset) {
    for (const OwnedRegister &r : OWNED_REGISTERS) {
        if (r.target == target && r.function == function && offset >= r.first && offset <= r.last &&
            (offset - r.first) % r.stride == 0) {
            return &r;
        }
    }
    return nullptr;
}

// ---- The bound on configuration accesses -------------------------------------
//
// Every loop of the module is bounded by the fabric's limits (8 nodes, 8 links
// per node, 64 port pairs, 4 configuration maps, 48 capability steps, 16
// frequency codes) or by what the host hands it (a unit-ID list of at most
// MAX_UNIT_ID_LIST bytes here, at most MAX_TEMPLATES templates, which cost no
// access). Each term is the worst case of one step, counted as 0xCFC reads
// and writes (a read-modify-write is two); the sum is doubled so that the
// bound holds the module as it grows a little, while a loop that runs away
// (thousands of passes over a list that never ends) crosses it at once.
namespace bound {
constexpr uint64_t NODES = 8;
constexpr uint64_t LINKS = 8;
constexpr uint64_t PAIRS = 64;
constexpr uint64_t ENDS = 2 * PAIRS;
constexpr uint64_t MAPS = 4;
constexpr uint64_t RMW = 2;
// find_capability: per step the header, status and pointer reads and the
// capability dword; at most 48 steps.
constexpr uint64_t CAPABILITY_WALK = 48 * 4;
// Testing one link: failure check (link control read for CRC and failure,
// the write back, read again for failure and stopped), link type.
constexpr uint64_t LINK_TEST = 2 + RMW + 1;
// One probe of discovery: the link test, route, family key, token, MP
// capability, token write, default link (each register read once).
constexpr uint64_t PROBE = LINK_TEST + 1 + 1 + 1 + 1 + RMW + 1;
// Falling back to node 0: stop every link, route node 0 to itself.
constexpr uint64_t FALLBACK = LINKS * (1 + RMW) + NODES;
// Per node explored: routes opened towards it (a path of up to 8 hops, twice),
// route back, node ID, routing on, and every link probed.
constexpr uint64_t DISCOVERY = NODES * (2 * NODES + 1 + 2 + 2 * RMW + LINKS * PROBE) + FALLBACK;
// Matching writes every routing entry of every node once (targets 0-7 and
// the one above the fabric), or enables node 0's routing on failure.
constexpr uint64_t MATCHING = NODES * (NODES + 1) + RMW;
// The finish: cores read, totals and limit written on every node.
constexpr uint64_t FINISH = NODES * (3 + 3 * RMW);
// One device of an automatic walk: unit ID 0 probed, slave capability found,
// unit count, unit ID written, read back at the new ID with its Master Host.
constexpr uint64_t DEVICE = 1 + CAPABILITY_WALK + 1 + RMW + 1;
// A host unit-ID list: every byte may cost a capability walk and a write.
constexpr uint64_t UNIT_ID_LIST = MAX_UNIT_ID_LIST * (CAPABILITY_WALK + RMW + 1);
// One chain started: southbridge link, bus numbers of its link, a map on
// every node, and its list or the device that ends its walk.
constexpr uint64_t CHAIN_START = 1 + 2 * RMW + NODES + UNIT_ID_LIST + DEVICE;
// The chain phase: every link of every node tested, at most MAPS chains
// started (a chain needs a map), and at most PAIRS devices recorded.
constexpr uint64_t CHAIN_PHASE = NODES * LINKS * LINK_TEST + MAPS * CHAIN_START + PAIRS * DEVICE;
// The link phase: per end, its capabilities and the device ID, its settings
// (ganging, widths, frequency, retry and Gen3 enables, each a
// read-modify-write) and two capability walks for retry and Gen3; the
// northbridge clock of each node (about a dozen registers); the sublink
// frequency fixup (16 codes for each of 128 ends, each a read-modify-write).
constexpr uint64_t LINK_PHASE =
    ENDS * (8 + 6 * RMW + 2 * CAPABILITY_WALK) + ENDS * 16 * RMW + NODES * 16;
// Tuning: traffic distribution (two routing entries, buffer counts of three
// links) and every node's buffers (link types, settings, seven buffer count
// fields per link, the maps read back, one read each).
constexpr uint64_t TUNING =
    4 + 3 * 7 * RMW * 2 + NODES * (LINKS * (2 + RMW + 7 * RMW) + MAPS + 2 * RMW + NODES);
constexpr uint64_t SUM = DISCOVERY + MATCHING + FINISH + CHAIN_PHASE + LINK_PHASE + TUNING;
}  // namespace bound

constexpr uint64_t CONFIG_ACCESS_BOUND = 2 * bound::SUM;

// At most 64 port pairs: each end is handed to the host's port-set hook once
// and each device end to hook_device_caps once, each link to one of the two
// link-limit hooks once.
constexpr uint64_t MAX_PORT_SET_CALLS = 2 * bound::PAIRS;
constexpr uint64_t MAX_DEVICE_CAPS_CALLS = 2 * bound::PAIRS;
constexpr uint64_t MAX_LINK_LIMIT_CALLS = bound::PAIRS;

// ---- The checker --------------------------------------------------------------

// A violation found in the middle of a run that cannot go on (the access
// bound) stops the process at once: the module cannot be unwound.
[[noreturn]] inline void fail_now(const std::string &what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// The host's automatic bus numbering, against which every automatic range is
// held: each range starts at or above bus_start and below bus_max, holds no
// more than bus_increment buses (0 is 256), does not wrap (secondary at most
// subordinate) and overlaps no other automatic range.
struct BusSettings {
    uint8_t start = 0;
    uint8_t max = 0xFF;
    uint8_t increment = 0;
};

// Watches every 0xCFC access of a run, by its raw 0xCF8 index and by the
// register the access reached.
class AccessChecker {
  public:
    AccessChecker() = default;  // holds no range to bus settings
    explicit AccessChecker(BusSettings buses) : buses_(buses) {}

    // Device writes are then judged by the capability register they reach
    // in that machine (its first capability of each kind, registers in the
    // 256 bytes and not another capability's header), at the offset the
    // register holds in the default layout.
    void set_machine(const sim::Machine *machine) { machine_ = machine; }

    // The host's bus hook answered for the next chain: true when it handed
    // out the range, so that the map which follows is not automatic.
    void next_range_from_host(bool from_host) { next_range_from_host_ = from_host; }

    // Checks one access made with CF8 index `index`; `value` written or read.
    // The register reached is the one the index names: extended access on.
    void on_access(uint32_t index, bool write, uint32_t value) {
        on_access(index, (index & 0xFCu) | ((index >> 24) & 0xFu) << 8, write, value);
    }

    // As above, `reached` being the register offset the access reached: on
    // a processor without extended configuration access, register bits
    // [11:8] of the index are ignored. Writes are judged by the register
    // reached, since that is the one they change.
    void on_access(uint32_t index, uint16_t reached, bool write, uint32_t value,
                   const sim::Responder *responder = nullptr) {
        if (++accesses_ > CONFIG_ACCESS_BOUND) {
            fail_now("more than " + std::to_string(CONFIG_ACCESS_BOUND) +
                     " configuration accesses: the run does not end");
        }
        // Enable bit set, [30:28] (beyond the extended register number) and
        // [1:0] (below the dword) clear: the index of an address with bits
        // [31:28] or [1:0] set would have them.
        if ((index & 0x80000000u) == 0 || (index & 0x70000003u) != 0) {
            violation("access with CF8 index " + hex(index) +
                      ": enable clear, or bits [30:28] or [1:0] set");
        }
        const auto bus = static_cast<uint8_t>(index >> 16);
        const auto device = static_cast<uint8_t>((index >> 11) & 0x1F);
        const auto function = static_cast<uint8_t>((index >> 8) & 7);
        const auto offset = static_cast<uint16_t>(reached & 0xFFCu);
        const bool northbridge = bus == 0 && device >= 24;
        const std::string where = "bus " + std::to_string(bus) + " device " +
                                  std::to_string(device) + " function " + std::to_string(function) +
                                  " register " + hex(offset);

        // A northbridge device number above 31 cannot be encoded: 24 + 8
        // would wrap to device 0 of bus 0, or carry into the bus field (bus 1
        // device 0). So every access outside bus 0 devices 24-31 must go to
        // a bus that a configuration map of this run has given to a chain.
        if (!northbridge && !chain_bus(bus)) {
            violation("access to " + where + ": no chain of this run holds that bus");
        }

        if (write) {
            const OwnedRegister *owned = northbridge
                                             ? owned_register(Target::Northbridge, function, offset)
                                             : owned_device_register(function, offset, responder);
            if (owned == nullptr) {
                violation("write of " + hex(value) + " to " + where +
                          (northbridge ? " (northbridge)" : " (device)") +
                          ": not a register the module owns");
            } else if (!owned->whole && !(last_was_read_ && last_index_ == index)) {
                violation("write of " + hex(value) + " to " + owned->name + " (" + where +
                          "): written whole, where the module owns only some of its fields");
            } else if (last_was_read_ && last_index_ == index &&
                       ((last_value_ ^ value) & ~owned->changeable) != 0) {
                violation("write of " + hex(value) + " over " + hex(last_value_) + " to " +
                          owned->name + " (" + where + "): changes bits the module does not own");
            }
            if (northbridge && function == 1 && offset >= 0xE0 && offset <= 0xEC &&
                (value & 3) == 3) {
                const Range range{static_cast<uint8_t>(value >> 16),
                                  static_cast<uint8_t>(value >> 24)};
                maps_.push_back(range);
                // Node 0's map comes first of every node's: one chain's range.
                if (device == 24) {
                    if (buses_ && !next_range_from_host_) {
                        check_automatic_range(range);
                    }
                    next_range_from_host_ = false;
                }
            }
        }
        last_was_read_ = !write;
        last_index_ = index;
        last_value_ = value;
    }

    void violation(const std::string &what) {
        if (violations_.size() < 16) {
            violations_.push_back(what);
        }
    }

    uint64_t accesses() const { return accesses_; }
    const std::vector<std::string> &violations() const { return violations_; }

  private:
    const OwnedRegister *owned_device_register(uint8_t function, uint16_t offset,
                                               const sim::Responder *responder) const {
        if (machine_ == nullptr || responder == nullptr ||
            responder->kind != sim::Responder::Kind::Device) {
            return owned_register(Target::Device, function, offset);
        }
        const auto reg = machine_->capability_register(responder->chain, responder->device, offset);
        if (function != 0 || !reg) {
            return nullptr;
        }
        using K = sim::CapabilityDesc::Kind;
        const uint16_t base = reg->kind == K::Slave   ? DEVICE_SLAVE
                              : reg->kind == K::Retry ? DEVICE_RETRY
                                                      : DEVICE_GEN3;
        return owned_register(Target::Device, 0, static_cast<uint16_t>(base + reg->offset));
    }

    struct Range {
        uint8_t secondary;
        uint8_t subordinate;
    };

    void check_automatic_range(const Range &r) {
        const BusSettings &buses = *buses_;
        const std::string range = "automatic bus range " + hex(r.secondary) + " to " +
                                  hex(r.subordinate) + " (bus_start " + hex(buses.start) +
                                  ", bus_max " + hex(buses.max) + ", bus_increment " +
                                  hex(buses.increment) + ")";
        if (r.secondary > r.subordinate) {
            violation(range + ": wraps, the secondary bus above the subordinate bus");
        } else if (unsigned(r.subordinate - r.secondary) >= increment_buses()) {
            violation(range + ": more buses than bus_increment");
        }
        if (r.secondary < buses.start || r.secondary >= buses.max) {
            violation(range + ": starts outside bus_start to bus_max");
        }
        for (const Range &other : automatic_) {
            if (r.secondary <= other.subordinate && other.secondary <= r.subordinate) {
                violation(range + ": overlaps the automatic range " + hex(other.secondary) +
                          " to " + hex(other.subordinate));
            }
        }
        automatic_.push_back(r);
    }

    // The increment is a byte: 0 stands for 256 buses, the whole bus space.
    unsigned increment_buses() const {
        return buses_->increment == 0 ? 256u : unsigned{buses_->increment};
    }

    // The chain walk starts at the map's secondary bus even when a host range
    // is upside down, so that bus counts as well as the range.
    bool chain_bus(uint8_t bus) const {
        for (const Range &r : maps_) {
            if (bus == r.secondary || (bus >= r.secondary && bus <= r.subordinate)) {
                return true;
            }
        }
        return false;
    }

    uint64_t accesses_ = 0;
    const sim::Machine *machine_ = nullptr;
    std::optional<BusSettings> buses_;
    bool next_range_from_host_ = false;
    std::vector<Range> maps_;
    std::vector<Range> automatic_;
    bool last_was_read_ = false;
    uint32_t last_index_ = 0;
    uint32_t last_value_ = 0;
    std::vector<std::string> violations_;
};

}  // namespace fuzz
