#include "ruvek/provider/backends.h"

#include <mutex>

namespace talix::ruvek::provider {
namespace {

struct OpenerSlot {
    std::mutex mutex;
    LocalProviderOpener opener;
    LocalModelCheck check;
};

OpenerSlot& slot() {
    static OpenerSlot instance;
    return instance;
}

thread_local CallPhase t_call_phase;

}  // namespace

ScopedCallPhase::ScopedCallPhase(CallPhase phase) : m_previous(std::move(t_call_phase)) {
    t_call_phase = std::move(phase);
}

ScopedCallPhase::~ScopedCallPhase() { t_call_phase = std::move(m_previous); }

void report_call_phase(std::string_view phase) {
    if (t_call_phase) t_call_phase(phase);
}

Result<std::shared_ptr<LocalProviderBackend>> open_local_provider_backend(std::string_view model) {
    LocalProviderOpener opener;
    {
        std::lock_guard lock(slot().mutex);
        opener = slot().opener;
    }
    if (!opener) return fail("The built-in local model is not available in this build.");
    return opener(model);
}

void set_local_provider_opener(LocalProviderOpener opener) {
    std::lock_guard lock(slot().mutex);
    slot().opener = std::move(opener);
}

bool local_model_in_place() {
    LocalModelCheck check;
    {
        std::lock_guard lock(slot().mutex);
        check = slot().check;
    }
    return check && check();
}

void set_local_model_check(LocalModelCheck check) {
    std::lock_guard lock(slot().mutex);
    slot().check = std::move(check);
}

}  // namespace talix::ruvek::provider
