#include "ruvek/cipher/field_cipher.h"

#include "accounts/account_authority.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "storage/sqlite.h"

namespace talix::ruvek::cipher {
namespace {

using ondova::crypto::ContinuityKeyStore;

Error sentence(std::string_view text) { return fail(std::string(text)); }

bool is_canonical(std::string_view reference) { return accounts::ref::validate_account_ref(reference).has_value(); }

bool valid_context(const RuvekCipherContext& context) {
    return is_canonical(context.owner_account_ref) && context.module == CIPHER_MODULE &&
           has_content(context.record_kind) && has_content(context.record_id) && has_content(context.field_name) &&
           context.version >= 1;
}

// A short connection of the cipher's own (for one seal or open, or for one
// operation), so sealing never joins (or waits on) the caller's transaction.
Result<storage::Connection> cipher_connection(const std::string& path) {
    auto db = storage::Connection::open_kept(
        path, {.open = {.mode = storage::OpenMode::ReadWriteCreate, .uri = true},
               .options = {.foreign_keys = true, .busy_timeout_ms = 5000, .write_ahead_log = false},
               .setup_sql = {}});
    if (!db) return sentence(STORAGE_UNAVAILABLE);
    return std::move(*db);
}

// Runs `call` on the operation's cipher connection when there is one, else
// on a connection opened for this call alone.
Result<std::string> on_cipher_connection(const std::string& path, OperationConnection* shared,
                                         const std::function<Result<std::string>(storage::Connection&)>& call) {
    if (shared) return shared->run(call);
    auto db = TRY(cipher_connection(path));
    return call(db);
}

// Seals and opens through the cipher with an operation's key cache.
class OperationCipher final : public RuvekFieldCipher {
public:
    explicit OperationCipher(const TalixRuvekFieldCipher& cipher)
        : m_cipher(cipher), m_keys(cipher.key_store()), m_connection(cipher.database_path()) {}

