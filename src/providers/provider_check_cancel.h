// The live checks of the provider setup in flight, so a Disconnect or the
// removal of a saved server never waits behind a slow server: either one
// stops the checks it makes pointless, and a stopped check ends with no
// commit. Any thread; the registry's lock is a leaf (nothing is called
// under it).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::providers {

inline constexpr std::string_view PROVIDER_CHECK_STOPPED =
    "The check was stopped: the provider setup was changed while it ran.";

// One check in flight of the server or provider under `credential_ref`,
// registered for its lifetime.
class ProviderCheckScope {
public:
    explicit ProviderCheckScope(std::string credential_ref);
    ~ProviderCheckScope();
    ProviderCheckScope(const ProviderCheckScope&) = delete;
    ProviderCheckScope& operator=(const ProviderCheckScope&) = delete;

    // Nothing while the check is still wanted, PROVIDER_CHECK_STOPPED once
    // it was stopped; asked by the check's transfers while they run.
    [[nodiscard]] Result<void> still_wanted() const;
    [[nodiscard]] bool stopped() const;

private:
    std::string m_credential_ref;
    std::shared_ptr<std::atomic<bool>> m_stopped;
};

// Stops every check in flight, or only those of `credential_ref`. Checks
// that start afterwards are not affected.
void stop_provider_checks(std::optional<std::string_view> credential_ref = std::nullopt);

}  // namespace talix::providers
