/*
 * Interns UUIDs in a process-wide list, so equal bytes yield one shared pointer, and compares
 * UUIDs by their bytes.
 */
#include "vmhost/core_foundation.hpp"

#include <cstring>
#include <deque>
#include <mutex>

namespace {

std::mutex g_uuid_mutex;
std::deque<CfUuid> g_uuids;  // guarded by g_uuid_mutex; stable addresses, never shrinks

}  // namespace

extern "C" CfUuidRef cf_uuid_constant(const std::uint8_t (&bytes)[16]) {
  // Held across search and insertion, so two threads asking for the same new bytes cannot both add
  // an entry.
  std::lock_guard lock(g_uuid_mutex);
  for (const CfUuid& uuid : g_uuids) {
    if (std::memcmp(uuid.bytes, bytes, sizeof uuid.bytes) == 0) {
      return &uuid;
    }
  }
  CfUuid& added = g_uuids.emplace_back();
  std::memcpy(added.bytes, bytes, sizeof added.bytes);
  return &added;
}

extern "C" bool cf_equal(CfUuidRef a, CfUuidRef b) {
  return a != nullptr && b != nullptr && std::memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}
