/*
 * Answers WindowHost calls from public fields that a test fills in, with windows keyed by label.
 * Calls that change a window go through op, which records the call, consults the failure set and
 * then alters the Window record; the queries read the same record and leave no entry in calls. A
 * label passed to a window method other than has_window must be a key of windows, unless that call
 * is set to fail by name. post and run_posted share a mutex, so work can be queued from another
 * thread while the test drains it.
 */
#pragma once

// A window host without a display: windows and displays are plain records the test
// sets up, every operation is recorded in order, and any operation can be made to fail.
// Posted work queues until the test runs it (run_posted), as the main loop would.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qx/desktop/shell/window_host.hpp"

namespace qx::desktop::test {

class FakeWindowHost final : public WindowHost {
public:
    // By default a window is hidden, not minimized and at scale 1, and both size queries fail
    // until a test sets a size. set_size writes only width and height; it does not touch
    // inner_height or outer_size, which the queries report.
    struct Window {
        bool visible = false;
        bool minimized = false;
        std::expected<Occlusion, std::string> occlusion = Occlusion::Unknown;
        std::optional<double> inner_height;        // physical px; none: the query fails
        std::optional<PhysicalSize> outer_size;    // physical px; none: the query fails
        std::optional<double> scale = 1;           // none: the query fails
        std::optional<std::size_t> display;        // index into `displays`; none: not found
        double width = 0, height = 0, x = 0, y = 0;  // logical, as last set
    };
    // The transparent std::less<> lets a string_view label be looked up without building a
    // std::string.
    std::map<std::string, Window, std::less<>> windows;
    std::vector<DisplayInfo> displays_list;
    // An index into displays_list, read with at(), so a value past the end throws. None is a
    // successful answer without a display, not a failure.
    std::optional<std::size_t> primary;
    bool displays_fail = false;
    // Looked up by the operations that go through op and by is_visible, is_minimized, emit and
    // open_url. The other queries fail through their own empty field or through displays_fail.
    std::set<std::string, std::less<>> failing;  // operation names that fail ("show", "set_size", ...)
    // Makes post refuse new work; run_posted still runs what was queued before.
    bool loop_ended = false;

    // An operation that op refuses is still listed here, but a refused emit is not.
    std::vector<std::string> calls;                            // "show main", "emit app:navigate \"/x\"", ...
    std::vector<std::pair<std::string, std::string>> emitted;  // event, payload
    std::vector<std::string> opened;

    // Runs until the queue is empty, including work posted by the functions it runs, and returns
    // how many ran: one function that posts two more gives 3. A function that posts itself again
    // every time would keep this from returning.
    std::size_t run_posted() {
        std::size_t n = 0;
        for (;;) {
            std::function<void()> fn;
            {
                // The lock covers only taking the function out. fn runs after it is released,
                // since fn may call post or emit, which lock the same non-recursive mutex and
                // would deadlock.
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return n;
                fn = std::move(posted_.front());
                posted_.pop_front();
            }
            fn();
            ++n;
        }
    }

    bool has_window(std::string_view label) const override { return windows.contains(label); }
    WindowResult show(std::string_view label) override {
        return op("show", label, [](Window& w) { w.visible = true; });
    }
    WindowResult hide(std::string_view label) override {
        return op("hide", label, [](Window& w) { w.visible = false; });
    }
    WindowResult unminimize(std::string_view label) override {
        return op("unminimize", label, [](Window& w) { w.minimized = false; });
    }
    WindowResult focus(std::string_view label) override {
        return op("focus", label, [](Window&) {});
    }
    std::expected<bool, std::string> is_visible(std::string_view label) const override {
        if (failing.contains("is_visible")) return std::unexpected(std::string("no answer"));
        return windows.find(label)->second.visible;
    }
    std::expected<bool, std::string> is_minimized(std::string_view label) const override {
        if (failing.contains("is_minimized")) return std::unexpected(std::string("no answer"));
        return windows.find(label)->second.minimized;
    }
    std::expected<Occlusion, std::string> occlusion(std::string_view label) const override {
        // Returned as stored, so a test makes this query fail by putting an error into the field
        // itself.
        return windows.find(label)->second.occlusion;
    }
    std::expected<double, std::string> inner_height(std::string_view label) const override {
        auto h = windows.find(label)->second.inner_height;
        if (!h) return std::unexpected(std::string("no size"));
        return *h;
    }
    std::expected<PhysicalSize, std::string> outer_size(std::string_view label) const override {
        auto s = windows.find(label)->second.outer_size;
        if (!s) return std::unexpected(std::string("no size"));
        return *s;
    }
    std::expected<double, std::string> scale_factor(std::string_view label) const override {
        auto s = windows.find(label)->second.scale;
        if (!s) return std::unexpected(std::string("no scale"));
        return *s;
    }
    WindowResult set_size(std::string_view label, double width, double height) override {
        return op("set_size", label, [&](Window& w) { w.width = width, w.height = height; });
    }
    WindowResult set_position(std::string_view label, double x, double y) override {
        return op("set_position", label, [&](Window& w) { w.x = x, w.y = y; });
    }
    std::expected<std::vector<DisplayInfo>, std::string> displays() const override {
        if (displays_fail) return std::unexpected(std::string("no displays"));
        return displays_list;
    }
    // Three outcomes: an error when displays_fail is set, an empty optional when the window has no
    // display, and otherwise the record its index points to.
    std::expected<std::optional<DisplayInfo>, std::string> current_display(std::string_view label) const override {
        if (displays_fail) return std::unexpected(std::string("no displays"));
        auto index = windows.find(label)->second.display;
        if (!index) return std::optional<DisplayInfo>();
        return std::optional(displays_list.at(*index));
    }
    std::expected<std::optional<DisplayInfo>, std::string> primary_display() const override {
        if (displays_fail) return std::unexpected(std::string("no displays"));
        if (!primary) return std::optional<DisplayInfo>();
        return std::optional(displays_list.at(*primary));
    }
    WindowResult emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        // Checked before anything is recorded, so a refused event appears neither in calls nor in
        // emitted.
        if (failing.contains("emit")) return std::unexpected(std::string("refused"));
        calls.push_back("emit " + std::string(event) + " " + payload_json);
        // The payload is moved only here, after the line above has copied it into calls.
        emitted.emplace_back(std::string(event), std::move(payload_json));
        return {};
    }
    // Returns false without keeping fn once loop_ended is set, so a caller can see that the work
    // will not run.
    bool post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        if (loop_ended) return false;
        posted_.push_back(std::move(fn));
        return true;
    }
    WindowResult open_url(const std::string& url) override {
        if (failing.contains("open_url")) return std::unexpected(std::string("no browser"));
        opened.push_back(url);
        return {};
    }

private:
    // With "show" in failing, show("main") adds "show main" to calls, returns "show refused" and
    // leaves visible as it was. The change runs only after that check, so a refused operation
    // never alters the window.
    template <class F>
    WindowResult op(std::string_view name, std::string_view label, F&& change) {
        calls.push_back(std::string(name) + " " + std::string(label));
        if (failing.contains(name)) return std::unexpected(std::string(name) + " refused");
        change(windows.find(label)->second);
        return {};
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;  // guarded by mutex_
};

}  // namespace qx::desktop::test
