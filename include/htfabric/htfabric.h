/*
 * htfabric: HyperTransport fabric bring-up for family 0Fh and 10h processors.
 *
 * The host firmware fills a HostParams block and calls fabric_init() once, on
 * the boot processor. The module discovers, numbers and routes the coherent
 * nodes, enumerates the I/O chains, programs the width and frequency of every
 * link, tunes traffic distribution and link buffers, and reports what it
 * finds through hook_notify. It returns nothing and keeps no state.
 * docs/integration-guide.md describes the integration and every hook.
 *
 * This header is plain C and C++.
 */
#ifndef HTFABRIC_HTFABRIC_H
#define HTFABRIC_HTFABRIC_H

#include <stdint.h>

/* HTFABRIC_VERSION_MAJOR, _MINOR, _PATCH, and HTFABRIC_VERSION as "MAJOR.MINOR.PATCH". */
#include "htfabric/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Boolean hook results: only the low 8 bits count, non-zero is true. */
typedef uint32_t HtBool;

/*
 * Topology template: a byte record of 1 + 2*N*N bytes. Byte 0 is the node
 * count N (1 to 8). Cell (i, j) sits at offset 1 + 2*(i*N + j): first the
 * broadcast set (bit k: node i passes a broadcast that originated at j on to
 * neighbour k), then the hops byte (bits 3:0 request hop, bits 7:4 response
 * hop towards j). A diagonal cell's hops byte is 0xFF in the built-in
 * templates; routing never reads it, so a host template may hold any value
 * there. A node is never its own neighbour.
 *
 * A topology list is a null-terminated array of template pointers.
 */
typedef uint8_t TopologyGraph;

#define HT_TOPOLOGY_SIZE(n) (1u + 2u * (uint32_t)(n) * (uint32_t)(n))
#define HT_TOPOLOGY_BROADCAST_OFFSET(n, i, j) \
    (1u + 2u * ((uint32_t)(i) * (uint32_t)(n) + (uint32_t)(j)))
#define HT_TOPOLOGY_HOPS_OFFSET(n, i, j) (2u + 2u * ((uint32_t)(i) * (uint32_t)(n) + (uint32_t)(j)))
#define HT_TOPOLOGY_HOPS(request_hop, response_hop) \
    ((uint8_t)(((response_hop) << 4) | (request_hop)))

/* Event classes. */
enum {
    EVENT_CLASS_ERROR = 2,    /* a step failed; the module fell back or skipped the item */
    EVENT_CLASS_HW_FAULT = 3, /* a latched link failure was found and cleared */
    EVENT_CLASS_WARNING = 4, /* a setting was applied although a device lacks a capability for it */
    EVENT_CLASS_INFO = 5     /* progress information */
};

/*
 * Event codes. The record handed to hook_notify starts with its own length
 * (that byte included); the data bytes listed after each code follow.
 */
enum {
    EVT_NO_TOPOLOGY_MATCH = 0x1001,   /* last_node */
    EVT_COHERENT_PORTS_FULL = 0x1002, /* node, link, node reached, last_node, max_links */
    EVT_FAMILY_MISMATCH = 0x1003,     /* node, link, last_node */
    EVT_NODE_FOUND = 0x1004,          /* node, link, new node */
    EVT_MP_CAP_EXCEEDED = 0x1005,     /* node, link, mp_limit, last_node */
    EVT_UNIT_IDS_EXHAUSTED = 0x2001,  /* node, link, depth, next unit ID, unit count */
    EVT_CHAIN_PORTS_FULL = 0x2002,    /* node, link, depth, max_links */
    EVT_BUS_RANGE_EXHAUSTED = 0x2003, /* node, link, next_bus */
    EVT_CFG_MAPS_EXHAUSTED = 0x2004,  /* node, link */
    EVT_DEVICE_NO_RESPONSE = 0x2005,  /* node, link, depth, unit ID given */
    EVT_CHAIN_DEPTH = 0x2006,         /* node, link, depth of last device (0xFF: none) */
    EVT_NO_RETRY_CAPABILITY = 0x3001, /* node, host link, depth */
    EVT_NO_GEN3_CAPABILITY = 0x3002,  /* node, host link, depth */
    EVT_LINK_SYNC_FLOOD = 0x4001,     /* node, link */
    EVT_LINK_CRC_ERROR = 0x4002       /* node, link, CRC error flags */
};

/*
 * The calling convention of fabric_init and of every hook, on i386: every
 * argument on the stack, the caller removes them (cdecl), whatever the
 * firmware is built with. cdecl alone overrides -mrtd; regparm(0) overrides
 * -mregparm=N, which would pass the first arguments in EAX, EDX and ECX. A
 * firmware built that way defines its hooks with HT_CDECL too (its compiler
 * refuses a hook of another convention). Nothing on other targets.
 */
