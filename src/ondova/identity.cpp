#include "ondova/identity.h"

#include <sqlite3.h>

#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "crypto/random.h"
#include "crypto/uuid.h"
#include "storage/sqlite.h"

namespace talix::ondova::identity {

namespace {

constexpr std::string_view MISSING_WHEN_CHECKING =
    "identity_repair_required: installation signing key is missing from the OS keyring; re-pair devices after "
    "identity repair";
constexpr std::string_view KEY_MISMATCH =
    "identity_repair_required: OS keyring key does not match the persisted public identity; do not rotate silently";

constexpr std::string_view SELECT_IDENTITY =
    "SELECT installation_id, device_id, runtime_id, service_id, public_key_algorithm, public_key_id, "
    "public_key_value, public_key_thumbprint, keyring_account, created_at, updated_at "
    "FROM ondova_installation_identity WHERE id = 'default'";

// A plain insert: a row that appeared since the read makes it fail rather
// than be replaced.
constexpr std::string_view INSERT_IDENTITY =
    "INSERT INTO ondova_installation_identity (id, installation_id, device_id, runtime_id, service_id, "
    "public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, keyring_service, "
    "keyring_account, created_at, updated_at) VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// UTC now as RFC 3339 with whole seconds and "Z". The shared helper lives in
// the shell library, which this module may not link.
std::string now_rfc3339() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string_view column_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_BLOB: return "Blob";
        case SQLITE_NULL: return "Null";
        default: return "Text";
    }
}

// The column as text; any other storage class fails the whole read.
Result<std::string> text_column(const storage::Statement& row, int column) {
    const int type = sqlite3_column_type(row.handle(), column);
    if (type != SQLITE_TEXT) {
        return fail(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), column,
                                row.column_name(column)));
    }
    return row.column_text(column);
}

Result<OndovaInstallationIdentity> identity_from_row(const storage::Statement& row) {
    OndovaInstallationIdentity identity;
    identity.installation_id = TRY(text_column(row, 0));
    identity.device_id = TRY(text_column(row, 1));
    identity.runtime_id = TRY(text_column(row, 2));
    identity.service_id = TRY(text_column(row, 3));
    identity.public_key.algorithm = TRY(text_column(row, 4));
    identity.public_key.key_id = TRY(text_column(row, 5));
    identity.public_key.value = TRY(text_column(row, 6));
    identity.public_key.thumbprint = TRY(text_column(row, 7));
    identity.keyring_account = TRY(text_column(row, 8));
    identity.created_at = TRY(text_column(row, 9));
    identity.updated_at = TRY(text_column(row, 10));
    return identity;
}

Result<talix::crypto::Ed25519PublicKey> derive_public_key(const SecretBuffer& seed) {
    auto derived = talix::crypto::ed25519_public_key(seed.reveal());
    if (!derived) return fail("identity_repair_required: " + derived.error());
    return *derived;
}

// The record the seed produces under the identity's key id must equal the
// stored one in every field.
Result<talix::crypto::Ed25519PublicKey> check_seed(const OndovaInstallationIdentity& identity, const SecretBuffer& seed) {
    const talix::crypto::Ed25519PublicKey derived = TRY(derive_public_key(seed));
    if (ondova_public_key(identity.public_key.key_id, derived) != identity.public_key)
        return fail(std::string(KEY_MISMATCH));
    return derived;
}

Result<OndovaInstallationIdentity> create_identity(storage::Connection& database, OndovaSigningKeyStore& store) {
    const std::string suffix = talix::crypto::Uuid::random_v4().compact();
    const std::string now = now_rfc3339();

    SecretBuffer seed(talix::crypto::ED25519_KEY_SIZE);
    talix::crypto::fill_random(seed.mutable_bytes());
    const talix::crypto::Ed25519PublicKey public_key = TRY(derive_public_key(seed));

    OndovaInstallationIdentity identity{
        std::string(INSTALLATION_ID_PREFIX) + suffix,
        std::string(DEVICE_ID_PREFIX) + suffix,
        std::string(RUNTIME_ID_PREFIX) + suffix,
        std::string(SERVICE_ID_PREFIX) + suffix,
        ondova_public_key(std::string(PUBLIC_KEY_ID_PREFIX) + suffix, public_key),
        std::string(KEYRING_ACCOUNT_PREFIX) + suffix,
        now,
        now,
    };

    // The seed goes first: a row whose key is nowhere would be an identity
    // that can never sign.
    TRY(store.store(identity.keyring_account, seed));

    const OndovaPublicKey& key = identity.public_key;
    auto inserted = database.execute(INSERT_IDENTITY, identity.installation_id, identity.device_id,
                                     identity.runtime_id, identity.service_id, key.algorithm, key.key_id, key.value,
                                     key.thumbprint, SIGNING_KEY_KEYRING_SERVICE, identity.keyring_account,
                                     identity.created_at, identity.updated_at);
    if (!inserted) {
        // Only this attempt's own, freshly named entry is removed; a failure
        // to remove it is not what the caller needs to hear.
        (void)store.remove(identity.keyring_account);
        return fail("identity_repair_required: unable to persist installation identity: " + inserted.error());
    }
    return identity;
}

}  // namespace

