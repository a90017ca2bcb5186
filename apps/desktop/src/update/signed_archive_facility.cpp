/*
 * Asks the update endpoint whether a newer release exists, downloads its package, verifies the
 * minisign signature and puts the new tree in place of the installed one. check hands the reply to
 * read_description, and the description it returns goes to download and then, with the downloaded
 * package, to install. The version and the signature are checked again in install, so that step
 * does not depend on what ran before it. A successful install leaves the version and the replaced
 * tree's location in members, which request_relaunch reads to set up the watch over the first
 * start; it therefore belongs after install.
 */
#include "qx/desktop/update/signed_archive_facility.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <system_error>

#include "qx/base64.hpp"
#include "qx/log.hpp"
#include "qx/desktop/update/minisign.hpp"
#include "qx/desktop/update/tree_swap.hpp"
#include "qx/desktop/update/version_compare.hpp"
#include "qx/net/secure_url.hpp"
#include "qx/rt/spawn_blocking.hpp"

extern char** environ;

namespace qx::desktop {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Kind = FacilityError::Kind;

// Fixed by the compiler's target, not asked of the machine: an x86_64 build answers x86_64 even
// under emulation.
const char* update_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

// The setting holds the whole key file in base64, and the decoded text is what is returned. The
// parsed key is dropped: parsing here only makes an unusable key fail early, and verify parses its
// key text itself.
std::expected<std::string, std::string> configured_update_key(const nlohmann::json& updater_settings) {
    const auto it = updater_settings.find("pubkey");
    if (it == updater_settings.end() || !it->is_string()) return std::unexpected(std::string("no updater pubkey in the configuration"));
    auto file = base64::decode(it->get_ref<const std::string&>());
    if (!file) return std::unexpected(std::string("the updater pubkey is not base64"));
    std::string text(file->begin(), file->end());
    if (auto key = MinisignKey::parse(text); !key) return std::unexpected("the updater pubkey: " + key.error());
    return text;
}

namespace {

FacilityError failed(std::string m) { return {Kind::failed, std::move(m)}; }
FacilityError network(std::string m) { return {Kind::network, std::move(m)}; }

// The endpoint and the package address the server names: https:// only, in every build
// (an update is never fetched in the clear, not even from this machine).
bool is_https(std::string_view url) { return net::is_secure_url(url, net::SecureScheme::https, false); }

// Dotted decimal numbers only ("0.2.0"): what release versions look like, and safe in a
// file name.
bool is_release_version(std::string_view v) {
    if (v.empty() || v.size() > 64) return false;
    // True only while the last character read was a digit, so a dot needs a digit before it and
    // the text must end in one. "0.2.0" passes; ".2", "0..2" and "0.2." are refused.
    bool digit_seen = false;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            digit_seen = true;
        } else if (c == '.' && digit_seen) {
            digit_seen = false;
        } else {
            return false;
        }
    }
    return digit_seen;
}

// The search goes on after the inserted text, so a value that itself contains the placeholder is
// not expanded again. An empty `from` would match everywhere and never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

