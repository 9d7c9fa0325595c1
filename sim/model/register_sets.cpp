// The register sets of the simulated hardware, one table each. See
// registers.h for what a row holds; the machine builds its register files
// from these rows and the reports decode by them.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/registers.h"

namespace sim::regs {

namespace {

constexpr uint32_t ALL = 0xFFFFFFFFu;

// ---- Fields -------------------------------------------------------------

constexpr Field IDENTITY[] = {{"vendor ID", 15, 0, Show::Hex}, {"device ID", 31, 16, Show::Hex}};
constexpr Field STATUS[] = {CAPABILITY_LIST};
constexpr Field POINTER[] = {{"capabilities pointer", 7, 0, Show::Hex}};
// Every northbridge function is a host bridge (class 06 00 00) in a
// multi-function device (header type 0x80); the module reads neither.
constexpr Field CLASS_CODE[] = {{"revision ID", 7, 0, Show::Hex}, {"class code", 31, 8, Show::Hex}};
constexpr Field HEADER_TYPE[] = {{"header type", 23, 16, Show::Hex}};
constexpr uint32_t HOST_BRIDGE = 0x060000u << 8;
constexpr uint32_t MULTI_FUNCTION = HEADER_TYPE[0].put(0, 0x80);

constexpr Field ROUTE_10H[] = {{"request", 8, 0, Show::Route},
                               {"response", 17, 9, Show::Route},
                               {"broadcast", 26, 18, Show::Route}};
constexpr Field ROUTE_0FH[] = {{"request", 3, 0, Show::Route},
                               {"response", 11, 8, Show::Route},
                               {"broadcast", 19, 16, Show::Route}};
constexpr RouteFields ROUTE_FIELDS_10H{ROUTE_10H[0], ROUTE_10H[1], ROUTE_10H[2]};
constexpr RouteFields ROUTE_FIELDS_0FH{ROUTE_0FH[0], ROUTE_0FH[1], ROUTE_0FH[2]};

constexpr Field NODE_ID_FIELDS[] = {NODE_ID, NODE_COUNT, CORE_COUNT};
constexpr Field SB_LINK[] = {{"southbridge link", 10, 8}};
constexpr Field LIMITS[] = {NODE_LIMIT};
constexpr Field ROUTING[] = {ROUTING_DISABLED, DEFAULT_LINK, DEFAULT_SUBLINK};
constexpr Field CONFIG_MAP_FIELDS[] = {MAP_ENABLE, MAP_NODE, MAP_LINK, MAP_SECONDARY,
                                       MAP_SUBORDINATE};

constexpr Field CAPABILITIES_10H[] = {{"cores present", 13, 12, Show::PlusOne},
                                      {"MP capability", 18, 16}};
constexpr Field CAPABILITIES_0FH[] = {{"cores present", 13, 12, Show::PlusOne},
                                      {"MP capability", 2, 1}};
constexpr Field DISABLED_CORES[] = {{"disabled cores", 3, 0, Show::Hex}};
constexpr Field CPUID_FAMILY[] = {{"model and stepping", 7, 0, Show::Hex},
                                  {"base family", 11, 8, Show::Hex},
                                  {"extended family", 27, 20, Show::Hex}};
constexpr Field NB_CLOCK_1FC[] = {
    {"valid", 0, 0, Show::Flag}, {"clock ID", 6, 2}, {"offset", 16, 14}};
constexpr Field NB_CLOCK_A0[] = {{"bit 8", 8, 8, Show::Flag}};
constexpr Field NB_CLOCK_D4[] = {{"clock ID", 4, 0}};
constexpr Field NB_CLOCK_HALVED[] = {{"halved", 16, 16, Show::Flag}};

constexpr Field HEADER[] = {CAPABILITY_ID, NEXT_CAPABILITY, CAPABILITY_TYPE};
constexpr Field INIT_COMPLETE{"init complete", 5, 5, Show::Flag};
constexpr Field LINK_CONTROL_FIELDS[] = {{"link failure", 4, 4, Show::Flag},
                                         INIT_COMPLETE,
                                         {"end of chain", 6, 6, Show::Flag},
                                         {"transmitter off", 7, 7, Show::Flag},
                                         {"CRC errors", 9, 8, Show::Hex},
                                         WIDTH_IN_CAP,
                                         WIDTH_OUT_CAP,
                                         WIDTH_IN,
                                         WIDTH_OUT};
constexpr uint32_t LINK_FAILURE = 1u << 4;
constexpr uint32_t LINK_STOPPED = 0x3u << 6;  // end of chain, transmitter off
constexpr uint32_t LINK_CRC = 0x3u << 8;
constexpr uint32_t WIDTH_CAPS = 0x77u << 16;
constexpr uint32_t UNCONNECTED_WIDTHS = WIDTH_IN.put(WIDTH_OUT.put(0, 7), 7);  // no width
constexpr uint32_t FREQUENCY_CAPS = 0xFFFFu << 16;
constexpr uint32_t DEVICE_LINK_ERRORS = 0x7u << 12;
// The HyperTransport revision ID of a link capability, read-only: [7:5] major,
// [4:0] minor. Processor links read their family's; a device's slave
// capability holds it in its link 0 frequency dword.
constexpr Field HT_REVISION{"revision ID", 7, 0, Show::Hex};
constexpr uint32_t REVISION_1_02 = 0x22, REVISION_3_00 = 0x60;
constexpr Field LINK_FREQUENCY_FIELDS[] = {HT_REVISION, FREQUENCY, FREQUENCY_CAP};
constexpr Field DEVICE_LINK_ERRORS_FIELD{"errors", 14, 12, Show::Hex};
constexpr Field DEVICE_FREQUENCY_FIELDS[] = {FREQUENCY, DEVICE_LINK_ERRORS_FIELD, FREQUENCY_CAP};
constexpr Field BUS_NUMBERS[] = {
    {"primary bus", 7, 0, Show::Hex}, LINK_SECONDARY_BUS, {"subordinate bus", 23, 16, Show::Hex}};
constexpr Field LINK_RETRY_FIELDS[] = {LINK_RETRY};
constexpr Field LINK_EXTENDED[] = {LINK_GANGED, LINK_GEN3};
constexpr Field RETRY_CONTROL_FIELDS[] = {RETRY_ENABLE[0], RETRY_ENABLE[1]};
constexpr Field GEN3_CONTROL_FIELDS[] = {GEN3_ENABLE};
// Tuning: the links of a two-node system that share the traffic between the
// two nodes, and how each link's buffers are divided among the traffic classes.
constexpr Field TRAFFIC_DISTRIBUTION[] = {{"distribution control", 15, 0, Show::Hex},
                                          {"distribution links", 23, 16, Show::Hex}};
constexpr Field LINK_BUFFER_TOKENS[] = {{"link tokens", 7, 0, Show::Hex},
                                        {"ganged link tokens", 15, 14, Show::Hex},
                                        {"upper link tokens", 23, 16, Show::Hex}};
constexpr Field LINK_BUFFER_SETTINGS[] = {{"link 0 buffer setting", 5, 0, Show::Hex},
                                          {"link 1 buffer setting", 13, 8, Show::Hex},
                                          {"link 2 buffer setting", 21, 16, Show::Hex}};
constexpr Field LINK_BUFFER_COUNT_FIELDS[] = {
    {"request buffers", 3, 0},        {"posted request buffers", 7, 4},
    {"response buffers", 11, 8},      {"probe buffers", 15, 12},
    {"request data buffers", 18, 16}, {"posted data buffers", 22, 20},
    {"response data buffers", 26, 24}};
constexpr Field LINK_TO_CROSSBAR[] = {{"link-to-crossbar buffers", 31, 28}};
constexpr Field CROSSBAR_TO_LINK[] = {{"crossbar-to-link buffers", 14, 8, Show::Hex}};
constexpr Field LINK_TYPE_FIELDS[] = {{"link type", 4, 0, Show::Hex}};
constexpr Field SLAVE_HEADER[] = {CAPABILITY_ID, NEXT_CAPABILITY, BASE_UNIT_ID,
                                  UNIT_COUNT,    MASTER_HOST,     CAPABILITY_TYPE};

// ---- Derived reset values --------------------------------------------------

ResetValue identity(const ResetInput &in) {
    const uint32_t device_id = (in.family == Family::F10h ? 0x1200u : 0x1100u) + in.function;
    return {device_id << 16 | 0x1022u};
}

ResetValue route_entry_reset(const ResetInput &in) {
    // Every target points at the node itself in all three fields.
    const RouteFields &f = route_fields(in.family);
    return {f.request.put(f.response.put(f.broadcast.put(0, 1), 1), 1)};
}

ResetValue node_id_reset(const ResetInput &in) {
    // A token left over from an earlier run sits in [19:16].
    return {static_cast<uint32_t>(in.socket->stale_token.value_or(0) & 0xF) << 16};
}

ResetValue sb_link_reset(const ResetInput &in) { return {SB_LINK[0].put(0, in.socket->sb_link)}; }

// F3xE8: cores present, and the MP capability. Family 10h: [18:16] = v with
// 8 >> (v & 3) the node count. Family 0Fh: [2:1], 0 = 1 node, 1 = 2 nodes,
// 2 = 8 nodes; it has no code for 4, so a part described as allowing 4 reads
// as allowing 8.
ResetValue capabilities_reset(const ResetInput &in) {
    const SocketDesc &s = *in.socket;
    const bool f10 = in.family == Family::F10h;
    uint32_t mp;
    if (f10) {
        mp = s.mp_capability == 8 ? 0 : s.mp_capability == 4 ? 1 : s.mp_capability == 2 ? 2 : 3;
    } else {
        mp = s.mp_capability == 1 ? 0 : s.mp_capability == 2 ? 1 : 2;
    }
    const Field *fields = f10 ? CAPABILITIES_10H : CAPABILITIES_0FH;
    return {fields[1].put(fields[0].put(0, s.cores - 1u), mp)};
}

ResetValue disabled_cores_reset(const ResetInput &in) { return {in.socket->disabled_cores & 0xFu}; }

ResetValue cpuid_family_reset(const ResetInput &in) {
    const uint32_t extended = in.family == Family::F10h ? 0x01u : 0x00u;
    return {extended << 20 | 0xFu << 8 | in.socket->model_stepping};
}

ResetValue nb_clock_1fc_reset(const ResetInput &in) {
    const NorthbridgeClock &nb = in.socket->nb_clock;
    return {(nb.f3x1fc_valid ? 1u : 0u) | (nb.f3x1fc_fid & 0x1Fu) << 2 |
            (nb.f3x1fc_offset & 7u) << 14};
}

ResetValue nb_clock_a0_reset(const ResetInput &in) {
    return {in.socket->nb_clock.f3xa0_bit8 ? 1u << 8 : 0u};
}

ResetValue nb_clock_d4_reset(const ResetInput &in) {
    return {in.socket->nb_clock.f3xd4_fid & 0x1Fu};
}

// Only the first of F4x1E0 to F4x1F0 carries the halved clock.
ResetValue nb_clock_halved_reset(const ResetInput &in) {
    return {in.index == 0 && in.socket->nb_clock.halved ? 1u << 16 : 0u};
}

// The link blocks of a function form its capability list, up to the
// family's last link there (family 0Fh: links 0 to 2).
ResetValue link_header_reset(const ResetInput &in) {
    const unsigned sub = in.link & 3;
    const bool last = sub == 3 || in.link + 1 >= max_links(in.family);
    const uint32_t next = last ? 0u : LINK_BLOCK + LINK_BLOCK_STRIDE * (sub + 1u);
    return {0x20000008u | next << 8};
}

// The width a direction of a link runs at after a cold reset: the narrower
// of 8 bits and what both ends can do (a far end that is not there limits
// nothing). A capability code that names no width leaves code 0.
uint32_t reset_width(uint32_t own_code, uint32_t far_code) {
    unsigned bits = 8;
    uint32_t code = 0;
    for (const uint32_t c : {own_code & 7u, far_code & 7u}) {
        const unsigned b = width_code_bits(c);
        if (b != 0 && b < bits) {
            bits = b;
            code = c;
        }
    }
    return code;
}

// Link control of one end. Without caps the link is unconnected and reads as
// the hardware leaves such a link: end of chain and transmitter off set, width
// capabilities and widths of code 7 (no width: nothing came up on it), and on
// family 0Fh link failure set as well; there the flag is a live state of the
// dead link, so a written 1 does not clear it. On family 10h it is clear, and
// a written 1 clears it (it never sets it). Init Complete is set on a link
// that came up: connected, its far end answering, no persistent failure.
ResetValue link_control_reset(const ResetInput &in) {
    if (in.caps == nullptr) {
        const uint32_t failure = in.family == Family::F0Fh ? LINK_FAILURE : 0u;
        return {LINK_STOPPED | WIDTH_CAPS | UNCONNECTED_WIDTHS | failure, failure};
    }
    const bool failed = in.faults->failure != FailureMode::None;
    const bool persistent = in.faults->failure == FailureMode::Persistent;
    uint32_t value = (in.caps->width_in_code & 7u) << 16 | (in.caps->width_out_code & 7u) << 20 |
                     (failed ? LINK_FAILURE : 0u) | (in.faults->crc_errors & 3u) << 8;
    value = WIDTH_IN.put(
        value, reset_width(in.caps->width_in_code, in.peer ? in.peer->width_out_code : 0u));
    value = WIDTH_OUT.put(
        value, reset_width(in.caps->width_out_code, in.peer ? in.peer->width_in_code : 0u));
    const bool up = in.peer != nullptr && !persistent;
    value = INIT_COMPLETE.put(value, in.faults->init_complete.value_or(up) ? 1u : 0u);
    return {value, persistent ? LINK_FAILURE : 0u};
}

uint32_t family_revision(Family family) {
    return family == Family::F10h ? REVISION_3_00 : REVISION_1_02;
}

ResetValue link_frequency_reset(const ResetInput &in) {
    return {(in.caps ? static_cast<uint32_t>(in.caps->freq_cap) << 16 : 0u) |
            family_revision(in.family)};
}

ResetValue link_type_reset(const ResetInput &in) { return {in.caps ? in.link_type : 0u}; }

ResetValue device_identity_reset(const ResetInput &in) { return {in.device->vendor_device_id}; }

ResetValue device_status_reset(const ResetInput &in) {
    return {in.first_capability != 0 ? CAPABILITY_LIST.mask() : 0u};
}

ResetValue capability_pointer_reset(const ResetInput &in) { return {in.first_capability}; }

ResetValue slave_header_reset(const ResetInput &in) {
    const DeviceDesc &d = *in.device;
    return {UNIT_COUNT.put(NEXT_CAPABILITY.put(0x08u, in.next_capability), d.unit_count),
            d.unit_id_sticks ? 0u : BASE_UNIT_ID.mask()};
}

// A device's link 0 and 1: the row's instance is the link.
ResetValue device_link_control_reset(const ResetInput &in) {
    ResetInput link = in;
    link.caps = &in.device->links[in.index].caps;
    link.faults = &in.device->links[in.index].faults;
    link.peer = in.device_peer[in.index];
    return link_control_reset(link);
}

// A device without a word of its own is of the revision its capabilities
// imply: 3.00 with Retry Mode or Gen3, 1.02 without.
uint8_t device_revision(const DeviceDesc &device) {
    if (device.ht_revision) {
        return *device.ht_revision;
    }
    for (const CapabilityDesc &cap : capability_layout(device)) {
        if (cap.kind == CapabilityDesc::Kind::Retry || cap.kind == CapabilityDesc::Kind::Gen3) {
            return REVISION_3_00;
        }
    }
    return REVISION_1_02;
}

// A device's link 0 and 1: the row's instance is the link. Link 0's dword
// also holds the capability's revision ID [7:0], read-only; link 1's [7:0] is
// another register (storage here).
ResetValue device_link_frequency_reset(const ResetInput &in) {
    const DeviceLinkDesc &link = in.device->links[in.index];
    const uint32_t value = static_cast<uint32_t>(link.caps.freq_cap) << 16 |
                           DEVICE_LINK_ERRORS_FIELD.put(0, link.pending_errors);
    if (in.index != 0) {
        return {value};
    }
    return {value | device_revision(*in.device), HT_REVISION.mask()};
}

ResetValue retry_header_reset(const ResetInput &in) {
    return {NEXT_CAPABILITY.put(0xC0000008u, in.next_capability)};
}

ResetValue gen3_header_reset(const ResetInput &in) {
    return {NEXT_CAPABILITY.put(0xD0000008u, in.next_capability)};
}

ResetValue foreign_header_reset(const ResetInput &in) {
    return {NEXT_CAPABILITY.put(in.capability_header, in.next_capability)};
}

// ---- The tables ----------------------------------------------------------

using S = Section;

// Rows common to both families. Registers no row names are storage, reset 0.
constexpr RegisterRow NORTHBRIDGE_COMMON[] = {
    {0, 0x00, "function 0 identity", 0, identity, ALL, 0, IDENTITY, S::Identity},
    {1, 0x00, "function 1 identity", 0, identity, ALL, 0, IDENTITY, S::Identity},
    {2, 0x00, "function 2 identity", 0, identity, ALL, 0, IDENTITY, S::Identity},
    {3, 0x00, "function 3 identity", 0, identity, ALL, 0, IDENTITY, S::Identity},
    // Function 0 lists the link blocks as its capabilities.
    {0, 0x08, "class code", HOST_BRIDGE, nullptr, ALL, 0, CLASS_CODE},
    {1, 0x08, "class code", HOST_BRIDGE, nullptr, ALL, 0, CLASS_CODE},
    {2, 0x08, "class code", HOST_BRIDGE, nullptr, ALL, 0, CLASS_CODE},
    {3, 0x08, "class code", HOST_BRIDGE, nullptr, ALL, 0, CLASS_CODE},
    {0, 0x0C, "header type", MULTI_FUNCTION, nullptr, HEADER_TYPE[0].mask(), 0, HEADER_TYPE},
    {1, 0x0C, "header type", MULTI_FUNCTION, nullptr, HEADER_TYPE[0].mask(), 0, HEADER_TYPE},
    {2, 0x0C, "header type", MULTI_FUNCTION, nullptr, HEADER_TYPE[0].mask(), 0, HEADER_TYPE},
    {3, 0x0C, "header type", MULTI_FUNCTION, nullptr, HEADER_TYPE[0].mask(), 0, HEADER_TYPE},
    {0, 0x04, "status", CAPABILITY_LIST.mask(), nullptr, CAPABILITY_LIST.mask(), 0, STATUS},
    {0, 0x34, "capabilities pointer", LINK_BLOCK, nullptr, 0xFF, 0, POINTER},
    {0, NODE_ID_REGISTER, "node ID", 0, node_id_reset, 0, 0, NODE_ID_FIELDS, S::Coherent},
    {0, 0x64, "southbridge link", 0, sb_link_reset, 0, 0, SB_LINK, S::Coherent},
    {0, 0x68, "node limits", 0, nullptr, 0, 0, LIMITS, S::Coherent},
    {0, ROUTING_CONTROL, "routing control", ROUTING_DISABLED.mask(), nullptr, 0, 0, ROUTING,
     S::Coherent},
    {1, CONFIG_MAP, "configuration map", 0, nullptr, 0, 0, CONFIG_MAP_FIELDS, S::Chains, 4},
    {3, 0x190, "disabled cores", 0, disabled_cores_reset, ALL, 0, DISABLED_CORES},
    {3, 0xFC, "CPUID family", 0, cpuid_family_reset, ALL, 0, CPUID_FAMILY},
    {3, 0x1FC, "northbridge clock", 0, nb_clock_1fc_reset, ALL, 0, NB_CLOCK_1FC},
    {3, 0xA0, "northbridge clock", 0, nb_clock_a0_reset, ALL, 0, NB_CLOCK_A0},
    {3, 0xD4, "northbridge clock", 0, nb_clock_d4_reset, ALL, 0, NB_CLOCK_D4},
    // Link enables and tuning: storage. The report shows them in its tuning
    // and link-enable section (F0x130 and F0x170 are indexed by link 0 to 7,
    // F3x148 by link 0 to 3).
    {0, LINK_RETRY_CONTROL, "link enable control", 0, nullptr, 0, 0, LINK_RETRY_FIELDS, S::Tuning,
     8},
    {0, 0x164, "traffic distribution", 0, nullptr, 0, 0, TRAFFIC_DISTRIBUTION, S::Tuning},
    {0, LINK_EXTENDED_CONTROL, "link extended control", 0, nullptr, 0, 0, LINK_EXTENDED, S::Tuning,
     8},
    {3, 0x70, "link-to-crossbar buffers", 0, nullptr, 0, 0, LINK_TO_CROSSBAR, S::Tuning},
    {3, 0x78, "crossbar-to-link buffers", 0, nullptr, 0, 0, CROSSBAR_TO_LINK, S::Tuning},
    {3, 0xDC, "link buffer settings", 0, nullptr, 0, 0, LINK_BUFFER_SETTINGS, S::Tuning},
    {3, 0x148, "link buffer tokens", 0, nullptr, 0, 0, LINK_BUFFER_TOKENS, S::Tuning, 4},
};

// Family 10h has a function 4 (links 4 to 7, that is sublink 1 of links 0
// to 3, and more of the northbridge clock); family 0Fh has functions 0 to 3.
constexpr RegisterRow NORTHBRIDGE_10H[] = {
    {4, 0x00, "function 4 identity", 0, identity, ALL, 0, IDENTITY, S::Identity},
    {4, 0x08, "class code", HOST_BRIDGE, nullptr, ALL, 0, CLASS_CODE},
    {4, 0x0C, "header type", MULTI_FUNCTION, nullptr, HEADER_TYPE[0].mask(), 0, HEADER_TYPE},
    {4, 0x1E0, "northbridge clock", 0, nb_clock_halved_reset, ALL, 0, NB_CLOCK_HALVED, S::Identity,
     5},
    {0, ROUTE_ENTRY, "routing entry", 0, route_entry_reset, 0, 0, ROUTE_10H, S::Coherent, 8},
    {3, 0xE8, "northbridge capabilities", 0, capabilities_reset, ALL, 0, CAPABILITIES_10H},
};

// Family 0Fh has no extended configuration access: a write meant for F0x130 +
// 4l or F0x170 + 4l reaches F0x30 + 4l or F0x70 + 4l (links 0 to 2), as on
// the hardware. F0x34 is the capabilities pointer; the others are storage,
// declared so that the report names what reached them.
constexpr RegisterRow NORTHBRIDGE_0FH[] = {
    {0, ROUTE_ENTRY, "routing entry", 0, route_entry_reset, 0, 0, ROUTE_0FH, S::Coherent, 8},
    {3, 0xE8, "northbridge capabilities", 0, capabilities_reset, ALL, 0, CAPABILITIES_0FH},
    {0,
     0x30,
     "reserved, reached by F0x130 without extended access",
     0,
     nullptr,
     0,
     0,
     {},
     S::Links},
    {0,
     0x38,
     "reserved, reached by F0x138 without extended access",
     0,
     nullptr,
     0,
     0,
     {},
     S::Links},
    {0,
     0x70,
     "reserved, reached by F0x170 + 4l without extended access",
     0,
     nullptr,
     0,
     0,
     {},
     S::Links,
     3},
};

constexpr RegisterRow LINK_BLOCK_ROWS[] = {
    {0, 0x00, "link capability header", 0, link_header_reset, ALL, 0, HEADER, S::Links},
    {0, LINK_CONTROL, "link control", 0, link_control_reset, WIDTH_CAPS | INIT_COMPLETE.mask(),
     LINK_CRC | LINK_FAILURE, LINK_CONTROL_FIELDS, S::Links},
    {0, LINK_FREQUENCY, "link frequency", 0, link_frequency_reset,
     FREQUENCY_CAPS | HT_REVISION.mask(), 0, LINK_FREQUENCY_FIELDS, S::Links},
    {0, 0x10, "link buffer counts", 0, nullptr, 0, 0, LINK_BUFFER_COUNT_FIELDS, S::Tuning},
    {0, LINK_BUS_NUMBERS, "link bus numbers", 0, nullptr, 0, 0, BUS_NUMBERS, S::Chains},
    {0, LINK_TYPE, "link type", 0, link_type_reset, ALL, 0, LINK_TYPE_FIELDS, S::Links},
};

constexpr RegisterRow DEVICE_HEADER_ROWS[] = {
    {0, 0x00, "identity", 0, device_identity_reset, ALL, 0, IDENTITY, S::Identity},
    {0, DEVICE_STATUS, "status", 0, device_status_reset, CAPABILITY_LIST.mask(), 0, STATUS},
    {0, CAPABILITY_POINTER, "capabilities pointer", 0, capability_pointer_reset, 0xFF, 0, POINTER},
};

constexpr RegisterRow SLAVE_ROWS[] = {
    {0, 0x00, "slave capability", 0, slave_header_reset,
     0xFFFFu | UNIT_COUNT.mask() | MASTER_HOST.mask() | CAPABILITY_TYPE.mask(), 0, SLAVE_HEADER,
     S::Chains},
    {0, 0x04, "link control", 0, device_link_control_reset, WIDTH_CAPS | INIT_COMPLETE.mask(),
     LINK_CRC | LINK_FAILURE, LINK_CONTROL_FIELDS, S::Links, 2},
    {0, 0x0C, "link frequency and errors", 0, device_link_frequency_reset, FREQUENCY_CAPS,
     DEVICE_LINK_ERRORS, DEVICE_FREQUENCY_FIELDS, S::Links, 2},
};

constexpr RegisterRow RETRY_ROWS[] = {
    {0, 0x00, "retry mode capability", 0, retry_header_reset, ALL, 0, HEADER, S::Links},
    {0, RETRY_CONTROL, "retry control", 0, nullptr, 0, 0, RETRY_CONTROL_FIELDS, S::Links},
};

// Link 0 and 1 Gen3 control at +0x10 and +0x20: the row's instance is the link.
constexpr RegisterRow GEN3_ROWS[] = {
    {0, 0x00, "Gen3 capability", 0, gen3_header_reset, ALL, 0, HEADER, S::Links},
    {0, gen3_link_control(0), "Gen3 link control", 0, nullptr, 0, 0, GEN3_CONTROL_FIELDS, S::Links,
     2, 0x10},
};

constexpr RegisterRow FOREIGN_ROWS[] = {
    {0, 0x00, "capability", 0, foreign_header_reset, ALL, 0, HEADER, S::Identity},
};

constexpr RegisterSet NORTHBRIDGE_SETS_10H[] = {{"northbridge", NORTHBRIDGE_COMMON},
                                                {"northbridge (family 10h)", NORTHBRIDGE_10H}};
constexpr RegisterSet NORTHBRIDGE_SETS_0FH[] = {{"northbridge", NORTHBRIDGE_COMMON},
                                                {"northbridge (family 0Fh)", NORTHBRIDGE_0FH}};
constexpr RegisterSet LINK_BLOCK_SET{"processor link block", LINK_BLOCK_ROWS};
constexpr RegisterSet DEVICE_HEADER_SET{"device header", DEVICE_HEADER_ROWS};
constexpr RegisterSet SLAVE_SET{"slave capability", SLAVE_ROWS};
constexpr RegisterSet RETRY_SET{"retry mode capability", RETRY_ROWS};
constexpr RegisterSet GEN3_SET{"Gen3 capability", GEN3_ROWS};
constexpr RegisterSet FOREIGN_SET{"foreign capability", FOREIGN_ROWS};

// ---- The registers the module owns ---------------------------------------

using P = OwnedPlace;
using F = OwnedFamilies;
constexpr const char *COHERENT = "coherent phase";
constexpr const char *CHAINS = "chain phase";
constexpr const char *LINKS = "link phase";
constexpr const char *TUNING = "tuning phase";

constexpr uint32_t WIDTHS = 0xFFu << 24;  // [26:24], [27], [30:28], [31]
constexpr uint32_t LINK_STOP = LINK_FAILURE | LINK_STOPPED;

constexpr OwnedRow OWNED[] = {
    // Discovery, matching and the finish.
    {COHERENT, P::Northbridge, F::Both, 0, ROUTE_ENTRY, ALL, "routing entry", 8},
    {COHERENT, P::Northbridge, F::Both, 0, NODE_ID_REGISTER,
     NODE_ID.mask() | NODE_COUNT.mask() | CORE_COUNT.mask(),
     "node ID, node count, discovery token and core count"},
    {COHERENT, P::Northbridge, F::Both, 0, 0x68, NODE_LIMIT.mask(), "node limit"},
    // The default link is latched by the hardware while routing is off.
    {COHERENT, P::Northbridge, F::Both, 0, ROUTING_CONTROL,
     ROUTING_DISABLED.mask() | DEFAULT_LINK.mask() | DEFAULT_SUBLINK.mask(), "routing control"},
    {COHERENT, P::LinkBlock, F::Both, 0, LINK_CONTROL, LINK_STOP,
     "link failure cleared, link stopped"},
    // Chain enumeration.
    {CHAINS, P::Northbridge, F::Both, 1, CONFIG_MAP, ALL, "configuration map", 4},
    {CHAINS, P::LinkBlock, F::Both, 0, LINK_CONTROL, LINK_STOP,
     "link failure cleared, link stopped"},
    {CHAINS, P::LinkBlock, F::Both, 0, LINK_BUS_NUMBERS, 0x00FFFFFFu, "link bus numbers"},
    // Master Host is latched by the device from the link the unit ID write
    // came in on.
    {CHAINS, P::Slave, F::Both, 0, 0x00, BASE_UNIT_ID.mask() | MASTER_HOST.mask(), "base unit ID"},
    // Reganging, widths and frequencies, retry and Gen3.
    {LINKS, P::LinkBlock, F::Both, 0, LINK_CONTROL, WIDTHS, "link widths"},
    {LINKS, P::LinkBlock, F::Both, 0, LINK_FREQUENCY, FREQUENCY.mask(), "link frequency"},
    {LINKS, P::Northbridge, F::F10h, 0, LINK_RETRY_CONTROL, LINK_RETRY.mask(), "link retry", 8},
    {LINKS, P::Northbridge, F::F10h, 0, LINK_EXTENDED_CONTROL,
     LINK_GANGED.mask() | LINK_GEN3.mask(), "link ganging and Gen3", 8},
    {LINKS, P::Slave, F::Both, 0, device_link_control(0), WIDTHS, "device link widths", 2},
    {LINKS, P::Slave, F::Both, 0, device_link_frequency(0), FREQUENCY.mask(),
     "device link frequency", 2},
    {LINKS, P::Retry, F::Both, 0, RETRY_CONTROL, RETRY_ENABLE[0].mask() | RETRY_ENABLE[1].mask(),
     "retry enables"},
    {LINKS, P::Gen3, F::Both, 0, gen3_link_control(0), GEN3_ENABLE.mask(), "Gen3 enable", 2, 0x10},
    // Traffic distribution and link buffers.
    {TUNING, P::Northbridge, F::F10h, 0, 0x164, 0x00FFFFFFu, "traffic distribution"},
    {TUNING, P::Northbridge, F::F10h, 3, 0x148, 0x00FFC0FFu, "link buffer tokens", 4},
    {TUNING, P::LinkBlock, F::Both, 0, 0x10, 0x0777FFFFu, "link buffer counts"},
    {TUNING, P::Northbridge, F::F0Fh, 3, 0xDC, 0x003F3F3Fu, "link buffer settings"},
    {TUNING, P::Northbridge, F::F0Fh, 3, 0x70, 0xFu << 28, "link-to-crossbar buffers"},
    {TUNING, P::Northbridge, F::F0Fh, 3, 0x78, 0x7Fu << 8, "crossbar-to-link buffers"},
};

bool owned_instance(const OwnedRow &row, uint16_t offset) {
    if (offset < row.offset) {
        return false;
    }
    const unsigned step = offset - row.offset;
    return step % row.stride == 0 && step / row.stride < row.count;
}

bool for_family(const OwnedRow &row, Family family) {
    return row.families == F::Both || (row.families == F::F10h) == (family == Family::F10h);
}

const RegisterRow *find_row(const RegisterSet &set, uint8_t function, uint16_t offset) {
    for (const RegisterRow &row : set.rows) {
        if (row.function != function || offset < row.offset) {
            continue;
        }
        const unsigned step = offset - row.offset;
        if (step % row.stride == 0 && step / row.stride < row.count) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

const Field &RegisterRow::field(std::string_view field_name) const {
    for (const Field &f : fields) {
        if (field_name == f.name) {
            return f;
        }
    }
    throw std::logic_error(std::string("register ") + name + " has no field " +
                           std::string(field_name));
}

const RouteFields &route_fields(Family family) {
    return family == Family::F10h ? ROUTE_FIELDS_10H : ROUTE_FIELDS_0FH;
}

std::span<const RegisterSet> northbridge_sets(Family family) {
    if (family == Family::F10h) {
        return NORTHBRIDGE_SETS_10H;
    }
    return NORTHBRIDGE_SETS_0FH;
}

unsigned northbridge_functions(Family family) {
    unsigned functions = 0;
    for (const RegisterSet &set : northbridge_sets(family)) {
        for (const RegisterRow &row : set.rows) {
            functions = std::max(functions, row.function + 1u);
        }
    }
    return functions;
}

const RegisterSet &processor_link_block() { return LINK_BLOCK_SET; }
const RegisterSet &device_header() { return DEVICE_HEADER_SET; }
const RegisterSet &slave_capability() { return SLAVE_SET; }
const RegisterSet &retry_capability() { return RETRY_SET; }
const RegisterSet &gen3_capability() { return GEN3_SET; }
const RegisterSet &foreign_capability() { return FOREIGN_SET; }

const RegisterSet &capability_set(CapabilityDesc::Kind kind) {
    switch (kind) {
        case CapabilityDesc::Kind::Slave:
            return SLAVE_SET;
        case CapabilityDesc::Kind::Retry:
            return RETRY_SET;
        case CapabilityDesc::Kind::Gen3:
            return GEN3_SET;
        case CapabilityDesc::Kind::Foreign:
            break;
    }
    return FOREIGN_SET;
}

uint16_t capability_size(CapabilityDesc::Kind kind) {
    uint16_t size = 0;
    for (const RegisterRow &row : capability_set(kind).rows) {
        size = std::max<uint16_t>(
            size, static_cast<uint16_t>(row.offset + row.stride * (row.count - 1) + 4));
    }
    return size;
}

std::vector<CapabilityDesc> capability_layout(const DeviceDesc &device) {
    if (!device.capabilities.empty()) {
        return device.capabilities;
    }
    using K = CapabilityDesc::Kind;
    std::vector<CapabilityDesc> layout;
    if (device.slave_capability) {
        layout.push_back({K::Slave, SLAVE_CAPABILITY_OFFSET, 0});
    }
    if (device.retry_capability) {
        layout.push_back({K::Retry, RETRY_CAPABILITY_OFFSET, 0});
    }
    if (device.gen3_capability) {
        layout.push_back({K::Gen3, GEN3_CAPABILITY_OFFSET, 0});
    }
    return layout;
}

std::optional<size_t> capability_loop_target(const DeviceDesc &device) {
    if (device.capability_loop_to) {
        return device.capability_loop_to;
    }
    return device.capability_loop ? std::optional<size_t>(0) : std::nullopt;
}

const RegisterRow *northbridge_row(Family family, uint8_t function, uint16_t offset) {
    for (const RegisterSet &set : northbridge_sets(family)) {
        if (const RegisterRow *row = find_row(set, function, offset)) {
            return row;
        }
    }
    return nullptr;
}

const RegisterRow *link_block_row(uint16_t offset_in_block) {
    return find_row(LINK_BLOCK_SET, 0, offset_in_block);
}

std::span<const OwnedRow> owned_registers() { return OWNED; }

std::optional<uint32_t> owned_northbridge_bits(Family family, uint8_t function, uint16_t offset) {
    std::optional<uint32_t> bits;
    for (const OwnedRow &row : OWNED) {
        if (!for_family(row, family)) {
            continue;
        }
        bool owns = false;
        if (row.place == P::Northbridge) {
            owns = row.function == function && owned_instance(row, offset);
        } else if (row.place == P::LinkBlock) {
            for (unsigned link = 0; link < max_links(family) && !owns; ++link) {
                owns = link_block_function(link) == function &&
                       owned_instance(row, static_cast<uint16_t>(offset - link_block_offset(link)));
            }
        }
        if (owns) {
            bits = bits.value_or(0) | row.fields;
        }
    }
    return bits;
}

std::optional<uint32_t> owned_capability_bits(CapabilityDesc::Kind kind, uint16_t offset) {
    using K = CapabilityDesc::Kind;
    const P place = kind == K::Slave   ? P::Slave
                    : kind == K::Retry ? P::Retry
                    : kind == K::Gen3  ? P::Gen3
                                       : P::Northbridge;
    std::optional<uint32_t> bits;
    for (const OwnedRow &row : OWNED) {
        if (row.place == place && place != P::Northbridge && owned_instance(row, offset)) {
            bits = bits.value_or(0) | row.fields;
        }
    }
    return bits;
}

const RegisterRow *capability_row(CapabilityDesc::Kind kind, uint16_t offset) {
    return find_row(capability_set(kind), 0, offset);
}

}  // namespace sim::regs
