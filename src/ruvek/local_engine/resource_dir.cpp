#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/unicode.h"
#include "ruvek/local_engine/local_engine.h"

namespace talix::ruvek::local_engine {
namespace {

struct ResourceDirSlot {
    std::mutex mutex;
    std::optional<std::filesystem::path> folder;
};

ResourceDirSlot& slot() {
    static ResourceDirSlot instance;
    return instance;
}

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::optional<std::filesystem::path> resource_dir_beside(const std::filesystem::path& program_dir) {
    const auto folder = (program_dir / ".." / "share" / "talix-os").lexically_normal();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> installed_resource_dir() {
    const auto exe = executable_dir();
    if (!exe) return std::nullopt;
    return resource_dir_beside(*exe);
}

bool set_resource_dir(std::filesystem::path folder) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.folder) return false;
    s.folder = std::move(folder);
    return true;
}

std::optional<std::filesystem::path> resource_dir() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.folder;
}

bool is_backend_module_name(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto extension = file_name.substr(dot + 1);
    if (extension != "so" && extension != "dll" && extension != "dylib") return false;
    auto stem = file_name.substr(0, dot);
    if (!unicode::is_valid_utf8(stem) || stem.size() <= 2) return false;
    if (stem.starts_with("lib")) stem.remove_prefix(3);
    return stem.size() > 4 && stem.starts_with("ggml-") && stem != "ggml-base";
}

bool directory_has_backends(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const auto name = it->path().filename().native();
        if (unicode::is_valid_utf8(name) && is_backend_module_name(name)) return true;
    }
    return false;
}

std::vector<std::filesystem::path> backend_directory_candidates() {
    std::vector<std::filesystem::path> out;
    auto add = [&](std::filesystem::path p) {
        for (const auto& existing : out)
            if (existing == p) return;
        out.push_back(std::move(p));
    };
    if (const char* env = std::getenv(BACKENDS_DIR_VARIABLE); env && *env) add(env);
    if (auto resources = resource_dir()) {
        add(*resources / "ggml-backends");
        add(*resources);
    }
    if (auto exe = executable_dir()) {
        add(*exe / "ggml-backends");
        add(*exe / "resources" / "ggml-backends");
        add(*exe / ".." / "lib" / "TALIX OS" / "ggml-backends");
        add(*exe / ".." / "lib" / "talix-os" / "ggml-backends");
        add(*exe / ".." / "Resources" / "ggml-backends");
    }
    return out;
}

}  // namespace talix::ruvek::local_engine
