// The two fillings of the family table: constant data, copied into the run's own table.
#pragma once

#include "family/family_ops.h"

namespace htfabric {

extern const FamilyOps FAMILY_10H_OPS;
extern const FamilyOps FAMILY_0FH_OPS;

}  // namespace htfabric
