// The six transfer actions over the production frame. Execute, rollback and
// complete check the record, take the step lock, and then read the record
// again and act only on what it says under the lock.
#include "account_transfer/requests/control_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "account_transfer/consent/consent.h"
#include "account_transfer/preview/command/command.h"
#include "account_transfer/requests/execute.h"
#include "account_transfer/requests/lock.h"
#include "account_transfer/requests/next_step.h"
#include "account_transfer/requests/production.h"
#include "account_transfer/requests/record.h"
#include "account_transfer/rollback.h"
#include "account_transfer/run.h"
#include "account_transfer/service/service.h"
#include "account_transfer/state_folder.h"
#include "account_transfer/verify/receipt.h"
#include "accounts/account_authority.h"
#include "base/files.h"
#include "base/unicode.h"
#include "common/rfc3339.h"
#include "workspace/workspace_root.h"

namespace talix::account_transfer::requests {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t ROLLBACK_WINDOW_SECONDS = 604800;
constexpr int ROLLBACK_WINDOW_DAYS = 7;
// What a rollback kept, counted as the owner sees it: the rows and records
// of one thing (a page, its versions and its memory projection) are one.
struct KeptThing {
    std::string thing;
    std::string title;
};

std::vector<KeptThing> kept_things(const migrate::DeletionResult& deleted, const migrate::TombstoneResult& tombstoned) {
    std::vector<KeptThing> out;
    std::vector<std::string> groups;
    for (const auto* list : {&deleted.kept, &tombstoned.kept}) {
        for (const auto& entry : *list) {
            const auto same = entry.group.empty() ? groups.end() : std::find(groups.begin(), groups.end(), entry.group);
            if (same == groups.end()) {
                groups.push_back(entry.group);
                out.push_back({entry.thing, entry.title});
            } else if (auto& known = out[static_cast<std::size_t>(same - groups.begin())]; known.title.empty()) {
                known.title = entry.title;
            }
        }
    }
    return out;
}

// "the wiki page “Garden”", or "a coding session seal" where the thing has no
// title (or a sealed one).
std::string kept_phrase(const KeptThing& kept) {
    if (!kept.title.empty()) return fmt::format("the {} “{}”", kept.thing, kept.title);
    const bool vowel = !kept.thing.empty() && std::string_view("aeiou").find(kept.thing.front()) != std::string_view::npos;
    return fmt::format("{} {}", vowel ? "an" : "a", kept.thing);
}

// The first few by name, the rest counted.
constexpr std::size_t KEPT_NAMED = 5;

std::string kept_list(const std::vector<KeptThing>& kept) {
    std::vector<std::string> phrases;
    for (std::size_t i = 0; i < kept.size() && i < KEPT_NAMED; ++i) phrases.push_back(kept_phrase(kept[i]));
    if (kept.size() > KEPT_NAMED) phrases.push_back(fmt::format("{} more", kept.size() - KEPT_NAMED));
    std::string out;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (i > 0) out += i + 1 == phrases.size() ? (phrases.size() > 2 ? ", and " : " and ") : ", ";
        out += phrases[i];
    }
    return out;
}

// What a rollback did, in words: everything it wrote is gone, or all but
// what changed after the transfer wrote it, which stays so no later edit is
// lost, each named.
std::string rollback_message(const std::vector<KeptThing>& kept) {
    constexpr std::string_view UNTOUCHED =
        "Everything that was there before the transfer, and every other transfer, is untouched. Restart TALIX OS.";
    if (kept.empty())
        return fmt::format("Removed exactly what this transfer wrote: the rows it inserted and the memory records it "
                           "wrote. {}",
                           UNTOUCHED);
    const bool one = kept.size() == 1;
    return fmt::format("Removed what this transfer wrote, except {} {} changed after the transfer wrote {}: {}. {} so "
                       "that no later edit is lost. {}",
                       kept.size(), one ? "thing" : "things", one ? "it" : "them", kept_list(kept),
                       one ? "It stays" : "They stay", UNTOUCHED);
}

