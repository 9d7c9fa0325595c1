// The host firmware and the module must agree on HostParams byte for byte.
// In the 32-bit image the block is byte-packed into 55 bytes; these checks
// break the firmware build the moment the header drifts from that layout.
// No code: the object is empty.
#include <cstddef>

#include "htfabric/htfabric.h"

static_assert(sizeof(void *) == 4, "the firmware image is built for 32-bit x86");

static_assert(sizeof(HostParams) == 55, "HostParams must be 55 bytes, byte-packed");

static_assert(offsetof(HostParams, topology_list) == 0);
static_assert(offsetof(HostParams, bus_start) == 4);
static_assert(offsetof(HostParams, bus_max) == 5);
static_assert(offsetof(HostParams, bus_increment) == 6);
static_assert(offsetof(HostParams, hook_link_excluded) == 7);
static_assert(offsetof(HostParams, hook_bus_range) == 11);
static_assert(offsetof(HostParams, hook_unit_id_list) == 15);
static_assert(offsetof(HostParams, hook_device_caps) == 19);
static_assert(offsetof(HostParams, hook_cpu_link_limits) == 23);
static_assert(offsetof(HostParams, hook_io_link_limits) == 27);
static_assert(offsetof(HostParams, hook_regang_veto) == 31);
static_assert(offsetof(HostParams, hook_traffic_custom) == 35);
static_assert(offsetof(HostParams, hook_buffers_custom) == 39);
static_assert(offsetof(HostParams, hook_device_port_set) == 43);
static_assert(offsetof(HostParams, hook_cpu_port_set) == 47);
static_assert(offsetof(HostParams, hook_notify) == 51);

// A packed block has alignment 1, so the host may place it anywhere.
static_assert(alignof(HostParams) == 1);
