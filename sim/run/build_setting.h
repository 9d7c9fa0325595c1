// The module's build settings, as the program was linked with them.
#pragma once

namespace sim {

// HTFABRIC_FAMILY_FROM_DEVICE_ID: whether the module takes the family of a
// node whose F3xFC names none from its northbridge device ID F0x00[31:16].
bool family_from_device_id();

// The setting as a build names it: "HTFABRIC_FAMILY_FROM_DEVICE_ID=1".
inline const char *family_setting_name() { return "HTFABRIC_FAMILY_FROM_DEVICE_ID"; }

}  // namespace sim
