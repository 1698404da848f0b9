#include "ruvek/provider/credential_source.h"

#include "keyring/credential_store.h"

namespace talix::ruvek::provider {

// The keyring's own texts never go further: they can name the service and
// account, and the callers show these sentences to the user.
Result<SecretString> OsKeyringCredentialSource::load(std::string_view service, std::string_view account) {
    if (!keyring::initialize()) return fail("Unable to initialize OS credential store");
    auto entry = keyring::linux::Entry::create(service, account);
    if (!entry) return fail("Unable to open OS credential store");
    auto secret = entry->get_password();
    if (!secret) return fail("Unable to load the TALIX Core provider credential from the OS credential store");
    return std::move(*secret);
}

Result<void> OsKeyringCredentialSource::store(std::string_view service, std::string_view account,
                                              std::string_view secret) {
    if (!keyring::initialize()) return fail("Unable to initialize OS credential store");
    auto entry = keyring::linux::Entry::create(service, account);
    if (!entry) return fail("Unable to open OS credential store");
    if (!entry->set_password(secret)) return fail("Unable to update the TALIX Core provider credential");
    return {};
}

}  // namespace talix::ruvek::provider
