// The declarative host: hook functions that answer from a HostConfig's rules
// and record every call. The hooks are plain C function pointers, so they
// reach their binding through a thread-local pointer: one run per thread,
// any number of threads side by side.
#include "board/host.h"

#include <algorithm>

#include "coherent/topology.h"

namespace sim {

namespace {

// The binding that answers the hooks on this thread, null while there is none. The HostBinding
// constructor sets it and the destructor puts back the one before, so bindings may nest.
thread_local HostBinding *active_binding = nullptr;

// An unset field matches any value: a rule with node 0 and no link answers for every link of node
// 0.
bool matches(const std::optional<uint8_t> &field, uint8_t value) {
    return !field || *field == value;
}

// Gives the earliest match in list order, so a specific rule must stand before a broader one to
// have effect. Null means no rule list or no match; the hooks treat both alike. The pointer goes
// into the rule list itself and holds only while that list is unchanged.
template <typename Rule, typename Pred>
const Rule *first_rule(const std::optional<std::vector<Rule>> &rules, Pred pred) {
    if (!rules) {
        return nullptr;
    }
    auto it = std::find_if(rules->begin(), rules->end(), pred);
    return it == rules->end() ? nullptr : &*it;
}

// An unset value leaves the slot as the caller filled it, so a rule may change one output and keep
// the others.
template <typename T>
void replace(T *slot, const std::optional<T> &value) {
    if (value) {
        *slot = *value;
    }
}

void record(HookCall call) {
    if (HostBinding *binding = HostBinding::active()) {
        binding->record_call(std::move(call));
    }
}

// Null without an active binding; the hooks then answer false or leave the outputs alone, as when
// no rule matches.
const HostConfig *config() {
    HostBinding *binding = HostBinding::active();
    return binding ? &binding->config() : nullptr;
}

HtBool link_excluded(uint8_t node, uint8_t link) {
    HtBool result = 0;
    if (const HostConfig *c = config()) {
        if (auto *r = first_rule(c->link_excluded, [&](const LinkExcludedRule &x) {
                return matches(x.node, node) && matches(x.link, link);
            })) {
            result = r->result;
        }
    }
    // Recorded whether or not a rule matched; a result of 0 may come from a rule as well as from
    // the default.
    record({"link_excluded", {node, link}, {}, result});
    return result;
}

HtBool bus_range(uint8_t node, uint8_t link, uint8_t *secondary, uint8_t *subordinate) {
    // The values behind the pointers are undefined on entry: not read.
    HookCall call{"bus_range", {node, link}, {}, 0};
    if (const HostConfig *c = config()) {
        if (auto *r = first_rule(c->bus_range, [&](const BusRangeRule &x) {
                return matches(x.node, node) && matches(x.link, link);
            })) {
            *secondary = r->secondary;
            *subordinate = r->subordinate;
            // out is filled only on a match. Without one it stays empty and the result 0, so the
            // record never needs the caller's unset bytes.
            call.out = {r->secondary, r->subordinate};
            call.result = 1;
        }
    }
    // Read before the move below, which leaves call in an unspecified state. The optional holds a
    // value on both paths, as call starts with the result 0.
    const HtBool result = *call.result;
    record(std::move(call));
    return result;
}

// On a match *list points at the bytes kept in the rule, so the rule list must outlive the
// caller's use of them; the record gets a copy of its own. Without a match *list isn't written.
HtBool unit_id_list(uint8_t node, uint8_t link, const uint8_t **list) {
    HookCall call{"unit_id_list", {node, link}, {}, 0};
    if (const HostConfig *c = config()) {
        if (auto *r = first_rule(c->unit_id_list, [&](const UnitIdListRule &x) {
                return matches(x.node, node) && matches(x.link, link);
            })) {
            *list = r->list.data();
            call.out.assign(r->list.begin(), r->list.end());
            call.result = 1;
        }
    }
    const HtBool result = *call.result;
    record(std::move(call));
    return result;
}

void device_caps(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t segment, uint8_t bus,
                 uint8_t device, uint32_t vendor_device_id, uint8_t link, uint8_t *width_in_cap,
                 uint8_t *width_out_cap, uint16_t *freq_cap) {
    // The three outputs are inputs too: their values on entry go into args here, before a rule can
    // change them, and those on exit into out at the end. If width_in_cap comes in as 5 and a rule
    // sets 4, the record shows 5 in args and 4 in out.
    HookCall call{"device_caps",
                  {node, host_link, depth, segment, bus, device, vendor_device_id, link,
                   *width_in_cap, *width_out_cap, *freq_cap},
                  {},
                  std::nullopt};
    if (const HostConfig *c = config()) {
        // segment, bus and device are recorded, but no rule tests them. vendor_device_id is
        // compared here and not by matches(), whose 8-bit parameters would cut both sides to the
        // low byte and make 0x11110022 equal 0x22220022.
        if (auto *r = first_rule(c->device_caps, [&](const DeviceCapsRule &x) {
                return matches(x.node, node) && matches(x.host_link, host_link) &&
                       matches(x.depth, depth) && matches(x.link, link) &&
                       (!x.vendor_device_id || *x.vendor_device_id == vendor_device_id);
            })) {
            replace(width_in_cap, r->width_in);
            replace(width_out_cap, r->width_out);
            replace(freq_cap, r->freq_cap);
        }
    }
    call.out = {*width_in_cap, *width_out_cap, *freq_cap};
    record(std::move(call));
}

void cpu_link_limits(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b,
                     uint8_t *width_a_to_b, uint8_t *width_b_to_a, uint16_t *freq_mask) {
    HookCall call{"cpu_link_limits",
                  {node_a, link_a, node_b, link_b, *width_a_to_b, *width_b_to_a, *freq_mask},
                  {},
                  std::nullopt};
    if (const HostConfig *c = config()) {
        // The ends are compared in the order passed and not tried swapped, so a link that may be
        // passed from either end needs a rule for each order.
        if (auto *r = first_rule(c->cpu_link_limits, [&](const CpuLinkLimitsRule &x) {
                return matches(x.node_a, node_a) && matches(x.link_a, link_a) &&
                       matches(x.node_b, node_b) && matches(x.link_b, link_b);
            })) {
            replace(width_a_to_b, r->width_a_to_b);
            replace(width_b_to_a, r->width_b_to_a);
            replace(freq_mask, r->freq_mask);
        }
    }
    call.out = {*width_a_to_b, *width_b_to_a, *freq_mask};
    record(std::move(call));
}

void io_link_limits(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t *width_downstream,
                    uint8_t *width_upstream, uint16_t *freq_mask) {
    HookCall call{"io_link_limits",
                  {node, host_link, depth, *width_downstream, *width_upstream, *freq_mask},
                  {},
                  std::nullopt};
    if (const HostConfig *c = config()) {
        if (auto *r = first_rule(c->io_link_limits, [&](const IoLinkLimitsRule &x) {
                return matches(x.node, node) && matches(x.host_link, host_link) &&
                       matches(x.depth, depth);
            })) {
            replace(width_downstream, r->width_down);
            replace(width_upstream, r->width_up);
            replace(freq_mask, r->freq_mask);
        }
    }
    // Read back through the pointers instead of from the rule, so out also holds the values that
    // no rule replaced.
    call.out = {*width_downstream, *width_upstream, *freq_mask};
    record(std::move(call));
}

HtBool regang_veto(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b) {
    HtBool result = 0;
    if (const HostConfig *c = config()) {
        if (auto *r = first_rule(c->regang_veto, [&](const RegangVetoRule &x) {
                return matches(x.node_a, node_a) && matches(x.link_a, link_a) &&
                       matches(x.node_b, node_b) && matches(x.link_b, link_b);
            })) {
            result = r->result;
        }
    }
    record({"regang_veto", {node_a, link_a, node_b, link_b}, {}, result});
    return result;
}

HtBool traffic_custom() {
    const HostConfig *c = config();
    // With no arguments to match, the configuration holds one optional answer instead of a rule
    // list; unset, or without a binding, the answer is 0.
    const HtBool result = c && c->traffic_custom ? *c->traffic_custom : 0;
    record({"traffic_custom", {}, {}, result});
    return result;
}

HtBool buffers_custom(uint8_t node) {
    HtBool result = 0;
    if (const HostConfig *c = config()) {
        if (auto *r = first_rule(c->buffers_custom, [&](const BuffersCustomRule &x) {
                return matches(x.node, node);
            })) {
            result = r->result;
        }
    }
    record({"buffers_custom", {node}, {}, result});
    return result;
}

void device_port_set(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t link,
                     uint8_t *width_in, uint8_t *width_out, uint8_t *freq) {
    HookCall call{"device_port_set",
                  {node, host_link, depth, link, *width_in, *width_out, *freq},
                  {},
                  std::nullopt};
    if (const HostConfig *c = config()) {
        if (auto *r = first_rule(c->device_port_set, [&](const DevicePortSetRule &x) {
                return matches(x.node, node) && matches(x.host_link, host_link) &&
                       matches(x.depth, depth) && matches(x.link, link);
            })) {
            replace(width_in, r->width_in);
            replace(width_out, r->width_out);
            replace(freq, r->freq);
        }
    }
    call.out = {*width_in, *width_out, *freq};
    record(std::move(call));
}

void cpu_port_set(uint8_t node, uint8_t link, uint8_t *width_in, uint8_t *width_out,
                  uint8_t *freq) {
    HookCall call{"cpu_port_set", {node, link, *width_in, *width_out, *freq}, {}, std::nullopt};
    if (const HostConfig *c = config()) {
        if (auto *r = first_rule(c->cpu_port_set, [&](const CpuPortSetRule &x) {
                return matches(x.node, node) && matches(x.link, link);
            })) {
            // One rule answers the whole call: an output it leaves unset isn't filled from a later
            // rule that would match too.
            replace(width_in, r->width_in);
            replace(width_out, r->width_out);
            replace(freq, r->freq);
        }
    }
    call.out = {*width_in, *width_out, *freq};
    record(std::move(call));
}

void notify(uint8_t event_class, uint16_t code, const uint8_t *record_bytes) {
    Event event{event_class, code, {}};
    // The record's first byte is its length and counts itself: with length 4, bytes 1 to 3 become
    // event.data. Lengths 0 and 1 carry no data, and the test below keeps the range from running
    // backwards at length 0.
    const uint8_t length = record_bytes[0];
    if (length > 1) {
        event.data.assign(record_bytes + 1, record_bytes + length);
    }
    HookCall call{"notify", {event_class, code}, {}, std::nullopt};
    // The data bytes follow class and code, so an event with three of them is recorded as a call
    // with five arguments.
    call.args.insert(call.args.end(), event.data.begin(), event.data.end());
    if (HostBinding *binding = HostBinding::active()) {
        binding->record_event(event);
        binding->record_call(std::move(call));
    }
}

}  // namespace

// The new binding becomes the active one on the constructing thread. It must be destroyed on that
// thread, and nested bindings in reverse order, or active_binding would be left pointing at the
// wrong binding or a dead one.
HostBinding::HostBinding(const HostConfig &config) : config_(config), previous_(active_binding) {
    if (config_.topology) {
        const TopologyGraph *const *builtin = nullptr;
        htfabric::builtin_topology_list(&builtin);
        const auto &names = builtin_topology_names();
        for (const TopologyEntry &entry : *config_.topology) {
            if (!entry.builtin.empty()) {
                // names and builtin run parallel, so the position of the name picks the template.
                // A name not found gives names.size(), which must not index builtin.
                const auto index = static_cast<size_t>(
                    std::find(names.begin(), names.end(), entry.builtin) - names.begin());
                topology_list_.push_back(index < names.size() ? builtin[index] : nullptr);
            } else {
                topology_list_.push_back(entry.bytes.data());
            }
        }
        // The null ends the list. data() is taken only after this last push_back, since a growing
        // vector may move its array and would leave params_ with a stale pointer.
        topology_list_.push_back(nullptr);
        params_.topology_list = topology_list_.data();
    }
    params_.bus_start = config_.bus_start;
    params_.bus_max = config_.bus_max;
    params_.bus_increment = config_.bus_increment;
    // A hook is installed as soon as its rule list exists, even an empty one; it then gives the
    // default answer and its calls are still recorded.
    if (config_.link_excluded) params_.hook_link_excluded = link_excluded;
    if (config_.bus_range) params_.hook_bus_range = bus_range;
    if (config_.unit_id_list) params_.hook_unit_id_list = unit_id_list;
    if (config_.device_caps) params_.hook_device_caps = device_caps;
    if (config_.cpu_link_limits) params_.hook_cpu_link_limits = cpu_link_limits;
    if (config_.io_link_limits) params_.hook_io_link_limits = io_link_limits;
    if (config_.regang_veto) params_.hook_regang_veto = regang_veto;
    if (config_.traffic_custom) params_.hook_traffic_custom = traffic_custom;
    if (config_.buffers_custom) params_.hook_buffers_custom = buffers_custom;
    if (config_.device_port_set) params_.hook_device_port_set = device_port_set;
    if (config_.cpu_port_set) params_.hook_cpu_port_set = cpu_port_set;
    if (config_.notify) params_.hook_notify = notify;
    // Done last, so that an exception while the lists are built leaves the former binding active:
    // the destructor, which would restore it, doesn't run for a half-built object.
    active_binding = this;
}

HostBinding::~HostBinding() { active_binding = previous_; }

HostBinding *HostBinding::active() { return active_binding; }

}  // namespace sim
