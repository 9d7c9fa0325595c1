// The entry: boot-processor test, family table, then the four phases in order.
#include "core/entry.h"

#include "core/fabric_state.h"
#include "core/phases.h"
#include "family/family_ops.h"
#include "hw/config_access.h"
#include "hw/msr.h"

namespace htfabric {

bool is_boot_processor() {
    uint64_t apic_base;
    msr_read(MSR_APIC_BASE, &apic_base);
    return (apic_base & APIC_BASE_BOOT_PROCESSOR) != 0;
}

}  // namespace htfabric

extern "C" void HT_CDECL fabric_init(const HostParams *params) {
    using namespace htfabric;

    if (!is_boot_processor()) {
        return;  // no configuration access, no hook
    }

    FamilyOps table;
    build_family_ops(0, &table);
    if (!family_supported(&table)) {
        // Node 0 is of neither family: there is no table to run the phases
        // with, so the run ends here, before any hook is called.
        return;
    }

    // The record starts out cleared, so that no phase meets a field that no
    // earlier phase has set: check_mp_capability compares against last_node,
    // 0 here, before the coherent phase clears the counts itself.
    FabricState state;
    fill_bytes(&state, 0, sizeof(state));
    state.host = params;
    state.ops = &table;
    state.mp_limit = table.max_nodes;
    table.check_mp_capability(0, &state, &table);

    run_coherent_phase(&state);

    state.next_bus = params->bus_start;
    state.cfg_maps_used = 0;
    run_chain_phase(&state);
    run_link_phase(&state);
    run_tuning_phase(&state);
}