#if defined(__i386__) && defined(__GNUC__)
#define HT_CDECL __attribute__((cdecl, regparm(0)))
#else
#define HT_CDECL
#endif

/* Hooks. Every hook is optional: a null pointer keeps the built-in behaviour. */

/*
 * hook_link_excluded: asked for every processor link (node, link) before
 * discovery probes it; true keeps discovery off that link end. It excludes
 * one end only: the other end is still probed when its node is explored.
 * - If the excluded end's node is explored later (its number is higher), the
 *   probe reaches it while its routing is still off and the link is recorded
 *   as usual: it carries routes.
 * - If that node was explored already, its routing is on. When its routing
 *   entry for the probe number sends the probe back toward the prober (always
 *   so for node 0), the probe never returns: the probed family reads as no
 *   response and the coherent phase fails with EVT_FAMILY_MISMATCH.
 *   Otherwise the node takes the probe, but its default link still names the
 *   link that node 0's accesses reach it by: the link is recorded with that
 *   link for the excluded end, so the node's routes and broadcasts meant for
 *   the link leave by another one.
 * To keep a coherent link out of the fabric, exclude both of its ends.
 * (Node 7 probes nothing: a link whose only end left to probe is at node 7
 * stays unrecorded.)
 */
typedef HtBool(HT_CDECL *HookLinkExcluded)(uint8_t node, uint8_t link);
typedef HtBool(HT_CDECL *HookBusRange)(uint8_t node, uint8_t link, uint8_t *secondary_bus,
                                       uint8_t *subordinate_bus);
typedef HtBool(HT_CDECL *HookUnitIdList)(uint8_t node, uint8_t link, const uint8_t **list);
typedef void(HT_CDECL *HookDeviceCaps)(uint8_t node, uint8_t host_link, uint8_t depth,
                                       uint8_t segment, uint8_t bus, uint8_t device,
                                       uint32_t vendor_device_id, uint8_t link,
                                       uint8_t *width_in_cap, uint8_t *width_out_cap,
                                       uint16_t *freq_cap);
typedef void(HT_CDECL *HookCpuLinkLimits)(uint8_t node_a, uint8_t link_a, uint8_t node_b,
                                          uint8_t link_b, uint8_t *width_a_to_b,
                                          uint8_t *width_b_to_a, uint16_t *freq_mask);
typedef void(HT_CDECL *HookIoLinkLimits)(uint8_t node, uint8_t host_link, uint8_t depth,
                                         uint8_t *width_downstream, uint8_t *width_upstream,
                                         uint16_t *freq_mask);
typedef HtBool(HT_CDECL *HookRegangVeto)(uint8_t node_a, uint8_t link_a, uint8_t node_b,
                                         uint8_t link_b);
typedef HtBool(HT_CDECL *HookTrafficCustom)(void);
typedef HtBool(HT_CDECL *HookBuffersCustom)(uint8_t node);
typedef void(HT_CDECL *HookDevicePortSet)(uint8_t node, uint8_t host_link, uint8_t depth,
                                          uint8_t link, uint8_t *width_in, uint8_t *width_out,
                                          uint8_t *freq);
typedef void(HT_CDECL *HookCpuPortSet)(uint8_t node, uint8_t link, uint8_t *width_in,
                                       uint8_t *width_out, uint8_t *freq);
typedef void(HT_CDECL *HookNotify)(uint8_t event_class, uint16_t code, const uint8_t *record);

#pragma pack(push, 1)
/* Byte-packed: 55 bytes with 4-byte pointers. */
typedef struct HostParams {
    const TopologyGraph *const *topology_list; /* null: the built-in list */
    uint8_t bus_start;
    uint8_t bus_max;
    uint8_t bus_increment;
    HookLinkExcluded hook_link_excluded;
    HookBusRange hook_bus_range;
    HookUnitIdList hook_unit_id_list;
    HookDeviceCaps hook_device_caps;
    HookCpuLinkLimits hook_cpu_link_limits;
    HookIoLinkLimits hook_io_link_limits;
    HookRegangVeto hook_regang_veto;
    HookTrafficCustom hook_traffic_custom;
    HookBuffersCustom hook_buffers_custom;
    HookDevicePortSet hook_device_port_set;
    HookCpuPortSet hook_cpu_port_set;
    HookNotify hook_notify;
} HostParams;
#pragma pack(pop)

/* The one entry point. Call once, on the boot processor; other processors return at once. */
void HT_CDECL fabric_init(const HostParams *params);

#ifdef __cplusplus
}
#endif

#endif /* HTFABRIC_HTFABRIC_H */
