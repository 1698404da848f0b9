#include "providers/oauth/sealed_storage.h"

#include <charconv>
#include <limits>
#include <vector>

#include "base/unicode.h"
#include "common/ids.h"
#include "keyring/credential_store.h"
#include "memory/cipher/key_store.h"
#include "providers/provider_state.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::providers::oauth {

namespace {

constexpr std::string_view NOT_ACCOUNT_BOUND = "OAuth credential reference is not a valid account-bound provider secret.";

constexpr std::string_view TABLE_BATCH = R"SQL(
CREATE TABLE IF NOT EXISTS provider_oauth_sealed_secrets (
  owner_account_id INTEGER NOT NULL CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0),
  provider TEXT NOT NULL CHECK (length(provider) > 0),
  credential_id TEXT NOT NULL CHECK (length(credential_id) > 0),
  secret_kind TEXT NOT NULL CHECK (secret_kind IN ('token', 'pending', 'callback')),
  revision INTEGER NOT NULL CHECK (revision > 0),
  algorithm TEXT NOT NULL,
  key_id TEXT NOT NULL,
  nonce TEXT NOT NULL,
  ciphertext TEXT NOT NULL,
  ciphertext_hash TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_account_id, provider, credential_id)
);
CREATE INDEX IF NOT EXISTS idx_provider_oauth_sealed_secrets_account_kind
  ON provider_oauth_sealed_secrets (owner_account_id, secret_kind, updated_at);
)SQL";

std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Parsed with the sign so that the most negative value still fits.
    std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

std::string reference(std::int64_t account_id, std::string_view provider, std::string_view kind,
                      std::string_view state) {
    return "account:" + std::to_string(account_id) + ":provider:" + provider_slug(provider) + ":" +
           std::string(kind) + ":" + std::string(state);
}

// Opens the workspace database and makes sure the table exists.
Result<storage::Connection> open_sealed_table(const std::filesystem::path& root) {
    auto db = TRY(workspace::open_database(root));
    if (auto made = migrate_provider_oauth_sealed_secrets(db); !made) {
        return fail("Unable to create encrypted provider OAuth storage: " + made.error());
    }
    return db;
}

// Rolls back an open transaction when the store ends early.
class DeferredTransaction {
public:
    explicit DeferredTransaction(storage::Connection& db) : m_db(db) {}
    ~DeferredTransaction() {
        if (m_open) (void)m_db.exec("ROLLBACK");
    }
    Result<void> begin() {
        TRY(m_db.exec("BEGIN DEFERRED"));
        m_open = true;
        return {};
    }
    Result<void> commit() {
        TRY(m_db.exec("COMMIT"));
        m_open = false;
        return {};
    }

private:
    storage::Connection& m_db;
    bool m_open = false;
};

Result<keyring::linux::Entry> legacy_entry(std::string_view service, std::string_view credential_ref) {
    if (auto ready = keyring::initialize(); !ready) {
        return fail("Unable to initialize OS credential store: " + ready.error().text());
    }
    auto entry = keyring::linux::Entry::create(service, credential_ref);
    if (!entry) return fail("Unable to open OS credential store: " + entry.error().text());
    return std::move(*entry);
}

}  // namespace

// One rule for every credential reference of a provider: the setup state's.
std::string provider_slug(std::string_view provider) { return providers::provider_slug(provider); }

std::string provider_oauth_token_id(std::int64_t account_id, std::string_view provider, std::string_view state) {
    return reference(account_id, provider, TOKEN_KIND_SEGMENT, state);
}
std::string provider_oauth_pending_id(std::int64_t account_id, std::string_view provider, std::string_view state) {
    return reference(account_id, provider, PENDING_KIND_SEGMENT, state);
}
std::string provider_oauth_callback_id(std::int64_t account_id, std::string_view provider, std::string_view state) {
    return reference(account_id, provider, CALLBACK_KIND_SEGMENT, state);
}

