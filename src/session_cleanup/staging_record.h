// The staged copy of one session cleanup: everything needed to write its
// durable cleanup again from scratch, raw tokens included. It exists only in
// memory and as the password of a staging slot in the OS keyring, never in a
// database, receipt or log. Plain values owned by their holder; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/account_session_secret.h"
#include "base/result.h"
#include "base/secret.h"

namespace talix::session_cleanup {

using accounts::session::AccountSessionSecret;

inline constexpr std::string_view STAGING_IDENTITY_INVALID = "account_session_cleanup_staging_identity_invalid";
inline constexpr std::string_view STAGING_PREDECESSOR_INVALID = "account_session_cleanup_staging_predecessor_invalid";

// The predecessor whose cleanup duty a successor session takes over.
struct AccountSessionCleanupDelegation {
    struct Bound {
        std::int64_t account_id = 0;
        std::string cleanup_ref;
        friend bool operator==(const Bound&, const Bound&) = default;
    };
    struct Unbound {
        std::string cleanup_ref;
        friend bool operator==(const Unbound&, const Unbound&) = default;
    };
    std::variant<Bound, Unbound> value;
    friend bool operator==(const AccountSessionCleanupDelegation&, const AccountSessionCleanupDelegation&) = default;
};

// The session a sign-in candidate would replace.
struct AccountSessionCleanupPredecessor {
    std::int64_t account_id = 0;
    std::string cleanup_ref;
    friend bool operator==(const AccountSessionCleanupPredecessor&, const AccountSessionCleanupPredecessor&) = default;
};

// The tokens of a server session bound to no known account. JSON:
// {"access_token":…,"refresh_token":… or null}.
struct UnboundAccountSessionCleanupSecret {
    SecretString access_token;
    std::optional<SecretString> refresh_token;

    UnboundAccountSessionCleanupSecret clone() const;
    friend bool operator==(const UnboundAccountSessionCleanupSecret& a, const UnboundAccountSessionCleanupSecret& b);
};

[[nodiscard]] Result<SecretString> unbound_secret_to_json(const UnboundAccountSessionCleanupSecret& secret);
// Strict: one object, "access_token" a string, "refresh_token" a string,
// null or missing; unknown keys ignored, repeated keys refused. The error
// never repeats input bytes.
[[nodiscard]] Result<UnboundAccountSessionCleanupSecret> unbound_secret_from_json(std::string_view text);

struct SignInCandidate {
    std::string cleanup_ref;
    AccountSessionSecret session;
    std::optional<AccountSessionCleanupPredecessor> predecessor;
    // Which workspace's sign-in staged the candidate (written as "workspace"
    // only when known). Slots are shared by every workspace of the user, and
    // only the candidate's own workspace can judge whether it was abandoned.
    std::optional<std::string> workspace;
};
struct BoundFull {
    std::string cleanup_ref;
    std::string reason;
    AccountSessionSecret session;
    std::optional<AccountSessionCleanupDelegation> delegated_from;
};
struct BoundToken {
    std::string cleanup_ref;
    std::string reason;
    std::int64_t account_id = 0;
    SecretString access_token;
};
struct Unbound {
    std::string cleanup_ref;
    UnboundAccountSessionCleanupSecret secret;
};

struct AccountSessionCleanupStagingRecord {
    std::variant<SignInCandidate, BoundFull, BoundToken, Unbound> value;

    // "sign_in_candidate", "bound_full", "bound_token" or "unbound".
    std::string_view kind() const;
    const std::string& cleanup_ref() const;
    AccountSessionCleanupStagingRecord clone() const;
    friend bool operator==(const AccountSessionCleanupStagingRecord& a, const AccountSessionCleanupStagingRecord& b);
};

// The first error found, per kind, or nothing.
[[nodiscard]] Result<void> validate_account_session_cleanup_staging_record(
    const AccountSessionCleanupStagingRecord& record);

// The compact JSON form: "kind" first, then the kind's fields in order;
// absent predecessor and delegated_from are written as null.
[[nodiscard]] Result<SecretString> staging_record_to_json(const AccountSessionCleanupStagingRecord& record);

// Reads the JSON form (white space allowed around the one value, repeated
// keys refused, unknown keys ignored). The error never repeats input bytes.
[[nodiscard]] Result<AccountSessionCleanupStagingRecord> staging_record_from_json(std::string_view text);

}  // namespace talix::session_cleanup
