// The declarative host: the HostParams block of a run and its hooks, given as
// data. Each hook that a HostConfig names is installed and answers from its
// rules; each hook it leaves out stays null, so a run can try both an absent
// hook and a hook that answers false. A HostBinding turns a config into a
// live HostParams for one run and records every event and hook call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "htfabric/htfabric.h"
#include "model/desc.h"

namespace sim {

// One entry of a host topology list: a built-in template by name, or the
// bytes of a template of the host's own.
struct TopologyEntry {
    std::string builtin;         // "TOPO_FULL_2" etc.; empty for a host template
    std::vector<uint8_t> bytes;  // the record: node count, then 2*N*N cell bytes
};

// Names of the built-in templates in list order.
const std::vector<std::string> &builtin_topology_names();

// Rules of the hooks. In every rule an empty match field matches any value;
// the first rule whose fields all match answers the call. A call that no rule
// matches answers false, or leaves the values unchanged.
struct LinkExcludedRule {
    std::optional<uint8_t> node, link;
    HtBool result = 1;
};

struct BusRangeRule {
    std::optional<uint8_t> node, link;
    uint8_t secondary = 0;
    uint8_t subordinate = 0;
};

struct UnitIdListRule {
    std::optional<uint8_t> node, link;
    std::vector<uint8_t> list;  // renumbering pairs, 0xFF, chain bytes, 0xFF
};

struct DeviceCapsRule {
    std::optional<uint8_t> node, host_link, depth, link;
    std::optional<uint32_t> vendor_device_id;
    std::optional<uint8_t> width_in, width_out;  // replacements, bits
    std::optional<uint16_t> freq_cap;
};

struct CpuLinkLimitsRule {
    std::optional<uint8_t> node_a, link_a, node_b, link_b;
    std::optional<uint8_t> width_a_to_b, width_b_to_a;
    std::optional<uint16_t> freq_mask;
};

struct IoLinkLimitsRule {
    std::optional<uint8_t> node, host_link, depth;
    std::optional<uint8_t> width_down, width_up;
    std::optional<uint16_t> freq_mask;
};

struct RegangVetoRule {
    std::optional<uint8_t> node_a, link_a, node_b, link_b;
    HtBool result = 1;
};

struct BuffersCustomRule {
    std::optional<uint8_t> node;
    HtBool result = 1;
};

struct CpuPortSetRule {
    std::optional<uint8_t> node, link;
    std::optional<uint8_t> width_in, width_out, freq;
};

struct DevicePortSetRule {
    std::optional<uint8_t> node, host_link, depth, link;
    std::optional<uint8_t> width_in, width_out, freq;
};

// The host side of a run. A hook whose optional is empty is null in the
// HostParams; an empty rule list installs the hook, which then answers false
// (or leaves every value unchanged) for every call.
struct HostConfig {
    uint8_t bus_start = 0x00;
    uint8_t bus_max = 0xFF;
    uint8_t bus_increment = 0x40;
    BusBounds buses() const { return {bus_start, bus_max}; }  // for the post-run check
    std::optional<std::vector<TopologyEntry>> topology;       // empty: the built-in list

    bool notify = true;  // false: hook_notify is null, and no event is recorded
    std::optional<std::vector<LinkExcludedRule>> link_excluded;
    std::optional<std::vector<BusRangeRule>> bus_range;
    std::optional<std::vector<UnitIdListRule>> unit_id_list;
    std::optional<std::vector<DeviceCapsRule>> device_caps;
    std::optional<std::vector<CpuLinkLimitsRule>> cpu_link_limits;
    std::optional<std::vector<IoLinkLimitsRule>> io_link_limits;
    std::optional<std::vector<RegangVetoRule>> regang_veto;
    std::optional<HtBool> traffic_custom;
    std::optional<std::vector<BuffersCustomRule>> buffers_custom;
    std::optional<std::vector<DevicePortSetRule>> device_port_set;
    std::optional<std::vector<CpuPortSetRule>> cpu_port_set;

    // What the config's link_excluded rules answer for (node, link); false when
    // the hook is absent.
    bool excludes_link(uint8_t node, uint8_t link) const;
};

// One event as hook_notify received it.
struct Event {
    uint8_t event_class = 0;
    uint16_t code = 0;
    std::vector<uint8_t> data;  // the record's bytes after its length byte
};

// One call of a hook: its name without the hook_ prefix ("link_excluded"),
// the arguments passed by value in order, then the values behind in/out
// pointers as the module passed them; `out` holds what the hook left behind
// those pointers (and the list it handed back, for unit_id_list); `result`
// the value a boolean hook returned.
struct HookCall {
    std::string hook;
    std::vector<uint32_t> args;
    std::vector<uint32_t> out;
    std::optional<HtBool> result;
};

// Binds a HostConfig to the calling thread for one run. params() is the block
// to hand to fabric_init; its hooks reach this binding while it is alive.
class HostBinding {
  public:
    explicit HostBinding(const HostConfig &config);
    ~HostBinding();
    HostBinding(const HostBinding &) = delete;
    HostBinding &operator=(const HostBinding &) = delete;

    const HostParams *params() const { return &params_; }
    const HostConfig &config() const { return config_; }
    const std::vector<Event> &events() const { return events_; }
    const std::vector<HookCall> &hook_calls() const { return hook_calls_; }

    // Used by the hook functions.
    static HostBinding *active();
    void record_event(const Event &event) { events_.push_back(event); }
    void record_call(HookCall call) { hook_calls_.push_back(std::move(call)); }

  private:
    HostConfig config_;
    HostParams params_{};
    std::vector<std::vector<uint8_t>> template_storage_;
    std::vector<const TopologyGraph *> topology_list_;
    std::vector<Event> events_;
    std::vector<HookCall> hook_calls_;
    HostBinding *previous_;
};

// Names for reports: "EVT_NODE_FOUND", "INFO"; empty when unknown.
std::string event_name(uint16_t code);
std::string event_class_name(uint8_t event_class);
// The meaning of each data byte of an event, per its code ("node", "link", ...).
std::vector<std::string> event_field_names(uint16_t code);

}  // namespace sim
