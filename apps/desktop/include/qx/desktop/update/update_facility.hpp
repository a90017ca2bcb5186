#pragma once

// The mechanics of one update, behind the updater's policy (updater.hpp): ask the
// endpoint, download and verify the package, install it, relaunch. The application
// uses SignedArchiveFacility; tests of the policy use a scripted one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qx/desktop/update/pub_date.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::desktop {

// A failure of the facility, sorted the way the user interface reports it.
struct FacilityError {
    enum class Kind : std::uint8_t {
        network,  // the HTTP exchange failed (connect, TLS, time-out, reading or decoding the
                  // reply) or the server answered a download with a non-success status
        failed,   // anything else: transport rules, a description or version it cannot
                  // use, a bad signature, an install failure
        layout,   // the running application is not installed in a folder of its own that
                  // an update may replace, or this process cannot replace it
        invalid,  // the package's tree could not start: no manifest, no executable for
                  // this machine (refused before anything was replaced)
    };
    Kind kind = Kind::failed;
    std::string message;
    // With `invalid`: the failure may pass on a later try (StartRefusal).
    bool may_pass_again = false;
    friend bool operator==(const FacilityError&, const FacilityError&) = default;
};

// A newer release, as the endpoint described it.
struct UpdateDescription {
    std::string version;
    std::optional<std::string> notes;
    std::optional<PubDate> pub_date;
    nlohmann::json raw;  // the whole reply
    std::string url;        // of the package
    std::string signature;  // the package's minisign signature (.minisig text)
};

// A downloaded package whose signature has been checked.
struct DownloadedPackage {
    std::filesystem::path file;
    std::uint64_t bytes = 0;
};

// Called per received piece: its length and the announced total, when there is one.
using ChunkFn = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class UpdateFacility {
public:
    virtual ~UpdateFacility() = default;

    // Fills the markers {{target}}, {{arch}} and {{current_version}} of `url`, asks the
    // endpoint under `timeout`; nullopt when there is no newer version.
    virtual boost::asio::awaitable<std::expected<std::optional<UpdateDescription>, FacilityError>> check(
        std::string url, rt::Duration timeout) = 0;
    // Downloads the package, calling `on_chunk` per piece, and verifies its signature.
    virtual boost::asio::awaitable<std::expected<DownloadedPackage, FacilityError>> download(
        UpdateDescription update, ChunkFn on_chunk) = 0;
    // Verifies the package again and replaces the installed application. Blocking.
    virtual std::expected<void, FacilityError> install(const UpdateDescription& update,
                                                       const DownloadedPackage& package) = 0;
    // Asks the application to exit for a restart, then to start the installed one.
    virtual void request_relaunch() = 0;
};

}  // namespace qx::desktop