    Result<RuvekSealedField> seal(const RuvekCipherContext& context, std::string_view plaintext) const override {
        return m_cipher.seal_with(m_keys, context, plaintext, &m_connection);
    }
    Result<std::string> open(const RuvekCipherContext& context, const RuvekSealedField& sealed) const override {
        return m_cipher.open_with(m_keys, context, sealed, &m_connection);
    }
    bool uses_platform_account_bound_envelopes() const override {
        return m_cipher.uses_platform_account_bound_envelopes();
    }
    std::unique_ptr<RuvekFieldCipher> operation_scope() const override {
        return std::make_unique<OperationCipher>(m_cipher);
    }

private:
    const TalixRuvekFieldCipher& m_cipher;
    mutable ondova::crypto::OperationKeyCache m_keys;
    mutable OperationConnection m_connection;
};

}  // namespace

OperationConnection::OperationConnection(std::string database_path) : m_database_path(std::move(database_path)) {}

OperationConnection::~OperationConnection() = default;

Result<std::string> OperationConnection::run(
    const std::function<Result<std::string>(storage::Connection&)>& call) {
    std::lock_guard lock(m_mutex);
    if (!m_db) m_db = std::make_unique<storage::Connection>(TRY(cipher_connection(m_database_path)));
    Result<std::string> result = call(*m_db);
    // Whatever a failed call left behind goes with its connection.
    if (!result || !m_db->is_autocommit()) m_db.reset();
    return result;
}

RuvekCipherContext RuvekCipherContext::make(std::string owner_account_ref, std::string record_kind,
                                            std::string record_id, std::string field_name) {
    RuvekCipherContext context;
    context.owner_account_ref = std::move(owner_account_ref);
    context.record_kind = std::move(record_kind);
    context.record_id = std::move(record_id);
    context.field_name = std::move(field_name);
    return context;
}

ondova::crypto::ContinuityFieldBinding field_binding(const RuvekCipherContext& context) {
    ondova::crypto::ContinuityFieldBinding binding;
    binding.revision = context.version;
    binding.scope = std::string(ondova::crypto::CONTINUITY_SCOPE);
    binding.entity_id = context.record_id;
    binding.entity_type = "ruvek." + context.record_kind;
    binding.field = context.field_name;
    binding.account_ref = context.owner_account_ref;
    binding.source_device_id = context.module;
    return binding;
}

TalixRuvekFieldCipher::TalixRuvekFieldCipher(std::string database_path)
    : m_database_path(std::move(database_path)),
      m_owned_keys(std::make_shared<ondova::crypto::OsContinuityKeyStore>()),
      m_keys(m_owned_keys.get()) {}

TalixRuvekFieldCipher::TalixRuvekFieldCipher(std::string database_path, ContinuityKeyStore& keys)
    : m_database_path(std::move(database_path)), m_keys(&keys) {}

Result<RuvekSealedField> TalixRuvekFieldCipher::seal(const RuvekCipherContext& context,
                                                     std::string_view plaintext) const {
    return seal_with(*m_keys, context, plaintext);
}

Result<std::string> TalixRuvekFieldCipher::open(const RuvekCipherContext& context,
                                                const RuvekSealedField& sealed) const {
    return open_with(*m_keys, context, sealed);
}

std::unique_ptr<RuvekFieldCipher> TalixRuvekFieldCipher::operation_scope() const {
    return std::make_unique<OperationCipher>(*this);
}

Result<RuvekSealedField> TalixRuvekFieldCipher::seal_with(ContinuityKeyStore& keys, const RuvekCipherContext& context,
                                                          std::string_view plaintext,
                                                          OperationConnection* connection) const {
    if (!valid_context(context)) return sentence(CONTEXT_INVALID);
    const auto protect = [&](storage::Connection& db) -> Result<std::string> {
        auto text = ondova::crypto::protect_continuity_text_with_store(db, keys, field_binding(context), plaintext);
        if (!text) return sentence(text.error() == ondova::crypto::KEYRING_LOCKED ? ENCRYPTION_KEYRING_LOCKED
                                                                                 : ENCRYPTION_FAILED);
        return std::move(*text);
    };
    std::string protected_text = TRY(on_cipher_connection(m_database_path, connection, protect));
    RuvekSealedField field;
    field.account_ref = context.owner_account_ref;
    field.algorithm = std::string(SEALED_ALGORITHM_V3);
    field.key_id = std::string(SEALED_KEY_ID);
    field.nonce = std::string(SEALED_NONCE);
    field.ciphertext = std::move(protected_text);
    return field;
}

Result<std::string> TalixRuvekFieldCipher::open_with(ContinuityKeyStore& keys, const RuvekCipherContext& context,
                                                     const RuvekSealedField& sealed,
                                                     OperationConnection* connection) const {
    if (!valid_context(context)) return sentence(CONTEXT_INVALID);
    // Markers and owner are checked before any connection or key is touched.
    if (sealed.algorithm != SEALED_ALGORITHM_V3 || sealed.key_id != SEALED_KEY_ID || sealed.nonce != SEALED_NONCE ||
        sealed.account_ref != context.owner_account_ref) {
        return sentence(UNSUPPORTED_ENVELOPE);
    }
    return on_cipher_connection(m_database_path, connection, [&](storage::Connection& db) -> Result<std::string> {
        ondova::crypto::TalixSensitiveFieldCipher continuity(keys);
        auto plaintext = continuity.reveal_text(db, field_binding(context), sealed.ciphertext);
        if (!plaintext)
            return sentence(plaintext.error() == ondova::crypto::KEYRING_LOCKED ? AUTHENTICATION_KEYRING_LOCKED
                                                                                : AUTHENTICATION_FAILED);
        return std::move(*plaintext);
    });
}

Result<std::string> seal_field(const RuvekFieldCipher& cipher, RuvekCipherContext context,
                               std::string_view plaintext) {
    const RuvekSealedField sealed = TRY(cipher.seal(context, plaintext));
    if (!has_content(sealed.algorithm) || !has_content(sealed.key_id) || !has_content(sealed.nonce) ||
        !has_content(sealed.ciphertext)) {
        return sentence(INCOMPLETE_SEALED);
    }
    auto text = write_sealed_field(sealed);
    if (!text) return sentence(INCOMPLETE_SEALED);
    return std::move(*text);
}

Result<std::string> open_field(const RuvekFieldCipher& cipher, RuvekCipherContext context, std::string_view stored) {
    auto sealed = read_sealed_field(stored);
    if (!sealed) return sentence(ENVELOPE_INVALID);
    if (!has_content(sealed->algorithm) || !has_content(sealed->key_id) || !has_content(sealed->nonce) ||
        !has_content(sealed->ciphertext)) {
        return sentence(ENVELOPE_INCOMPLETE);
    }
    return cipher.open(context, *sealed);
}

Result<std::string> reseal_field_for_account_migration(storage::Connection& db, ContinuityKeyStore& keys,
                                                       std::string_view owner, const RuvekCipherContext& context,
                                                       std::string_view stored) {
    if (owner != context.owner_account_ref) return sentence(MIGRATION_OWNER_MISMATCH);
    if (!is_canonical(owner)) return sentence(MIGRATION_OWNER_NOT_CANONICAL);
    auto sealed = read_sealed_field(stored);
    if (!sealed) return sentence(MIGRATION_ENVELOPE_INVALID);
    if (sealed->key_id != SEALED_KEY_ID || sealed->nonce != SEALED_NONCE) {
        return sentence(MIGRATION_METADATA_UNSUPPORTED);
    }
    if (sealed->algorithm == SEALED_ALGORITHM_V2) {
        if (sealed->account_ref && *sealed->account_ref != owner) return sentence(MIGRATION_FIELD_OWNER_MISMATCH);
    } else if (sealed->algorithm == SEALED_ALGORITHM_V3) {
        if (sealed->account_ref != owner) return sentence(MIGRATION_FIELD_OWNER_MISMATCH);
    } else {
        return sentence(MIGRATION_ALGORITHM_UNSUPPORTED);
    }
    std::string bound = TRY(ondova::crypto::reseal_unbound_continuity_for_account_migration(
        db, keys, field_binding(context), sealed->ciphertext));
    sealed->ciphertext = std::move(bound);
    sealed->account_ref = std::string(owner);
    sealed->algorithm = std::string(SEALED_ALGORITHM_V3);
    return write_sealed_field(*sealed);
}

}  // namespace talix::ruvek::cipher
