// The working record of one run: counts, the port list, the discovered and
// template graphs, the bus cursor, and the two pointers to the host block and
// the family table. It lives in fabric_init's frame and nowhere else.
#pragma once

#include <cstdint>

#include "htfabric/htfabric.h"

namespace htfabric {

struct FamilyOps;

constexpr uint8_t MAX_NODES = 8;
constexpr uint8_t MAX_PORT_PAIRS = 64;

constexpr uint8_t PORT_CPU = 0;
constexpr uint8_t PORT_IO = 1;

constexpr uint8_t LINK_SELF = 15;    // a routing call naming the node itself
constexpr uint8_t LINK_NONE = 0xCC;  // no recorded link joins the two nodes

// One end of one link. Ports 2k and 2k + 1 of the list are the two ends of link k.
struct PortRecord {
    uint8_t kind;       // PORT_CPU or PORT_IO
    uint8_t link;       // processor: link 0 to 7; device: its link 0 or 1
    uint8_t node;       // processor: the node; device: the node at the root of its chain
    uint8_t host_link;  // device: the processor link at the root of its chain
    uint8_t depth;      // device: position in its chain, 0 next to the processor
    uint32_t cap_addr;  // processor: link register block; device: slave capability
    uint8_t regang;     // 1: two sublinks merged into one ganged link
    uint8_t width_in;   // chosen receive width, bits
    uint8_t width_out;  // chosen transmit width, bits
    uint8_t freq;       // chosen frequency code
    uint16_t freq_cap;  // mask of the frequency codes this end supports
    uint8_t width_in_cap;
    uint8_t width_out_cap;
    uint16_t freq_common;  // mask that both ends and the host allow
};

struct FabricState {
    const HostParams *host;
    uint8_t last_node;   // nodes are 0 to last_node
    uint8_t link_count;  // port pairs in `ports`
    uint8_t mp_limit;    // node count the processors allow
    PortRecord ports[2 * MAX_PORT_PAIRS];
    uint8_t sys_degree[MAX_NODES];
    uint8_t sys_matrix[MAX_NODES][MAX_NODES];
    uint8_t graph_degree[MAX_NODES];
    uint8_t graph_matrix[MAX_NODES][MAX_NODES];
    uint8_t perm[MAX_NODES];          // perm[s]: template node played by hardware node s
    uint8_t reverse_perm[MAX_NODES];  // reverse_perm[k]: hardware node playing template node k
    uint8_t next_bus;
    uint8_t cfg_maps_used;
    const FamilyOps *ops;
};

}  // namespace htfabric
