/*
 * Keeps a locked table of armed faults by site name; arming fills it, and reaching the site
 * consumes the entry and throws.
 */
#include <map>
#include <mutex>
#include <stdexcept>

#include "vmhost/control.hpp"

namespace {

struct ArmedFault {
  vmhost::FaultKind kind;
  std::string text;
};

// Thrown for FaultKind::kOtherException: deliberately outside the std::exception family.
struct KitFault {
  int code;
};

std::mutex g_fault_mutex;
std::map<std::string, ArmedFault, std::less<>> g_faults;  // guarded by g_fault_mutex

}  // namespace

namespace vmhost {

void ArmFault(const std::string& site, FaultKind kind, const std::string& text) {
  std::lock_guard lock(g_fault_mutex);
  // Arming a site again replaces its pending fault; they do not queue.
  g_faults[site] = ArmedFault{kind, text};
}

void ClearFaults() {
  std::lock_guard lock(g_fault_mutex);
  g_faults.clear();
}

void TakeFault(const char* site) {
  ArmedFault fault;
  {
    std::lock_guard lock(g_fault_mutex);
    auto it = g_faults.find(std::string_view(site));
    if (it == g_faults.end()) {
      return;
    }
    // Moved out before the erase destroys the entry, so the throw below can happen with the mutex
    // released.
    fault = std::move(it->second);
    g_faults.erase(it);
  }
  if (fault.kind == FaultKind::kStandardException) {
    throw std::runtime_error(fault.text);
  }
  throw KitFault{1};
}

}  // namespace vmhost
