// Browser sign-in: starting, reopening, cancelling and expiring an attempt.

#include "qx/account/sign_in.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "qx/account/account.hpp"
#include "qx/account/device_identity.hpp"
#include "qx/account/product.hpp"
#include "qx/account/site_pages.hpp"
#include "qx/base64.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/sha256.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::account {
namespace {

// Bytes of a proof key and of a state value.
constexpr std::size_t kVerifierBytes = 48;
// Both counts are multiples of three, so base64 has no partial group: 48 bytes become 64
// characters and 24 become 32.
constexpr std::size_t kStateBytes = 24;
// The most the entropy call hands out at once.
constexpr std::size_t kEntropyChunk = 256;

// Crockford's base32 digits, without I, L, O and U, which are easily misread or unwanted. A
// digit's position is its value, so the order must not change.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::expected<std::string, std::string> random_base64url(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min(kEntropyChunk, count - done);
        // May return fewer bytes than asked, so the loop advances by what arrived. A call
        // interrupted by a signal is repeated, and any other error ends the attempt with no
        // partial value.
        const ssize_t n = ::getrandom(bytes.data() + done, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("random: {}", std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return base64::encode_url(bytes);
}

// Hashes the verifier's encoded text, not the random bytes behind it, and encodes the raw digest
// rather than its hex form.
std::string pkce_challenge(std::string_view verifier) {
    const auto digest = Sha256::digest(verifier);
    return base64::encode_url(digest);
}

// Depends on the state value alone, so sign_in_expiry_task can work out the same code again and
// recognise its attempt.
std::string derive_confirmation_code(std::string_view state) {
    const auto d = Sha256::digest(state);
    const std::uint32_t bits = (std::uint32_t{d[0]} << 22) | (std::uint32_t{d[1]} << 14) |
                               (std::uint32_t{d[2]} << 6) | (std::uint32_t{d[3]} >> 2);  // the first 30 bits
    std::string code;
    // Takes five bits at a time from the top, with shifts 25, 20 and so on down to 0. A digest
    // starting FF 00 00 00 gives the values 31, 28, 0, 0, 0, 0 and the code "ZW0-000".
    for (int group = 0; group < 6; ++group) {
        if (group == 3) code.push_back('-');
        code.push_back(kCrockford[(bits >> (25 - 5 * group)) & 0x1F]);
    }
    return code;
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // char may be signed; without the cast, a byte above 0x7F could give a negative index into
        // kHex. Such bytes are escaped one by one, so "é" in UTF-8 becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::expected<std::string, std::string> authorize_url(std::string_view site, std::string_view language,
                                                      std::string_view challenge, std::string_view state,
                                                      std::string_view device, std::string_view os,
                                                      std::string_view version) {
    std::string url = fmt::format("{}{}/app/authorize", site, site_locale_path(language));
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::unexpected(fmt::format("site url: {}", parsed.error().message()));
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return std::unexpected(std::string("site url: empty host"));
    }
    // `parsed` is a view into url's buffer, so this must be its last use: the appends may move the
    // buffer.
    url += parsed->has_query() ? '&' : '?';
    url += fmt::format("challenge={}&state={}&device={}&os={}&v={}", form_encode(challenge), form_encode(state),
                       form_encode(device), form_encode(os), form_encode(version));
    return url;
}

// While an attempt is waiting, its existing page is opened again: the language passed in is not
// used and the expiry time is not extended.
std::expected<AccountState, std::string> Account::sign_in(std::string_view language) const {
    if (get_account().status == AccountStatus::Waiting) {
        reopen_sign_in();
        return get_account();
    }
    return start_sign_in(language);
}

// Each step that can fail comes before set_pending, so an error leaves the published state and any
// earlier attempt as they were.
std::expected<AccountState, std::string> Account::start_sign_in(std::string_view language) const {
    auto verifier = random_base64url(kVerifierBytes);
    if (!verifier) return std::unexpected(std::move(verifier.error()));
    auto state = random_base64url(kStateBytes);
    if (!state) return std::unexpected(std::move(state.error()));
    const std::int64_t expires_at_ms =
        now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kSignInLifetime).count();

    auto url = authorize_url(site(), language, pkce_challenge(*verifier), *state, device_model_name(),
                             os_version_text(), kProductVersion);
    if (!url) return std::unexpected(std::move(url.error()));
    SignInProgress progress{
        .confirmation_code = derive_confirmation_code(*state), .url = *url, .expires_at_ms = expires_at_ms};

    // Moved only now, since the URL and the confirmation code above still needed the string. The
    // pending record and the expiry task share this value, which is how the task finds its own
    // attempt.
    Secret state_value(std::move(*state));
    set_pending(PendingSignIn{.verifier = Secret(std::move(*verifier)), .state = state_value,
                              .expires_at_ms = expires_at_ms});
    // Recorded and published before the browser opens, so the attempt is already in place when the
    // page loads.
    AccountState snapshot = publish([&](AccountState& s) {
        s.status = AccountStatus::Waiting;
        s.sign_in = std::move(progress);
        s.sign_in_error.reset();
    });
    open_in_browser(*url);
    qx::rt::spawn_detached(executor(), sign_in_expiry_task(*this, std::move(state_value)));
    return snapshot;
}

void Account::reopen_sign_in() const {
    const AccountState state = get_account();
    if (state.sign_in) open_in_browser(state.sign_in->url);
}

AccountStatus Account::status_without_attempt() const {
    // Back to where the attempt started: a user who was signed in still holds the token,
    // and stays signed in.
    return token() ? AccountStatus::SignedIn : AccountStatus::SignedOut;
}

// Dropping the pending attempt first means its sleeping expiry task will find no match and end.
// The status changes only if it was Waiting, so a call with no attempt running keeps it, though an
// old sign-in error is still cleared.
AccountState Account::cancel_sign_in() const {
    set_pending(std::nullopt);
    const AccountStatus before = status_without_attempt();
    return publish([&](AccountState& s) {
        if (s.status == AccountStatus::Waiting) s.status = before;
        s.sign_in.reset();
        s.sign_in_error.reset();
    });
}

// Both parameters are taken by value because the task runs detached and outlives the call that
// started it.
boost::asio::awaitable<void> sign_in_expiry_task(Account account, Secret state) {
    co_await rt::sleep(account.clock(), kSignInLifetime);
    // A newer attempt has its own random state, so this timer leaves it alone and ends here; so it
    // does after a cancel.
    const auto attempt = account.take_pending_if([&](const PendingSignIn& p) { return p.state == state; });
    if (!attempt) co_return;
    // Only while the state still waits for this attempt: a state that has moved on since
    // (another attempt shown, a sign-out) stays as it is.
    const std::string code = derive_confirmation_code(state.expose());
    const AccountStatus before = account.status_without_attempt();
    (void)account.publish_if([&](AccountState& s) {
        // The published state holds the code, not the state value, so the code is compared. It has
        // just 30 bits, and the expiry time helps tell apart two attempts that share one.
        if (s.status != AccountStatus::Waiting || !s.sign_in || s.sign_in->confirmation_code != code ||
            s.sign_in->expires_at_ms != attempt->expires_at_ms) {
            return false;
        }
        s.status = before;
        s.sign_in.reset();
        s.sign_in_error = SignInError::Expired;
        return true;
    });
}

}  // namespace qx::account
