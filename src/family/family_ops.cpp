// Choosing the family table for a node.
#include "family/family_ops.h"

#include "family/family_tables.h"
#include "hw/registers.h"

namespace htfabric {

// Base and extended family of the node's CPUID signature, from one read of F3xFC.
uint32_t read_family_key(uint8_t node) {
    const uint32_t signature = read_register(node, reg::BASE_FAMILY);
    return field_of<reg::BASE_FAMILY>(signature) << 8 | field_of<reg::EXTENDED_FAMILY>(signature);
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
