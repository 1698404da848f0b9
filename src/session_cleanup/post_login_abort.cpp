#include "session_cleanup/post_login_abort.h"

#include <optional>
#include <utility>

#include "accounts/account_session_secret.h"
#include "base/unicode.h"
#include "session_cleanup/cleanup_ref.h"
#include "session_cleanup/delegation.h"
#include "session_cleanup/retry_worker.h"
#include "session_cleanup/staging_slots.h"
#include "session_cleanup/unbound_cleanup.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::session_cleanup {
namespace {

void redact(std::string& text, std::string_view token) {
    if (token.empty()) return;
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 10))
        text.replace(at, token.size(), "[redacted]");
}

std::optional<SecretString> reply_refresh_token(const json::Value& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto found = reply.find("refresh_token");
    if (found == reply.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (unicode::trim_whitespace(text).empty()) return std::nullopt;
    return SecretString(std::string_view(text));
}

// Reserve the slot, write the durable cleanup, free the slot; the first
// error. A failed write leaves the slot for the staging replay; without a
// database only the slot is written, and a later pass finishes it.
Result<void> stage_and_queue(const AccountSessionCleanupStagingRecord& record, storage::Connection* db,
                             const std::function<Result<void>(storage::Connection&)>& persist) {
    const std::uint32_t slot = TRY(reserve_account_session_cleanup_staging_slot(record, false));
    if (db == nullptr) return {};
    TALIX_CLEANUP_FAILPOINT("abort_slot_reserved");
    TRY(persist(*db));
    TALIX_CLEANUP_FAILPOINT("abort_persisted");
    (void)delete_account_session_cleanup_staging_slot(slot, record);
    return {};
}

std::string finish(std::string failure, std::optional<std::string> problem, const std::filesystem::path& root,
                   std::initializer_list<std::string_view> tokens) {
    if (auto requested = schedule_account_session_cleanup_retry(root); !requested && !problem)
        problem = requested.error();
    for (std::string_view token : tokens) redact(failure, token);
    if (!problem) return failure;
    for (std::string_view token : tokens) redact(*problem, token);
    return failure + std::string(CLEANUP_ATTENTION) + *problem + ".";
}

}  // namespace

std::string compose_post_login_abort(const std::filesystem::path& root, std::int64_t account_id,
                                     const SecretString& access_token, std::string_view failure,
                                     const json::Value& sign_in_reply) {
    std::optional<std::string> problem;
    auto db = workspace::open_database(root);
    if (!db) problem = std::string(RETRY_DATABASE_UNAVAILABLE);
    storage::Connection* connection = db ? &*db : nullptr;
    auto reference = account_session_cleanup_ref(account_id, access_token.reveal());
    if (!reference) {
        problem = problem.value_or(reference.error());
    } else {
        std::optional<AccountSessionSecret> full;
        if (auto refresh = reply_refresh_token(sign_in_reply)) {
            auto built = accounts::session::account_session_from_login(sign_in_reply, account_id, access_token.clone());
            if (built) full = std::move(*built);
        }
        Result<void> queued;
        if (full) {
            AccountSessionCleanupStagingRecord record{
                BoundFull{*reference, std::string(REASON_POST_LOGIN_ABORT), full->clone(), std::nullopt}};
            queued = stage_and_queue(record, connection, [&](storage::Connection& c) {
                return persist_account_session_cleanup_without_revocation(c, *full, REASON_POST_LOGIN_ABORT);
            });
        } else {
            AccountSessionCleanupStagingRecord record{
                BoundToken{*reference, std::string(REASON_POST_LOGIN_ABORT), account_id, access_token.clone()}};
            queued = stage_and_queue(record, connection, [&](storage::Connection& c) {
                return persist_account_session_token_without_revocation(c, account_id, access_token.reveal(),
                                                                        REASON_POST_LOGIN_ABORT);
            });
        }
        if (!queued && !problem) problem = queued.error();
    }
    return finish(std::string(failure), std::move(problem), root, {access_token.reveal()});
}

std::string compose_unbound_post_login_abort(const std::filesystem::path& root, const json::Value& sign_in_reply,
                                             const SecretString& access_token, std::string_view failure) {
    UnboundAccountSessionCleanupSecret secret{access_token.clone(), reply_refresh_token(sign_in_reply)};
    std::optional<std::string> problem;
    auto db = workspace::open_database(root);
    if (!db) problem = std::string(UNBOUND_DATABASE_UNAVAILABLE);
    storage::Connection* connection = db ? &*db : nullptr;
    auto reference = unbound_account_session_cleanup_ref(access_token.reveal());
    if (!reference) {
        problem = problem.value_or(reference.error());
    } else {
        AccountSessionCleanupStagingRecord record{Unbound{*reference, secret.clone()}};
        auto queued = stage_and_queue(record, connection, [&](storage::Connection& c) {
            return persist_unbound_account_session_cleanup(c, secret);
        });
        if (!queued && !problem) problem = queued.error();
    }
    const std::string_view refresh = secret.refresh_token ? secret.refresh_token->reveal() : std::string_view();
    return finish(std::string(failure), std::move(problem), root, {access_token.reveal(), refresh});
}

}  // namespace talix::session_cleanup
