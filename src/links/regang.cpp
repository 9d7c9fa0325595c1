// Sublink reganging: two family 10h sublinks that join the same two nodes on
// the same link numbers are merged back into one ganged link.
#include "core/events.h"
#include "hw/config_access.h"
#include "links/links.h"

namespace htfabric {

namespace {

constexpr uint8_t SUBLINK_1 = 4;  // link & 4: the sublink of a processor link
constexpr uint8_t LINK_MASK = 3;  // link & 3: the link without its sublink
constexpr uint8_t GANGED_WIDTH = 16;

bool both_processor_ends(const PortRecord *pair) {
    return pair[0].kind == PORT_CPU && pair[1].kind == PORT_CPU;
}

// Link m (pair `other`) is the other sublink of link k (pair `pair`), both
// listing the same node first, their ganged bits can be written, and the
// host lets them merge.
bool is_partner(const PortRecord *pair, const PortRecord *other, const FabricState *state) {
    if (!both_processor_ends(other)) {
        return false;
    }
    if (other[0].node != pair[0].node || other[1].node != pair[1].node) {
        return false;
    }
    if ((other[0].link & LINK_MASK) != (pair[0].link & LINK_MASK) ||
        (other[1].link & LINK_MASK) != (pair[1].link & LINK_MASK)) {
        return false;
    }
    // Sublink 0 of one node wired to sublink 1 of the other cannot be ganged.
    if ((pair[0].link & SUBLINK_1) != (pair[1].link & SUBLINK_1)) {
        return false;
    }
    // The ganged bit F0x170 + 4l [0] is an extended register: without
    // extended access its write would be dropped, and the merged link would
    // be set 16 bits wide on sublinks that stay unganged. They stay two links.
    if (!extended_registers_reachable()) {
        return false;
    }
    HookRegangVeto veto = state->host->hook_regang_veto;
    return veto == nullptr ||
           !hook_said_yes(veto(pair[0].node, static_cast<uint8_t>(pair[0].link & LINK_MASK),
                               pair[1].node, static_cast<uint8_t>(pair[1].link & LINK_MASK)));
}

// Link k takes over as the ganged link; it addresses the sublink 0 register
// blocks, keeps its own frequency capabilities and is 16 bits wide each way.
void merge_into(PortRecord *pair, const PortRecord *other) {
    if ((pair[0].link & SUBLINK_1) != 0) {
        pair[0].cap_addr = other[0].cap_addr;
        pair[1].cap_addr = other[1].cap_addr;
    }
    for (int end = 0; end < 2; ++end) {
        pair[end].link = static_cast<uint8_t>(pair[end].link & LINK_MASK);
        pair[end].regang = 1;
        pair[end].width_in_cap = GANGED_WIDTH;
        pair[end].width_out_cap = GANGED_WIDTH;
    }
}

// Removes link m; the pairs behind it move down and the two records freed at
// the end of the list are filled with 0xCC.
void remove_link(FabricState *state, uint8_t m) {
    const uint32_t ends = 2u * state->link_count;
    const uint32_t j = 2u * m;
    copy_bytes(&state->ports[j], &state->ports[j + 2], (ends - (j + 2)) * sizeof(PortRecord));
    state->link_count = static_cast<uint8_t>(state->link_count - 1);
    fill_bytes(&state->ports[2u * state->link_count], 0xCC, 2 * sizeof(PortRecord));
}

}  // namespace

void regang_sublinks(FabricState *state) {
    for (uint8_t k = 0; k < state->link_count; ++k) {
        PortRecord *pair = &state->ports[2u * k];
        pair[0].regang = 0;
        pair[1].regang = 0;
        if (!both_processor_ends(pair)) {
            continue;
        }
        for (uint8_t m = static_cast<uint8_t>(k + 1); m < state->link_count; ++m) {
            const PortRecord *other = &state->ports[2u * m];
            if (is_partner(pair, other, state)) {
                merge_into(pair, other);
                remove_link(state, m);
                break;
            }
        }
    }
}

}  // namespace htfabric
