#include "ruvek/local_engine.h"

#include <mutex>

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

}  // namespace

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

}  // namespace talix::ruvek::local_engine
