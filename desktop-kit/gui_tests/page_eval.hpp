#pragma once

// Helpers of the tests that drive real web views on a virtual display: spin the main
// loop until something holds, and run script in a page and read its result.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace qx::kit::testing {

// Upper bound on waiting for the page or the display; a hang fails instead of blocking.
inline constexpr auto k_deadline = std::chrono::seconds(90);

// Spins the main loop until `done` holds; false when the deadline passed first.
inline bool spin_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + k_deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!done()) g_usleep(1000);
    }
    return true;
}

// Runs the body of an async function in the page; its result as JSON, or
// {"thrown": <value>} when it throws.
inline nlohmann::json eval_in_page(WebKitWebView* view, const std::string& body) {
    struct Outcome {
        bool done = false;
        nlohmann::json value;
    };
    // Shared with the callback, which may come after a timed-out wait.
    auto outcome = std::make_shared<Outcome>();
    const std::string wrapped = "try { return {value: await (async () => {" + body +
                                "})()}; } catch (e) { return {thrown: e instanceof Error ? String(e) : e}; }";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> holder(static_cast<std::shared_ptr<Outcome>*>(data));
            auto& out = **holder;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_json(value, 0);
                out.value = nlohmann::json::parse(text ? text : "null");
                g_free(text);
                g_object_unref(value);
            } else {
                out.value = {{"script_error", error ? error->message : "?"}};
                g_clear_error(&error);
            }
            out.done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    EXPECT_TRUE(spin_until([&] { return outcome->done; })) << body;
    return outcome->value.contains("value") ? outcome->value["value"] : outcome->value;
}

}  // namespace qx::kit::testing
