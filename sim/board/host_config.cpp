// The data side of the host: names of the built-in templates and of the
// events, and the answers of a config's rules that reports need. Nothing here
// touches the module, so the loader links without it.
#include <algorithm>

#include "board/host.h"

namespace sim {

// Holds the fixed name tables and the one rule lookup that work on plain data alone. Event codes
// and classes go through switches to their names, and the field names of a code stand in the order
// of the event's data bytes, so a report can pair name i with byte i. The only state kept between
// calls is the list of template names. A lookup that finds nothing gives an empty string, an empty
// list or false instead of failing.
const std::vector<std::string> &builtin_topology_names() {
    // Built on the first call and kept until the program ends, so a caller may hold the reference.
    // The loader compares a description's template name with these strings exactly and quotes the
    // first and last of them in its error message.
    static const std::vector<std::string> names = {
        "TOPO_FULL_1",          "TOPO_FULL_2",   "TOPO_LINE_3",
        "TOPO_FULL_3",          "TOPO_LINE_4",   "TOPO_STAR_4",
        "TOPO_TRIANGLE_TAIL_4", "TOPO_SQUARE_4", "TOPO_SQUARE_DIAGONAL_4",
        "TOPO_FULL_4",          "TOPO_FULL_5",   "TOPO_FULL_6",
        "TOPO_FULL_7",          "TOPO_FULL_8",   "TOPO_TWISTED_LADDER_8",
        "TOPO_LADDER_8"};
    return names;
}

// Scans the rules in list order and stops at the first match, so a narrow rule must stand before a
// general one. With {node 1, result 0} followed by {result 1}, node 1 link 2 answers false and
// node 0 link 2 answers true.
bool HostConfig::excludes_link(uint8_t node, uint8_t link) const {
    if (!link_excluded) {
        return false;
    }
    auto it =
        std::find_if(link_excluded->begin(), link_excluded->end(), [&](const LinkExcludedRule &x) {
            return (!x.node || *x.node == node) && (!x.link || *x.link == link);
        });
    // Only the low byte of the result counts: 0x100 reads as false, 0x101 as true.
    return it != link_excluded->end() && (it->result & 0xFFu) != 0;
}

// Each string repeats its constant's spelling, so a renamed constant needs both changed.
std::string event_name(uint16_t code) {
    switch (code) {
        case EVT_NO_TOPOLOGY_MATCH:
            return "EVT_NO_TOPOLOGY_MATCH";
        case EVT_COHERENT_PORTS_FULL:
            return "EVT_COHERENT_PORTS_FULL";
        case EVT_FAMILY_MISMATCH:
            return "EVT_FAMILY_MISMATCH";
        case EVT_NODE_FOUND:
            return "EVT_NODE_FOUND";
        case EVT_MP_CAP_EXCEEDED:
            return "EVT_MP_CAP_EXCEEDED";
        case EVT_UNIT_IDS_EXHAUSTED:
            return "EVT_UNIT_IDS_EXHAUSTED";
        case EVT_CHAIN_PORTS_FULL:
            return "EVT_CHAIN_PORTS_FULL";
        case EVT_BUS_RANGE_EXHAUSTED:
            return "EVT_BUS_RANGE_EXHAUSTED";
        case EVT_CFG_MAPS_EXHAUSTED:
            return "EVT_CFG_MAPS_EXHAUSTED";
        case EVT_DEVICE_NO_RESPONSE:
            return "EVT_DEVICE_NO_RESPONSE";
        case EVT_CHAIN_DEPTH:
            return "EVT_CHAIN_DEPTH";
        case EVT_NO_RETRY_CAPABILITY:
            return "EVT_NO_RETRY_CAPABILITY";
        case EVT_NO_GEN3_CAPABILITY:
            return "EVT_NO_GEN3_CAPABILITY";
        case EVT_LINK_SYNC_FLOOD:
            return "EVT_LINK_SYNC_FLOOD";
        case EVT_LINK_CRC_ERROR:
            return "EVT_LINK_CRC_ERROR";
        default:
            return "";
    }
}

std::string event_class_name(uint8_t event_class) {
    switch (event_class) {
        case EVENT_CLASS_ERROR:
            return "ERROR";
        case EVENT_CLASS_HW_FAULT:
            return "HW_FAULT";
        case EVENT_CLASS_WARNING:
            return "WARNING";
        case EVENT_CLASS_INFO:
            return "INFO";
        default:
            return "";
    }
}

// The order within each list is the meaning: for EVT_NODE_FOUND, byte 2 is the new node. When an
// event's record changes, its list here must change with it, or later bytes get the wrong names.
// An unknown code gives no names even if the event carries data.
std::vector<std::string> event_field_names(uint16_t code) {
    switch (code) {
        case EVT_NO_TOPOLOGY_MATCH:
            return {"last_node"};
        case EVT_COHERENT_PORTS_FULL:
            return {"node", "link", "node_reached", "last_node", "max_links"};
        case EVT_FAMILY_MISMATCH:
            return {"node", "link", "last_node"};
        case EVT_NODE_FOUND:
            return {"node", "link", "new_node"};
        case EVT_MP_CAP_EXCEEDED:
            return {"node", "link", "mp_limit", "last_node"};
        case EVT_UNIT_IDS_EXHAUSTED:
            return {"node", "link", "depth", "next_unit_id", "unit_count"};
        case EVT_CHAIN_PORTS_FULL:
            return {"node", "link", "depth", "max_links"};
        case EVT_BUS_RANGE_EXHAUSTED:
            return {"node", "link", "next_bus"};
        case EVT_CFG_MAPS_EXHAUSTED:
            return {"node", "link"};
        case EVT_DEVICE_NO_RESPONSE:
            return {"node", "link", "depth", "unit_id"};
        case EVT_CHAIN_DEPTH:
            return {"node", "link", "depth"};
        case EVT_NO_RETRY_CAPABILITY:
            return {"node", "host_link", "depth"};
        case EVT_NO_GEN3_CAPABILITY:
            return {"node", "host_link", "depth"};
        case EVT_LINK_SYNC_FLOOD:
            return {"node", "link"};
        case EVT_LINK_CRC_ERROR:
            return {"node", "link", "crc_flags"};
        default:
            return {};
    }
}

}  // namespace sim
