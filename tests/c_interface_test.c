/*
 * A host firmware written in C, as far as the interface goes: it fills a
 * HostParams block with all twelve hooks, names the event constants and
 * builds its own topology list with the header's macros. Compiled as C, so
 * the header is checked as C; c_interface_test.cpp calls in and checks what
 * the C side saw.
 */
#include <stddef.h>
#include <stdint.h>

#include "htfabric/htfabric.h"

/* What the hooks saw, for the C++ side to inspect. */
static uint8_t last_notify_class;
static uint16_t last_notify_code;
static uint8_t last_notify_length;

static HtBool link_excluded(uint8_t node, uint8_t link) { return node == 1 && link == 2; }

static HtBool bus_range(uint8_t node, uint8_t link, uint8_t *secondary_bus,
                        uint8_t *subordinate_bus) {
    (void)node;
    (void)link;
    *secondary_bus = 0x10;
    *subordinate_bus = 0x1F;
    return 1;
}

/* A unit-ID list as the module reads it: renumbering pairs, 0xFF, the chain
   part, 0xFF. */
static const uint8_t unit_ids[] = {1, 2, 0xFF, 0xFF};

static HtBool unit_id_list(uint8_t node, uint8_t link, const uint8_t **list) {
    (void)node;
    (void)link;
    *list = unit_ids;
    return 1;
}

static void device_caps(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t segment,
                        uint8_t bus, uint8_t device, uint32_t vendor_device_id, uint8_t link,
                        uint8_t *width_in_cap, uint8_t *width_out_cap, uint16_t *freq_cap) {
    (void)node;
    (void)host_link;
    (void)depth;
    (void)segment;
    (void)bus;
    (void)device;
    (void)vendor_device_id;
    (void)link;
    *width_in_cap = 8;
    *width_out_cap = 8;
    *freq_cap = (uint16_t)(*freq_cap & 0x003F);
}

static void cpu_link_limits(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b,
                            uint8_t *width_a_to_b, uint8_t *width_b_to_a, uint16_t *freq_mask) {
    (void)node_a;
    (void)link_a;
    (void)node_b;
    (void)link_b;
    *width_a_to_b = 8;
    *width_b_to_a = 16;
    *freq_mask = 0x0007;
}

static void io_link_limits(uint8_t node, uint8_t host_link, uint8_t depth,
                           uint8_t *width_downstream, uint8_t *width_upstream,
                           uint16_t *freq_mask) {
    (void)node;
    (void)host_link;
    (void)depth;
    *width_downstream = 4;
    *width_upstream = 2;
    *freq_mask = 0x0001;
}

static HtBool regang_veto(uint8_t node_a, uint8_t link_a, uint8_t node_b, uint8_t link_b) {
    (void)node_a;
    (void)link_a;
    (void)node_b;
    (void)link_b;
    return 0x100; /* only the low byte counts: this is false */
}

static HtBool traffic_custom(void) { return 1; }

static HtBool buffers_custom(uint8_t node) { return node == 0; }

static void device_port_set(uint8_t node, uint8_t host_link, uint8_t depth, uint8_t link,
                            uint8_t *width_in, uint8_t *width_out, uint8_t *freq) {
    (void)node;
    (void)host_link;
    (void)depth;
    (void)link;
    *width_in = 8;
    *width_out = 8;
    *freq = 5;
}

static void cpu_port_set(uint8_t node, uint8_t link, uint8_t *width_in, uint8_t *width_out,
                         uint8_t *freq) {
    (void)node;
    (void)link;
    *width_in = 16;
    *width_out = 16;
    *freq = 6;
}

static void notify(uint8_t event_class, uint16_t code, const uint8_t *record) {
    last_notify_class = event_class;
    last_notify_code = code;
    last_notify_length = record[0];
}

/* Two nodes joined by one link: each sends to the other directly and passes
 * its own broadcasts to the other. */