Result<std::optional<OndovaInstallationIdentity>> load_ondova_installation_identity(storage::Connection& database) {
    // Kept prepared: every sync pass reads it two or three times.
    auto identity = database.query_one_cached(SELECT_IDENTITY, identity_from_row);
    if (!identity) return fail("identity_repair_required: unable to read identity: " + identity.error());
    return std::move(*identity);
}

Result<OndovaInstallationIdentity> ensure_ondova_installation_identity_with_store(storage::Connection& database,
                                                                                  OndovaSigningKeyStore& store) {
    std::optional<OndovaInstallationIdentity> existing = TRY(load_ondova_installation_identity(database));
    if (!existing) return create_identity(database, store);
    TRY(validate_identity_key(*existing, store));
    return std::move(*existing);
}

Result<void> validate_identity_key(const OndovaInstallationIdentity& identity, OndovaSigningKeyStore& store) {
    std::optional<SecretBuffer> seed = TRY(store.load(identity.keyring_account));
    if (!seed) return fail(std::string(MISSING_WHEN_CHECKING));
    TRY(check_seed(identity, *seed));
    return {};
}

namespace {

// The identity whose key last passed the check, and the signing-key change
// count taken before that check read the keyring.
struct RememberedKeyCheck {
    OndovaInstallationIdentity identity;
    std::uint64_t changes = 0;
};
std::mutex g_remembered_check_mutex;
std::optional<RememberedKeyCheck> g_remembered_check;

}  // namespace

Result<void> validate_identity_key_remembered(const OndovaInstallationIdentity& identity,
                                              OsOndovaSigningKeyStore& store) {
    // Taken before the keyring is read: an entry written meanwhile moves the
    // count, and the answer of this read is then not kept for later.
    const std::uint64_t changes = OsOndovaSigningKeyStore::change_count();
    {
        std::lock_guard lock(g_remembered_check_mutex);
        if (g_remembered_check && g_remembered_check->changes == changes && g_remembered_check->identity == identity)
            return {};
    }
    auto checked = validate_identity_key(identity, store);
    std::lock_guard lock(g_remembered_check_mutex);
    if (!checked) {
        g_remembered_check.reset();
        return checked;
    }
    g_remembered_check = RememberedKeyCheck{identity, changes};
    return {};
}

Result<OndovaInstallationIdentity> ensure_checked_ondova_installation_identity(storage::Connection& database,
                                                                               OsOndovaSigningKeyStore& store) {
    std::optional<OndovaInstallationIdentity> existing = TRY(load_ondova_installation_identity(database));
    if (!existing) return create_identity(database, store);
    TRY(validate_identity_key_remembered(*existing, store));
    return std::move(*existing);
}

void forget_checked_identity_keys() noexcept {
    std::lock_guard lock(g_remembered_check_mutex);
    g_remembered_check.reset();
}

Result<OndovaSigningKey> ondova_signing_key(const OndovaInstallationIdentity& identity,
                                            OndovaSigningKeyStore& store) {
    // One read: the seed handed out is the very one checked here, so a
    // change of the entry between a check and a second read cannot slip by.
    std::optional<SecretBuffer> seed = TRY(store.load(identity.keyring_account));
    if (!seed) return fail(std::string(MISSING_WHEN_CHECKING));
    const talix::crypto::Ed25519PublicKey public_key = TRY(check_seed(identity, *seed));
    return OndovaSigningKey{std::move(*seed), public_key};
}

}  // namespace talix::ondova::identity
