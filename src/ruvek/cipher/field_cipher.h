// The assistant's field cipher: every *_ciphertext column is written by
// seal_field and read by open_field, which bind each value to its owner
// account, record kind, record id and field through the continuity
// protection, so a value copied to another row, field or account no longer
// opens. TalixRuvekFieldCipher keeps only the database path (and the key
// store it reads data keys from); it is shared by every store and thread.
// Each seal and open runs on a short connection of its own, outside the
// caller's transaction. An operation that seals or opens many values (a
// store opening, a migration run) takes an operation scope, which reads each
// data key from the keyring at most once and keeps one such connection while
// it lives, instead of opening the database again for every value.
// Every failure is one of the fixed sentences below; the continuity layer's
// own text, which may describe key material, is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/protected_field.h"
#include "ruvek/cipher/sealed_field.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::cipher {

inline constexpr std::string_view CIPHER_MODULE = "ruvek";
inline constexpr std::string_view CONTEXT_INVALID = "Ruvek field cipher context is invalid";
inline constexpr std::string_view STORAGE_UNAVAILABLE = "Ruvek field cipher storage is unavailable";
inline constexpr std::string_view ENCRYPTION_FAILED = "Ruvek field encryption failed closed";
inline constexpr std::string_view UNSUPPORTED_ENVELOPE = "Ruvek sealed field is not a supported production envelope";
inline constexpr std::string_view AUTHENTICATION_FAILED = "Ruvek field authentication failed closed";
// The two above when the keyring holding the data key is locked; nothing
// was written, and unlocking the keyring is all it takes.
inline constexpr std::string_view ENCRYPTION_KEYRING_LOCKED =
    "Ruvek field encryption failed closed: this computer's keyring is locked. Unlock it when the desktop asks, then "
    "send again.";
inline constexpr std::string_view AUTHENTICATION_KEYRING_LOCKED =
    "Ruvek field authentication failed closed: this computer's keyring is locked. Unlock it when the desktop asks, "
    "then try again.";
inline constexpr std::string_view INCOMPLETE_SEALED = "Ruvek field cipher returned an incomplete sealed field";
inline constexpr std::string_view ENVELOPE_INVALID = "Ruvek sealed field envelope is invalid";
inline constexpr std::string_view ENVELOPE_INCOMPLETE = "Ruvek sealed field envelope is incomplete";
inline constexpr std::string_view MIGRATION_OWNER_MISMATCH = "Ruvek migration account owner does not match its row";
inline constexpr std::string_view MIGRATION_OWNER_NOT_CANONICAL = "Ruvek migration row owner is not canonical";
inline constexpr std::string_view MIGRATION_ENVELOPE_INVALID = "Ruvek migration sealed field envelope is invalid";
inline constexpr std::string_view MIGRATION_METADATA_UNSUPPORTED =
    "Ruvek migration sealed field metadata is unsupported";
inline constexpr std::string_view MIGRATION_ALGORITHM_UNSUPPORTED =
    "Ruvek migration sealed field algorithm is unsupported";
inline constexpr std::string_view MIGRATION_FIELD_OWNER_MISMATCH =
    "Ruvek migration sealed field owner does not match its row";

// Where a sealed value belongs.
struct RuvekCipherContext {
    std::string owner_account_ref;
    std::string module{CIPHER_MODULE};
    std::string record_kind;
    std::string record_id;
    std::string field_name;
    std::int64_t version = 1;

    // Module "ruvek", version 1; checks nothing.
    static RuvekCipherContext make(std::string owner_account_ref, std::string record_kind, std::string record_id,
                                   std::string field_name);

    friend bool operator==(const RuvekCipherContext&, const RuvekCipherContext&) = default;
};

// The continuity binding of a context: revision 1, scope "continuity",
// entity id the record id, entity type "ruvek." + kind, the field, the owner
// as account and "ruvek" as source device.
ondova::crypto::ContinuityFieldBinding field_binding(const RuvekCipherContext& context);

// The cipher connection shared by the seals and opens of one operation. It
// is opened by the first of them, with the settings of a cipher connection,
// and closed when the operation ends, or at once after a call that failed or
// left it inside a transaction, so the next call starts on a fresh one.
// Between calls it holds no transaction: each call reads the key registry as
// committed at that moment, as a connection opened for it would. Calls that
// share it are serialised.
class OperationConnection {
public:
    explicit OperationConnection(std::string database_path);
    ~OperationConnection();
    OperationConnection(const OperationConnection&) = delete;
    OperationConnection& operator=(const OperationConnection&) = delete;

    // Runs `call` on the connection, opening it first when needed; an open
    // that fails is "Ruvek field cipher storage is unavailable".
    [[nodiscard]] Result<std::string> run(const std::function<Result<std::string>(storage::Connection&)>& call);

private:
    std::string m_database_path;
    std::mutex m_mutex;
    std::unique_ptr<storage::Connection> m_db;
};

class RuvekFieldCipher {
public:
    virtual ~RuvekFieldCipher() = default;

