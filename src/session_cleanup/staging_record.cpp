#include "session_cleanup/staging_record.h"

#include <limits>
#include <utility>

#include "base/json.h"
#include "base/unicode.h"
#include "session_cleanup/cleanup_ref.h"

namespace talix::session_cleanup {
namespace {

using accounts::session::account_session_from_json;
using accounts::session::account_session_to_json;

constexpr std::string_view PARSE_FAILED = "staging record is not valid";

// Wipes every string of a parsed value that held tokens before it is freed.
void wipe(json::Value& value) {
    if (value.is_string()) {
        secure_wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& child : value) wipe(child);
    }
}

struct WipedValue {
    json::Value value;
    ~WipedValue() { wipe(value); }
};

Result<std::string> json_string(std::string_view text) {
    auto written = json::write_compact(json::Value(std::string(text)));
    if (!written) return fail(std::string(PARSE_FAILED));
    return std::move(*written);
}

std::optional<std::int64_t> integer(const json::Value& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

const json::Value* member(const json::Value& object, std::string_view key) {
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

Result<std::string> text_member(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (value == nullptr || !value->is_string()) return fail(std::string(PARSE_FAILED));
    return value->get<std::string>();
}

Result<std::int64_t> integer_member(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (value == nullptr) return fail(std::string(PARSE_FAILED));
    auto number = integer(*value);
    if (!number) return fail(std::string(PARSE_FAILED));
    return *number;
}

// Absent or null gives nullptr; any other value must be an object.
Result<const json::Value*> optional_object(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) return fail(std::string(PARSE_FAILED));
    return value;
}

Result<AccountSessionSecret> session_member(const json::Value& object) {
    const json::Value* value = member(object, "session");
    if (value == nullptr || !value->is_object()) return fail(std::string(PARSE_FAILED));
    auto text = json::write_compact(*value);
    if (!text) return fail(std::string(PARSE_FAILED));
    auto session = account_session_from_json(*text);
    secure_wipe(*text);
    if (!session) return fail(std::string(PARSE_FAILED));
    return std::move(*session);
}

Result<UnboundAccountSessionCleanupSecret> unbound_secret_from_value(const json::Value& object) {
    if (!object.is_object()) return fail(std::string(PARSE_FAILED));
    const json::Value* access = member(object, "access_token");
    if (access == nullptr || !access->is_string()) return fail(std::string(PARSE_FAILED));
    UnboundAccountSessionCleanupSecret secret;
    secret.access_token = SecretString(access->get_ref<const std::string&>());
    const json::Value* refresh = member(object, "refresh_token");
    if (refresh != nullptr && !refresh->is_null()) {
        if (!refresh->is_string()) return fail(std::string(PARSE_FAILED));
        secret.refresh_token = SecretString(refresh->get_ref<const std::string&>());
    }
    return secret;
}

Result<std::string> session_text(const AccountSessionSecret& session) {
    auto text = account_session_to_json(session);
    if (!text) return fail(std::string(PARSE_FAILED));
    return std::string(text->reveal());
}

Result<std::string> delegation_text(const std::optional<AccountSessionCleanupDelegation>& delegation) {
    if (!delegation) return std::string("null");
    if (const auto* bound = std::get_if<AccountSessionCleanupDelegation::Bound>(&delegation->value))
        return "{\"kind\":\"bound\",\"account_id\":" + std::to_string(bound->account_id) +
               ",\"cleanup_ref\":" + TRY(json_string(bound->cleanup_ref)) + "}";
    const auto& unbound = std::get<AccountSessionCleanupDelegation::Unbound>(delegation->value);
    return "{\"kind\":\"unbound\",\"cleanup_ref\":" + TRY(json_string(unbound.cleanup_ref)) + "}";
}

Result<std::optional<AccountSessionCleanupDelegation>> delegation_from(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    const json::Value* kind = member(*value, "kind");
    if (kind == nullptr || !kind->is_string()) return fail(std::string(PARSE_FAILED));
    const std::string cleanup_ref = TRY(text_member(*value, "cleanup_ref"));
    if (*kind == "bound")
        return AccountSessionCleanupDelegation{
            AccountSessionCleanupDelegation::Bound{TRY(integer_member(*value, "account_id")), cleanup_ref}};
    if (*kind == "unbound")
        return AccountSessionCleanupDelegation{AccountSessionCleanupDelegation::Unbound{cleanup_ref}};
    return fail(std::string(PARSE_FAILED));
}

Result<AccountSessionCleanupStagingRecord> record_from_value(const json::Value& object) {
    if (!object.is_object()) return fail(std::string(PARSE_FAILED));
    const std::string kind = TRY(text_member(object, "kind"));
    const std::string cleanup_ref = TRY(text_member(object, "cleanup_ref"));
    if (kind == "sign_in_candidate") {
        // Every TRY stands in a statement of its own: leaving a braced
        // initializer half built would leak the members already made.
        AccountSessionSecret session = TRY(session_member(object));
        SignInCandidate candidate{cleanup_ref, std::move(session), std::nullopt, std::nullopt};
        if (const json::Value* predecessor = TRY(optional_object(object, "predecessor"))) {
            const std::int64_t account_id = TRY(integer_member(*predecessor, "account_id"));
            std::string predecessor_ref = TRY(text_member(*predecessor, "cleanup_ref"));
            candidate.predecessor = AccountSessionCleanupPredecessor{account_id, std::move(predecessor_ref)};
        }
        if (const json::Value* workspace = member(object, "workspace"); workspace != nullptr && !workspace->is_null()) {
            if (!workspace->is_string()) return fail(std::string(PARSE_FAILED));
            candidate.workspace = workspace->get<std::string>();
        }
        return AccountSessionCleanupStagingRecord{std::move(candidate)};
    }
    if (kind == "bound_full") {
        std::string reason = TRY(text_member(object, "reason"));
        AccountSessionSecret session = TRY(session_member(object));
        BoundFull full{cleanup_ref, std::move(reason), std::move(session), std::nullopt};
        full.delegated_from = TRY(delegation_from(TRY(optional_object(object, "delegated_from"))));
        return AccountSessionCleanupStagingRecord{std::move(full)};
    }
    if (kind == "bound_token") {
        const json::Value* token = member(object, "access_token");
        if (token == nullptr || !token->is_string()) return fail(std::string(PARSE_FAILED));
        std::string reason = TRY(text_member(object, "reason"));
        const std::int64_t account_id = TRY(integer_member(object, "account_id"));
        return AccountSessionCleanupStagingRecord{BoundToken{cleanup_ref, std::move(reason), account_id,
                                                             SecretString(token->get_ref<const std::string&>())}};
    }
    if (kind == "unbound") {
        const json::Value* secret = member(object, "secret");
        if (secret == nullptr) return fail(std::string(PARSE_FAILED));
        UnboundAccountSessionCleanupSecret unbound = TRY(unbound_secret_from_value(*secret));
        return AccountSessionCleanupStagingRecord{Unbound{cleanup_ref, std::move(unbound)}};
    }
    return fail(std::string(PARSE_FAILED));
}

Result<void> full_session_identity(const AccountSessionSecret& session, std::string_view cleanup_ref) {
    if (unicode::is_blank(session.access_token.reveal()) || unicode::is_blank(session.refresh_token.reveal()))
        return fail(std::string(STAGING_IDENTITY_INVALID));
    if (TRY(account_session_cleanup_ref(session.account_id, session.access_token.reveal())) != cleanup_ref)
        return fail(std::string(STAGING_IDENTITY_INVALID));
    return {};
}

bool optional_secret_equal(const std::optional<SecretString>& a, const std::optional<SecretString>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->reveal() == b->reveal();
}

}  // namespace

UnboundAccountSessionCleanupSecret UnboundAccountSessionCleanupSecret::clone() const {
    UnboundAccountSessionCleanupSecret copy;
    copy.access_token = access_token.clone();
    if (refresh_token) copy.refresh_token = refresh_token->clone();
    return copy;
}

bool operator==(const UnboundAccountSessionCleanupSecret& a, const UnboundAccountSessionCleanupSecret& b) {
    return a.access_token.reveal() == b.access_token.reveal() && optional_secret_equal(a.refresh_token, b.refresh_token);
}

Result<SecretString> unbound_secret_to_json(const UnboundAccountSessionCleanupSecret& secret) {
    std::string text = "{\"access_token\":" + TRY(json_string(secret.access_token.reveal())) + ",\"refresh_token\":";
    text += secret.refresh_token ? TRY(json_string(secret.refresh_token->reveal())) : std::string("null");
    text += "}";
    return SecretString(std::move(text));
}

Result<UnboundAccountSessionCleanupSecret> unbound_secret_from_json(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(std::string(PARSE_FAILED));
    WipedValue value{std::move(*parsed)};
    return unbound_secret_from_value(value.value);
}

std::string_view AccountSessionCleanupStagingRecord::kind() const {
    switch (value.index()) {
        case 0: return "sign_in_candidate";
        case 1: return "bound_full";
        case 2: return "bound_token";
        default: return "unbound";
    }
}

const std::string& AccountSessionCleanupStagingRecord::cleanup_ref() const {
    return std::visit([](const auto& v) -> const std::string& { return v.cleanup_ref; }, value);
}

AccountSessionCleanupStagingRecord AccountSessionCleanupStagingRecord::clone() const {
    return std::visit(
        [](const auto& v) -> AccountSessionCleanupStagingRecord {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, SignInCandidate>)
                return {SignInCandidate{v.cleanup_ref, v.session.clone(), v.predecessor, v.workspace}};
            else if constexpr (std::is_same_v<T, BoundFull>)
                return {BoundFull{v.cleanup_ref, v.reason, v.session.clone(), v.delegated_from}};
            else if constexpr (std::is_same_v<T, BoundToken>)
                return {BoundToken{v.cleanup_ref, v.reason, v.account_id, v.access_token.clone()}};
            else
                return {Unbound{v.cleanup_ref, v.secret.clone()}};
        },
        value);
}

