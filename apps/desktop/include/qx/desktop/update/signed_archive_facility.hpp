#pragma once

// The update facility of the Linux build. An update is a ustar archive of the
// application's own folder, the tree (installed_layout.hpp), signed with minisign by
// the release process.
//
// The endpoint answers a check with 204 (nothing newer) or 200 and a JSON description:
//
//     {"version":"0.2.0","notes":"...","pub_date":"2026-03-01T09:30:00Z",
//      "url":"https://.../orvandelle-0.2.0-linux-x86_64.tar",
//      "signature":"untrusted comment: ...\nRUQ...\ntrusted comment: version:0.2.0 ...\n...\n",
//      "mandatory":false}
//
// Rules that keep an update safe:
// - every URL (endpoint and package) must be https; the TLS peer is always verified;
// - only a version newer than the running one is offered or installed, so a replayed
//   older package is never installed;
// - the signature is checked against the build's public key before anything is
//   unpacked (after the download and again at install); its trusted comment must carry
//   "version:{version}" of the description, so a signed package cannot be passed off
//   under another version;
// - only a tree that carries the application's manifest is replaced (checked before a
//   check asks the endpoint, and again at install), so nothing that merely shares the
//   prefix is touched; the package is unpacked beside the tree and swapped in with one
//   rename;
// - before anything is exchanged, the unpacked tree proves that it can start: its own
//   executable passes its check mode (self_check.hpp) and names the signed version;
// - the tree an install replaced stays beside the new one (tree_swap.hpp) until the new
//   version has started (started_version.hpp states when); after an install the
//   application exits and the new executable is started, with the same arguments, once
//   the old process has ended, under a waiter that puts the previous tree back and
//   starts it when the new version fails before it has started.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qx/desktop/common/child_process.hpp"
#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/update/self_check.hpp"
#include "qx/desktop/update/started_version.hpp"
#include "qx/desktop/update/update_facility.hpp"
#include "qx/net/http_client.hpp"

namespace qx::desktop {

// The minisign public key that update packages must be signed with, from the updater's
// settings in the application configuration (`pubkey`: the base64 of the two-line
// minisign public-key file, a setting of the build): the key file's text, or why it
// cannot be read.
[[nodiscard]] std::expected<std::string, std::string> configured_update_key(const nlohmann::json& updater_settings);

// The processor architecture named in check URLs ("x86_64", "aarch64").
[[nodiscard]] const char* update_arch();

struct SignedArchiveConfig {
    std::string current_version;
    std::string public_key;          // minisign public key (the key line or the key file)
    InstalledLayout layout;          // the tree an install replaces (the running one)
    std::filesystem::path download_dir;  // a private folder for downloaded packages
    std::string target = "linux";
    std::string arch = update_arch();
    // The deadline of a whole package download (the check's comes from the caller). A
    // package is tens of megabytes; the deadline leaves room for a slow link, where one
    // of 30 s would end every download below about 1 MB/s and retry it for ever.
    rt::Duration download_timeout = std::chrono::minutes(20);
    // The arguments the application was started with (without the program's name).
    std::vector<std::string> launch_args;
    // Starts `command_line` once this process has ended, watching its start (`watch`,
    // spawn_when_gone), and asks the application to exit (the application's run loop
    // does the exit).
    std::function<void(std::vector<std::string> command_line, StartWatch watch)> relaunch;
    // How long the new tree's check mode may run.
    std::chrono::milliseconds self_check_limit = kSelfCheckLimit;
};

class SignedArchiveFacility final : public UpdateFacility {
public:
    SignedArchiveFacility(net::HttpClient client, SignedArchiveConfig config)
        : client_(std::move(client)), config_(std::move(config)) {}

    boost::asio::awaitable<std::expected<std::optional<UpdateDescription>, FacilityError>> check(
        std::string url, rt::Duration timeout) override;
    boost::asio::awaitable<std::expected<DownloadedPackage, FacilityError>> download(UpdateDescription update,
                                                                                    ChunkFn on_chunk) override;
    std::expected<void, FacilityError> install(const UpdateDescription& update,
                                               const DownloadedPackage& package) override;
    // Relaunches the tree's executable with the launch arguments, the previous tree kept
    // for its start.
    void request_relaunch() override;

    // Reads an endpoint's reply body; nullopt when it offers nothing newer than `current`.
    [[nodiscard]] static std::expected<std::optional<UpdateDescription>, FacilityError> read_description(
        const nlohmann::json& reply, const std::string& current);

private:
    // The running tree carries the application's mark and this process can replace it;
    // else a `layout` failure.
    [[nodiscard]] std::expected<void, FacilityError> layout_marked() const;
    // The package's signature against the build's key and the description's version.
    [[nodiscard]] std::expected<void, FacilityError> verify(const UpdateDescription& update,
                                                            const std::filesystem::path& file) const;

    net::HttpClient client_;
    SignedArchiveConfig config_;
    // Of the last install: the version installed and where the tree it replaced is kept.
    std::string installed_version_;
    std::filesystem::path replaced_tree_;
};

}  // namespace qx::desktop
