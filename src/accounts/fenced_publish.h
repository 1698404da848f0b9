// Sequencing of account-scoped work around changes of account: the fenced
// publish (capture the authority under the transition lock, do the slow work
// without it, publish only after re-asserting the authority under the lock
// again) and the ordered steps that move the desktop from one signed-in
// account to the next. Both keep no state; callers supply the steps.
//
// Threads and locks: run_account_scoped_io_with_fenced_publish (and its
// transactional form) must be called with no lock held — it takes
// ACCOUNT_AUTHORITY_TRANSITION itself, twice, and opens its own connection in
// each window; the account-scoped step runs without the lock and may take the
// memory account lease. run_post_login_transition_with takes no lock and
// opens nothing: its caller holds the transition lock throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "accounts/account_authority.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::accounts {

inline constexpr std::string_view ACCOUNT_AUTHORITY_REQUIRED =
    "account_authority_required: sign in before using account-scoped data";

namespace fenced_publish_detail {

// Window 1: under the transition lock, on a connection of its own, asserts
// `expected` when given and captures the current lease; ACCOUNT_AUTHORITY_REQUIRED
// when nobody is signed in. Lock and connection are released on return.
[[nodiscard]] Result<accounts::authority::AccountAuthorityLease> capture_lease(
    const std::filesystem::path& root, const std::optional<accounts::authority::AccountAuthorityLease>& expected);

// Window 2: takes the transition lock, opens a connection, asserts `lease` and
// only then calls `publish` with the connection, lock still held. When
// `immediate`, the assertion and `publish` run inside one BEGIN IMMEDIATE
// transaction that is committed when `publish` returns true and rolled back
// otherwise (and when the commit fails, with COMMIT's error).
[[nodiscard]] Result<void> run_fenced(const std::filesystem::path& root,
                                      const accounts::authority::AccountAuthorityLease& lease, bool immediate,
                                      const std::function<bool(storage::Connection&)>& publish);

}  // namespace fenced_publish_detail

// Runs `work(const AccountAuthorityLease&) -> Result<V>` for the account
// signed in now, then `publish(V&&) -> Result<R>` only if the authority (the
// account, its revision and the durable revision) is still the one captured,
// checked under the transition lock that is held while `publish` runs.
// `expected`, when given, must still be current at the start. Errors, each
// returned unchanged: the poisoned transition lock, open_database's error,
// assert_account_authority_lease's AUTHORITY_CHANGED (then `work` or
// `publish` never runs, and the computed value is dropped),
// ACCOUNT_AUTHORITY_REQUIRED, and the steps' own errors. Opens no transaction:
// `publish` decides what it writes.
template <class Work, class Publish>
auto run_account_scoped_io_with_fenced_publish(const std::filesystem::path& root,
                                               const std::optional<accounts::authority::AccountAuthorityLease>& expected,
                                               Work&& work, Publish&& publish)
    -> std::invoke_result_t<
        Publish&, typename std::invoke_result_t<Work&, const accounts::authority::AccountAuthorityLease&>::value_type&&> {
    using Value = typename std::invoke_result_t<Work&, const accounts::authority::AccountAuthorityLease&>::value_type;
    using Out = std::invoke_result_t<Publish&, Value&&>;
    const auto lease = TRY(fenced_publish_detail::capture_lease(root, expected));
    auto value = TRY(work(lease));
    std::optional<Out> result;
    TRY(fenced_publish_detail::run_fenced(root, lease, false, [&](storage::Connection&) {
        result.emplace(publish(std::move(value)));
        return true;
    }));
    return std::move(*result);
}

// As run_account_scoped_io_with_fenced_publish, but `publish(Connection&,
// V&&) -> Result<R>` writes on the fenced connection inside one BEGIN
// IMMEDIATE transaction, and the authority is asserted inside that same
// transaction, so no other connection can change it between the check and the
// writes. The transaction commits when `publish` succeeds and is rolled back
// when it fails (its error is returned); a failed COMMIT rolls back and
// returns COMMIT's error.
template <class Work, class Publish>
auto run_account_scoped_io_with_fenced_transaction(
    const std::filesystem::path& root, const std::optional<accounts::authority::AccountAuthorityLease>& expected,
    Work&& work, Publish&& publish)
    -> std::invoke_result_t<
        Publish&, storage::Connection&,
        typename std::invoke_result_t<Work&, const accounts::authority::AccountAuthorityLease&>::value_type&&> {
    using Value = typename std::invoke_result_t<Work&, const accounts::authority::AccountAuthorityLease&>::value_type;
    using Out = std::invoke_result_t<Publish&, storage::Connection&, Value&&>;
    const auto lease = TRY(fenced_publish_detail::capture_lease(root, expected));
    auto value = TRY(work(lease));
    std::optional<Out> result;
    TRY(fenced_publish_detail::run_fenced(root, lease, true, [&](storage::Connection& database) {
        result.emplace(publish(database, std::move(value)));
        return result->has_value();
    }));
    return std::move(*result);
}

// The steps that carry a sign-in from its login to its commit, each failing
// with an error sentence. `commit` yields the operation's result.
template <class T>
struct PostLoginSteps {
    std::function<Result<void>()> retire_previous_velmarr_work;
    std::function<Result<void>()> retire_previous_ruvek_runs;
    std::function<Result<void>()> retire_previous_phone_pairing;
    std::function<Result<void>()> clear_memory_session;
    std::function<Result<void>()> store_new_session_secret;
    std::function<Result<void>()> activate_new_memory;
    std::function<Result<T>()> commit;
};

// Runs the steps in their declared order: the three retire steps only when
// `previous` names an account other than `new_account_id`, the others always.
// The first failing step ends the sequence with its error unchanged; steps
// that ran are not undone (the caller restores the previous memory authority
// on any failure). Call with the transition lock held.
template <class T>
Result<T> run_post_login_transition_with(const std::optional<accounts::authority::ActiveAccountAuthority>& previous,
                                         std::int64_t new_account_id, const PostLoginSteps<T>& steps) {
    if (previous && previous->account_id != new_account_id) {
        TRY(steps.retire_previous_velmarr_work());
        TRY(steps.retire_previous_ruvek_runs());
        TRY(steps.retire_previous_phone_pairing());
    }
    TRY(steps.clear_memory_session());
    TRY(steps.store_new_session_secret());
    TRY(steps.activate_new_memory());
    return steps.commit();
}

}  // namespace talix::accounts
