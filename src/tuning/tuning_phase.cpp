// The tuning phase: traffic distribution and link buffers.
#include "core/events.h"
#include "core/phases.h"
#include "family/family_ops.h"
#include "hw/registers.h"
#include "tuning/tuning.h"

namespace htfabric {

void run_tuning_phase(FabricState *state) {
    const HostParams *host = state->host;
    if (host->hook_traffic_custom == nullptr || !hook_said_yes(host->hook_traffic_custom())) {
        choose_traffic_distribution(state);
    }
    for (uint8_t node = 0; node <= state->last_node; ++node) {
        if (host->hook_buffers_custom != nullptr &&
            hook_said_yes(host->hook_buffers_custom(node))) {
            continue;
        }
        state->ops->optimize_buffers(node, state, state->ops);
    }
}

// Each mask holds the links of one node: `first` those of node 0, `second`
// those of node 1, whichever node's probe recorded the pair. Discovery records
// a pair from the node that found it, which is node 0 unless the host kept
// node 0 from using that link; taking the ends by node keeps a pair recorded
// from node 1's side from putting node 1's link numbers into node 0's mask.
// A merged pair of sublinks is one pair and counts once.
void choose_traffic_distribution(FabricState *state) {
    if (state->last_node != 1) {
        return;  // only a two-node system is distributed
    }
    uint32_t first = 0;
    uint32_t second = 0;
    uint8_t count = 0;
    for (uint8_t k = 0; k < state->link_count; ++k) {
        const PortRecord &a = state->ports[2 * k];
        const PortRecord &b = state->ports[2 * k + 1];
        if (a.kind != PORT_CPU || b.kind != PORT_CPU) {
            continue;
        }
        const PortRecord &on_node0 = a.node == 0 ? a : b;
        const PortRecord &on_node1 = a.node == 0 ? b : a;
        first |= 1u << on_node0.link;
        second |= 1u << on_node1.link;
        ++count;
    }
    if (count < 2) {
        return;  // a single link leaves nothing to distribute
    }
    state->ops->set_traffic_distribution(first, second, state->ops);
}

namespace {

// Buffer count fields of one kind, first to last, 4 bits apart.
void write_buffer_counts(uint8_t node, uint8_t link, BlockField first, const uint8_t *counts,
                         uint8_t count) {
    const ConfigAddress block = link_block_address(node, link);
    for (uint8_t i = 0; i < count; ++i) {
        const BlockField field{static_cast<uint32_t>(first) +
                               field_shift(reg::LINK_BUFFER_COUNT_STRIDE * i)};
        write_field(block, field, counts[i]);
    }
}

}  // namespace

void set_link_buffer_counts(uint8_t node, uint8_t link, uint8_t c0, uint8_t c1, uint8_t c2,
                            uint8_t c3) {
    const uint8_t counts[4] = {c0, c1, c2, c3};
    write_buffer_counts(node, link, reg::LINK_BUFFER_COUNT, counts, 4);
}

void set_link_data_buffer_counts(uint8_t node, uint8_t link, uint8_t d0, uint8_t d1, uint8_t d2) {
    const uint8_t counts[3] = {d0, d1, d2};
    write_buffer_counts(node, link, reg::LINK_DATA_BUFFER_COUNT, counts, 3);
}

}  // namespace htfabric
