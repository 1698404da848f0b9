#include "ruvek/model_catalog/local_models.h"

#include <mutex>

namespace talix::ruvek::model_catalog {
namespace {

struct ListerSlot {
    std::mutex mutex;
    LocalModelLister lister;
};

ListerSlot& slot() {
    static ListerSlot instance;
    return instance;
}

}  // namespace

std::vector<ProviderModel> local_models() {
    LocalModelLister lister;
    {
        std::lock_guard lock(slot().mutex);
        lister = slot().lister;
    }
    if (!lister) return {};
    return lister();
}

void set_local_model_lister(LocalModelLister lister) {
    std::lock_guard lock(slot().mutex);
    slot().lister = std::move(lister);
}

}  // namespace talix::ruvek::model_catalog
