#include "providers/provider_check_cancel.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace talix::providers {

namespace {

struct CheckInFlight {
    std::string credential_ref;
    std::shared_ptr<std::atomic<bool>> stopped;
};

struct CheckRegistry {
    std::mutex mutex;
    std::vector<CheckInFlight> checks;
};

CheckRegistry& check_registry() {
    static CheckRegistry r;
    return r;
}

}  // namespace

ProviderCheckScope::ProviderCheckScope(std::string credential_ref)
    : m_credential_ref(std::move(credential_ref)), m_stopped(std::make_shared<std::atomic<bool>>(false)) {
    CheckRegistry& r = check_registry();
    std::lock_guard lock(r.mutex);
    r.checks.push_back({m_credential_ref, m_stopped});
}

ProviderCheckScope::~ProviderCheckScope() {
    CheckRegistry& r = check_registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.checks, [&](const CheckInFlight& check) { return check.stopped == m_stopped; });
}

Result<void> ProviderCheckScope::still_wanted() const {
    if (stopped()) return fail(std::string(PROVIDER_CHECK_STOPPED));
    return {};
}

bool ProviderCheckScope::stopped() const { return m_stopped->load(std::memory_order_acquire); }

void stop_provider_checks(std::optional<std::string_view> credential_ref) {
    CheckRegistry& r = check_registry();
    std::lock_guard lock(r.mutex);
    for (const CheckInFlight& check : r.checks)
        if (!credential_ref || check.credential_ref == *credential_ref)
            check.stopped->store(true, std::memory_order_release);
}

}  // namespace talix::providers