Result<ProviderOAuthSealedIdentity> provider_oauth_sealed_identity(std::string_view credential_ref,
                                                                   std::string_view kind_segment) {
    const auto parts = split_colons(credential_ref);
    if (parts.size() < 6 || parts[0] != "account" || parts[2] != "provider" || parts[4] != kind_segment ||
        unicode::trim_whitespace(parts[3]).empty()) {
        return fail(std::string(NOT_ACCOUNT_BOUND));
    }
    // The state may itself hold colons: everything after the kind segment.
    const std::size_t state_start = static_cast<std::size_t>(parts[5].data() - credential_ref.data());
    if (unicode::trim_whitespace(credential_ref.substr(state_start)).empty()) return fail(std::string(NOT_ACCOUNT_BOUND));
    const auto owner = parse_signed(parts[1]);
    if (!owner || *owner <= 0) return fail("OAuth credential reference does not contain a valid account owner.");
    std::string kind;
    if (kind_segment == TOKEN_KIND_SEGMENT) {
        kind = "token";
    } else if (kind_segment == PENDING_KIND_SEGMENT) {
        kind = "pending";
    } else if (kind_segment == CALLBACK_KIND_SEGMENT) {
        kind = "callback";
    } else {
        return fail("Unsupported OAuth sealed-secret kind.");
    }
    return ProviderOAuthSealedIdentity{.owner_account_id = *owner, .provider = std::string(parts[3]),
                                       .secret_kind = std::move(kind)};
}

Result<ProviderOAuthCipher> provider_oauth_cipher(std::int64_t owner_account_id) {
    if (owner_account_id <= 0) return fail("Encrypted OAuth storage requires a valid account owner.");
    auto cipher = memory::cipher::load_or_create_with_keyring(
        PROVIDER_TOKEN_CIPHER_SERVICE, "account:" + std::to_string(owner_account_id) + ":provider-oauth",
        PROVIDER_OAUTH_KEY_ID_NAMESPACE);
    if (!cipher) {
        return fail("Unable to unlock encrypted OAuth storage because its OS-protected encryption key is unavailable: " +
                    cipher.error());
    }
    return ProviderOAuthCipher(std::move(*cipher));
}

memory::cipher::MemoryCipherContext provider_oauth_cipher_context(const ProviderOAuthSealedIdentity& identity,
                                                                  std::string_view credential_ref,
                                                                  std::int64_t revision) {
    return memory::cipher::MemoryCipherContext{
        .memory_id = "provider-oauth:" + identity.secret_kind + ":" + std::to_string(identity.owner_account_id) + ":" +
                     identity.provider,
        .event_id = std::string(credential_ref),
        .revision = revision,
        .field_names = {identity.secret_kind + "Payload"},
    };
}

Result<void> migrate_provider_oauth_sealed_secrets(storage::Connection& db) { return db.exec(TABLE_BATCH); }

