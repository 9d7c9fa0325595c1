// The host block of a description as C for the platform firmware: a
// HostParams initialiser and one function per hook the block names, each
// answering from the block's rules as the declarative host does (the first
// rule whose fields all match answers; no rule: false, or the values left as
// they are). Freestanding C99 against include/htfabric/htfabric.h; the
// events go to board_fabric_event(), which the integrator supplies.
#pragma once

#include <string>

#include "board/description.h"

namespace sim {

// The name of the generated HostParams, and of the platform's event function.
inline constexpr const char *GENERATED_PARAMS = "board_host_params";
inline constexpr const char *GENERATED_EVENT_FUNCTION = "board_fabric_event";

std::string generate_hooks_c(const Scenario &scenario);

}  // namespace sim
