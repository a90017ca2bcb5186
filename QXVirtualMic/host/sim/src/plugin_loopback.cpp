/*
 * Loads a plug-in bundle into a test host and carries one feed and microphone pair through it.
 * Load resolves both devices and their first streams once, so write and read only pass stored ids
 * to the host's cycle calls. Neither returns a status to its caller: Note collects the outcome of
 * each cycle.
 */
#include "vmsim/plugin_loopback.hpp"

#include <span>

namespace vmsim {

std::expected<std::shared_ptr<PluginLoopback>, std::string> PluginLoopback::Load(
    const std::filesystem::path& bundle, const simplat::LoopbackPairSpec& uids) {
  auto host = vmserver::PluginHost::Load(bundle);
  if (!host) {
    return std::unexpected(host.error());
  }
  std::shared_ptr<PluginLoopback> loopback(new PluginLoopback(std::move(*host)));
  // The local host has been moved from, so everything below goes through the one loopback owns.
  vmserver::PluginHost& h = loopback->host_;
  if (h.CreateDriver() == nullptr) {
    return std::unexpected("the plug-in's driver did not start");
  }
  const auto feed = h.FindDevice(uids.feed_uid);
  const auto mic = h.FindDevice(uids.mic_uid);
  const auto feed_stream = feed ? h.FirstStream(*feed) : std::nullopt;
  const auto mic_stream = mic ? h.FirstStream(*mic) : std::nullopt;
  // A device that was not found leaves its stream empty too, so this one test covers all four
  // lookups and makes the dereferences below valid.
  if (!feed_stream || !mic_stream) {
    return std::unexpected("the plug-in has no " + uids.feed_uid + " and " + uids.mic_uid + " with streams");
  }
  loopback->feed_ = *feed;
  loopback->feed_stream_ = *feed_stream;
  loopback->mic_ = *mic;
  loopback->mic_stream_ = *mic_stream;
  return loopback;
}

void PluginLoopback::write(std::int64_t sample_time, const float* samples, std::uint32_t frames) {
  // The server hands write-mix the client's buffer; the plug-in only reads it.
  std::span<float> buffer(const_cast<float*>(samples), frames);
  Note(host_.WriteMixCycle(feed_, feed_stream_, static_cast<double>(sample_time), buffer));
}

void PluginLoopback::read(std::int64_t sample_time, float* samples, std::uint32_t frames) {
  Note(host_.ReadInputCycle(mic_, mic_stream_, static_cast<double>(sample_time), std::span<float>(samples, frames)));
}

void PluginLoopback::Note(hal::Status status) {
  // Only the first failure is kept; a success writes nothing.
  hal::Status expected = hal::kOk;
  if (status != hal::kOk) {
    // Swaps only while the stored status is still kOk, so of two cycles failing at once just one
    // is recorded.
    first_failure_.compare_exchange_strong(expected, status, std::memory_order_acq_rel);
  }
}

}  // namespace vmsim
