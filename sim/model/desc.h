// The machine description as values: sockets, coherent links, I/O chains
// with their devices, and the faults a description can inject. The rules of a
// well-formed description are in validate.h, stated once for every producer
// (the YAML loader, tests building descriptions in code).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class Family : uint8_t { F10h, F0Fh };

enum class FailureMode : uint8_t {
    None,
    Once,        // link failure [4] latched at reset, cleared by writing 1
    Persistent,  // stays set whatever is written
};

struct LinkFaults {
    FailureMode failure = FailureMode::None;
    uint8_t crc_errors = 0;  // link control [9:8] latched at reset (write-one-to-clear)
    // Init Complete, link control [5], after the reset; nullopt: as the link
    // came up (set on a connected link whose far end answers and that has no
    // persistent failure).
    std::optional<bool> init_complete;
};

// What one end of a link can do, as its registers report it.
struct LinkEndCaps {
    uint8_t width_in_code = 1;   // link control [18:16]: 0 = 8, 1 = 16, 4 = 2, 5 = 4 bits
    uint8_t width_out_code = 1;  // link control [22:20]
    uint16_t freq_cap = 0x007F;  // frequency register [31:16], bit c = code c
};

// One end of a coherent link: socket index (in description order) and link number
// (family 10h: 0 to 7, 4 to 7 being sublink 1 of links 0 to 3; family 0Fh: 0 to 2).
struct LinkEnd {
    uint8_t socket = 0;
    uint8_t link = 0;
    LinkEndCaps caps;
    LinkFaults faults;
    std::optional<uint32_t> link_type;  // raw B+0x18 value instead of "connected coherent"
};

struct CoherentLinkDesc {
    LinkEnd a;
    LinkEnd b;
};

// Northbridge clock as the registers read by the family 10h frequency limit give it.
struct NorthbridgeClock {
    uint8_t f3xd4_fid = 0x0A;   // F3xD4[4:0]
    bool f3x1fc_valid = false;  // F3x1FC[0]
    uint8_t f3x1fc_fid = 0;     // F3x1FC[6:2]
    uint8_t f3x1fc_offset = 0;  // F3x1FC[16:14]
    bool f3xa0_bit8 = false;    // F3xA0[8]
    bool halved = false;        // [16] of F4x1E0..F4x1F0 (set in F4x1E0)
};

struct SocketDesc {
    std::string name;
    Family family = Family::F10h;
    uint8_t cores = 4;              // cores present, 1 to 4: F3xE8[13:12] = cores - 1
    uint8_t disabled_cores = 0;     // F3x190[3:0], one bit per disabled core
    uint8_t mp_capability = 8;      // node count the part allows: 1, 2, 4 or 8 (F3xE8)
    uint8_t model_stepping = 0x02;  // F3xFC[7:0]
    NorthbridgeClock nb_clock;
    uint8_t sb_link = 0;                 // F0x64[10:8] at reset
    std::optional<uint32_t> cpuid_ecx;   // CPUID 0x80000008 ECX; default by family
    std::optional<uint8_t> stale_token;  // F0x60[19:16] left over from an earlier run
    // Raw register values that replace whatever the model would derive or reset
    // to, keyed by (function << 12) | offset.
    std::map<uint32_t, uint32_t> overrides;
};

struct DeviceLinkDesc {
    LinkEndCaps caps;
    LinkFaults faults;
    // The link's error and frequency-error flags [14:12] of its frequency and
    // error register, pending at reset (write-one-to-clear).
    uint8_t pending_errors = 0;
};

// One capability of a device's list, where it sits. A foreign capability is
// one the module has no use for (another capability ID, or a HyperTransport
// capability of another type): its header dword is given, the model fills in
// the next pointer [15:8].
struct CapabilityDesc {
    enum class Kind : uint8_t { Slave, Retry, Gen3, Foreign };
    Kind kind = Kind::Foreign;
    uint16_t offset = 0;  // 0x40 to 0xFC, dword aligned
    uint32_t header = 0;  // Foreign only
};

struct DeviceDesc {
    std::string name;
    uint32_t vendor_device_id = 0x00001022;  // register 0x00
    uint8_t unit_count = 1;                  // slave capability [25:21]
    uint8_t upstream_link = 0;               // the device's link that faces the host
    std::array<DeviceLinkDesc, 2> links;
    bool retry_capability = false;
    bool gen3_capability = false;
    // The revision ID of its slave capability (+0x0C [7:0]: major [7:5], minor
    // [4:0]); nullopt: 3.00 with a Retry Mode or Gen3 capability, 1.02 without.
    std::optional<uint8_t> ht_revision;
    // Faults.
    bool unit_id_sticks = true;    // false: writes to the base unit ID are ignored
    bool slave_capability = true;  // false: the capability list has no slave capability
    bool capability_loop = false;  // the last capability points back at the first
    // The capability list in list order, each at its offset, instead of the
    // default layout (slave 0x40, Retry Mode 0x60, Gen3 0x80, as the three
    // flags above say). With a list the flags keep their defaults.
    std::vector<CapabilityDesc> capabilities;
    // The last capability points back at this entry of the list (a list that
    // loops after its first entries); capability_loop is entry 0.
    std::optional<size_t> capability_loop_to;
};

struct ChainDesc {
    uint8_t socket = 0;
    uint8_t link = 0;
    LinkEndCaps host_caps;  // the processor end of the chain's first link
    LinkFaults host_faults;
    std::vector<DeviceDesc> devices;  // in chain order, nearest the processor first
    // A chain cut short: only this many devices answer (the rest sit behind a broken link).
    std::optional<size_t> reachable_devices;
};

// The bus numbers the host gives the chains, bus_start to bus_max: the
// post-run check holds the chains' bus ranges within them.
struct BusBounds {
    uint8_t start;
    uint8_t max;
};

struct MachineDesc {
    bool boot_processor = true;  // MSR 0x1B bit 8 of the caller (socket 0)
    std::vector<SocketDesc> sockets;
    std::vector<CoherentLinkDesc> links;
    std::vector<ChainDesc> chains;
};

}  // namespace sim
