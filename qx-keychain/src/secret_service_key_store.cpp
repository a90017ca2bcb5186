/*
 * Reads, stores and deletes secrets under a service and account pair through blocking libsecret
 * calls. Reading and removing share one search, which hands back owned items, locked ones
 * included, for the caller to walk; writing skips the search and stores straight into the default
 * collection. When a libsecret call fails, the session bus is asked whether a secret service
 * exists at all, and the answer picks the kind of error. Nothing is remembered between operations.
 */
#include "qx/keychain/secret_service_key_store.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libsecret/secret.h>

namespace qx::keychain {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// Bounds each question to the bus daemon separately: a check that asks both can wait 2 x 5000 ms,
// about 10 s. The libsecret calls are not covered by it.
constexpr int kBusCallTimeoutMs = 5000;

// Items are matched on the two attributes alone, whichever schema name stored them.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// unique_ptr runs its deleter only on a non-null pointer, so wrapping an error slot that was never
// filled is fine, although g_error_free itself does not accept null.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The attribute table of one item. The strings must outlive the table.
std::unique_ptr<GHashTable, HashTableUnref> attributes(const std::string& service, const std::string& account) {
    // g_hash_table_new sets no destructors, so the table frees none of the strings it points to;
    // the casts only satisfy a signature that takes untyped pointers.
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

// Null stands for every failure: the error is freed here and its text dropped. A reply of a type
// other than `reply_type` is a failure too, which lets callers unpack with a fixed format. A
// floating `args` from g_variant_new is consumed by the call, so callers must not release it.
VariantPtr bus_call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", method, args,
                                                 G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                 kBusCallTimeoutMs, nullptr, &raw));
    ErrorPtr error(raw);
    return reply;
}

// True when the name has an owner now or the bus could start one on demand. The second question
// matters for a service that is installed but not yet running; it is also asked when the first one
// fails. Without a session bus the answer is false.
bool secret_service_on_bus() {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus) return false;

    if (auto owned = bus_call(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsBusName), "(b)")) {
        gboolean has_owner = FALSE;
        g_variant_get(owned.get(), "(b)", &has_owner);
        if (has_owner) return true;
    }
    auto names = bus_call(bus.get(), "ListActivatableNames", nullptr, "(as)");
    if (!names) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    bool found = false;
    const gchar* name = nullptr;
    // "&s" lends a pointer into `names` instead of copying, so `name` needs no free but must not
    // outlive the reply. The iterator itself was allocated by g_variant_get and is freed below.
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (g_strcmp0(name, kSecretsBusName) == 0) found = true;
    }
    g_variant_iter_free(iter);
    return found;
}

// A failed libsecret call: Unavailable when the service cannot be reached at all,
// otherwise the service's own complaint.
KeychainError classify(const GError* error) {
    std::string detail = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    // Asked only after a failure, so a successful call pays nothing for it. The answer describes
    // the bus at this moment, not when the call failed.
    if (!secret_service_on_bus()) return KeychainError::unavailable(detail);
    return KeychainError::failed(detail);
}

constexpr std::string_view kStayedLocked = "the keyring stayed locked";

// The items of one service and account, all of them (locked and unlocked), with an
// unlock asked for on the way: the service prompts for a locked collection's password.
// An item that stays locked (the prompt dismissed) is still in the list, locked.
class MatchingItems {
public:
    // Takes over the caller's reference to the service and the whole list, with one reference per
    // item.
    MatchingItems(SecretService* service, GList* items) : service_(service), items_(items) {}
    // The source is left with a null list, which its destructor frees as an empty one; without the
    // exchange the items would be released twice.
    MatchingItems(MatchingItems&& other) noexcept
        : service_(std::move(other.service_)), items_(std::exchange(other.items_, nullptr)) {}
    MatchingItems(const MatchingItems&) = delete;
    MatchingItems& operator=(const MatchingItems&) = delete;
    MatchingItems& operator=(MatchingItems&&) = delete;
    // The body runs before the members are destroyed, so the items are released ahead of the
    // service reference.
    ~MatchingItems() { g_list_free_full(items_, g_object_unref); }

