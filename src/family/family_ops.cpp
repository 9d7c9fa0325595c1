// Choosing the family table for a node.
#include "family/family_ops.h"

#include "family/family_tables.h"

namespace htfabric {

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
