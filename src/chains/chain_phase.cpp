// The chain phase: bus numbers, configuration maps and unit IDs of the I/O chains.
#include "core/phases.h"

namespace htfabric {

// Chain enumeration is not built yet: the phase leaves the chains as reset left them.
void run_chain_phase(FabricState *) {}

}  // namespace htfabric
