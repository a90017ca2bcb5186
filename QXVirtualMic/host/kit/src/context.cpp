/*
 * Takes over the shared tracer, then calls TakeFault with "kit.context".
 */
#include "vmkit/context.hpp"

#include "vmhost/control.hpp"

namespace vmkit {

Context::Context(std::shared_ptr<const Tracer> tracer) : tracer_(std::move(tracer)) { vmhost::TakeFault("kit.context"); }

}  // namespace vmkit
