// Family operations of the chain phase that both families share.
#include "family/node_ops.h"
#include "hw/registers.h"

namespace htfabric {

uint8_t read_sb_link(const FamilyOps *) {
    return static_cast<uint8_t>(read_field(0, reg::SB_LINK));
}

bool is_noncoherent_link(uint8_t node, uint8_t link, const FamilyOps *) {
    return read_field(link_block_address(node, link), reg::LINK_TYPE) == reg::LINK_TYPE_NONCOHERENT;
}

}  // namespace htfabric
