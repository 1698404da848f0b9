#include "account_transfer/requests/execute.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "account_transfer/consent/consent.h"
#include "account_transfer/files.h"
#include "account_transfer/journal.h"
#include "account_transfer/requests/lock.h"
#include "account_transfer/requests/next_step.h"
#include "account_transfer/run.h"
#include "account_transfer/service/service.h"
#include "account_transfer/snapshot.h"
#include "account_transfer/verify/receipt.h"
#include "account_transfer/verify/verify.h"
#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/rfc3339.h"

namespace talix::account_transfer::requests {
namespace {

constexpr std::string_view RESULT_MESSAGE =
    "Verified. The source account's data was copied, not deleted, and is retained for 30 days. Subscription "
    "plan, entitlements and credits stay with their accounts. Ruvek conversations, their settings and saved "
    "model servers stay with the source account. Restart TALIX OS to see the moved data.";
constexpr std::string_view WRONG_DESTINATION = "The signed-in account is not the destination named at prepare";
constexpr std::string_view OTHER_SESSION_ACCOUNT =
    "That sign-in belongs to a different account than the destination";

// The rollback line names the destination's sign-in name, which rollback
// needs too; when no step gave it (a status that finds an execution gone),
// the signed-in destination's own address stands in, or the option is named.
std::string rollback_hint(std::string_view snapshot_id, std::string_view transfer_id,
                          std::optional<std::string_view> destination_login) {
    const std::string step =
        destination_login
            ? "`" + destination_step_line("rollback", transfer_id, *destination_login) + "`"
            : fmt::format("`talix accounts transfer rollback --transfer {} --destination-email EMAIL` with the "
                          "destination account's sign-in name as EMAIL",
                          shell_word(transfer_id));
    return fmt::format(
        "Snapshot {} holds the earlier state: run {}, or run prepare and execute again to resume \u2014 rows this "
        "attempt already moved are recognised and skipped, not duplicated.",
        snapshot_id, step);
}

// The safety snapshot of an execution that moved nothing holds nothing a
// rollback needs: it goes, whether its id was recorded or the process ended
// between taking it and recording it (its name carries the step's start
// time, and no record names it).
void remove_unused_snapshot(const std::filesystem::path& state_folder, const TransferRecord& record) {
    const std::filesystem::path snapshots = state_folder / "snapshots";
    std::error_code ec;
    if (record.snapshot_id) {
        if (auto folder = snapshot::snapshot_dir(snapshots, *record.snapshot_id)) std::filesystem::remove_all(*folder, ec);
        return;
    }
    if (!record.started_at) return;
    std::string stamp;
    for (char c : *record.started_at)
        if (c != '-' && c != ':') stamp += c;
    const std::string prefix = "snap-" + stamp + "-";
    const std::vector<std::string> named = recorded_snapshot_ids(state_folder);
    std::filesystem::directory_iterator entries(snapshots, ec);
    for (const std::filesystem::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
        const std::string name = entries->path().filename().string();
        if (!name.starts_with(prefix) || !snapshot::valid_snapshot_id(name)) continue;
        if (std::find(named.begin(), named.end(), name) != named.end()) continue;
        std::error_code removed;
        if (entries->is_directory(removed) && !entries->is_symlink(removed)) std::filesystem::remove_all(entries->path(), removed);
    }
}

// Checks 2 to 3 on the record: it must still be prepared and unexpired.
Result<void> check_executable(const TransferContext& context, const TransferRecord& record) {
    if (record.status == STATUS_INTERRUPTED && record.error)
        return talix::fail(fmt::format("This transfer is {}; only a prepared transfer can be executed. {}",
                                       status_words(record.status), *record.error));
    if (record.status != "prepared")
        return talix::fail(
            fmt::format("This transfer is {}; only a prepared transfer can be executed.", status_words(record.status)));
    const auto expires = common::parse_rfc3339_instant(record.expires_at);
    if (!expires) return talix::fail("The transfer expiry is unreadable");
    if (common::Rfc3339Instant{now_seconds(context), 0} >= *expires)
        return talix::fail("The prepared transfer expired; run prepare again.");
    return {};
}

struct Moved {
    migrate::MigrationReport report;
    verify::Receipt receipt;
};

// The move under the transition lock: fingerprint, journal, apply, verify.
Result<Moved> move_rows(const TransferContext& context, const TransferRecord& record, std::string_view snapshot_id) {
    const migrate::Ctx plan = plan_for(context, record, true);
    const std::string fingerprint = TRY(migrate::source_fingerprint(plan));
    TALIX_FAILPOINT("account_transfer.execute.fingerprinted");
    TRY(private_directory(context.state_folder / "journals"));
    const auto journal =
        TRY(migrate::Journal::open(journal_path(context.state_folder, record.transfer_id), record.transfer_id, plan,
                                   fingerprint));
    TALIX_FAILPOINT("account_transfer.execute.journal_opened");
    migrate::MigrationReport report = TRY(migrate::apply(plan, journal));
    TALIX_FAILPOINT("account_transfer.execute.applied");
    verify::Receipt receipt =
        TRY(verify::verify(plan, record.transfer_id, record.preview_hash, snapshot_id, fingerprint, context.now));
    TALIX_FAILPOINT("account_transfer.execute.verified");
    return Moved{std::move(report), std::move(receipt)};
}

json::Value result_object(const TransferRecord& record, std::string_view snapshot_id,
                          std::string_view approval_expires_at, const verify::Receipt& receipt,
                          const migrate::MigrationReport& report, bool server_completed) {
    json::Value out = json::Value::object();
    out["transferId"] = record.transfer_id;
    out["status"] = server_completed ? "completed" : "applied";
    out["snapshotId"] = std::string(snapshot_id);
    out["receiptHash"] = receipt.receipt_hash;
    out["retainedUntil"] = record.retained_until.value_or(receipt.retained_until);
    out["serverCompleted"] = server_completed;
    out["approvalExpiresAt"] = std::string(approval_expires_at);
    out["serverNote"] = server_completed || !record.error ? json::Value(nullptr) : json::Value(*record.error);
    json::Value categories = json::Value::array();
    std::int64_t deferred = 0;
    for (const auto& category : receipt.categories) {
        categories.push_back(json::Value::parse(verify::to_json(category).dump()));
        deferred += category.deferred;
    }
    out["categories"] = std::move(categories);
    out["deferredRows"] = deferred;
    out["idMoves"] = static_cast<std::int64_t>(receipt.id_moves.size());
    std::int64_t inserted = 0;
    std::int64_t already_present = 0;
    for (const auto& table : report.tables) {
        inserted += table.inserted;
        already_present += table.already_present;
    }
    out["inserted"] = inserted;
    out["alreadyPresent"] = already_present;
    out["restartRecommended"] = true;
    out["message"] = std::string(RESULT_MESSAGE);
    return out;
}

}  // namespace

std::string blocked_sentence(const std::vector<std::string>& blockers) {
    std::string joined = "Transfer blocked: ";
    for (std::size_t i = 0; i < blockers.size(); ++i) joined += (i ? "; " : "") + blockers[i];
    return joined;
}

void abandon(const TransferContext& context, service::Service& service, const service::Session& session,
             TransferRecord& record, std::string_view error) {
    static_cast<void>(service.cancel(session, record.transfer_id));
    requests::fail(context, record, STATUS_CANCELLED, error);
}

migrate::Ctx plan_for(const TransferContext& context, const TransferRecord& record, bool with_transfer_id) {
    migrate::Ctx plan;
    plan.workspace = context.workspace_root;
    plan.source = record.source;
    plan.destination = record.destination;
    plan.source_name = record.source_name;
    plan.ciphers = context.ciphers;
    plan.page_size = PAGE_SIZE;
    if (with_transfer_id) plan.transfer_id = record.transfer_id;
    return plan;
}

std::filesystem::path journal_path(const std::filesystem::path& state, std::string_view transfer_id) {
    return state / "journals" / (std::string(transfer_id) + ".jsonl");
}

std::string now_text(const TransferContext& context) { return stamp(context.now); }

std::int64_t now_seconds(const TransferContext& context) {
    return std::chrono::floor<std::chrono::seconds>(context.now.time_since_epoch()).count();
}

bool move_may_have_begun(const std::filesystem::path& state_folder, const TransferRecord& record) {
    std::error_code ec;
    return record.snapshot_id && std::filesystem::exists(journal_path(state_folder, record.transfer_id), ec);
}

void settle_interrupted(const TransferContext& context, TransferRecord& record) {
    if (record.status != STATUS_EXECUTING) return;
    // Rows move only after the snapshot id is recorded and the journal
    // exists; without either, nothing moved.
    if (move_may_have_begun(context.state_folder, record)) {
        const auto login = signed_in_destination_login(context.workspace_root, record.destination);
        requests::fail(context, record, STATUS_INTERRUPTED,
                       std::string(INTERRUPTED_AFTER_MOVE_BEGAN) +
                           rollback_hint(*record.snapshot_id, record.transfer_id,
                                         login ? std::optional<std::string_view>(*login) : std::nullopt));
        return;
    }
    requests::fail(context, record, STATUS_INTERRUPTED, INTERRUPTED_BEFORE_MOVE);
    remove_unused_snapshot(context.state_folder, record);
}

Result<TransferRecord> reload_under_lock(const TransferContext& context, std::string_view transfer_id) {
    TransferRecord record = TRY(load(context.state_folder, transfer_id));
    // Under the step lock no other step is running, so an "executing" record
    // is one whose step ended early.
    settle_interrupted(context, record);
    return record;
}

Result<json::Value> execute(const TransferContext& context, const ExecuteParams& params) {
    // Checks on the record before the lock, so a refusal costs nothing.
    TransferRecord record = TRY(load(context.state_folder, params.transfer_id));
    // An "executing" record goes on to the lock, where it is settled.
    if (record.status != STATUS_EXECUTING) TRY(check_executable(context, record));
    if (!consent::valid_login(params.login)) return talix::fail(std::string(DESTINATION_LOGIN_REQUIRED));
    const std::int64_t source_id = TRY(accounts::ref::validate_account_ref(record.source));
    const std::int64_t destination_id = TRY(accounts::ref::validate_account_ref(record.destination));

    const Lock step_lock = TRY(Lock::acquire(context.state_folder));
    // Another step may have changed the record between the first read and the
    // lock: act only on what the record says now.
    record = TRY(reload_under_lock(context, params.transfer_id));
    TRY(check_executable(context, record));

    const preview::TransferPreview preview = TRY(context.preview(record.source));
    if (preview.to != record.destination) return talix::fail(std::string(WRONG_DESTINATION));
    // A record prepared before this check existed must not move less than
    // its owner was shown either.
    if (auto elsewhere = preview::source_outside_signed_in_workspace(preview)) return talix::fail(*elsewhere);
    if (preview.blocked) return talix::fail(std::string(CONSENT_CHANGED));
    const migrate::MigrationReport consent_run =
        TRY(migrate::run(plan_for(context, record, false), migrate::Mode::DryRun, nullptr));
    if (consent_run.plan_hash != record.preview_hash) return talix::fail(std::string(CONSENT_CHANGED));
    const migrate::MigrationReport blocker_run =
        TRY(migrate::run(plan_for(context, record, true), migrate::Mode::DryRun, nullptr));
    if (!blocker_run.blockers.empty()) return talix::fail(blocked_sentence(blocker_run.blockers));

    service::Service service(*context.transport);
    const service::Session session = TRY(service.login(params.login, params.password));
    if (session.account_id() != destination_id) return talix::fail(std::string(OTHER_SESSION_ACCOUNT));
    const service::PinnedKey key = TRY(service.public_key());
    const service::Confirmed confirmed =
        TRY(service.confirm(session, record.transfer_id, record.preview_hash, params.password));
    const service::ApprovalClaims claims{record.transfer_id, service::DEVICE_ID, record.preview_hash, source_id,
                                         destination_id};
    auto approval = service::verify_approval(confirmed.approval_token.reveal(), key, claims, now_seconds(context));
    if (!approval) {
        abandon(context, service, session, record, approval.error());
        return talix::fail(approval.error());
    }
    const auto service_state = service.status(session, record.transfer_id);
    if (!service_state) {
        abandon(context, service, session, record, service_state.error());
        return talix::fail(service_state.error());
    }
    if (service_state->status != "both_confirmed") {
        const std::string sentence =
            fmt::format("The service reports the transfer as {}; nothing was moved.", service_state->status);
        abandon(context, service, session, record, sentence);
        return talix::fail(sentence);
    }

    const std::string now = now_text(context);
    record.status = "executing";
    record.started_at = now;
    record.updated_at = now;
    TRY(save(context.state_folder, record));
    TALIX_FAILPOINT("account_transfer.execute.marked_executing");

    auto transition = TRY(accounts::authority::transition());
    TALIX_FAILPOINT("account_transfer.execute.transition_locked");
    const auto manifest =
        snapshot::take(context.state_folder / "snapshots", context.workspace_root,
                       migrate::database_files(context.workspace_root, record.source, record.destination), context.now);
    if (!manifest) {
        transition.unlock();
        const std::string sentence = "The safety snapshot failed, so nothing was moved: " + manifest.error();
        abandon(context, service, session, record, sentence);
        return talix::fail(sentence);
    }
    TALIX_FAILPOINT("account_transfer.execute.snapshot_taken");
    record.snapshot_id = manifest->snapshot_id;
    if (auto saved = save(context.state_folder, record); !saved) {
        transition.unlock();
        return talix::fail(saved.error());
    }
    TALIX_FAILPOINT("account_transfer.execute.snapshot_recorded");
    const std::string hint = rollback_hint(manifest->snapshot_id, record.transfer_id, unicode::trim_whitespace(params.login));

    auto moved = move_rows(context, record, manifest->snapshot_id);
    transition.unlock();
    if (!moved) {
        const std::string message = moved.error() + ". " + hint;
        static_cast<void>(service.cancel(session, record.transfer_id));
        requests::fail(context, record, STATUS_FAILED, message);
        return talix::fail(message);
    }

    TRY(verify::write_receipt(context.state_folder / "receipts", moved->receipt));
    TALIX_FAILPOINT("account_transfer.execute.receipt_written");
    TRY(write_retained(context.state_folder, moved->receipt));
    TALIX_FAILPOINT("account_transfer.execute.retained_written");
    record.status = "applied";
    record.receipt_hash = moved->receipt.receipt_hash;
    record.retained_until = moved->receipt.retained_until;
    record.applied_at = now;
    record.updated_at = now;
    TRY(save(context.state_folder, record));
    TALIX_FAILPOINT("account_transfer.execute.marked_applied");

    bool server_completed = false;
    std::string last_error;
    for (int attempt = 1; attempt <= COMPLETION_ATTEMPTS; ++attempt) {
        auto completed = service.complete(session, *approval, moved->receipt.receipt_hash);
        if (completed) {
            server_completed = true;
            record.status = "completed";
            record.retained_until = completed->retention_until;
            break;
        }
        last_error = completed.error();
        if (attempt < COMPLETION_ATTEMPTS) std::this_thread::sleep_for(context.retry_delay);
    }
    if (!server_completed)
        record.error = "The move is verified, but the service could not record completion: " + last_error;
    TALIX_FAILPOINT("account_transfer.execute.completion_asked");
    record.updated_at = now;
    TRY(save(context.state_folder, record));
    return result_object(record, manifest->snapshot_id, confirmed.approval_expires_at, moved->receipt, moved->report,
                         server_completed);
}

}  // namespace talix::account_transfer::requests
