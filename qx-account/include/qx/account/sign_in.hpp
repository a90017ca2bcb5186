#pragma once

// Browser sign-in: the user signs in on the product's web site in the default browser.
// An attempt has a one-time proof key (PKCE, S256) and a random state value; the site's
// authorize page gets the key's challenge and the state, and sends the browser back
// through the deep link orvandelle://auth/callback (sign_in_callback.hpp). While the
// application waits it shows a short confirmation code derived from the state, which
// the web page shows too. An attempt lasts 600 seconds.
//
//     derive_confirmation_code("abc")                       // "Q9W-1DF"
//     authorize_url("https://orvandelle.app", "zh-CN", challenge, state, device, os, "0.1.9")
//         // https://orvandelle.app/zh-cn/app/authorize?challenge=...&state=...&device=...&os=...&v=0.1.9

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/secret.hpp"

namespace qx::account {

class Account;

// How long an attempt waits for its callback.
inline constexpr std::chrono::seconds kSignInLifetime{600};

// `count` bytes of the system's entropy in base64url without padding; "random: {why}"
// when the entropy source fails.
[[nodiscard]] std::expected<std::string, std::string> random_base64url(std::size_t count);

// base64url without padding of the SHA-256 of the verifier's characters (43 characters).
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

// The first 30 bits of the SHA-256 of the state value as six Crockford base-32
// characters, "XXX-XXX".
[[nodiscard]] std::string derive_confirmation_code(std::string_view state);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, space becomes
// "+", every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string form_encode(std::string_view text);

// The site's authorize page for the user-interface language with the query pairs
// challenge, state, device, os and v in this order; "site url: {why}" when the site's
// text does not make a URL.
[[nodiscard]] std::expected<std::string, std::string> authorize_url(std::string_view site, std::string_view language,
                                                                   std::string_view challenge, std::string_view state,
                                                                   std::string_view device, std::string_view os,
                                                                   std::string_view version);

// Sleeps kSignInLifetime on the service's clock, then ends the attempt of `state` as
// expired if it is still the pending one (a completed, cancelled or replaced attempt is
// left alone).
[[nodiscard]] boost::asio::awaitable<void> sign_in_expiry_task(Account account, Secret state);

}  // namespace qx::account