bool operator==(const AccountSessionCleanupStagingRecord& a, const AccountSessionCleanupStagingRecord& b) {
    if (a.value.index() != b.value.index()) return false;
    return std::visit(
        [&](const auto& left) -> bool {
            using T = std::decay_t<decltype(left)>;
            const T& right = std::get<T>(b.value);
            if constexpr (std::is_same_v<T, SignInCandidate>)
                return left.cleanup_ref == right.cleanup_ref && left.session == right.session &&
                       left.predecessor == right.predecessor && left.workspace == right.workspace;
            else if constexpr (std::is_same_v<T, BoundFull>)
                return left.cleanup_ref == right.cleanup_ref && left.reason == right.reason &&
                       left.session == right.session && left.delegated_from == right.delegated_from;
            else if constexpr (std::is_same_v<T, BoundToken>)
                return left.cleanup_ref == right.cleanup_ref && left.reason == right.reason &&
                       left.account_id == right.account_id &&
                       left.access_token.reveal() == right.access_token.reveal();
            else
                return left.cleanup_ref == right.cleanup_ref && left.secret == right.secret;
        },
        a.value);
}

Result<void> validate_account_session_cleanup_staging_record(const AccountSessionCleanupStagingRecord& record) {
    if (const auto* candidate = std::get_if<SignInCandidate>(&record.value)) {
        TRY(validate_account_session_cleanup_identity(candidate->session.account_id, candidate->cleanup_ref));
        TRY(full_session_identity(candidate->session, candidate->cleanup_ref));
        if (!candidate->predecessor) return {};
        const auto& predecessor = *candidate->predecessor;
        TRY(validate_account_session_cleanup_identity(predecessor.account_id, predecessor.cleanup_ref));
        if (predecessor.account_id == candidate->session.account_id && predecessor.cleanup_ref == candidate->cleanup_ref)
            return fail(std::string(STAGING_PREDECESSOR_INVALID));
        return {};
    }
    if (const auto* full = std::get_if<BoundFull>(&record.value)) {
        TRY(validate_account_session_cleanup_identity(full->session.account_id, full->cleanup_ref));
        TRY(validate_account_session_cleanup_reason(full->reason));
        TRY(full_session_identity(full->session, full->cleanup_ref));
        if (!full->delegated_from) return {};
        if (const auto* bound = std::get_if<AccountSessionCleanupDelegation::Bound>(&full->delegated_from->value))
            return validate_account_session_cleanup_identity(bound->account_id, bound->cleanup_ref);
        return validate_unbound_account_session_cleanup_ref(
            std::get<AccountSessionCleanupDelegation::Unbound>(full->delegated_from->value).cleanup_ref);
    }
    if (const auto* token = std::get_if<BoundToken>(&record.value)) {
        TRY(validate_account_session_cleanup_identity(token->account_id, token->cleanup_ref));
        TRY(validate_account_session_cleanup_reason(token->reason));
        if (TRY(account_session_cleanup_ref(token->account_id, token->access_token.reveal())) != token->cleanup_ref)
            return fail(std::string(STAGING_IDENTITY_INVALID));
        return {};
    }
    const auto& unbound = std::get<Unbound>(record.value);
    TRY(validate_unbound_account_session_cleanup_ref(unbound.cleanup_ref));
    if (TRY(unbound_account_session_cleanup_ref(unbound.secret.access_token.reveal())) != unbound.cleanup_ref)
        return fail(std::string(STAGING_IDENTITY_INVALID));
    return {};
}

