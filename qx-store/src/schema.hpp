#pragma once

#include <array>

namespace qx::store::schema {

// The migration steps, in order; step k (from 1) brings the schema from version k-1
// to version k.
extern const std::array<const char*, 3> kSteps;

// Indexes that only speed up reads, created at every open when missing and left out of
// the versioned steps: the rows and the schema version stay as they are, so that a file
// opened by this version still opens unchanged in an earlier one (which keeps such an
// index up to date without knowing of it). The transcript's time order
// (meeting, start time, seq) reads in index order through `segments_by_start`.
extern const char* const kOpenIndexes;

}  // namespace qx::store::schema
