// The link phase: reganging, width and frequency selection.
#include "core/phases.h"

namespace htfabric {

// Link selection is not built yet: every link keeps its reset settings.
void run_link_phase(FabricState *) {}

}  // namespace htfabric