// The line runs as printed: execute needs the destination's sign-in name as
// well as the transfer, and asks for the password itself.
std::string prepare_next(std::string_view transfer_id, std::string_view destination_login) {
    return "As the destination account, run `" + destination_step_line("execute", transfer_id, destination_login) +
           "` before it expires.";
}
constexpr std::string_view OTHER_DESTINATION_SESSION =
    "That sign-in belongs to a different account than this transfer's destination";

json::Value as_value(const json::Ordered& ordered) { return json::Value::parse(ordered.dump()); }

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

migrate::Ctx preview_plan(const fs::path& workspace_root, const migrate::CipherProvider& ciphers,
                          std::string source, std::string destination, std::string source_name) {
    migrate::Ctx plan;
    plan.workspace = workspace_root;
    plan.source = std::move(source);
    plan.destination = std::move(destination);
    plan.source_name = std::move(source_name);
    plan.ciphers = &ciphers;
    plan.page_size = PAGE_SIZE;
    return plan;
}

TransferContext transfer_context(const ProductionContext& production, const migrate::CipherProvider& ciphers) {
    TransferContext context;
    context.retry_delay = std::chrono::seconds(1);
    context.transport = production.transport;
    context.ciphers = &ciphers;
    context.workspace_root = production.workspace_root;
    context.state_folder = production.state_folder;
    context.preview = [](std::string_view source) { return preview::preview_for_signed_in(source); };
    context.now = production.now;
    return context;
}

std::int64_t seconds_of(std::chrono::system_clock::time_point instant) {
    return std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
}

// A record that stopped in "executing" after rows may have moved (a snapshot
// is recorded and the journal exists) is rolled back like a failed one.
bool interrupted_after_move_began(const fs::path& state_folder, const TransferRecord& record) {
    return (record.status == STATUS_EXECUTING || record.status == STATUS_INTERRUPTED) &&
           move_may_have_begun(state_folder, record);
}

// Rollback's checks 2 to 4 on one reading of the record.
Result<void> check_rollback(const TransferContext& context, const TransferRecord& record) {
    if (record.status != STATUS_APPLIED && record.status != STATUS_FAILED && record.status != STATUS_COMPLETED &&
        !interrupted_after_move_began(context.state_folder, record)) {
        if (record.status == STATUS_ROLLED_BACK)
            return talix::fail("This transfer was rolled back already; nothing of it is left to remove.");
        std::string sentence =
            fmt::format("This transfer is {}; only an applied, failed or completed transfer can be rolled back.",
                        status_words(record.status));
        // An interrupted one says what to do instead.
        if (record.status == STATUS_INTERRUPTED && record.error) sentence += " " + *record.error;
        return talix::fail(std::move(sentence));
    }
    std::optional<common::Rfc3339Instant> reference;
    if (const auto& chosen = record.applied_at ? record.applied_at : record.started_at) {
        reference = common::parse_rfc3339_instant(*chosen);
        if (!reference) return talix::fail("The transfer's timing is unreadable");
    } else {
        std::error_code error;
        const auto modified = fs::last_write_time(journal_path(context.state_folder, record.transfer_id), error);
        if (error) return talix::fail("This transfer has no recorded timing and no journal, so it cannot be rolled back");
        const auto system = std::chrono::file_clock::to_sys(modified);
        reference = common::Rfc3339Instant{seconds_of(system), 0};
    }
    if (now_seconds(context) - reference->seconds > ROLLBACK_WINDOW_SECONDS)
        return talix::fail(fmt::format(
            "This transfer began more than {} days ago; rollback is no longer available for it.",
            ROLLBACK_WINDOW_DAYS));
    return {};
}

// Complete's checks 2 and 3 on one reading of the record.
Result<void> check_completable(const TransferRecord& record) {
    if (record.status != STATUS_APPLIED)
        return talix::fail(fmt::format("This transfer is {}; only an applied transfer (moved and verified, but not yet "
                                "confirmed at the service) can retry completion.",
                                status_words(record.status)));
    if (!record.receipt_hash) return talix::fail("This transfer has no recorded receipt hash");
    return {};
}

// An "executing" record is let through to the lock, where it is settled
// (see reload_under_lock) and checked again.
bool settles_under_lock(const TransferRecord& record) { return record.status == STATUS_EXECUTING; }

}  // namespace