std::string percent_encode(std::string_view v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte of 0x80 or above still gives table indexes from 0 to 15. A plus
    // sign, 0x2B, gives 2 and 11, hence "%2B".
    for (unsigned char c : v) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The value of the "version:" word of a trusted comment, or empty.
std::string_view comment_version(std::string_view comment) {
    // The first matching word wins. For "timestamp:5 version:1.2.0" the first pass drops
    // "timestamp:5" and its separator, and the second returns "1.2.0". Repeated separators only
    // produce empty words. The result points into the comment, which must outlive it.
    while (!comment.empty()) {
        const auto end = comment.find_first_of(" \t");
        const auto word = comment.substr(0, end);
        if (word.starts_with("version:")) return word.substr(8);
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

// An empty optional means there is nothing newer; an error means the reply cannot be used.
std::expected<std::optional<UpdateDescription>, FacilityError> SignedArchiveFacility::read_description(
    const nlohmann::json& reply, const std::string& current) {
    if (!reply.is_object()) return std::unexpected(failed("update description is not an object"));
    // A missing field and a null one count the same: an error if required, otherwise an empty
    // optional. A value of another type is an error even for an optional field.
    const auto text = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, FacilityError> {
        const auto it = reply.find(key);
        if (it == reply.end() || it->is_null()) {
            if (required) return std::unexpected(failed(std::string("update description has no ") + key));
            return std::optional<std::string>();
        }
        if (!it->is_string()) return std::unexpected(failed(std::string("update description: ") + key + " is not a string"));
        return std::optional<std::string>(it->get<std::string>());
    };
    auto version = text("version", true);
    if (!version) return std::unexpected(version.error());
    if (!is_release_version(**version)) return std::unexpected(failed("update description: unreadable version"));
    // Decided before the other fields are read, so a reply naming the current or an older version
    // needs no url or signature. With 1.2.0 running, both 1.2.0 and 1.1.9 end here as no update.
    if (compare_versions(**version, current) <= 0) return std::optional<UpdateDescription>();

    auto notes = text("notes", false);
    auto pub = text("pub_date", false);
    auto url = text("url", true);
    auto signature = text("signature", true);
    // Once this loop has passed, all four results may be dereferenced, and url and signature are
    // sure to hold a string.
    for (auto* r : {&notes, &pub, &url, &signature}) {
        if (!*r) return std::unexpected(r->error());
    }
    UpdateDescription d;
    d.version = std::move(**version);
    d.notes = std::move(*notes);
    if (*pub) {
        d.pub_date = parse_rfc3339(**pub);
        if (!d.pub_date) return std::unexpected(failed("update description: unreadable pub_date"));
    }
    d.url = std::move(**url);
    if (!is_https(d.url)) return std::unexpected(failed("update package URL must use https"));
    d.signature = std::move(**signature);
    d.raw = reply;
    return std::optional<UpdateDescription>(std::move(d));
}

awaitable<std::expected<std::optional<UpdateDescription>, FacilityError>> SignedArchiveFacility::check(
    std::string url, rt::Duration timeout) {
    if (auto marked = layout_marked(); !marked) co_return std::unexpected(marked.error());
    replace_all(url, "{{target}}", percent_encode(config_.target));
    replace_all(url, "{{arch}}", percent_encode(config_.arch));
    replace_all(url, "{{current_version}}", percent_encode(config_.current_version));
    // Checked after the placeholders are filled in, so the address judged is the one requested.
    if (!is_https(url)) co_return std::unexpected(failed("update endpoint must use https"));
    auto request = net::HttpRequest::get(std::move(url));
    request.header("Accept", "application/json").timeout(timeout);
    auto res = co_await client_.send(std::move(request));
    if (!res) {
        if (res.error().kind == net::HttpError::Kind::invalid_request) co_return std::unexpected(failed(res.error().message));
        co_return std::unexpected(network(res.error().message));
    }
    // Handled before the body is read: a 204 has none, and parsing it would turn "no update" into
    // an error.
    if (res->status == 204) co_return std::optional<UpdateDescription>();
    if (!res->ok()) co_return std::unexpected(network("update endpoint answered status " + std::to_string(res->status)));
    auto doc = res->json();
    if (!doc) co_return std::unexpected(network("update reply: " + doc.error()));
    co_return read_description(*doc, config_.current_version);
}

// The description and the callback are taken by value, so they live in the coroutine's frame
// across its suspensions.
awaitable<std::expected<DownloadedPackage, FacilityError>> SignedArchiveFacility::download(UpdateDescription update,
                                                                                         ChunkFn on_chunk) {
    if (!is_https(update.url)) co_return std::unexpected(failed("update package URL must use https"));
    // The version becomes part of the file name below; digits and dots alone cannot lead out of
    // the download folder.
    if (!is_release_version(update.version)) co_return std::unexpected(failed("unreadable version"));
    std::error_code ec;
    fs::create_directories(config_.download_dir, ec);
    if (ec) co_return std::unexpected(failed("download folder: " + ec.message()));
    fs::permissions(config_.download_dir, fs::perms::owner_all, ec);
    const fs::path file = config_.download_dir / ("qx-update-" + update.version + ".tar");

    std::uint64_t seen = 0;
    // Turns running totals into increments: totals of 100 and then 250 report 100 and 150. If the
    // total falls back, nothing is reported until it passes the highest one seen, so no byte is
    // counted twice.
    net::DownloadProgress progress = [&seen, &on_chunk](std::uint64_t received, std::optional<std::uint64_t> total) {
        if (received > seen && on_chunk) on_chunk(received - seen, total);
        seen = std::max(seen, received);
    };
    auto request = net::HttpRequest::get(update.url);
    request.timeout(config_.download_timeout);
    auto target = file;
    auto res = co_await client_.download(std::move(request), std::move(target), std::move(progress));
    if (!res) {
        const auto kind = res.error().kind;
        // A file that cannot be written or a request that cannot be made is not the network's
        // fault, so it is reported as failed.
        if (kind == net::HttpError::Kind::file || kind == net::HttpError::Kind::invalid_request) {
            co_return std::unexpected(failed(res.error().message));
        }
        co_return std::unexpected(network(res.error().message));
    }
    if (!res->ok()) co_return std::unexpected(network("package download answered status " + std::to_string(res->status)));

    // Reading and verifying the whole package would block the event loop, so it runs elsewhere.
    // The job holds its own copies of the description and path, but only a pointer to this object,
    // which must stay alive until the job ends.
    auto job = [this, update, file] { return verify(update, file); };
    auto checked = co_await rt::spawn_blocking(std::move(job));
    // The outer result says whether the job ran, the inner one what verify found. Either failure
    // removes the file, so no unverified package is handed on.
    if (!checked || !*checked) {
        fs::remove(file, ec);
        co_return std::unexpected(checked ? checked->error() : failed(checked.error().message));
    }
    const auto size = fs::file_size(file, ec);
    co_return DownloadedPackage{file, ec ? seen : size};
}

std::expected<void, FacilityError> SignedArchiveFacility::verify(const UpdateDescription& update,
                                                                const fs::path& file) const {
    auto key = MinisignKey::parse(config_.public_key);
    if (!key) return std::unexpected(failed(key.error()));
    auto sig = MinisignSignature::parse(update.signature);
    if (!sig) return std::unexpected(failed(sig.error()));
    auto comment = minisign_verify_file(file, *sig, *key);
    if (!comment) return std::unexpected(failed(comment.error()));
    // A good signature alone would let an older signed package be offered under a newer number:
    // one signed with "version:1.1.0" is refused as 1.2.0. A comment without the word gives an
    // empty version and is refused too.
    if (comment_version(*comment) != update.version) {
        return std::unexpected(failed("the signature is not for version " + update.version));
    }
    return {};
}

std::expected<void, FacilityError> SignedArchiveFacility::install(const UpdateDescription& update,
                                                                 const DownloadedPackage& package) {
    if (!is_release_version(update.version) || compare_versions(update.version, config_.current_version) <= 0) {
        return std::unexpected(failed("version " + update.version + " is not newer than " + config_.current_version));
    }
    if (auto marked = layout_marked(); !marked) return marked;
    // Repeated because the file has been lying on disk since download checked it.
    if (auto ok = verify(update, package.file); !ok) return ok;
    const auto can_start = [&](const fs::path& staged) {
        return check_staged_tree_starts(staged, update.version, config_.self_check_limit);
    };
    // Until a watched start of it has run its minute (started_version.hpp): the version
    // a rollback of that start reports as failed, and where the replaced tree is kept.
    auto done = install_watched_tree(package.file, config_.layout, update.version, can_start);
    std::error_code ec;
    if (!done) {
        // A package that cannot start is not kept either.
        if (done.error().invalid) fs::remove(package.file, ec);
        return std::unexpected(FacilityError{done.error().invalid ? Kind::invalid : Kind::failed,
                                             "install: " + done.error().message, done.error().may_pass_again});
    }
    // Set only after success, so a failed install leaves the earlier values for request_relaunch.
    installed_version_ = update.version;
    replaced_tree_ = *done;
    fs::remove(package.file, ec);
    return {};
}

// Both refusals carry Kind::layout, which sets them apart from package and network errors. check
// asks before its request, and install asks again before touching the tree.
std::expected<void, FacilityError> SignedArchiveFacility::layout_marked() const {
    if (auto marked = config_.layout.check_mark(); !marked) {
        return std::unexpected(FacilityError{Kind::layout, "updates replace only the application's own folder: " + marked.error()});
    }
    // A tree this process cannot replace (a prefix owned by another user) is refused
    // before anything is downloaded, rather than downloaded again on every check.
    if (auto writable = check_replaceable(config_.layout.tree); !writable) {
        return std::unexpected(FacilityError{Kind::layout, "this user cannot update the application: " + writable.error()});
    }
    return {};
}

void SignedArchiveFacility::request_relaunch() {
    if (!config_.relaunch) return;
    // The path lies in the installed tree, so after the exchange it names the new version's
    // program.
    std::vector<std::string> command_line{config_.layout.executable().string()};
    command_line.insert(command_line.end(), config_.launch_args.begin(), config_.launch_args.end());
    const fs::path tree = config_.layout.tree;
    // Without a replaced tree noted by install, the watch falls back to the usual place of the
    // previous tree. The version passed here is the one a rollback names as failed.
    config_.relaunch(std::move(command_line),
                     start_watch_of(tree, replaced_tree_.empty() ? previous_tree_of(tree) : replaced_tree_,
                                    installed_version_));
}

}  // namespace qx::desktop