    // The pointers are borrowed, with no reference added: they are valid only while this object
    // lives.
    [[nodiscard]] std::vector<SecretItem*> items() const {
        std::vector<SecretItem*> out;
        for (GList* at = items_; at != nullptr; at = at->next) out.push_back(static_cast<SecretItem*>(at->data));
        return out;
    }

private:
    std::unique_ptr<SecretService, ObjectUnref> service_;
    GList* items_;  // of SecretItem*, owned
};

std::expected<MatchingItems, KeychainError> matching_items(std::string_view service, std::string_view account,
                                                           SecretSearchFlags extra) {
    // A string_view need not end in a zero byte, and the table needs C strings; these copies live
    // until the search has returned.
    const std::string s(service);
    const std::string a(account);
    auto attrs = attributes(s, a);
    GError* raw = nullptr;
    SecretService* connected = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr connect_error(raw);
    if (connected == nullptr) return std::unexpected(classify(connect_error.get()));
    raw = nullptr;
    // Without SECRET_SEARCH_ALL libsecret would return just one match, and duplicates in other
    // collections would go unseen.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
    GList* found = secret_service_search_sync(connected, &kSchema, attrs.get(), flags, nullptr, &raw);
    // Wrapped before the error is looked at, so the failing path releases the service reference as
    // well.
    MatchingItems items(connected, found);
    ErrorPtr error(raw);
    if (error) return std::unexpected(classify(error.get()));
    return items;
}

}  // namespace

// The same check sorts failures in classify, and it unlocks nothing, so asking brings up no
// password prompt.
bool SecretServiceKeyStore::available() const { return secret_service_on_bus(); }

std::expected<std::optional<Secret>, KeychainError> SecretServiceKeyStore::read(std::string_view service,
                                                                                std::string_view account) {
    // A locked item is unlocked on the way (the desktop asks for the keyring's password);
    // one that stays locked, the prompt dismissed, is a failure and not "no item".
    auto found = matching_items(service, account, SECRET_SEARCH_LOAD_SECRETS);
    if (!found) return std::unexpected(std::move(found.error()));
    bool locked = false;
    // The first unlocked item with a secret wins. A locked item followed by an unlocked one
    // holding "k" gives "k"; a locked item alone gives the failure below; an empty list gives an
    // empty optional.
    for (SecretItem* item : found->items()) {
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (!value) continue;
        gsize length = 0;
        // The bytes belong to `value`, so they are copied before it is released; the explicit
        // length keeps zero bytes inside a secret.
        const gchar* data = secret_value_get(value.get(), &length);
        return std::optional<Secret>(Secret(std::string(data, length)));
    }
    if (locked) return std::unexpected(KeychainError::failed(std::string(kStayedLocked)));
    return std::optional<Secret>();
}

std::expected<void, KeychainError> SecretServiceKeyStore::write(std::string_view service, std::string_view account,
                                                                const Secret& secret) {
    const std::string s(service);
    const std::string a(account);
    // Only a title for people, such as "svc: a"; lookups go by the attributes.
    const std::string label = s + ": " + a;
    auto attrs = attributes(s, a);
    const std::string& text = secret.expose();
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GError* raw = nullptr;
    // libsecret updates an item of the same attributes in the collection instead of adding a
    // second one, so no search is needed first.
    const gboolean stored = secret_password_storev_binary_sync(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                               label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) return std::unexpected(classify(error.get()));
    return {};
}

std::expected<void, KeychainError> SecretServiceKeyStore::remove(std::string_view service,
                                                                 std::string_view account) {
    // Every matching item, locked ones included and unlocked on the way: a deletion that
    // skipped a locked item would leave it behind while answering that all went well.
    auto found = matching_items(service, account, SECRET_SEARCH_NONE);
    if (!found) return std::unexpected(std::move(found.error()));
    // With no match the loop does not run, and removing an absent entry succeeds. The first
    // failure ends the loop without undoing earlier deletions: of three items with the second
    // locked, the first is gone and the other two stay.
    for (SecretItem* item : found->items()) {
        if (secret_item_get_locked(item)) return std::unexpected(KeychainError::failed(std::string(kStayedLocked)));
        GError* raw = nullptr;
        const gboolean deleted = secret_item_delete_sync(item, nullptr, &raw);
        ErrorPtr error(raw);
        if (!deleted) return std::unexpected(classify(error.get()));
    }
    return {};
}

}  // namespace qx::keychain
