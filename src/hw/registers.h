// The northbridge and device register fields the module uses.
#pragma once

#include "hw/config_access.h"

namespace htfabric::reg {

// Function 0: HyperTransport routing and node identity.
constexpr NodeField NB_DEVICE_ID = node_field(0, 0x00, 31, 16);  // the northbridge's device ID
constexpr uint16_t ROUTE_ENTRY_BASE = 0x40;  // F0x40 + 4*t: routing entry for target t
constexpr ConfigAddress route_entry(uint8_t node, uint8_t target) {
    return node_register(node, 0, static_cast<uint16_t>(ROUTE_ENTRY_BASE + 4 * target));
}
constexpr NodeField NODE_ID = node_field(0, 0x60, 2, 0);
constexpr NodeField NODE_COUNT = node_field(0, 0x60, 6, 4);
constexpr NodeField DISCOVERY_TOKEN = node_field(0, 0x60, 19, 16);
constexpr NodeField CORE_COUNT = node_field(0, 0x60, 20, 16);
// Once the totals are written, the token bits hold the low four bits of the core count less one.
constexpr NodeField CORE_COUNT_LOW_BITS = DISCOVERY_TOKEN;
constexpr NodeField SB_LINK = node_field(0, 0x64, 10, 8);
constexpr NodeField LIMIT_NODES = node_field(0, 0x68, 15, 15);
constexpr NodeField ROUTING_DISABLE = node_field(0, 0x6C, 0, 0);
constexpr NodeField DEFAULT_LINK = node_field(0, 0x6C, 3, 2);
constexpr NodeField DEFAULT_SUBLINK = node_field(0, 0x6C, 8, 8);

// Function 0, one register per link l at + 4*l (links 4 to 7 included).
constexpr NodeField LINK_RETRY_ENABLE = node_field(0, 0x130, 0, 0);  // F0x130 + 4*l [0]
constexpr NodeField LINK_GANGED = node_field(0, 0x170, 0, 0);        // F0x170 + 4*l [0]
constexpr NodeField LINK_GEN3_ENABLE = node_field(0, 0x170, 3, 3);   // F0x170 + 4*l [3]

// The same field in the index-th of a row of registers 4 bytes apart.
// The offset sits in the field's low bits, below the function, and the rows
// end well inside the 4 KiB function space.
constexpr NodeField indexed(NodeField field, uint8_t index) {
    return NodeField{static_cast<uint32_t>(field) + 4u * index};
}

// Function 1: configuration maps. F1xE0 + 4*i is map i, written whole; every
// node holds the same four.
constexpr uint8_t CONFIG_MAP_FUNCTION = 1;
constexpr uint16_t CONFIG_MAP_BASE = 0xE0;
constexpr uint8_t CONFIG_MAP_COUNT = 4;

// Map value: [31:24] subordinate bus, [23:16] secondary bus, [10:8] link,
// [6:4] node, [1:0] read and write enable; configuration cycles for the bus
// range go to that node's link.
constexpr uint32_t config_map_value(uint8_t secondary_bus, uint8_t subordinate_bus, uint8_t node,
                                    uint8_t link) {
    return static_cast<uint32_t>(subordinate_bus) << 24 |
           static_cast<uint32_t>(secondary_bus) << 16 | (link & 0x7u) << 8 | (node & 0x7u) << 4 |
           0x3u;
}

// Function 3: miscellaneous control and the CPUID signature.
constexpr NodeField CORES_PRESENT_LESS_ONE = node_field(3, 0xE8, 13, 12);
constexpr NodeField MP_CAP_10H = node_field(3, 0xE8, 18, 16);
constexpr NodeField MP_CAP_0FH = node_field(3, 0xE8, 2, 1);
constexpr NodeField DISABLED_CORES = node_field(3, 0x190, 3, 0);
constexpr NodeField BASE_FAMILY = node_field(3, 0xFC, 11, 8);
constexpr NodeField EXTENDED_FAMILY = node_field(3, 0xFC, 27, 20);
constexpr NodeField MODEL_STEPPING = node_field(3, 0xFC, 7, 0);

// Northbridge clock, as the family 10h link frequency limit reads it.
constexpr NodeField NB_CLOCK_NO_OFFSET = node_field(3, 0xA0, 8, 8);  // 1: F3x1FC[6:2] alone
constexpr NodeField NB_CLOCK_CONTROL_FID = node_field(3, 0xD4, 4, 0);
constexpr NodeField NB_CLOCK_VALID = node_field(3, 0x1FC, 0, 0);  // 0: F3xD4 gives the clock
constexpr NodeField NB_CLOCK_FID = node_field(3, 0x1FC, 6, 2);
constexpr NodeField NB_CLOCK_FID_OFFSET = node_field(3, 0x1FC, 16, 14);
// [16] of F4x1E0, F4x1E4, F4x1E8, F4x1EC and F4x1F0: any set halves the clock.
constexpr NodeField NB_CLOCK_HALVED = node_field(4, 0x1E0, 16, 16);
constexpr uint8_t NB_CLOCK_HALVED_REGISTERS = 5;

// Processor link register block B(n, l), and the same layout in a device's link.
constexpr BlockField LINK_FAILURE = block_field(0x04, 4, 4);
constexpr BlockField LINK_STOPPED = block_field(0x04, 7, 6);  // End of Chain, Transmitter Off
constexpr BlockField LINK_CRC_ERRORS = block_field(0x04, 9, 8);
constexpr BlockField LINK_WIDTH_IN_CAP = block_field(0x04, 18, 16);
constexpr BlockField LINK_WIDTH_OUT_CAP = block_field(0x04, 22, 20);
// [26:24] receive width, [27] 0, [30:28] transmit width, [31] 0: written as one.
constexpr BlockField LINK_WIDTHS = block_field(0x04, 31, 24);
constexpr BlockField LINK_FREQ = block_field(0x08, 11, 8);
constexpr BlockField LINK_FREQ_CAP = block_field(0x08, 31, 16);
constexpr BlockField LINK_SECONDARY_BUS = block_field(0x14, 15, 8);
constexpr BlockField LINK_SUBORDINATE_BUS = block_field(0x14, 23, 16);
constexpr BlockField LINK_TYPE = block_field(0x18, 4, 0);

// A device's link l: its slave capability plus 4*l holds link control at
// + 0x04 (same layout as the processor's) and frequency and errors at + 0x0C.
constexpr uint8_t DEVICE_LINK_STRIDE = 4;
constexpr BlockField DEVICE_LINK_FREQ = block_field(0x0C, 11, 8);
constexpr BlockField DEVICE_LINK_FREQ_CAP = block_field(0x0C, 31, 16);

// Retry Mode and Gen3 capabilities of a device: HyperTransport capabilities
// told apart by their type in [31:27]. Enables per device link 0 and 1.
constexpr uint32_t HT_CAPABILITY_TYPE_MASK = 0xF80000FFu;
constexpr uint32_t RETRY_CAPABILITY = 0xC0000008u;
constexpr uint32_t GEN3_CAPABILITY = 0xD0000008u;
constexpr BlockField RETRY_ENABLE[2] = {block_field(0x04, 0, 0), block_field(0x04, 16, 16)};
constexpr BlockField GEN3_ENABLE[2] = {block_field(0x10, 3, 3), block_field(0x20, 3, 3)};
// The highest register of each that the module uses: link 1's enable.
constexpr uint8_t RETRY_CAPABILITY_LAST = static_cast<uint8_t>(field_position(RETRY_ENABLE[1]));
constexpr uint8_t GEN3_CAPABILITY_LAST = static_cast<uint8_t>(field_position(GEN3_ENABLE[1]));

constexpr uint32_t LINK_TYPE_COHERENT = 0x03;     // connected, coherent
constexpr uint32_t LINK_TYPE_NONCOHERENT = 0x07;  // connected, non-coherent

// Tuning: traffic distribution and link buffers.

// F0x164, family 10h: traffic to the other node of a two-node system spread over several links.
constexpr NodeField TRAFFIC_DISTRIBUTION_LINKS = node_field(0, 0x164, 23, 16);  // one bit per link
constexpr NodeField TRAFFIC_DISTRIBUTION_CONTROL = node_field(0, 0x164, 15, 0);
constexpr uint32_t TRAFFIC_DISTRIBUTION_ENABLE = 0x7;   // [2:0]
constexpr uint8_t TRAFFIC_DISTRIBUTION_NODE_SHIFT = 8;  // [10:8]: the other node

// F3x148 + 4*l, family 10h links 0 to 3: the link's buffer tokens.
constexpr NodeField LINK_TOKENS = node_field(3, 0x148, 7, 0);
constexpr NodeField LINK_GANGED_TOKENS = node_field(3, 0x148, 15, 14);
constexpr NodeField LINK_UPPER_TOKENS = node_field(3, 0x148, 23, 16);

// F3xDC[8l+5:8l], family 0Fh: the buffer setting of link l, one byte per link.
constexpr NodeField LINK_BUFFER_SETTING = node_field(3, 0xDC, 5, 0);
constexpr NodeField link_buffer_setting(uint8_t link) {
    return NodeField{static_cast<uint32_t>(LINK_BUFFER_SETTING) + field_shift(8u * link)};
}

// Configuration map i, F1xE0 + 4*i, as the buffer tuning reads it back.
constexpr NodeField CONFIG_MAP_ENABLES = node_field(CONFIG_MAP_FUNCTION, CONFIG_MAP_BASE, 1, 0);
constexpr NodeField CONFIG_MAP_NODE = node_field(CONFIG_MAP_FUNCTION, CONFIG_MAP_BASE, 6, 4);
constexpr uint32_t CONFIG_MAP_READ_WRITE = 0x3;  // enabled for reads and writes

// Family 0Fh northbridge buffer counts between the request interface and the crossbar.
constexpr NodeField SRI_TO_XBAR_BUFFERS = node_field(3, 0x70, 31, 28);
constexpr NodeField XBAR_TO_SRI_BUFFERS = node_field(3, 0x78, 14, 8);

// B + 0x10, family 0Fh: the link's buffer counts, four command buffer fields
// [3:0] to [15:12] and three data buffer fields [18:16] to [26:24], each 4 bits
// above the one before.
constexpr BlockField LINK_BUFFER_COUNT = block_field(0x10, 3, 0);
constexpr BlockField LINK_DATA_BUFFER_COUNT = block_field(0x10, 18, 16);
constexpr uint8_t LINK_BUFFER_COUNT_STRIDE = 4;

// A device's HyperTransport slave capability H: its first dword.
constexpr uint32_t SLAVE_CAPABILITY_MASK = 0xE00000FFu;  // capability type [31:29], ID [7:0]
constexpr uint32_t SLAVE_CAPABILITY_MATCH = 0x08u;       // HyperTransport, slave interface
constexpr BlockField BASE_UNIT_ID = block_field(0x00, 20, 16);
constexpr BlockField UNIT_COUNT = block_field(0x00, 25, 21);
constexpr BlockField MASTER_HOST = block_field(0x00, 26, 26);  // the device's link towards the host
// The highest register of it that the module uses: link 1's frequency register.
constexpr uint8_t SLAVE_CAPABILITY_LAST =
    static_cast<uint8_t>(DEVICE_LINK_STRIDE + field_position(DEVICE_LINK_FREQ));

}  // namespace htfabric::reg
