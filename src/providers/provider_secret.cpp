#include "providers/provider_secret.h"

#include <string>

#include "keyring/credential_store.h"

namespace talix::providers {
namespace {

Result<keyring::linux::Entry> open_entry(std::string_view credential_id) {
    if (auto ready = keyring::initialize(); !ready)
        return fail("Unable to initialize OS credential store: " + ready.error().text());
    auto entry = keyring::linux::Entry::create(PROVIDER_SECRET_SERVICE, credential_id);
    if (!entry) return fail("Unable to open OS credential store: " + entry.error().text());
    return std::move(*entry);
}

}  // namespace

Result<void> store_provider_secret(std::string_view credential_id, std::string_view secret) {
    auto entry = TRY(open_entry(credential_id));
    if (auto stored = entry.set_password(secret); !stored)
        return fail("Unable to save provider secret in OS credential store: " + stored.error().text());
    return {};
}

Result<SecretString> load_provider_secret(std::string_view credential_id) {
    auto entry = TRY(open_entry(credential_id));
    auto secret = entry.get_password();
    if (!secret) return fail("Unable to load provider secret from OS credential store: " + secret.error().text());
    return std::move(*secret);
}

Result<SecretString> read_provider_secret(std::string_view credential_id) {
    auto entry = TRY(open_entry(credential_id));
    auto secret = entry.get_password();
    if (!secret) return fail(secret.error().text());
    return std::move(*secret);
}

}  // namespace talix::providers
