// The build settings of the module that this program was linked with: this
// source is compiled with the module's family key (src/family/family_key.cpp),
// under the same HTFABRIC_FAMILY_FROM_DEVICE_ID.
#include "run/build_setting.h"

#ifndef HTFABRIC_FAMILY_FROM_DEVICE_ID
#error "HTFABRIC_FAMILY_FROM_DEVICE_ID must be set by the build (0 or 1)"
#endif

namespace sim {

bool family_from_device_id() { return HTFABRIC_FAMILY_FROM_DEVICE_ID != 0; }

}  // namespace sim
