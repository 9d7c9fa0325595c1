// The link phase: capabilities, reganging, width and frequency selection,
// the sublink frequency fixup, and programming the links.
#include "core/phases.h"
#include "family/family_ops.h"
#include "hw/config_access.h"
#include "links/links.h"

namespace htfabric {

namespace {

constexpr uint8_t NO_WIDTH_LIMIT = 16;
constexpr uint16_t NO_FREQ_LIMIT = 0xFFFF;
constexpr uint8_t FREQ_CODES = 16;

uint16_t code_bit(uint8_t code) {
    return code < FREQ_CODES ? static_cast<uint16_t>(1u << code) : uint16_t{0};
}

uint8_t narrower(uint8_t a, uint8_t b) { return b < a ? b : a; }

// Slower codes that may run beside `faster` on the other sublink of the same
// link (equal codes always may).
uint16_t slower_codes_allowed_with(uint8_t faster) {
    switch (faster) {
        case 13:
            return code_bit(7) | code_bit(4) | code_bit(2);
        case 11:
            return code_bit(6);
        case 9:
            return code_bit(5) | code_bit(2) | code_bit(0);
        case 7:
            return code_bit(4) | code_bit(0);
        case 5:
            return code_bit(2) | code_bit(0);
        case 2:
            return code_bit(0);
        default:
            return 0;
    }
}

void set_frequency(PortRecord *pair, uint16_t common) {
    const uint8_t freq = fastest_code(common);
    for (int end = 0; end < 2; ++end) {
        pair[end].freq_common = common;
        pair[end].freq = freq;
    }
}

void select_one_link(PortRecord *pair, const HostParams *host) {
    PortRecord &a = pair[0];
    PortRecord &b = pair[1];
    uint8_t forward_limit = NO_WIDTH_LIMIT;
    uint8_t backward_limit = NO_WIDTH_LIMIT;
    uint16_t freq_limit = NO_FREQ_LIMIT;
    if (a.kind == PORT_CPU && b.kind == PORT_CPU) {
        if (host->hook_cpu_link_limits != nullptr) {
            host->hook_cpu_link_limits(a.node, a.link, b.node, b.link, &forward_limit,
                                       &backward_limit, &freq_limit);
        }
    } else if (host->hook_io_link_limits != nullptr) {
        host->hook_io_link_limits(b.node, b.host_link, b.depth, &forward_limit, &backward_limit,
                                  &freq_limit);
    }

    set_frequency(pair, static_cast<uint16_t>(a.freq_cap & b.freq_cap & freq_limit));

    const uint8_t forward = narrower(narrower(a.width_out_cap, b.width_in_cap), forward_limit);
    a.width_out = forward;
    b.width_in = forward;
    const uint8_t backward = narrower(narrower(a.width_in_cap, b.width_out_cap), backward_limit);
    a.width_in = backward;
    b.width_out = backward;
}

// The fixup for the sublink-1 end i: where it and the sublink-0 end of the
// same link on the same node run at codes that do not go together, the
// faster of the two links gives up its fastest code. True when it changed.
bool fix_sublink_pair(FabricState *state, uint32_t i) {
    bool changed = false;
    const PortRecord &sub1 = state->ports[i];
    for (uint32_t j = 0; j < 2u * state->link_count; ++j) {
        const PortRecord &sub0 = state->ports[j];
        if (sub0.kind != PORT_CPU || sub0.node != sub1.node || sub0.link != (sub1.link & 3)) {
            continue;
        }
        const uint32_t faster = sub1.freq >= sub0.freq ? i : j;
        const uint8_t hi = state->ports[faster].freq;
        const uint8_t lo = faster == i ? sub0.freq : sub1.freq;
        if (hi == lo || (slower_codes_allowed_with(hi) & code_bit(lo)) != 0) {
            continue;
        }
        PortRecord *pair = &state->ports[faster & ~1u];
        set_frequency(pair, static_cast<uint16_t>(pair[0].freq_common & ~code_bit(hi)));
        changed = true;
    }
    return changed;
}

}  // namespace

// An empty mask happens when a hook or a device's capabilities leave the two
// ends no common code, or when the sublink fixup takes a link's last code.
// The link then runs at FALLBACK_FREQ_CODE rather than at no code at all.
uint8_t fastest_code(uint16_t mask) {
    const uint8_t code = highest_set_bit(mask);
    return code < FREQ_CODES ? code : FALLBACK_FREQ_CODE;
}

void select_link_settings(FabricState *state) {
    for (uint32_t k = 0; k < state->link_count; ++k) {
        select_one_link(&state->ports[2 * k], state->host);
    }
}

// Each change takes a set bit from one link's mask (the faster end's code is
// always the highest bit of its mask and above 0), so the passes come to an end.
void fix_sublink_frequencies(FabricState *state) {
    bool changed = true;
    while (changed) {
        changed = false;
        for (uint32_t i = 0; i < 2u * state->link_count; ++i) {
            const PortRecord &port = state->ports[i];
            if (port.kind == PORT_CPU && port.link >= 4 && fix_sublink_pair(state, i)) {
                changed = true;
            }
        }
    }
}

void run_link_phase(FabricState *state) {
    const FamilyOps *ops = state->ops;
    ops->gather_link_data(state, ops);
    regang_sublinks(state);
    select_link_settings(state);
    fix_sublink_frequencies(state);
    ops->set_link_data(state, ops);
}

}  // namespace htfabric