Result<json::Value> roll_back(const TransferContext& context, const ExecuteParams& params) {
    TransferRecord record = TRY(load(context.state_folder, params.transfer_id));
    if (!settles_under_lock(record) || interrupted_after_move_began(context.state_folder, record))
        TRY(check_rollback(context, record));
    if (!consent::valid_login(params.login)) return talix::fail(std::string(DESTINATION_LOGIN_REQUIRED));
    const std::int64_t destination_id = TRY(accounts::ref::validate_account_ref(record.destination));

    const Lock step_lock = TRY(Lock::acquire(context.state_folder));
    record = TRY(reload_under_lock(context, params.transfer_id));
    TRY(check_rollback(context, record));
    TRY(accounts::ref::validate_account_ref(record.destination));

    service::Service service(*context.transport);
    const service::Session session = TRY(service.login(params.login, params.password));
    if (session.account_id() != destination_id) return talix::fail(std::string(OTHER_DESTINATION_SESSION));

    migrate::DeletionResult deleted;
    migrate::TombstoneResult tombstoned;
    {
        // Account-bound writers stay out while rows are removed, as they do
        // while the transfer writes them.
        auto transition = TRY(accounts::authority::transition());
        const migrate::InsertedRows rows =
            TRY(migrate::read_inserted_rows(journal_path(context.state_folder, record.transfer_id)));
        deleted = TRY(migrate::delete_inserted_rows(context.workspace_root, record.destination, rows));
        tombstoned = TRY(migrate::tombstone_memory_inserts(context.workspace_root, record.destination,
                                                           *context.ciphers, rows));
    }

    record.status = STATUS_ROLLED_BACK;
    // What went wrong before named rollback as the next step; once it has
    // run, that advice is done with and would only send the owner round.
    record.error.reset();
    record.updated_at = now_text(context);
    TRY(save(context.state_folder, record));

    std::int64_t removed_rows = tombstoned.tombstoned;
    json::Value by_table = json::Value::object();
    for (const auto& [table, count] : deleted.counts) {
        by_table[table] = count;
        removed_rows += count;
    }
    // What stays is said by name, one line a thing, in `keptInPlace` and in
    // `leftInPlace` alike: the engine's notes (a table, a key, a memory id,
    // several for one page) are no words for the owner. The message names
    // them too.
    const std::vector<KeptThing> kept = kept_things(deleted, tombstoned);
    json::Value kept_words = json::Value::array();
    for (const auto& thing : kept) {
        std::string phrase = kept_phrase(thing);
        phrase.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(phrase.front())));
        kept_words.push_back(phrase + " changed after the transfer wrote it, so it stays.");
    }
    json::Value left = kept_words;
    json::Value out = json::Value::object();
    out["transferId"] = record.transfer_id;
    out["destination"] = record.destination;
    out["removedRows"] = removed_rows;
    out["removedByTable"] = std::move(by_table);
    out["removedMemories"] = tombstoned.tombstoned;
    out["leftInPlace"] = std::move(left);
    out["keptInPlace"] = std::move(kept_words);
    out["restartRequired"] = true;
    out["message"] = rollback_message(kept);
    return out;
}

