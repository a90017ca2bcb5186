#include "sdk_loader.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "last_error.hpp"

namespace qx::aoq::detail {

namespace {

std::atomic<std::uint32_t> g_loaded{0};
std::atomic<const AoqClientEngineClass*> g_engine_class{nullptr};

// Held while loading; recursive so that a loaded library's constructor may ask again.
std::recursive_mutex& load_lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::optional<std::string> real_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// The application's own frameworks folder: "Frameworks" beside the running executable.
std::optional<std::string> app_frameworks_dir() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    std::string path(exe, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    path.resize(slash);
    return real_path(path + "/Frameworks");
}

// Why code at `path` must not be trusted, or nullopt when only its owner (this user or
// root) can change it.
std::optional<std::string> unsafe_reason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fmt::format("{}: {}", path, std::strerror(errno));
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return fmt::format("{} is owned by another user", path);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fmt::format("{} is writable by other users", path);
    return std::nullopt;
}

// Loads one framework's library "<dir>/<name>.framework/<name>" with every symbol bound
// now and made global. Returns the handle, or null with `error` set.
void* open_framework(const std::string& dir, const char* name, std::string& error) {
    const std::string folder = fmt::format("{}/{}.framework", dir, name);
    const std::string file = fmt::format("{}/{}", folder, name);
    for (const std::string* path : {&folder, &file}) {
        if (auto reason = unsafe_reason(*path)) {
            error = std::move(*reason);
            return nullptr;
        }
    }
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* message = ::dlerror();
        error = message != nullptr ? message : "unknown loader error";
    }
    return handle;
}

std::int32_t load_locked(const char* sdk_dir) {
    // Only the application's own frameworks folder is trusted with running code in this
    // process, and only while no other user can change what is in it.
    const auto own = app_frameworks_dir();
    const auto requested = real_path(sdk_dir);
    if (!own || !requested || *own != *requested) {
        return fail(-2, fmt::format("{} is not the application's frameworks folder", sdk_dir));
    }
    if (auto reason = unsafe_reason(*own)) return fail(-2, *reason);

    std::string error;
    struct stat st {};
    if (::stat(fmt::format("{}/PluginOpus.framework/PluginOpus", *own).c_str(), &st) == 0) {
        if (open_framework(*own, "PluginOpus", error) == nullptr) return fail(-2, fmt::format("PluginOpus: {}", error));
    }
    void* sdk = open_framework(*own, "AoqClientSdk", error);
    if (sdk == nullptr) return fail(-2, fmt::format("AoqClientSdk: {}", error));

    // The library stays loaded when a class is missing, and the flag stays clear, so a
    // later call tries again.
    const void* engine = nullptr;
    for (const char* cls : {"AoqClientEngine", "AoqConnectConfig", "AoqAudioFrameData"}) {
        const void* symbol = ::dlsym(sdk, fmt::format("{}{}", AOQ_CLASS_SYMBOL_PREFIX, cls).c_str());
        if (symbol == nullptr) return fail(-2, fmt::format("class {} missing (SDK version?)", cls));
        if (engine == nullptr) engine = symbol;
    }
    g_engine_class.store(static_cast<const AoqClientEngineClass*>(engine), std::memory_order_release);
    g_loaded.store(1, std::memory_order_release);
    return 0;
}

}  // namespace

std::int32_t load_sdk(const char* sdk_dir) {
    if (g_loaded.load(std::memory_order_acquire) != 0) return 0;
    if (sdk_dir == nullptr) return fail(-1, "sdk_dir is NULL");
    std::lock_guard guard(load_lock());
    if (g_loaded.load(std::memory_order_acquire) != 0) return 0;
    return load_locked(sdk_dir);
}

const AoqClientEngineClass* engine_class() noexcept {
    if (g_loaded.load(std::memory_order_acquire) == 0) return nullptr;
    return g_engine_class.load(std::memory_order_acquire);
}

}  // namespace qx::aoq::detail