Result<SecretString> staging_record_to_json(const AccountSessionCleanupStagingRecord& record) {
    std::string text = "{\"kind\":\"" + std::string(record.kind()) + "\",\"cleanup_ref\":" +
                       TRY(json_string(record.cleanup_ref()));
    // The pieces below hold tokens: they are wiped once joined.
    std::string piece;
    if (const auto* candidate = std::get_if<SignInCandidate>(&record.value)) {
        piece = TRY(session_text(candidate->session));
        text += ",\"session\":" + piece + ",\"predecessor\":";
        if (candidate->predecessor)
            text += "{\"account_id\":" + std::to_string(candidate->predecessor->account_id) +
                    ",\"cleanup_ref\":" + TRY(json_string(candidate->predecessor->cleanup_ref)) + "}";
        else
            text += "null";
        if (candidate->workspace) text += ",\"workspace\":" + TRY(json_string(*candidate->workspace));
    } else if (const auto* full = std::get_if<BoundFull>(&record.value)) {
        piece = TRY(session_text(full->session));
        text += ",\"reason\":" + TRY(json_string(full->reason)) + ",\"session\":" + piece +
                ",\"delegated_from\":" + TRY(delegation_text(full->delegated_from));
    } else if (const auto* token = std::get_if<BoundToken>(&record.value)) {
        piece = TRY(json_string(token->access_token.reveal()));
        text += ",\"reason\":" + TRY(json_string(token->reason)) + ",\"account_id\":" + std::to_string(token->account_id) +
                ",\"access_token\":" + piece;
    } else {
        const auto& unbound = std::get<Unbound>(record.value);
        SecretString secret = TRY(unbound_secret_to_json(unbound.secret));
        text += ",\"secret\":";
        text += secret.reveal();
    }
    secure_wipe(piece);
    text += "}";
    return SecretString(std::move(text));
}

Result<AccountSessionCleanupStagingRecord> staging_record_from_json(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(std::string(PARSE_FAILED));
    WipedValue value{std::move(*parsed)};
    return record_from_value(value.value);
}

}  // namespace talix::session_cleanup
