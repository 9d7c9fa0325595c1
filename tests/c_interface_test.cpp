// The C interface seen from both languages: a block filled by C code
// (c_interface_test.c) must mean the same to the module's C++, field by
// field, and the constants must have their fixed values in C.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "htfabric/htfabric.h"

extern "C" {
void c_interface_fill_params(HostParams *params);
void c_interface_last_notify(uint8_t *event_class, uint16_t *code, uint8_t *length);
size_t c_interface_params_size(void);
const size_t *c_interface_params_offsets(size_t *count);
const unsigned *c_interface_event_codes(size_t *count);
const unsigned *c_interface_event_classes(size_t *count);
}

namespace {

template <typename T>
std::vector<T> as_vector(const T *(*get)(size_t *)) {
    size_t count = 0;
    const T *values = get(&count);
    return std::vector<T>(values, values + count);
}

// The block is byte-packed in both languages: on this host with its 8-byte
// pointers as in the 55-byte firmware layout (checked in the 32-bit build).
TEST(CInterface, HostParamsLayoutIsPackedAndTheSameInCAndCxx) {
    const std::vector<size_t> cxx_offsets = {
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
    EXPECT_EQ(as_vector(c_interface_params_offsets), cxx_offsets);
    EXPECT_EQ(c_interface_params_size(), sizeof(HostParams));

    const size_t pointer = sizeof(void *);
    std::vector<size_t> packed = {0, pointer, pointer + 1, pointer + 2};
    for (size_t hook = 0; hook < 12; ++hook) {
        packed.push_back(pointer + 3 + hook * pointer);
    }
    EXPECT_EQ(cxx_offsets, packed);
    EXPECT_EQ(sizeof(HostParams), 3 + 13 * pointer);
}

// Every hook that C code stores is called from C++ with the arguments in
// their places, and what it hands back arrives where the module reads it.
TEST(CInterface, HooksStoredByCAreCalledThroughTheBlock) {
    HostParams params{};
    c_interface_fill_params(&params);
    EXPECT_EQ(params.bus_start, 1);
    EXPECT_EQ(params.bus_max, 0xFF);
    EXPECT_EQ(params.bus_increment, 0x20);

    EXPECT_NE(params.hook_link_excluded(1, 2), 0u);
    EXPECT_EQ(params.hook_link_excluded(2, 1), 0u);

    uint8_t secondary = 0;
    uint8_t subordinate = 0;
    EXPECT_NE(params.hook_bus_range(0, 2, &secondary, &subordinate), 0u);
    EXPECT_EQ(secondary, 0x10);
    EXPECT_EQ(subordinate, 0x1F);

    const uint8_t *list = nullptr;
    EXPECT_NE(params.hook_unit_id_list(0, 2, &list), 0u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[2], 0);

    uint8_t width_in = 16;
    uint8_t width_out = 16;
    uint16_t freq = 0xFFFF;
    params.hook_device_caps(0, 2, 0, 0, 1, 1, 0x12341022, 0, &width_in, &width_out, &freq);
    EXPECT_EQ(width_in, 8);
    EXPECT_EQ(width_out, 8);
    EXPECT_EQ(freq, 0x003F);

    width_in = width_out = 16;
    freq = 0xFFFF;
    params.hook_cpu_link_limits(0, 0, 1, 1, &width_in, &width_out, &freq);
    EXPECT_EQ(width_in, 8);
    EXPECT_EQ(width_out, 16);
    EXPECT_EQ(freq, 0x0007);

    width_in = width_out = 16;
    freq = 0xFFFF;
    params.hook_io_link_limits(0, 2, 1, &width_in, &width_out, &freq);
    EXPECT_EQ(width_in, 4);
    EXPECT_EQ(width_out, 2);
    EXPECT_EQ(freq, 0x0001);

    // The whole 32-bit result crosses the interface; only its low byte is the answer.
    EXPECT_EQ(params.hook_regang_veto(0, 0, 1, 0), 0x100u);
    EXPECT_NE(params.hook_traffic_custom(), 0u);
    EXPECT_NE(params.hook_buffers_custom(0), 0u);
    EXPECT_EQ(params.hook_buffers_custom(1), 0u);

    uint8_t in = 0;
    uint8_t out = 0;
    uint8_t code = 0;
    params.hook_device_port_set(0, 2, 0, 1, &in, &out, &code);
    EXPECT_EQ(in, 8);
    EXPECT_EQ(out, 8);
    EXPECT_EQ(code, 5);
    params.hook_cpu_port_set(0, 0, &in, &out, &code);
    EXPECT_EQ(in, 16);
    EXPECT_EQ(out, 16);
    EXPECT_EQ(code, 6);

    const uint8_t record[] = {3, 1, 2};
    params.hook_notify(EVENT_CLASS_HW_FAULT, EVT_LINK_SYNC_FLOOD, record);
    uint8_t seen_class = 0;
    uint16_t seen_code = 0;
    uint8_t seen_length = 0;
    c_interface_last_notify(&seen_class, &seen_code, &seen_length);
    EXPECT_EQ(seen_class, EVENT_CLASS_HW_FAULT);
    EXPECT_EQ(seen_code, EVT_LINK_SYNC_FLOOD);
    EXPECT_EQ(seen_length, 3);
}

// The event codes and classes a C host compiles against.
TEST(CInterface, EventCodesAndClassesHaveTheirFixedValues) {
    const std::vector<unsigned> codes = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005,
                                         0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                         0x2006, 0x3001, 0x3002, 0x4001, 0x4002};
    EXPECT_EQ(as_vector(c_interface_event_codes), codes);
    EXPECT_EQ(as_vector(c_interface_event_classes), (std::vector<unsigned>{2, 3, 4, 5}));
}

// A host's own topology list, written in C with the header's macros, reads
// as the format says: node count, then broadcast set and hops per cell.
TEST(CInterface, TopologyListWrittenInCHasTheTemplateFormat) {
    HostParams params{};
    c_interface_fill_params(&params);
    ASSERT_NE(params.topology_list, nullptr);
    const TopologyGraph *graph = params.topology_list[0];
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(params.topology_list[1], nullptr);

    const uint8_t n = graph[0];
    ASSERT_EQ(n, 2);
    EXPECT_EQ(HT_TOPOLOGY_SIZE(n), 9u);
    struct Cell {
        uint8_t i, j, broadcast, hops;
    };
    const Cell cells[] = {
        {0, 0, 0x02, 0xFF}, {0, 1, 0x00, 0x11}, {1, 0, 0x00, 0x00}, {1, 1, 0x01, 0xFF}};
    for (const Cell &cell : cells) {
        SCOPED_TRACE(testing::Message() << "cell (" << int(cell.i) << ", " << int(cell.j) << ")");
        EXPECT_EQ(graph[HT_TOPOLOGY_BROADCAST_OFFSET(n, cell.i, cell.j)], cell.broadcast);
        EXPECT_EQ(graph[HT_TOPOLOGY_HOPS_OFFSET(n, cell.i, cell.j)], cell.hops);
    }
    EXPECT_EQ(HT_TOPOLOGY_HOPS(3, 5), 0x53);
}

}  // namespace
