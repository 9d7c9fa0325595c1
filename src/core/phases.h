// The four phases a run goes through, in this order.
#pragma once

#include "core/fabric_state.h"

namespace htfabric {

void run_coherent_phase(FabricState *state);
void run_chain_phase(FabricState *state);
void run_link_phase(FabricState *state);
void run_tuning_phase(FabricState *state);

}  // namespace htfabric