/* clang-format off */
static const TopologyGraph two_nodes[HT_TOPOLOGY_SIZE(2)] = {
    2,
    0x02, 0xFF,   0x00, HT_TOPOLOGY_HOPS(1, 1), /* row 0: cells (0, 0) and (0, 1) */
    0x00, HT_TOPOLOGY_HOPS(0, 0),   0x01, 0xFF, /* row 1: cells (1, 0) and (1, 1) */
};
/* clang-format on */
static const TopologyGraph *const topology_list[] = {two_nodes, NULL};

void c_interface_fill_params(HostParams *params) {
    params->topology_list = topology_list;
    params->bus_start = 1;
    params->bus_max = 0xFF;
    params->bus_increment = 0x20;
    params->hook_link_excluded = link_excluded;
    params->hook_bus_range = bus_range;
    params->hook_unit_id_list = unit_id_list;
    params->hook_device_caps = device_caps;
    params->hook_cpu_link_limits = cpu_link_limits;
    params->hook_io_link_limits = io_link_limits;
    params->hook_regang_veto = regang_veto;
    params->hook_traffic_custom = traffic_custom;
    params->hook_buffers_custom = buffers_custom;
    params->hook_device_port_set = device_port_set;
    params->hook_cpu_port_set = cpu_port_set;
    params->hook_notify = notify;
}

void c_interface_last_notify(uint8_t *event_class, uint16_t *code, uint8_t *length) {
    *event_class = last_notify_class;
    *code = last_notify_code;
    *length = last_notify_length;
}

/* The block's size and field offsets as the C compiler lays it out, in field order. */
size_t c_interface_params_size(void) { return sizeof(HostParams); }

static const size_t params_offsets[] = {
    offsetof(HostParams, topology_list),
    offsetof(HostParams, bus_start),
    offsetof(HostParams, bus_max),
    offsetof(HostParams, bus_increment),
    offsetof(HostParams, hook_link_excluded),
    offsetof(HostParams, hook_bus_range),
    offsetof(HostParams, hook_unit_id_list),
    offsetof(HostParams, hook_device_caps),
    offsetof(HostParams, hook_cpu_link_limits),
    offsetof(HostParams, hook_io_link_limits),
    offsetof(HostParams, hook_regang_veto),
    offsetof(HostParams, hook_traffic_custom),
    offsetof(HostParams, hook_buffers_custom),
    offsetof(HostParams, hook_device_port_set),
    offsetof(HostParams, hook_cpu_port_set),
    offsetof(HostParams, hook_notify),
};

const size_t *c_interface_params_offsets(size_t *count) {
    *count = sizeof params_offsets / sizeof params_offsets[0];
    return params_offsets;
}

/* The event codes and classes as a C program sees them, in catalogue order. */
static const unsigned event_codes[] = {
    EVT_NO_TOPOLOGY_MATCH,  EVT_COHERENT_PORTS_FULL, EVT_FAMILY_MISMATCH,  EVT_NODE_FOUND,
    EVT_MP_CAP_EXCEEDED,    EVT_UNIT_IDS_EXHAUSTED,  EVT_CHAIN_PORTS_FULL, EVT_BUS_RANGE_EXHAUSTED,
    EVT_CFG_MAPS_EXHAUSTED, EVT_DEVICE_NO_RESPONSE,  EVT_CHAIN_DEPTH,      EVT_NO_RETRY_CAPABILITY,
    EVT_NO_GEN3_CAPABILITY, EVT_LINK_SYNC_FLOOD,     EVT_LINK_CRC_ERROR,
};

const unsigned *c_interface_event_codes(size_t *count) {
    *count = sizeof event_codes / sizeof event_codes[0];
    return event_codes;
}

static const unsigned event_classes[] = {EVENT_CLASS_ERROR, EVENT_CLASS_HW_FAULT,
                                         EVENT_CLASS_WARNING, EVENT_CLASS_INFO};

const unsigned *c_interface_event_classes(size_t *count) {
    *count = sizeof event_classes / sizeof event_classes[0];
    return event_classes;
}
