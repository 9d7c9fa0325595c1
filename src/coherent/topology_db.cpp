// The built-in topology database: sixteen templates, each with the complete
// routing of its shape, searched in list order. Everything here is constant
// data; the accessors read a template cell by cell.
#include <cstddef>
#include <cstdint>

#include "coherent/topology.h"

namespace htfabric {
namespace {

// Template byte layout: byte 0 the node count N, then N * N cells of two
// bytes, row by row: the broadcast set, then the hops byte (response hop in
// bits 7:4, request hop in bits 3:0).
constexpr uint8_t MAX_TEMPLATE_NODES = 8;
constexpr uint8_t HOPS_TO_SELF = 0xFF;  // diagonal: request and response stay at the node
constexpr uint8_t HOP_MASK = 0x0F;

constexpr size_t cell_offset(const uint8_t *graph, uint8_t i, uint8_t j) {
    return HT_TOPOLOGY_BROADCAST_OFFSET(graph[0], i, j);
}
constexpr uint8_t cell_broadcast(const uint8_t *graph, uint8_t i, uint8_t j) {
    return graph[cell_offset(graph, i, j)];
}
constexpr uint8_t cell_hops(const uint8_t *graph, uint8_t i, uint8_t j) {
    return graph[cell_offset(graph, i, j) + 1];
}
constexpr uint8_t cell_request_hop(const uint8_t *graph, uint8_t i, uint8_t j) {
    return static_cast<uint8_t>(cell_hops(graph, i, j) & HOP_MASK);
}
constexpr uint8_t cell_response_hop(const uint8_t *graph, uint8_t i, uint8_t j) {
    return static_cast<uint8_t>(cell_hops(graph, i, j) >> 4);
}
// Two template nodes are linked exactly when i's request hop toward j is j.
// A node is never linked to itself, whatever its diagonal hops byte holds.
constexpr bool cell_adjacent(const uint8_t *graph, uint8_t i, uint8_t j) {
    return i != j && cell_request_hop(graph, i, j) == j;
}

// A hop or broadcast target of row i is usable only if it names a node of the
// template that is linked to i.
constexpr bool names_neighbour(const uint8_t *graph, uint8_t i, uint8_t k) {
    return k < graph[0] && cell_adjacent(graph, i, k);
}

constexpr bool cell_well_formed(const uint8_t *graph, uint8_t i, uint8_t j) {
    if (cell_adjacent(graph, i, j) != cell_adjacent(graph, j, i)) {
        return false;
    }
    const uint8_t broadcast = cell_broadcast(graph, i, j);
    for (uint8_t k = 0; k < 8; ++k) {
        if (((broadcast >> k) & 1u) != 0 && !names_neighbour(graph, i, k)) {
            return false;
        }
    }
    // The diagonal's hops byte (0xFF in every built-in template) is never
    // read: routing writes the node's entry for itself as the node itself.
    // A host template with another value there is routed all the same.
    if (i == j) {
        return true;
    }
    return names_neighbour(graph, i, cell_request_hop(graph, i, j)) &&
           names_neighbour(graph, i, cell_response_hop(graph, i, j));
}

constexpr bool template_well_formed(const uint8_t *graph) {
    const uint8_t n = graph[0];
    if (n < 1 || n > MAX_TEMPLATE_NODES) {
        return false;
    }
    for (uint8_t i = 0; i < n; ++i) {
        for (uint8_t j = 0; j < n; ++j) {
            if (!cell_well_formed(graph, i, j)) {
                return false;
            }
        }
    }
    return true;
}

// Fully connected: every node reaches every other one directly, and a node's
// own broadcast goes to all the others, which pass it on to nobody.
template <uint8_t N>
struct FullyConnected {
    uint8_t bytes[HT_TOPOLOGY_SIZE(N)];
};

template <uint8_t N>
constexpr FullyConnected<N> fully_connected() {
    FullyConnected<N> graph{};
    graph.bytes[0] = N;
    for (uint8_t i = 0; i < N; ++i) {
        for (uint8_t j = 0; j < N; ++j) {
            const size_t cell = HT_TOPOLOGY_BROADCAST_OFFSET(N, i, j);
            if (i == j) {
                graph.bytes[cell] = static_cast<uint8_t>(((1u << N) - 1u) & ~(1u << i));
                graph.bytes[cell + 1] = HOPS_TO_SELF;
            } else {
                graph.bytes[cell] = 0x00;
                graph.bytes[cell + 1] = HT_TOPOLOGY_HOPS(j, j);
            }
        }
    }
    return graph;
}

constexpr FullyConnected<1> TOPO_FULL_1 = fully_connected<1>();
constexpr FullyConnected<2> TOPO_FULL_2 = fully_connected<2>();
constexpr FullyConnected<3> TOPO_FULL_3 = fully_connected<3>();
constexpr FullyConnected<4> TOPO_FULL_4 = fully_connected<4>();
constexpr FullyConnected<5> TOPO_FULL_5 = fully_connected<5>();
constexpr FullyConnected<6> TOPO_FULL_6 = fully_connected<6>();
constexpr FullyConnected<7> TOPO_FULL_7 = fully_connected<7>();
constexpr FullyConnected<8> TOPO_FULL_8 = fully_connected<8>();

// The other shapes, cell by cell: each pair of bytes is one cell (broadcast
// set, hops), each line one row i, its cells in column order j.
// clang-format off
// Line 1-0-2, node 0 in the middle.
constexpr uint8_t TOPO_LINE_3[] = {
    3,
    0x06, 0xFF,  0x04, 0x11,  0x02, 0x22,  // node 0
    0x00, 0x00,  0x01, 0xFF,  0x00, 0x00,  // node 1
    0x00, 0x00,  0x00, 0x00,  0x01, 0xFF,  // node 2
};
static_assert(sizeof(TOPO_LINE_3) == HT_TOPOLOGY_SIZE(3));

// Line 2-0-1-3.
constexpr uint8_t TOPO_LINE_4[] = {
    4,
    0x06, 0xFF,  0x04, 0x11,  0x02, 0x22,  0x04, 0x11,  // node 0
    0x08, 0x00,  0x09, 0xFF,  0x08, 0x00,  0x01, 0x33,  // node 1
    0x00, 0x00,  0x00, 0x00,  0x01, 0xFF,  0x00, 0x00,  // node 2
    0x00, 0x11,  0x00, 0x11,  0x00, 0x11,  0x02, 0xFF,  // node 3
};
static_assert(sizeof(TOPO_LINE_4) == HT_TOPOLOGY_SIZE(4));

// Star, node 2 in the centre.
constexpr uint8_t TOPO_STAR_4[] = {
    4,
    0x04, 0xFF,  0x00, 0x22,  0x00, 0x22,  0x00, 0x22,  // node 0
    0x00, 0x22,  0x04, 0xFF,  0x00, 0x22,  0x00, 0x22,  // node 1
    0x0A, 0x00,  0x09, 0x11,  0x0B, 0xFF,  0x03, 0x33,  // node 2
    0x00, 0x22,  0x00, 0x22,  0x00, 0x22,  0x04, 0xFF,  // node 3
};
static_assert(sizeof(TOPO_STAR_4) == HT_TOPOLOGY_SIZE(4));

// Triangle 0-1-2, node 3 hanging on node 1.
constexpr uint8_t TOPO_TRIANGLE_TAIL_4[] = {
    4,
    0x06, 0xFF,  0x00, 0x11,  0x00, 0x22,  0x00, 0x11,  // node 0
    0x08, 0x00,  0x0D, 0xFF,  0x08, 0x22,  0x05, 0x33,  // node 1
    0x00, 0x00,  0x00, 0x11,  0x03, 0xFF,  0x00, 0x11,  // node 2
    0x00, 0x11,  0x00, 0x11,  0x00, 0x11,  0x02, 0xFF,  // node 3
};
static_assert(sizeof(TOPO_TRIANGLE_TAIL_4) == HT_TOPOLOGY_SIZE(4));

// Square: the ring 0-1-3-2-0.
constexpr uint8_t TOPO_SQUARE_4[] = {
    4,
    0x06, 0xFF,  0x00, 0x11,  0x02, 0x22,  0x00, 0x22,  // node 0
    0x00, 0x00,  0x09, 0xFF,  0x00, 0x33,  0x01, 0x33,  // node 1
    0x08, 0x00,  0x00, 0x00,  0x09, 0xFF,  0x00, 0x33,  // node 2
    0x00, 0x11,  0x04, 0x11,  0x00, 0x22,  0x06, 0xFF,  // node 3
};
static_assert(sizeof(TOPO_SQUARE_4) == HT_TOPOLOGY_SIZE(4));

// Square 0-1-3-2-0 with the diagonal 1-2.
constexpr uint8_t TOPO_SQUARE_DIAGONAL_4[] = {
    4,
    0x06, 0xFF,  0x00, 0x11,  0x00, 0x22,  0x00, 0x11,  // node 0
    0x08, 0x00,  0x0D, 0xFF,  0x00, 0x22,  0x00, 0x33,  // node 1
    0x00, 0x00,  0x00, 0x11,  0x0B, 0xFF,  0x01, 0x33,  // node 2
    0x00, 0x22,  0x00, 0x11,  0x00, 0x22,  0x06, 0xFF,  // node 3
};
static_assert(sizeof(TOPO_SQUARE_DIAGONAL_4) == HT_TOPOLOGY_SIZE(4));

// The ladder below with its rungs 2-3 and 4-5 replaced by the cross links
// 2-5 and 3-4. Requests and responses between two nodes may take different
// paths here (node 0 asks node 3 through node 2 and answers it through node 1).
constexpr uint8_t TOPO_TWISTED_LADDER_8[] = {
    8,
    0x06, 0xFF,  0x04, 0x11,  0x02, 0x22,  0x00, 0x12,  // node 0, to 0-3
    0x00, 0x22,  0x00, 0x22,  0x00, 0x22,  0x00, 0x22,  //         to 4-7
    0x08, 0x00,  0x09, 0xFF,  0x00, 0x03,  0x01, 0x33,  // node 1, to 0-3
    0x00, 0x33,  0x00, 0x33,  0x00, 0x33,  0x00, 0x33,  //         to 4-7
    0x30, 0x00,  0x00, 0x50,  0x31, 0xFF,  0x00, 0x54,  // node 2, to 0-3
    0x01, 0x44,  0x11, 0x55,  0x01, 0x44,  0x01, 0x55,  //         to 4-7
    0x00, 0x41,  0x30, 0x11,  0x00, 0x45,  0x32, 0xFF,  // node 3, to 0-3
    0x22, 0x44,  0x02, 0x55,  0x02, 0x44,  0x02, 0x55,  //         to 4-7
    0x40, 0x22,  0x40, 0x33,  0x40, 0x22,  0x44, 0x33,  // node 4, to 0-3
    0x4C, 0xFF,  0x00, 0x32,  0x0C, 0x66,  0x00, 0x36,  //         to 4-7
    0x80, 0x22,  0x80, 0x33,  0x88, 0x22,  0x80, 0x33,  // node 5, to 0-3
    0x00, 0x23,  0x8C, 0xFF,  0x00, 0x27,  0x0C, 0x77,  //         to 4-7
    0x00, 0x44,  0x00, 0x44,  0x00, 0x44,  0x00, 0x44,  // node 6, to 0-3
    0x80, 0x44,  0x00, 0x74,  0x90, 0xFF,  0x10, 0x77,  //         to 4-7
    0x00, 0x55,  0x00, 0x55,  0x00, 0x55,  0x00, 0x55,  // node 7, to 0-3
    0x00, 0x65,  0x40, 0x55,  0x20, 0x66,  0x60, 0xFF,  //         to 4-7
};
static_assert(sizeof(TOPO_TWISTED_LADDER_8) == HT_TOPOLOGY_SIZE(8));

// Ladder: rungs 0-1, 2-3, 4-5, 6-7; rails 0-2-4-6 and 1-3-5-7.
constexpr uint8_t TOPO_LADDER_8[] = {
    8,
    0x06, 0xFF,  0x00, 0x11,  0x02, 0x22,  0x00, 0x22,  // node 0, to 0-3
    0x02, 0x22,  0x00, 0x22,  0x02, 0x22,  0x00, 0x22,  //         to 4-7
    0x00, 0x00,  0x09, 0xFF,  0x00, 0x33,  0x01, 0x33,  // node 1, to 0-3
    0x00, 0x33,  0x01, 0x33,  0x00, 0x33,  0x01, 0x33,  //         to 4-7
    0x18, 0x00,  0x00, 0x00,  0x19, 0xFF,  0x00, 0x33,  // node 2, to 0-3
    0x09, 0x44,  0x00, 0x44,  0x09, 0x44,  0x00, 0x44,  //         to 4-7
    0x00, 0x11,  0x24, 0x11,  0x00, 0x22,  0x26, 0xFF,  // node 3, to 0-3
    0x00, 0x55,  0x06, 0x55,  0x00, 0x55,  0x06, 0x55,  //         to 4-7
    0x60, 0x22,  0x00, 0x22,  0x60, 0x22,  0x00, 0x22,  // node 4, to 0-3
    0x64, 0xFF,  0x00, 0x55,  0x24, 0x66,  0x00, 0x66,  //         to 4-7
    0x00, 0x33,  0x90, 0x33,  0x00, 0x33,  0x90, 0x33,  // node 5, to 0-3
    0x00, 0x44,  0x98, 0xFF,  0x00, 0x77,  0x18, 0x77,  //         to 4-7
    0x80, 0x44,  0x00, 0x44,  0x80, 0x44,  0x00, 0x44,  // node 6, to 0-3
    0x80, 0x44,  0x00, 0x44,  0x90, 0xFF,  0x00, 0x77,  //         to 4-7
    0x00, 0x55,  0x40, 0x55,  0x00, 0x55,  0x40, 0x55,  // node 7, to 0-3
    0x00, 0x55,  0x40, 0x55,  0x00, 0x66,  0x60, 0xFF,  //         to 4-7
};
static_assert(sizeof(TOPO_LADDER_8) == HT_TOPOLOGY_SIZE(8));

// clang-format on

// The search order of the built-in list, ended by a null pointer.
constexpr const TopologyGraph *BUILTIN_TOPOLOGIES[BUILTIN_TOPOLOGY_COUNT + 1] = {
    TOPO_FULL_1.bytes,       // 0
    TOPO_FULL_2.bytes,       // 1
    TOPO_LINE_3,             // 2
    TOPO_FULL_3.bytes,       // 3
    TOPO_LINE_4,             // 4
    TOPO_STAR_4,             // 5
    TOPO_TRIANGLE_TAIL_4,    // 6
    TOPO_SQUARE_4,           // 7
    TOPO_SQUARE_DIAGONAL_4,  // 8
    TOPO_FULL_4.bytes,       // 9
    TOPO_FULL_5.bytes,       // 10
    TOPO_FULL_6.bytes,       // 11
    TOPO_FULL_7.bytes,       // 12
    TOPO_FULL_8.bytes,       // 13
    TOPO_TWISTED_LADDER_8,   // 14
    TOPO_LADDER_8,           // 15
    nullptr,
};

constexpr bool builtin_list_well_formed() {
    for (uint8_t t = 0; t < BUILTIN_TOPOLOGY_COUNT; ++t) {
        if (!template_well_formed(BUILTIN_TOPOLOGIES[t])) {
            return false;
        }
    }
    return BUILTIN_TOPOLOGIES[BUILTIN_TOPOLOGY_COUNT] == nullptr;
}
static_assert(builtin_list_well_formed(), "every built-in template must be routable as it stands");

constexpr uint32_t builtin_template_bytes() {
    uint32_t total = 0;
    for (uint8_t t = 0; t < BUILTIN_TOPOLOGY_COUNT; ++t) {
        total += HT_TOPOLOGY_SIZE(BUILTIN_TOPOLOGIES[t][0]);
    }
    return total;
}
static_assert(builtin_template_bytes() == 858);

}  // namespace

void builtin_topology_list(const TopologyGraph *const **list) { *list = BUILTIN_TOPOLOGIES; }

uint8_t graph_node_count(const TopologyGraph *graph) { return graph[0]; }

uint8_t graph_broadcast_set(const TopologyGraph *graph, uint8_t i, uint8_t j) {
    return cell_broadcast(graph, i, j);
}

uint8_t graph_request_hop(const TopologyGraph *graph, uint8_t i, uint8_t j) {
    return cell_request_hop(graph, i, j);
}

uint8_t graph_response_hop(const TopologyGraph *graph, uint8_t i, uint8_t j) {
    return cell_response_hop(graph, i, j);
}

bool graph_is_adjacent(const TopologyGraph *graph, uint8_t i, uint8_t j) {
    return cell_adjacent(graph, i, j);
}

bool graph_is_well_formed(const TopologyGraph *graph) { return template_well_formed(graph); }

}  // namespace htfabric
