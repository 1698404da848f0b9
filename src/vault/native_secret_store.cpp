#include "vault/native_secret_store.h"

#include <string>

#include "keyring/credential_store.h"

namespace talix::vault {

Result<void> initialize_native_secret_store() {
    // A function-local static is initialised exactly once, and concurrent
    // first callers wait for it: the set-once cell the vault needs.
    static const Result<void> outcome = []() -> Result<void> {
        if (!keyring::initialize()) return fail(std::string(SECURE_STORAGE_UNAVAILABLE));
        return {};
    }();
    return outcome;
}

}  // namespace talix::vault
