#include "session_cleanup/cleanup_ref.h"

#include <array>

#include "base/unicode.h"
#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "accounts/account_authority.h"
#include "storage/sqlite.h"

namespace talix::session_cleanup {
namespace {

constexpr std::string_view BOUND_TAG = "corvantis.talix.account-session-revocation.v1";
constexpr std::string_view UNBOUND_TAG = "corvantis.talix.unbound-session-revocation.v1";
constexpr std::string_view BOUND_MIDDLE = ":session:revocation:";
constexpr std::string_view UNBOUND_PREFIX = "unbound:session:revocation:";
constexpr std::size_t DIGEST_CHARS = 43;

constexpr std::array<std::string_view, 4> REASONS = {REASON_SIGN_OUT, REASON_POST_LOGIN_ABORT, REASON_RECONNECT,
                                                     REASON_SUPERSEDED};

std::string digest(std::string_view tag, std::optional<std::int64_t> account_id, std::string_view token) {
    crypto::Sha256 hash;
    hash.update(tag);
    hash.update(std::string_view("\0", 1));
    if (account_id) {
        hash.update(std::to_string(*account_id));
        hash.update(std::string_view("\0", 1));
    }
    hash.update(token);
    const crypto::Sha256Digest bytes = hash.finish();
    return crypto::base64url_encode(crypto::ByteView(bytes.data(), bytes.size()));
}

// 43 characters that decode to 32 bytes and encode back to themselves (the
// strict decoder refuses padding, foreign characters and non-zero spare bits).
bool is_canonical_digest(std::string_view text) {
    if (text.size() != DIGEST_CHARS) return false;
    auto bytes = crypto::base64url_decode(text);
    return bytes && bytes->size() == crypto::SHA256_SIZE && crypto::base64url_encode(*bytes) == text;
}

// The table as it is now; the rebuild creates it under this definition.
constexpr std::string_view STATUS_TABLE_DEFINITION =
    "CREATE TABLE account_session_cleanup_status ("
    "owner_account_id INTEGER NOT NULL "
    "CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0), "
    "cleanup_ref TEXT NOT NULL, "
    "status TEXT NOT NULL CHECK (status IN ('prepared', 'pending', 'cleaned', 'cleanup_failed')), "
    "reason TEXT NOT NULL, "
    "detail TEXT NOT NULL, "
    "attempt_count INTEGER NOT NULL "
    "CHECK (typeof(attempt_count) = 'integer' AND attempt_count > 0), "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_id, cleanup_ref))";

}  // namespace

std::atomic<bool> ACCOUNT_SESSION_CLEANUP_RETRY_REQUESTED{false};
std::atomic<bool> ACCOUNT_SESSION_CLEANUP_RETRY_RUNNING{false};

bool is_server_settled_detail(std::string_view detail) {
    return detail == DETAIL_DELETE_PENDING || detail == DETAIL_LOCAL_DELETE_FAILED || detail == DETAIL_DELEGATED;
}

Result<std::string> account_session_cleanup_ref(std::int64_t account_id, std::string_view access_token) {
    if (account_id < 1 || unicode::is_blank(access_token)) return fail(std::string(AUTHORITY_INVALID));
    std::string reference = "account:" + std::to_string(account_id);
    reference += BOUND_MIDDLE;
    reference += digest(BOUND_TAG, account_id, access_token);
    return reference;
}

Result<std::string> unbound_account_session_cleanup_ref(std::string_view access_token) {
    if (unicode::is_blank(access_token)) return fail(std::string(UNBOUND_IDENTITY_INVALID));
    return std::string(UNBOUND_PREFIX) + digest(UNBOUND_TAG, std::nullopt, access_token);
}

Result<void> validate_account_session_cleanup_identity(std::int64_t account_id, std::string_view reference) {
    if (account_id < 1) return fail(std::string(AUTHORITY_INVALID));
    std::string prefix = "account:" + std::to_string(account_id);
    prefix += BOUND_MIDDLE;
    if (!reference.starts_with(prefix) || !is_canonical_digest(reference.substr(prefix.size())))
        return fail(std::string(AUTHORITY_INVALID));
    return {};
}

Result<void> validate_unbound_account_session_cleanup_ref(std::string_view reference) {
    if (reference.size() != UNBOUND_PREFIX.size() + DIGEST_CHARS || !reference.starts_with(UNBOUND_PREFIX) ||
        !is_canonical_digest(reference.substr(UNBOUND_PREFIX.size())))
        return fail(std::string(UNBOUND_IDENTITY_INVALID));
    return {};
}

Result<void> validate_account_session_cleanup_reason(std::string_view reason) {
    for (std::string_view known : REASONS)
        if (reason == known) return {};
    return fail(std::string(REASON_INVALID));
}

bool session_matches_cleanup_ref(const AccountSessionSecret& session, std::string_view reference) {
    auto computed = account_session_cleanup_ref(session.account_id, session.access_token.reveal());
    return computed && *computed == reference;
}

std::optional<AccountSessionSecret> superseded_account_session(const std::optional<AccountSessionSecret>& previous,
                                                               const AccountSessionSecret& next) {
    if (!previous || previous->access_token.reveal() == next.access_token.reveal()) return std::nullopt;
    return previous->clone();
}

Result<void> migrate_account_session_cleanup_prepared_status(storage::Connection& db) {
    auto definition = db.query_one(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'account_session_cleanup_status'",
        [](const storage::Statement& row) { return row.column_text(0); });
    if (!definition) return fail("Unable to inspect account session cleanup schema: " + definition.error());
    if (*definition && (*definition)->find("'prepared'") != std::string::npos) return {};

    if (auto begun = db.exec("BEGIN"); !begun)
        return fail("Unable to migrate account session cleanup schema: " + begun.error());
    std::string batch =
        "ALTER TABLE account_session_cleanup_status RENAME TO account_session_cleanup_status_legacy;";
    batch += STATUS_TABLE_DEFINITION;
    batch +=
        ";INSERT INTO account_session_cleanup_status (owner_account_id, cleanup_ref, status, reason, detail, "
        "attempt_count, updated_at) SELECT owner_account_id, cleanup_ref, status, reason, detail, attempt_count, "
        "updated_at FROM account_session_cleanup_status_legacy;"
        "DROP TABLE account_session_cleanup_status_legacy;";
    if (auto rebuilt = db.exec(batch); !rebuilt) {
        (void)db.exec("ROLLBACK");
        return fail("Unable to migrate account session cleanup schema: " + rebuilt.error());
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        (void)db.exec("ROLLBACK");
        return fail("Unable to commit account session cleanup migration: " + committed.error());
    }
    return {};
}

void record_cleanup_warning(std::vector<std::string>& warnings, const Result<void>& step) {
    if (!step) warnings.push_back(step.error());
}

Result<std::string> owner_reference(std::int64_t account_id) {
    return accounts::ref::canonical_account_ref(account_id);
}

std::string receipt_proof(std::initializer_list<std::string_view> lines) {
    std::string proof;
    for (std::string_view line : lines) {
        proof += line;
        proof += '\n';
    }
    proof += "raw_tokens_logged=false";
    return proof;
}

#if defined(TALIX_FAILPOINTS)
namespace {
std::atomic<void (*)(std::string_view)> g_failpoint_hook{nullptr};
}  // namespace

void cleanup_failpoint(std::string_view name) {
    TALIX_FAILPOINT(name);
    if (auto* hook = g_failpoint_hook.load()) hook(name);
}

void set_cleanup_failpoint_hook(void (*hook)(std::string_view)) { g_failpoint_hook.store(hook); }
#endif

}  // namespace talix::session_cleanup