Result<json::Value> retry_completion(const TransferContext& context, const ExecuteParams& params) {
    TransferRecord record = TRY(load(context.state_folder, params.transfer_id));
    if (!settles_under_lock(record)) TRY(check_completable(record));
    if (!consent::valid_login(params.login)) return talix::fail(std::string(DESTINATION_LOGIN_REQUIRED));
    const std::int64_t source_id = TRY(accounts::ref::validate_account_ref(record.source));
    const std::int64_t destination_id = TRY(accounts::ref::validate_account_ref(record.destination));

    const Lock step_lock = TRY(Lock::acquire(context.state_folder));
    record = TRY(reload_under_lock(context, params.transfer_id));
    TRY(check_completable(record));

    service::Service service(*context.transport);
    const service::Session session = TRY(service.login(params.login, params.password));
    if (session.account_id() != destination_id) return talix::fail(std::string(OTHER_DESTINATION_SESSION));

    if (auto state = service.status(session, record.transfer_id); state && state->status == STATUS_COMPLETED) {
        record.status = STATUS_COMPLETED;
        if (state->retention_until) record.retained_until = state->retention_until;
        record.error.reset();
        record.updated_at = now_text(context);
        TRY(save(context.state_folder, record));
        json::Value out = json::Value::object();
        out["transferId"] = record.transfer_id;
        out["status"] = record.status;
        out["serverCompleted"] = true;
        out["message"] = "The service had already recorded completion.";
        return out;
    }

    const service::PinnedKey key = TRY(service.public_key());
    const service::Confirmed confirmed =
        TRY(service.confirm(session, record.transfer_id, record.preview_hash, params.password));
    const service::ApprovalClaims claims{record.transfer_id, service::DEVICE_ID, record.preview_hash, source_id,
                                         destination_id};
    const service::VerifiedApproval approval =
        TRY(service::verify_approval(confirmed.approval_token.reveal(), key, claims, now_seconds(context)));
    const service::Completed completed = TRY(service.complete(session, approval, *record.receipt_hash));

    record.status = STATUS_COMPLETED;
    record.retained_until = completed.retention_until;
    record.error.reset();
    record.updated_at = now_text(context);
    TRY(save(context.state_folder, record));
    json::Value out = json::Value::object();
    out["transferId"] = record.transfer_id;
    out["status"] = record.status;
    out["serverCompleted"] = true;
    out["completedAt"] = completed.completed_at;
    out["retainedUntil"] = completed.retention_until;
    return out;
}

namespace {

Result<json::Value> with_production_unmapped(const ActionBody& body) {
    service::HttpTransport transport = TRY(service::HttpTransport::production());
    ProductionContext context;
    context.transport = &transport;
    context.workspace_root = TRY(workspace::workspace_root());
    context.state_folder = state_folder(TRY(workspace::install_root()));
    context.now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return body(context);
}

}  // namespace

// A step that failed for want of space answers in the words every other
// command uses, the original text kept after them.
Result<json::Value> with_production(const ActionBody& body) {
    auto answered = with_production_unmapped(body);
    if (!answered && files::names_full_disk(answered.error())) return talix::fail(files::full_disk_answer(answered.error()));
    return answered;
}

// One step on a prepared transfer, with the production context and the
// accounts' field keys from the keyring.
Result<json::Value> with_production_step(Result<json::Value> (*step)(const TransferContext&, const ExecuteParams&),
                                         const ExecuteParams& params) {
    return with_production([&](const ProductionContext& production) -> Result<json::Value> {
        const migrate::KeyringCiphers ciphers;
        return step(transfer_context(production, ciphers), params);
    });
}

Result<json::Value> control_preview(std::string source) {
    return with_production([&](const ProductionContext& production) -> Result<json::Value> {
        TRY(accounts::ref::validate_account_ref(source));
        const preview::TransferPreview found = TRY(preview::preview_for_signed_in(source));
        json::Value out = preview::to_json_value(found);
        // Rows in another local user's workspace cannot move from here: the
        // preview says so before the owner tries prepare.
        if (preview::source_outside_signed_in_workspace(found))
            out["cannotMoveHere"] = std::string(preview::SOURCE_ROWS_CANNOT_MOVE_HERE);
        if (auto stays = preview::stays_with_source(found)) out["staysWithSource"] = std::move(*stays);
        const migrate::KeyringCiphers ciphers;
        const auto report = migrate::run(preview_plan(production.workspace_root, ciphers, source, found.to, source),
                                         migrate::Mode::DryRun, nullptr);
        if (report) out["plan"] = as_value(migrate::to_json(*report));
        else out["planError"] = report.error();
        return out;
    });
}

