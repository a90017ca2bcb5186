#pragma once

// Stand-in for the few CoreFoundation pieces an audio-server plug-in's factory sees:
// an opaque allocator handle and UUID values compared by content.

#include <cstdint>

extern "C" {

struct CfAllocator;
using CfAllocatorRef = const CfAllocator*;

struct CfUuid {
  std::uint8_t bytes[16];
};
using CfUuidRef = const CfUuid*;

// Returns the process-wide constant UUID object with these bytes (the same pointer
// for equal bytes); never freed.
CfUuidRef cf_uuid_constant(const std::uint8_t (&bytes)[16]);

// Content equality of two UUIDs; false when either is null.
bool cf_equal(CfUuidRef a, CfUuidRef b);
}
