#pragma once

// Locking and unlocking the test's keyring (the one with_keyring.sh starts), as the
// desktop does after a while and as the user does at its password prompt. Only for
// tests that run under with_keyring.sh.
//
//     ASSERT_NO_FATAL_FAILURE(qx::keychain::testing::lock_keyring());

#include <string_view>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace qx::keychain::testing {

// with_keyring.sh creates the login keyring with this password.
inline constexpr std::string_view kKeyringPassword = "qx-test";
inline constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// Locks the login keyring, as the desktop does after a while or on a screen lock.
inline void lock_keyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    const gchar* paths[] = {kLoginCollection, nullptr};
    GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "Lock", g_variant_new("(^ao)", paths),
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_unref(reply);
    g_object_unref(service);
}

// Unlocks it with its password, as the user does at the desktop's prompt (there is no
// prompt on the test's private bus): the keyring daemon's own unlock with a plain session.
inline void unlock_keyring() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error ? error->message : "");
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    ASSERT_NE(opened, nullptr) << (error ? error->message : "");
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword.data(),
                                                   kKeyringPassword.size(), 1);
    GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o(o@ay@ays))", kLoginCollection, session, no_parameters, password, "text/plain"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_unref(reply);
    g_variant_unref(output);
    g_variant_unref(opened);
    g_object_unref(bus);
}

}  // namespace qx::keychain::testing
