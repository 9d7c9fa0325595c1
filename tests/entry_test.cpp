#include <gtest/gtest.h>

#include "run/build_setting.h"
#include "test_support.h"

namespace {

thread_local int hook_calls = 0;

HtBool count_link_excluded(uint8_t, uint8_t) { return ++hook_calls, 0; }
HtBool count_bus_range(uint8_t, uint8_t, uint8_t *, uint8_t *) { return ++hook_calls, 0; }
HtBool count_unit_id_list(uint8_t, uint8_t, const uint8_t **) { return ++hook_calls, 0; }
void count_device_caps(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t,
                       uint8_t *, uint8_t *, uint16_t *) {
    ++hook_calls;
}
void count_cpu_link_limits(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t *, uint8_t *, uint16_t *) {
    ++hook_calls;
}
void count_io_link_limits(uint8_t, uint8_t, uint8_t, uint8_t *, uint8_t *, uint16_t *) {
    ++hook_calls;
}
HtBool count_regang_veto(uint8_t, uint8_t, uint8_t, uint8_t) { return ++hook_calls, 0; }
HtBool count_traffic_custom() { return ++hook_calls, 0; }
HtBool count_buffers_custom(uint8_t) { return ++hook_calls, 0; }
void count_device_port_set(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t *, uint8_t *, uint8_t *) {
    ++hook_calls;
}
void count_cpu_port_set(uint8_t, uint8_t, uint8_t *, uint8_t *, uint8_t *) { ++hook_calls; }
void count_notify(uint8_t, uint16_t, const uint8_t *) { ++hook_calls; }

HostParams counting_host() {
    HostParams host{};
    host.bus_start = 1;
    host.bus_max = 0xFF;
    host.bus_increment = 1;
    host.hook_link_excluded = count_link_excluded;
    host.hook_bus_range = count_bus_range;
    host.hook_unit_id_list = count_unit_id_list;
    host.hook_device_caps = count_device_caps;
    host.hook_cpu_link_limits = count_cpu_link_limits;
    host.hook_io_link_limits = count_io_link_limits;
    host.hook_regang_veto = count_regang_veto;
    host.hook_traffic_custom = count_traffic_custom;
    host.hook_buffers_custom = count_buffers_custom;
    host.hook_device_port_set = count_device_port_set;
    host.hook_cpu_port_set = count_cpu_port_set;
    host.hook_notify = count_notify;
    return host;
}

// A second socket and a chain, so that a run that went on would have work to do.
sim::MachineDesc busy_machine() {
    auto desc = test::single_socket();
    desc.sockets.push_back(desc.sockets[0]);
    sim::CoherentLinkDesc link;
    link.a.socket = 0;
    link.a.link = 0;
    link.b.socket = 1;
    link.b.link = 1;
    desc.links.push_back(link);
    sim::ChainDesc chain;
    chain.link = 2;
    chain.devices.resize(2);
    desc.chains.push_back(chain);
    return desc;
}

TEST(Entry, OnAnyOtherProcessorReturnsWithoutTouchingAnything) {
    auto desc = busy_machine();
    desc.boot_processor = false;
    test::BoundMachine m(desc);
    const HostParams host = counting_host();
    hook_calls = 0;

    fabric_init(&host);

    EXPECT_EQ(m.machine.counts().index_writes, 0u);
    EXPECT_EQ(m.machine.counts().config_accesses(), 0u);
    EXPECT_EQ(m.machine.counts().cpuid, 0u);
    EXPECT_EQ(m.machine.counts().rdmsr, 1u);  // MSR 0x1B, the boot-processor flag
    EXPECT_EQ(hook_calls, 0);
}

// Node 0 of neither family: there is no table to run with, so the entry stops
// after reading the family key, before any write and any hook.
TEST(Entry, NodeZeroOfAnotherFamilyStopsAfterTheFamilyKey) {
    auto desc = busy_machine();
    desc.sockets[0].overrides[(3u << 12) | 0xFC] = 0x00000600;  // base family 6
    // and a northbridge device ID of neither family, for either family setting
    desc.sockets[0].overrides[0x000] = 0x70001022;
    test::BoundMachine m(desc);
    const HostParams host = counting_host();
    hook_calls = 0;

    fabric_init(&host);

    EXPECT_EQ(m.machine.counts().data_writes, 0u);
    // F3xFC once for the key and once again; with HTFABRIC_FAMILY_FROM_DEVICE_ID
    // the device ID after each.
    EXPECT_EQ(m.machine.counts().data_reads, sim::family_from_device_id() ? 4u : 2u);
    EXPECT_TRUE(m.machine.written_registers(0).empty());
    EXPECT_EQ(hook_calls, 0);
}

}  // namespace