Result<json::Value> control_prepare(PrepareParams params) {
    return with_production([&](const ProductionContext& production) -> Result<json::Value> {
        const std::int64_t source_id = TRY(accounts::ref::validate_account_ref(params.source));
        if (!consent::valid_login(params.source_login) || !consent::valid_login(params.destination_login))
            return talix::fail("A sign-in name and destination email are required");
        std::string source_name;
        if (params.source_name) {
            source_name = *params.source_name;
        } else {
            const std::string_view login = params.source_login;
            source_name = std::string(unicode::trim_whitespace(login.substr(0, login.find('@'))));
        }
        if (!consent::valid_display_name(source_name))
            return talix::fail("The source name must be 1 to 64 printable characters");

        const preview::TransferPreview found = TRY(preview::preview_for_signed_in(params.source));
        if (found.from != params.source) return talix::fail("The preview does not describe this source account");
        if (auto elsewhere = preview::source_outside_signed_in_workspace(found)) return talix::fail(*elsewhere);
        if (found.blocked)
            return talix::fail("Unknown account data blocks this transfer; see `talix accounts transfer preview`.");
        const migrate::KeyringCiphers ciphers;
        const migrate::MigrationReport report = TRY(migrate::run(
            preview_plan(production.workspace_root, ciphers, params.source, found.to, source_name),
            migrate::Mode::DryRun, nullptr));
        if (!report.blockers.empty()) return talix::fail(blocked_sentence(report.blockers));

        const service::Service service(*production.transport);
        const service::Session session = TRY(service.login(params.source_login, params.password));
        if (session.account_id() != source_id)
            return talix::fail("That sign-in belongs to a different account than the source you named");
        const service::PreparedTransfer prepared =
            TRY(service.prepare(session, params.destination_login, report.plan_hash, params.password));

        TransferRecord record;
        record.transfer_id = prepared.transfer_id;
        record.source = params.source;
        record.destination = found.to;
        record.source_name = source_name;
        record.preview_hash = report.plan_hash;
        record.status = STATUS_PREPARED;
        record.expires_at = prepared.expires_at;
        record.created_at = stamp(production.now);
        record.updated_at = record.created_at;
        TRY(save(production.state_folder, record));

        json::Value out = json::Value::object();
        out["transferId"] = record.transfer_id;
        out["status"] = prepared.status;
        out["expiresAt"] = record.expires_at;
        out["previewHash"] = record.preview_hash;
        out["source"] = record.source;
        out["destination"] = record.destination;
        out["next"] = prepare_next(record.transfer_id, unicode::trim_whitespace(params.destination_login));
        return out;
    });
}

Result<json::Value> control_execute(ExecuteParams params) { return with_production_step(&execute, params); }

Result<json::Value> control_status(StatusParams params) {
    return with_production([&](const ProductionContext& production) -> Result<json::Value> {
        auto found = params.transfer_id ? load(production.state_folder, *params.transfer_id)
                                        : latest(production.state_folder);
        if (!found) return talix::fail(found.error());
        // An execution whose process is gone reads as interrupted, with the
        // next step named; while a step holds the lock it is left alone.
        if (found->status == STATUS_EXECUTING) {
            if (auto step_lock = Lock::acquire(production.state_folder)) {
                const migrate::KeyringCiphers ciphers;
                if (auto reread = reload_under_lock(transfer_context(production, ciphers), found->transfer_id))
                    found = std::move(reread);
            }
        }
        const TransferRecord& record = *found;
        json::Value out = to_value(record);
        if (auto receipt = verify::read_receipt(production.state_folder / RECEIPTS_FOLDER, record.transfer_id))
            out["receipt"] = as_value(verify::to_json(*receipt));
        if (params.credentials) {
            if (!consent::valid_login(params.credentials->login))
                return talix::fail("The sign-in name is required for a service status");
            const service::Service service(*production.transport);
            const service::Session session =
                TRY(service.login(params.credentials->login, params.credentials->password));
            const service::TransferStatus state = TRY(service.status(session, record.transfer_id));
            json::Value remote = json::Value::object();
            remote["status"] = state.status;
            remote["expiresAt"] = text_or_null(state.expires_at);
            remote["approvalExpiresAt"] = text_or_null(state.approval_expires_at);
            remote["completedAt"] = text_or_null(state.completed_at);
            remote["retentionUntil"] = text_or_null(state.retention_until);
            out["service"] = std::move(remote);
        }
        return out;
    });
}

Result<json::Value> control_rollback(ExecuteParams params) { return with_production_step(&roll_back, params); }

Result<json::Value> control_complete(ExecuteParams params) { return with_production_step(&retry_completion, params); }

}  // namespace talix::account_transfer::requests
