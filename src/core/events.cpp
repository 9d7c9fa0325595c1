/*
 * Passes event records on to the host's optional hook, synchronously.
 */
#include "core/events.h"

namespace htfabric {

void notify_event(const FabricState *state, uint8_t event_class, uint16_t code,
                  const uint8_t *record) {
    HookNotify notify = state->host->hook_notify;
    if (notify != nullptr) {
        // The record pointer is valid only until raise_event returns.
        notify(event_class, code, record);
    }
}

}  // namespace htfabric
