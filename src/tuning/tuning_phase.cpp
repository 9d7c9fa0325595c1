// The tuning phase: traffic distribution and link buffers.
#include "core/phases.h"

namespace htfabric {

// Tuning is not built yet: traffic and buffers keep their reset settings.
void run_tuning_phase(FabricState *) {}

}  // namespace htfabric
