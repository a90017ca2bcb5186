#pragma once

#include <atomic>
#include <memory>

#include "vmhost/audio_server_plugin.hpp"
#include "vmkit/tracer.hpp"

namespace vmkit {

// What every object of one driver shares: the tracer and the source of object ids.
class Context {
 public:
  explicit Context(std::shared_ptr<const Tracer> tracer);

  const std::shared_ptr<const Tracer>& GetTracer() const { return tracer_; }

  // A new object id, never 0 and never the plug-in's own id 1. Thread-safe.
  hal::ObjectId NewObjectId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<const Tracer> tracer_;
  std::atomic<hal::ObjectId> next_id_{hal::kPlugInObject + 1};
};

}  // namespace vmkit
