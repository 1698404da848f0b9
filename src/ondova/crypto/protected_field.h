// Protected text: how a sensitive continuity value is stored at rest. A
// protected text is a prefix naming its form followed by the unpadded
// base64url encoding of a compact JSON envelope (ProtectedEnvelope) holding
// the AES-256-GCM ciphertext, the nonce, the data key's id and the binding of
// the value to its record; the binding is also the associated data, so a
// ciphertext moved to another record, field, revision, device or account does
// not open. Forms: v3 "talix-field:v3:" (bound to the owner account, the only
// form written for live data), v2 "talix-field:v2:" and v1
// "talix-continuity:v1:" (unbound; opened only by migration paths).
// No state of its own; every function runs on the caller's thread over the
// caller's connection. Errors are the fixed sentences of ondova/crypto/errors.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::crypto {

inline constexpr std::string_view FIELD_V3_PREFIX = "talix-field:v3:";
inline constexpr std::string_view FIELD_V2_PREFIX = "talix-field:v2:";
inline constexpr std::string_view CONTINUITY_V1_PREFIX = "talix-continuity:v1:";
// The scope of the continuity tables, and of an envelope that names none.
inline constexpr std::string_view CONTINUITY_SCOPE = "continuity";
// The device bound where a continuity table keeps no device of its own.
inline constexpr std::string_view LOCAL_DEVICE_ID = "device.talix.local";

// What a sealed value is bound to.
struct ContinuityFieldBinding {
    std::optional<std::int64_t> revision;
    std::string scope{CONTINUITY_SCOPE};
    std::string entity_id;    // envelope "recordId"
    std::string entity_type;  // envelope "domain"
    std::string field;
    // "account.<id>"; required by the v3 operations, forbidden by the unbound ones.
    std::optional<std::string> account_ref;
    std::optional<std::string> source_device_id;  // envelope "deviceId"
};

// The decoded envelope. nonce and ciphertext are kept as their base64url text.
struct ProtectedEnvelope {
    std::int64_t version = 0;
    std::optional<std::string> account_ref;
    std::string scope{CONTINUITY_SCOPE};
    std::string key_id;
    std::string nonce;
    std::string ciphertext;
    std::string record_id;
    std::string domain;
    std::int64_t revision = 0;
    std::string device_id;
    std::string field;

    friend bool operator==(const ProtectedEnvelope&, const ProtectedEnvelope&) = default;
};

// True when the text begins with one of the three prefixes (a v1 text needs
// at least its 20-byte prefix; texts of 14 bytes or fewer never are).
bool is_continuity_protected(std::string_view text);

// Seals text as v3 under the active key (creating the first key when there
// is none). The binding needs a revision, a source device id and a canonical
// account reference.
[[nodiscard]] Result<std::string> protect_continuity_text_with_store(storage::Connection& db,
                                                                     ContinuityKeyStore& store,
                                                                     const ContinuityFieldBinding& binding,
                                                                     std::string_view text);

// What protect_continuity_text_with_store refuses of a binding alone, with
// its sentence, once the active key is there: for a caller that would seal a
// value only to drop it.
[[nodiscard]] Result<void> check_continuity_text_binding(const ContinuityFieldBinding& binding);

// Opens a v3 text whose envelope matches the binding (revision and device
// compared only when the binding has them). v2 and v1 texts are refused.
[[nodiscard]] Result<talix::crypto::Bytes> reveal_continuity_bytes_with_store(
    storage::Connection& db, ContinuityKeyStore& store, const ContinuityFieldBinding& binding,
    std::string_view stored);

// The data keys one read of many sealed values opens them with, by key id,
// over one connection: each key's row is looked up, its bytes loaded from
// the store and its cipher set up once for the read instead of once a value.
// A key retired while it is held still opens values for this holder, so
// hold one for one read (a listing, one command's store) only. One thread
// at a time.
class OpenedDataKeys {
public:
    explicit OpenedDataKeys(ContinuityKeyStore& store);
    ~OpenedDataKeys();
    OpenedDataKeys(const OpenedDataKeys&) = delete;
    OpenedDataKeys& operator=(const OpenedDataKeys&) = delete;

    // The store behind it, for the values that open without it.
    [[nodiscard]] ContinuityKeyStore& store() noexcept { return m_store; }

    // Checks and decrypts one value sealed under `key_id`; the key's load
    // failure, or a refusal.
    [[nodiscard]] Result<talix::crypto::Bytes> open(storage::Connection& db, std::string_view key_id,
                                                    talix::crypto::ByteView nonce, talix::crypto::ByteView sealed,
                                                    std::string_view aad);

private:
    struct Opener;
    ContinuityKeyStore& m_store;
    std::map<std::string, std::unique_ptr<Opener>, std::less<>> m_openers;
};

// reveal_continuity_bytes_with_store with the keys `keys` holds: the same
// checks, the same answers.
[[nodiscard]] Result<talix::crypto::Bytes> reveal_continuity_bytes_with_keys(storage::Connection& db,
                                                                            OpenedDataKeys& keys,
                                                                            const ContinuityFieldBinding& binding,
                                                                            std::string_view stored);

// Decodes a stored text of any of the three forms. The envelope is read
// strictly: unknown or repeated members, a missing required member, a wrong
// type, a non-integer or out-of-range version or revision, and a version
// other than the prefix's are refused.
[[nodiscard]] Result<ProtectedEnvelope> decode_envelope_for_migration(std::string_view stored);

// Seals text as v2 (no account binding) for the one-time migration of
// plaintext. The binding needs a revision and a source device id and must
// have no account reference.
[[nodiscard]] Result<std::string> protect_unbound_legacy_v2_with_store(storage::Connection& db,
                                                                       ContinuityKeyStore& store,
                                                                       const ContinuityFieldBinding& binding,
                                                                       std::string_view text);

// Opens a v2 or v1 text (the binding must have no account reference); v3 is
// refused. Without a store argument the keys come from the OS keyring
// (OsContinuityKeyStore), as the migration and verification passes use it.
[[nodiscard]] Result<talix::crypto::Bytes> reveal_unbound_for_migration_with_store(
    storage::Connection& db, const ContinuityFieldBinding& binding, std::string_view stored);
[[nodiscard]] Result<talix::crypto::Bytes> reveal_unbound_for_migration_with_store(
    storage::Connection& db, ContinuityKeyStore& store, const ContinuityFieldBinding& binding,
    std::string_view stored);

// The associated data of a v2 or v1 envelope: the version's label and the
// elements joined by NUL bytes, revision in decimal. Other versions are
// refused.
[[nodiscard]] Result<std::string> legacy_sensitive_field_aad(std::int64_t version, std::string_view scope,
                                                             std::string_view record_id, std::string_view domain,
                                                             std::int64_t revision, std::string_view device_id,
                                                             std::string_view field);

// The text unchanged when it is already protected (in any form), else its v2
// protected text.
[[nodiscard]] Result<std::string> protect_legacy(storage::Connection& db, ContinuityKeyStore& store,
                                                 const ContinuityFieldBinding& binding, std::string_view text);

// A new text "continuity".
std::string continuity_scope_owned();

}  // namespace talix::ondova::crypto
