// What lets a later step tell whether anything changed since the owner
// looked: the order-free fingerprint of a table's contents, the preview
// hash, and whether the keyring still holds the entries the source's vault
// rows point to. All only read; the preview's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/preview/model.h"
#include "base/result.h"
#include "crypto/sha256.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::preview {

inline constexpr std::size_t FINGERPRINT_ROW_LIMIT = 100'000;
inline constexpr std::uint64_t FINGERPRINT_BYTE_LIMIT = 67'108'864;  // text and blob bytes of one table
inline constexpr std::string_view ROW_LIMIT_EXCEEDED = "Preview fingerprint row limit exceeded in ";
inline constexpr std::string_view BYTE_LIMIT_EXCEEDED = "Preview fingerprint byte limit exceeded in ";
inline constexpr std::string_view SECURE_STORAGE_UNAVAILABLE = "vault_secure_storage_unavailable";

// The typed byte forms a row digest is fed: a tag (0 NULL, 1 integer,
// 2 real, 3 text, 4 blob), then 8 little-endian bytes (the value, the double's
// bits, or the length followed by the bytes).
void append_null_form(std::string& out);
void append_integer_form(std::string& out, std::int64_t value);
void append_real_form(std::string& out, double value);
void append_text_form(std::string& out, std::string_view text);
void append_blob_form(std::string& out, std::string_view bytes);

// The SHA-256 of the sorted row digests of "SELECT * FROM <table>" over
// every column that query returns, within FINGERPRINT_ROW_LIMIT rows and
// FINGERPRINT_BYTE_LIMIT bytes; 64 lower-case hex digits.
[[nodiscard]] Result<std::string> payload_hash(storage::Connection& db, std::string_view table);

// The SHA-256 of ["<from>","<to>",rows,unknownBindings,keyringPresence] in
// compact form; "blocked" and "previewHash" are not covered.
[[nodiscard]] std::string preview_hash_input(const TransferPreview& preview);
[[nodiscard]] Result<std::string> hash_preview(const TransferPreview& preview);

// The seam through which keyring_presence asks the secret store.
class SecretPresence {
public:
    virtual ~SecretPresence() = default;
    [[nodiscard]] virtual Result<bool> exists(std::string_view service, std::string_view reference) = 0;
};

// The OS keyring's read-only presence check; any error of the store becomes
// SECURE_STORAGE_UNAVAILABLE.
class OsSecretPresence final : public SecretPresence {
public:
    [[nodiscard]] Result<bool> exists(std::string_view service, std::string_view reference) override;
};

// One entry per source row of "vault_entries", "vault_agent_keys" or
// "vault_cleanup_queue" (with secret_service and secret_ref columns), in
// (service, reference) order, each asked of the OS keyring.
[[nodiscard]] Result<std::vector<KeyringPresence>> keyring_presence(storage::Connection& db, std::string_view label,
                                                                    std::string_view table,
                                                                    const std::vector<std::string>& table_columns,
                                                                    std::string_view binding_column,
                                                                    std::string_view from);
// The same through a given seam.
[[nodiscard]] Result<std::vector<KeyringPresence>> keyring_presence(storage::Connection& db, std::string_view label,
                                                                    std::string_view table,
                                                                    const std::vector<std::string>& table_columns,
                                                                    std::string_view binding_column,
                                                                    std::string_view from, SecretPresence& secrets);

}  // namespace talix::account_transfer::preview
