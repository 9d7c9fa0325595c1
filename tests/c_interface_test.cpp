// The C interface seen from both languages: a block filled by C code
// (c_interface_test.c) must mean the same to the module's C++, field by
// field, and the constants must have their fixed values in C.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "htfabric/htfabric.h"
#include "model/machine.h"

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

// fabric_init on the block that C code filled: its topology list, its
// link-exclusion hook and its notify hook are what the run uses. Three
// sockets in a line; the C hook excludes node 1's link 2, which leads to the
// third socket, and the C list holds only a two-node template. Without the
// hook the run would find three nodes and match nothing in that list.
TEST(CInterface, FabricInitRunsOnTheBlockThatCFilled) {
    sim::MachineDesc desc;
    desc.sockets.resize(3);
    desc.sockets[0].sb_link = 2;  // a link without a coherent link on it
    auto join = [&](uint8_t a, uint8_t la, uint8_t b, uint8_t lb) {
        sim::CoherentLinkDesc link;
        link.a.socket = a;
        link.a.link = la;
        link.b.socket = b;
        link.b.link = lb;
        desc.links.push_back(link);
    };
    join(0, 0, 1, 1);
    join(1, 2, 2, 0);
    for (const bool with_hook : {true, false}) {
        SCOPED_TRACE(with_hook ? "C hook installed" : "C hook removed");
        sim::Machine machine(desc);
        sim::ActiveMachine active(machine);
        HostParams params{};
        c_interface_fill_params(&params);
        if (!with_hook) {
            params.hook_link_excluded = nullptr;
        }
        fabric_init(&params);

        uint8_t seen_class = 0;
        uint16_t seen_code = 0;
        uint8_t seen_length = 0;
        c_interface_last_notify(&seen_class, &seen_code, &seen_length);
        if (with_hook) {
            // Two nodes matched by the C template: node 0 reaches node 1 by link 0.
            EXPECT_EQ(machine.peek(0, 0, 0x60) & 0x70, 0x10u);
            EXPECT_EQ(machine.peek(0, 0, 0x44) & 0x1FF, 1u << 1);
            EXPECT_EQ(machine.peek(1, 0, 0x40) & 0x1FF, 1u << 2);
            EXPECT_EQ(machine.peek(2, 0, 0x60), 0u) << "the excluded link was probed";
            EXPECT_EQ(seen_class, EVENT_CLASS_INFO);
            EXPECT_EQ(seen_code, EVT_NODE_FOUND);
            EXPECT_EQ(seen_length, 4);
        } else {
            EXPECT_EQ(machine.peek(0, 0, 0x60) & 0x70, 0x00u);
            EXPECT_EQ(seen_class, EVENT_CLASS_ERROR);
            EXPECT_EQ(seen_code, EVT_NO_TOPOLOGY_MATCH);
            EXPECT_EQ(seen_length, 2);
        }
        EXPECT_TRUE(machine.check_fabric(sim::BusBounds{0x00, 0xFF}).ok());
    }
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
