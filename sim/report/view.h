// What a report shows, read off a machine after a run: the nodes and which
// socket each is, the routing entries and configuration maps decoded, the
// chains with their devices, every link's chosen widths and frequency, the
// tuning registers, and the topology match derived from the final fabric.
// The text, JSON and dot reports all render this one view.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/description.h"
#include "board/host.h"
#include "model/machine.h"
#include "report/decode.h"
#include "run/phases.h"
#include "run/run.h"

namespace sim::report {

struct SocketView {
    size_t index = 0;
    const SocketDesc *desc = nullptr;
    std::optional<uint8_t> node;     // the node number, when the socket is part of the fabric
    uint32_t f0x60 = 0;              // the node ID register as the run left it
    uint8_t node_id = 0;             // F0x60[2:0]
    uint8_t node_count = 1;          // F0x60[6:4] + 1
    uint8_t core_count = 1;          // F0x60[20:16] + 1
    bool limited = false;            // F0x68[15]
    std::vector<RouteEntry> routes;  // targets 0 to 7
    std::vector<ConfigMap> maps;     // F1xE0 to F1xEC
    std::vector<RegisterValue> written;
    std::vector<DecodedRegister> decoded;  // the written registers, decoded
    std::vector<RegisterValue> tuning;     // the written registers of the tuning rows
};

// One end of a link and what was programmed there.
struct LinkEndView {
    std::string name;  // "node 0 link 2", "socket 3 link 1", "tunnel link 1"
    bool processor = true;
    size_t socket = 0;  // processor end
    std::optional<uint8_t> node;
    uint8_t link = 0;  // processor link, or the device's link 0 or 1
    size_t chain = 0;  // device end
    size_t device = 0;
    bool readable = true;     // false: a device end without a slave capability
    bool programmed = false;  // its frequency dword was written: the link phase set it
    uint32_t control = 0;     // link control dword
    uint32_t frequency = 0;   // link frequency dword
    // The same dwords at reset: the link runs so until the next warm reset,
    // when the written widths and frequency take effect.
    uint32_t control_reset = 0;
    uint32_t frequency_reset = 0;
    // The link's retry and Gen3 enables, by the declared rows; nullopt: the
    // end has no such enable (a device without the capability).
    std::optional<bool> retry, gen3;
    // Family 0Fh: where the writes of the enables went instead.
    std::vector<DecodedRegister> enables_reached;
    // The declared rows of the two dwords: the processor link block's, or the
    // slave capability's for a device end.
    const regs::RegisterRow &control_row() const;
    const regs::RegisterRow &frequency_row() const;
    // By the declared link control and frequency rows (a device's link
    // registers carry the same fields).
    uint8_t width_in_code() const { return control_field("width in"); }
    uint8_t width_out_code() const { return control_field("width out"); }
    uint8_t frequency_code() const {
        return static_cast<uint8_t>(
            regs::link_block_row(regs::LINK_FREQUENCY)->field("frequency").get(frequency));
    }
    uint8_t control_field(const char *name) const {
        return static_cast<uint8_t>(
            regs::link_block_row(regs::LINK_CONTROL)->field(name).get(control));
    }
    uint8_t reset_width_in_code() const { return reset_field(regs::LINK_CONTROL, "width in"); }
    uint8_t reset_width_out_code() const { return reset_field(regs::LINK_CONTROL, "width out"); }
    uint8_t reset_frequency_code() const { return reset_field(regs::LINK_FREQUENCY, "frequency"); }
    uint8_t reset_field(uint16_t offset, const char *name) const {
        return static_cast<uint8_t>(regs::link_block_row(offset)->field(name).get(
            offset == regs::LINK_CONTROL ? control_reset : frequency_reset));
    }
};

struct LinkView {
    bool coherent = true;
    size_t chain = 0;  // chain links
    LinkEndView a, b;
    bool ganged = false;  // F0x170 + 4l [0] on the processor end
    std::string note;     // e.g. "merged into link 0 (ganged)"
    LinkCheck check;      // the post-run check of this link
};

struct DeviceView {
    size_t index = 0;
    const DeviceDesc *desc = nullptr;
    std::string name;  // the description's name, or "device N"
    uint8_t unit_id = 0;
    std::optional<uint8_t> master_host;  // nullopt: no slave capability
    bool reachable = true;
    std::vector<RegisterValue> written;
    std::vector<DecodedRegister> decoded;
};

struct ChainView {
    size_t index = 0;
    const ChainDesc *desc = nullptr;
    std::optional<uint8_t> node;
    std::optional<ConfigMap> map;  // the map of node 0 that sends its buses to this link
    std::vector<DeviceView> devices;
    ChainCheck check;  // the post-run check of this chain
};

struct TopologyView {
    bool derived = false;  // false: nothing to derive (see `note`)
    std::string note;
    uint8_t nodes = 0;
    std::vector<std::pair<uint8_t, uint8_t>> edges;  // node pairs, lower first
    bool builtin_list = true;
    std::optional<size_t> list_index;
    std::string template_name;
    std::vector<uint8_t> perm;  // perm[s]: the template node that hardware node s plays
};

// What one phase of the module did in the run, from the run's access record:
// each write is given to the phase that programs its register (see
// attribute_phases in view.cpp), each event to the phase that raises it.
struct PhaseView {
    Phase phase = Phase::Coherent;
    std::string name;  // "coherent phase"
    size_t writes = 0;
    std::vector<size_t> events;  // indices into the run's events
    std::string did;             // what it programmed, in a few words
    std::string raised;          // "nothing", "EVT_CHAIN_DEPTH x2"
    std::string text() const;    // "coherent phase: ...; raised ..."
};

// Where the module stopped before its phases, and why: the caller is not the
// boot processor, or node 0's family key names no family (with the build's
// HTFABRIC_FAMILY_FROM_DEVICE_ID). Told from the description and the
// registers the module reads there, and held against the run's record: a run
// that wrote anything did not stop.
struct StopView {
    std::string at;            // "the boot-processor test", "node 0's family key"
    std::string why;           // what the module read there
    std::string go_on;         // what would let the run go on
    std::string text() const;  // "the module stopped at ...: why"
};
std::optional<StopView> module_stop(const Machine &machine, const RunLog &log);

// The build settings the run is read by: on the host engine the
// simulator's own build; on the image engine the object's, as it records them.
struct BuildView {
    enum class From { host_build, object, unknown };  // unknown: the object records none
    From from = From::host_build;
    std::optional<bool> family_from_device_id;  // nullopt when unknown
    std::optional<ObjectSettings> object;       // From::object: what the object records
};
BuildView build_of(const RunLog &log);

struct FabricView {
    BuildView build;
    std::optional<StopView> stop;   // the module stopped before its phases
    bool module_ran = false;        // any configuration access was made
    bool access_record = false;     // the run's accesses were recorded (phases below)
    std::vector<PhaseView> phases;  // in run order; empty without an access record
    std::vector<SocketView> sockets;
    std::vector<ChainView> chains;
    std::vector<LinkView> links;
    TopologyView topology;
    FabricCheck check;
    AccessCounts counts;
};

FabricView analyze(const Scenario &scenario, const Machine &machine, const RunLog &log);

// The phase each configuration access of the run belongs to, one per entry of
// log.accesses: each write goes to the phase that programs its register (see
// docs/report-format.md, "Which phase wrote what"), every other access to the
// phase running then.
std::vector<Phase> access_phases(const Machine &machine, const RunLog &log);

}  // namespace sim::report