Result<void> store_provider_oauth_sealed_payload_at(const std::filesystem::path& root, std::int64_t owner_account_id,
                                                    std::string_view credential_ref, std::string_view kind_segment,
                                                    std::string_view plaintext, const ProviderOAuthCipher& cipher) {
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, kind_segment));
    if (identity.owner_account_id != owner_account_id) {
        return fail("Encrypted OAuth storage refused a credential owned by another account.");
    }
    auto db = TRY(open_sealed_table(root));
    DeferredTransaction transaction(db);
    if (auto begun = transaction.begin(); !begun) {
        return fail("Unable to begin encrypted OAuth storage update: " + begun.error());
    }

    auto select = db.prepare(
        "SELECT revision FROM provider_oauth_sealed_secrets WHERE owner_account_id = ?1 AND provider = ?2 AND "
        "credential_id = ?3");
    if (!select) return fail("Unable to inspect encrypted OAuth storage: " + select.error());
    if (auto bound = select->bind_all(owner_account_id, identity.provider, credential_ref); !bound) {
        return fail("Unable to inspect encrypted OAuth storage: " + bound.error());
    }
    auto current = select->query_one([](const storage::Statement& row) { return row.column_int64(0); });
    if (!current) return fail("Unable to inspect encrypted OAuth storage: " + current.error());
    std::int64_t revision = 1;
    if (*current) {
        if (**current == std::numeric_limits<std::int64_t>::max()) {
            return fail("Encrypted OAuth storage revision overflowed.");
        }
        revision = **current + 1;
    }

    auto sealed = cipher->seal({.context = provider_oauth_cipher_context(identity, credential_ref, revision),
                                .plaintext = SecretString(plaintext)});
    if (!sealed) return fail("Unable to encrypt the OAuth secret: " + sealed.error());

    auto upsert = db.prepare(
        "INSERT INTO provider_oauth_sealed_secrets (owner_account_id, provider, credential_id, secret_kind, revision, "
        "algorithm, key_id, nonce, ciphertext, ciphertext_hash, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11) ON CONFLICT(owner_account_id, provider, credential_id) DO UPDATE SET secret_kind = "
        "excluded.secret_kind, revision = excluded.revision, algorithm = excluded.algorithm, key_id = "
        "excluded.key_id, nonce = excluded.nonce, ciphertext = excluded.ciphertext, ciphertext_hash = "
        "excluded.ciphertext_hash, updated_at = excluded.updated_at");
    if (!upsert) return fail("Unable to write encrypted OAuth storage: " + upsert.error());
    if (auto bound = upsert->bind_all(owner_account_id, identity.provider, credential_ref, identity.secret_kind,
                                      revision, sealed->algorithm, sealed->key_id, sealed->nonce, sealed->ciphertext,
                                      sealed->ciphertext_hash, now_rfc3339());
        !bound) {
        return fail("Unable to write encrypted OAuth storage: " + bound.error());
    }
    if (auto written = upsert->run(); !written) return fail("Unable to write encrypted OAuth storage: " + written.error());
    if (auto committed = transaction.commit(); !committed) {
        return fail("Unable to commit encrypted OAuth storage: " + committed.error());
    }
    return {};
}

Result<std::optional<SecretString>> load_provider_oauth_sealed_payload_at(const std::filesystem::path& root,
                                                                          std::int64_t owner_account_id,
                                                                          std::string_view credential_ref,
                                                                          std::string_view kind_segment,
                                                                          const ProviderOAuthCipher& cipher) {
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, kind_segment));
    if (identity.owner_account_id != owner_account_id) {
        return fail("Encrypted OAuth storage refused to read a credential owned by another account.");
    }
    auto db = TRY(open_sealed_table(root));
    struct Row {
        std::string kind;
        std::int64_t revision = 0;
        memory::cipher::MemorySealedFields sealed;
    };
    auto select = db.prepare(
        "SELECT secret_kind, revision, algorithm, key_id, nonce, ciphertext, ciphertext_hash FROM "
        "provider_oauth_sealed_secrets WHERE owner_account_id = ?1 AND provider = ?2 AND credential_id = ?3");
    if (!select) return fail("Unable to read encrypted OAuth storage: " + select.error());
    if (auto bound = select->bind_all(owner_account_id, identity.provider, credential_ref); !bound) {
        return fail("Unable to read encrypted OAuth storage: " + bound.error());
    }
    auto row = select->query_one([](const storage::Statement& r) {
        return Row{.kind = r.column_text(0),
                   .revision = r.column_int64(1),
                   .sealed = {.algorithm = r.column_text(2), .key_id = r.column_text(3), .nonce = r.column_text(4),
                              .ciphertext = r.column_text(5), .ciphertext_hash = r.column_text(6)}};
    });
    if (!row) return fail("Unable to read encrypted OAuth storage: " + row.error());
    if (!*row) return std::optional<SecretString>();
    if ((*row)->kind != identity.secret_kind) {
        return fail("Encrypted OAuth storage secret kind did not match its reference.");
    }
    auto opened = cipher->open(provider_oauth_cipher_context(identity, credential_ref, (*row)->revision), (*row)->sealed);
    if (!opened) return fail("Unable to decrypt the saved OAuth secret: " + opened.error());
    return std::optional<SecretString>(std::move(*opened));
}

