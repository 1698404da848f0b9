#include "scheduler/worker.h"

namespace talix::scheduler::worker {

Result<void> initialize(dispatcher::AppHandle&, dispatcher::StateRegistry&, const std::filesystem::path&,
                        std::string_view) {
    return {};
}

}  // namespace talix::scheduler::worker