    [[nodiscard]] virtual Result<RuvekSealedField> seal(const RuvekCipherContext& context,
                                                        std::string_view plaintext) const = 0;
    [[nodiscard]] virtual Result<std::string> open(const RuvekCipherContext& context,
                                                   const RuvekSealedField& sealed) const = 0;
    // True when the cipher writes account-bound envelopes; selects the full
    // cryptographic verification of the schema's sealed tables.
    virtual bool uses_platform_account_bound_envelopes() const = 0;
    // A cipher for one operation: the same sealing, with each data key read
    // from the keyring at most once and one cipher connection while the
    // returned object lives. It must not outlive this cipher.
    [[nodiscard]] virtual std::unique_ptr<RuvekFieldCipher> operation_scope() const = 0;
};

class TalixRuvekFieldCipher final : public RuvekFieldCipher {
public:
    // The OS keyring's continuity key store.
    explicit TalixRuvekFieldCipher(std::string database_path);
    // `keys` must outlive the cipher (tests count or break keyring reads).
    TalixRuvekFieldCipher(std::string database_path, ondova::crypto::ContinuityKeyStore& keys);

    [[nodiscard]] Result<RuvekSealedField> seal(const RuvekCipherContext& context,
                                                std::string_view plaintext) const override;
    [[nodiscard]] Result<std::string> open(const RuvekCipherContext& context,
                                           const RuvekSealedField& sealed) const override;
    bool uses_platform_account_bound_envelopes() const override { return true; }
    [[nodiscard]] std::unique_ptr<RuvekFieldCipher> operation_scope() const override;

    // seal and open over another key store (the operation scope's cache)
    // and, when given, an operation's cipher connection instead of one of
    // their own.
    [[nodiscard]] Result<RuvekSealedField> seal_with(ondova::crypto::ContinuityKeyStore& keys,
                                                     const RuvekCipherContext& context, std::string_view plaintext,
                                                     OperationConnection* connection = nullptr) const;
    [[nodiscard]] Result<std::string> open_with(ondova::crypto::ContinuityKeyStore& keys,
                                                const RuvekCipherContext& context, const RuvekSealedField& sealed,
                                                OperationConnection* connection = nullptr) const;

    const std::string& database_path() const { return m_database_path; }
    ondova::crypto::ContinuityKeyStore& key_store() const { return *m_keys; }

private:
    std::string m_database_path;
    std::shared_ptr<ondova::crypto::ContinuityKeyStore> m_owned_keys;
    ondova::crypto::ContinuityKeyStore* m_keys;
};

// Seals and opens through `cipher` with data keys read from `keys`, for an
// operation that shares one key cache with other users of the keys (a store
// opening: its migration run, claim and repair passes), on one cipher
// connection of its own. Both must outlive it.
class KeyedRuvekFieldCipher final : public RuvekFieldCipher {
public:
    KeyedRuvekFieldCipher(const TalixRuvekFieldCipher& cipher, ondova::crypto::ContinuityKeyStore& keys)
        : m_cipher(cipher), m_keys(keys), m_connection(cipher.database_path()) {}

    [[nodiscard]] Result<RuvekSealedField> seal(const RuvekCipherContext& context,
                                                std::string_view plaintext) const override {
        return m_cipher.seal_with(m_keys, context, plaintext, &m_connection);
    }
    [[nodiscard]] Result<std::string> open(const RuvekCipherContext& context,
                                           const RuvekSealedField& sealed) const override {
        return m_cipher.open_with(m_keys, context, sealed, &m_connection);
    }
    bool uses_platform_account_bound_envelopes() const override {
        return m_cipher.uses_platform_account_bound_envelopes();
    }
    [[nodiscard]] std::unique_ptr<RuvekFieldCipher> operation_scope() const override {
        return m_cipher.operation_scope();
    }

private:
    const TalixRuvekFieldCipher& m_cipher;
    ondova::crypto::ContinuityKeyStore& m_keys;
    mutable OperationConnection m_connection;
};

// The compact envelope text to store in a sealed column.
[[nodiscard]] Result<std::string> seal_field(const RuvekFieldCipher& cipher, RuvekCipherContext context,
                                             std::string_view plaintext);
// The plaintext of a stored envelope text.
[[nodiscard]] Result<std::string> open_field(const RuvekFieldCipher& cipher, RuvekCipherContext context,
                                             std::string_view stored);

// The stored text of a sealed value bound to `owner`: an earlier value
// without an account is opened and sealed again for the owner; a value
// already bound is authenticated and comes back byte for byte as stored
// (when seal_field wrote it). Runs on the caller's connection, inside its
// transaction, reading keys from `keys`.
[[nodiscard]] Result<std::string> reseal_field_for_account_migration(storage::Connection& db,
                                                                     ondova::crypto::ContinuityKeyStore& keys,
                                                                     std::string_view owner,
                                                                     const RuvekCipherContext& context,
                                                                     std::string_view stored);

}  // namespace talix::ruvek::cipher