Result<void> delete_provider_oauth_sealed_payload_at(const std::filesystem::path& root, std::int64_t owner_account_id,
                                                     std::string_view credential_ref, std::string_view kind_segment) {
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, kind_segment));
    if (identity.owner_account_id != owner_account_id) {
        return fail("Encrypted OAuth storage refused to delete a credential owned by another account.");
    }
    auto db = TRY(open_sealed_table(root));
    auto remove = db.prepare(
        "DELETE FROM provider_oauth_sealed_secrets WHERE owner_account_id = ?1 AND provider = ?2 AND credential_id = ?3");
    if (!remove) return fail("Unable to delete encrypted OAuth storage: " + remove.error());
    if (auto bound = remove->bind_all(owner_account_id, identity.provider, credential_ref); !bound) {
        return fail("Unable to delete encrypted OAuth storage: " + bound.error());
    }
    if (auto done = remove->run(); !done) return fail("Unable to delete encrypted OAuth storage: " + done.error());
    return {};
}

Result<std::optional<SecretString>> load_legacy_provider_oauth_secret(std::string_view service,
                                                                      std::string_view credential_ref) {
    auto entry = TRY(legacy_entry(service, credential_ref));
    auto stored = entry.get_password();
    if (stored) return std::optional<SecretString>(std::move(*stored));
    if (stored.error().is_no_entry()) return std::optional<SecretString>();
    return fail("Unable to read legacy OAuth secret from OS credential store: " + stored.error().text());
}

Result<void> delete_legacy_provider_oauth_secret(std::string_view service, std::string_view credential_ref) {
    auto entry = TRY(legacy_entry(service, credential_ref));
    return keyring::delete_keyring_entry(entry, "Unable to delete legacy OAuth secret from OS credential store");
}

Result<std::optional<SecretString>> load_sealed_or_migrate_legacy(const std::filesystem::path& root,
                                                                 std::string_view credential_ref,
                                                                 std::string_view kind_segment,
                                                                 std::string_view legacy_service) {
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, kind_segment));
    const auto cipher = TRY(provider_oauth_cipher(identity.owner_account_id));
    auto sealed = TRY(load_provider_oauth_sealed_payload_at(root, identity.owner_account_id, credential_ref,
                                                            kind_segment, cipher));
    if (sealed) return sealed;
    auto legacy = TRY(load_legacy_provider_oauth_secret(legacy_service, credential_ref));
    if (!legacy) return legacy;
    TRY(store_provider_oauth_sealed_payload_at(root, identity.owner_account_id, credential_ref, kind_segment,
                                               legacy->reveal(), cipher));
    // The sealed copy is written; a legacy entry that will not go is read
    // no more, since the sealed row wins from now on.
    (void)delete_legacy_provider_oauth_secret(legacy_service, credential_ref);
    return legacy;
}

Result<void> delete_sealed_and_legacy(const std::filesystem::path& root, std::string_view credential_ref,
                                      std::string_view kind_segment, std::string_view legacy_service) {
    const auto identity = TRY(provider_oauth_sealed_identity(credential_ref, kind_segment));
    auto sealed = delete_provider_oauth_sealed_payload_at(root, identity.owner_account_id, credential_ref, kind_segment);
    auto legacy = delete_legacy_provider_oauth_secret(legacy_service, credential_ref);
    if (sealed && legacy) return {};
    if (!sealed && !legacy) return fail(sealed.error() + " Legacy cleanup also failed: " + legacy.error());
    return fail(sealed ? legacy.error() : sealed.error());
}

}  // namespace talix::providers::oauth
