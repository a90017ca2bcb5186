#pragma once

#include <array>

namespace qx::store::schema {

// The migration steps, in order; step k (from 1) brings the schema from version k-1
// to version k.
extern const std::array<const char*, 3> kSteps;

}  // namespace qx::store::schema
