/*
 * Wraps a host block: each hook the block has is replaced by a free function of the same
 * signature, which calls the original and appends a HookCall to the recorder. The hooks carry no
 * context argument, so the wrappers find their recorder through a per-thread pointer that the
 * constructor sets and the destructor puts back. A recorder must therefore outlive the calls made
 * through its params(), run on the thread that built it, and be destroyed in reverse order of
 * construction. A call is recorded after the inner hook returns, so a hook that throws leaves no
 * entry.
 */
#include "hook_recorder.h"

#include <stdexcept>

namespace test {

namespace {

// Null while no recorder lives on this thread.
thread_local HookRecorder *current = nullptr;

const HostParams &inner() { return HookRecorder::active().inner(); }
void record(sim::HookCall call) { HookRecorder::active().record(std::move(call)); }

HtBool link_excluded(uint8_t node, uint8_t link) {
    const HtBool r = inner().hook_link_excluded(node, link);
    record({"link_excluded", {node, link}, {}, r});
    return r;
}

HtBool bus_range(uint8_t node, uint8_t link, uint8_t *secondary, uint8_t *subordinate) {
    // The values behind the pointers are undefined on entry: only the answers count.
    const HtBool r = inner().hook_bus_range(node, link, secondary, subordinate);
    record({"bus_range", {node, link}, {*secondary, *subordinate}, r});
    return r;
}

HtBool unit_id_list(uint8_t node, uint8_t link, const uint8_t **list) {
    // Kept because the inner hook may overwrite *list. Only whether it was null goes into the
    // arguments: an address says nothing when two runs are compared.
    const uint8_t *before = *list;
    const HtBool r = inner().hook_unit_id_list(node, link, list);
    sim::HookCall call{"unit_id_list", {node, link, before != nullptr}, {}, r};
    // The list handed back, to its two end bytes.
    if (*list != before && *list != nullptr) {
        // The list has two parts, each closed by 0xFF, and both closing bytes are copied: 1, 2,
        // 0xFF, 3, 0xFF gives all five. A list must hold two 0xFF bytes, as nothing else stops the
        // loop.
        const uint8_t *p = *list;
        for (int ends = 0; ends < 2; ++p) {
            call.out.push_back(*p);
            ends += *p == 0xFF;
        }
    }
    // A leading code tells the outcomes apart: 0 for a pointer left as it was (null staying null
    // included), 1 for one set to null, 2 for a new list, whose bytes follow. The list 1, 0xFF,
    // 0xFF is recorded as 2, 1, 255, 255.
    call.out.insert(call.out.begin(), *list == before ? 0u : *list == nullptr ? 1u : 2u);
    record(std::move(call));
    return r;
}

void device_caps(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t segment, uint8_t bus,
                 uint8_t device, uint32_t id, uint8_t link, uint8_t *in, uint8_t *out,
                 uint16_t *freq) {
    // The values behind in, out and freq are copied here, before the inner hook changes them in
    // place; call.out takes them again afterwards.
    sim::HookCall call{"device_caps",
                       {node, host_link, depth, segment, bus, device, id, link, *in, *out, *freq}};
    inner().hook_device_caps(node, host_link, depth, segment, bus, device, id, link, in, out, freq);
    call.out = {*in, *out, *freq};
    record(std::move(call));
}

void cpu_link_limits(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b, uint8_t *ab,
                     uint8_t *ba, uint16_t *mask) {
    sim::HookCall call{"cpu_link_limits", {node_a, link_a, node_b, link_b, *ab, *ba, *mask}};
    inner().hook_cpu_link_limits(node_a, link_a, node_b, link_b, ab, ba, mask);
    call.out = {*ab, *ba, *mask};
    record(std::move(call));
}

void io_link_limits(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t *down, uint8_t *up,
                    uint16_t *mask) {
    sim::HookCall call{"io_link_limits", {node, host_link, depth, *down, *up, *mask}};
    inner().hook_io_link_limits(node, host_link, depth, down, up, mask);
    call.out = {*down, *up, *mask};
    record(std::move(call));
}

HtBool regang_veto(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b) {
    const HtBool r = inner().hook_regang_veto(node_a, link_a, node_b, link_b);
    record({"regang_veto", {node_a, link_a, node_b, link_b}, {}, r});
    return r;
}

HtBool traffic_custom() {
    const HtBool r = inner().hook_traffic_custom();
    record({"traffic_custom", {}, {}, r});
    return r;
}

HtBool buffers_custom(uint8_t node) {
    const HtBool r = inner().hook_buffers_custom(node);
    record({"buffers_custom", {node}, {}, r});
    return r;
}

void device_port_set(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t link, uint8_t *in,
                     uint8_t *out, uint8_t *freq) {
    sim::HookCall call{"device_port_set", {node, host_link, depth, link, *in, *out, *freq}};
    inner().hook_device_port_set(node, host_link, depth, link, in, out, freq);
    call.out = {*in, *out, *freq};
    record(std::move(call));
}

void cpu_port_set(uint8_t node, uint8_t link, uint8_t *in, uint8_t *out, uint8_t *freq) {
    sim::HookCall call{"cpu_port_set", {node, link, *in, *out, *freq}};
    inner().hook_cpu_port_set(node, link, in, out, freq);
    call.out = {*in, *out, *freq};
    record(std::move(call));
}

void notify(uint8_t event_class, uint16_t code, const uint8_t *record_bytes) {
    sim::HookCall call{"notify", {event_class, code}};
    // Byte 0 is the record's length and counts itself: a length of 4 appends bytes 0 to 3, a
    // length of 0 nothing.
    for (uint8_t i = 0; i < record_bytes[0]; ++i) {
        call.args.push_back(record_bytes[i]);
    }
    inner().hook_notify(event_class, code, record_bytes);
    record(std::move(call));
}

}  // namespace

// outer_ starts as a full copy, so whatever is not a hook passes through unchanged. previous_
// takes the old pointer before the body replaces it.
HookRecorder::HookRecorder(const HostParams &inner)
    : inner_(inner), outer_(inner), previous_(current) {
    const HostParams &p = inner_;
    HostParams &o = outer_;
    // A hook missing from the inner block stays null, because the wrappers call the inner pointer
    // without a test. A hook field not listed here would keep the inner pointer and go unrecorded.
    o.hook_link_excluded = p.hook_link_excluded ? link_excluded : nullptr;
    o.hook_bus_range = p.hook_bus_range ? bus_range : nullptr;
    o.hook_unit_id_list = p.hook_unit_id_list ? unit_id_list : nullptr;
    o.hook_device_caps = p.hook_device_caps ? device_caps : nullptr;
    o.hook_cpu_link_limits = p.hook_cpu_link_limits ? cpu_link_limits : nullptr;
    o.hook_io_link_limits = p.hook_io_link_limits ? io_link_limits : nullptr;
    o.hook_regang_veto = p.hook_regang_veto ? regang_veto : nullptr;
    o.hook_traffic_custom = p.hook_traffic_custom ? traffic_custom : nullptr;
    o.hook_buffers_custom = p.hook_buffers_custom ? buffers_custom : nullptr;
    o.hook_device_port_set = p.hook_device_port_set ? device_port_set : nullptr;
    o.hook_cpu_port_set = p.hook_cpu_port_set ? cpu_port_set : nullptr;
    o.hook_notify = p.hook_notify ? notify : nullptr;
    current = this;
}

HookRecorder::~HookRecorder() { current = previous_; }

HookRecorder &HookRecorder::active() {
    if (current == nullptr) {
        throw std::logic_error("a recording hook was called with no HookRecorder alive");
    }
    return *current;
}

}  // namespace test
