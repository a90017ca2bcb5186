#pragma once

namespace vmkit {

// Where the kit traces its operations. The plug-in runs with tracing off; the kit of
// this stand-in traces nothing in any mode.
class Tracer {
 public:
  enum class Mode { kOff, kSystemLog };

  explicit Tracer(Mode mode = Mode::kOff) : mode_(mode) {}

  Mode GetMode() const { return mode_; }

 private:
  Mode mode_;
};

}  // namespace vmkit
