// Choosing the family table for a node.
#include "family/family_ops.h"

#include "family/family_tables.h"
#include "hw/registers.h"

namespace htfabric {

uint32_t read_family_key(uint8_t node) {
    return (read_field(node, reg::BASE_FAMILY) << 8) | read_field(node, reg::EXTENDED_FAMILY);
}

void build_family_ops(uint8_t node, FamilyOps *table) {
    const uint32_t key = read_family_key(node);
    if (key == FAMILY_10H_OPS.family_key) {
        *table = FAMILY_10H_OPS;
    } else if (key == FAMILY_0FH_OPS.family_key) {
        *table = FAMILY_0FH_OPS;
    }
    table->family_key = read_family_key(node);
}

}  // namespace htfabric
