// The account service as the meter's link to the product's server.

#include "qx/meter/meter_api.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "qx/account/account.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::meter {
namespace {

// A refresh whose outcome the account publishes; the result itself is not needed.
boost::asio::awaitable<void> refresh_and_forget(account::Account account) {
    (void)co_await account.refresh();
}

// Keeps nothing but its own copy of the account handle, so each call sees the sign-in state of
// that moment and a later sign-out needs no notice here.
class AccountMeterApi final : public MeterApi {
public:
    explicit AccountMeterApi(account::Account account) : account_(std::move(account)) {}

    [[nodiscard]] std::string describe() const override { return account_.describe(); }

    // Not a coroutine itself: it passes the account's awaitable straight on, with the reply left
    // as generic JSON for the meter to check.
    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, account::ApiError>> post(
        std::string path, nlohmann::json body) const override {
        return account_.post_json<nlohmann::json>(std::move(path), std::move(body));
    }

    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, account::ApiError>> post_as(
        Secret token, std::string path, nlohmann::json body) const override {
        return account_.post_json_as<nlohmann::json>(std::move(token), std::move(path), std::move(body));
    }

    [[nodiscard]] std::optional<Secret> token() const override { return account_.token(); }

    // Asks the account afresh, so a sign-out can fall between this answer and a later token(),
    // which may then be empty.
    [[nodiscard]] bool is_signed_in() const override { return account_.token().has_value(); }

    void refresh_soon() const override {
        // The detached task can outlive this object, so its coroutine owns a handle by value
        // instead of referring to account_.
        account::Account copy = account_;
        qx::rt::spawn_detached(account_.executor(), refresh_and_forget(std::move(copy)));
    }

private:
    account::Account account_;
};

}  // namespace

std::shared_ptr<MeterApi> account_meter_api(const account::Account& account) {
    return std::make_shared<AccountMeterApi>(account);
}

}  // namespace qx::meter
