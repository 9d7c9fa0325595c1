#include "core/events.h"

namespace htfabric {

void raise_event_record(const FabricState *state, uint32_t class_and_code, uint8_t length,
                        uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    HookNotify notify = state->host->hook_notify;
    if (notify == nullptr) {
        return;
    }
    const uint8_t record[1 + MAX_EVENT_DATA] = {length, d0, d1, d2, d3, d4};
    notify(static_cast<uint8_t>(class_and_code >> 16), static_cast<uint16_t>(class_and_code),
           record);
}

}  // namespace htfabric
