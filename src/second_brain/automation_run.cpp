// One run of one automation: the recorded start, the audit or the
// conversation review, and the recorded outcome with the next run time.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "dispatcher/state_registry.h"
#include "memory/vault/vault_commands.h"
#include "memory/vault_state.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "second_brain/narrator.h"
#include "second_brain/provider_bridge.h"
#include "second_brain/review_live.h"
#include "second_brain/second_brain.h"
#include "storage/sqlite.h"

namespace talix::second_brain {

namespace {

std::function<void()>& review_after_read_hook() {
    static std::function<void()> hook;
    return hook;
}

constexpr std::string_view NOBODY_SIGNED_IN = "No account is signed in, so nothing was reviewed: ";

struct Branch {
    RunOutcome outcome;
    std::optional<audit::AuditResult> audit;
};

Branch failed(std::string detail) { return {RunOutcome{"failed", std::move(detail), {}, {}, {}}, std::nullopt}; }

std::string plural(std::uint64_t n, std::string_view word, std::string_view suffix) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : suffix);
}

// The report already at an audit's path, if any: its hash (the save checks
// it, so an edit made meanwhile is refused, not lost) and the owner's
// narrative in it, which the new report carries.
struct EarlierReport {
    std::optional<std::string> hash;
    std::optional<std::string> owner_narrative;
};

std::string kept_report_path(const std::string& path, schedule::Instant now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[16] = {};
    std::strftime(stamp, sizeof stamp, "%H%M%SZ", &utc);
    // "<date>-audit.md" becomes "<date>-audit.kept-<time>.md": no longer a
    // name the next audit takes for a report. A second copy kept in the same
    // second takes the next free "-<n>" rather than replacing the first.
    const std::string base = path.substr(0, path.size() - 3) + ".kept-" + stamp;
    std::string candidate = base + ".md";
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(candidate, ec); ++n) {
        candidate = base + "-" + std::to_string(n) + ".md";
    }
    return candidate;
}

Result<EarlierReport> earlier_report(storage::Connection& db, const std::string& path, schedule::Instant now) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return EarlierReport{};
    const auto current = TRY(memory::vault::read_memory_file(path));
    const auto written = store::written_report(db, path);
    // Unchanged since the audit wrote it: its narrative is the audit's own,
    // apart from what it carried of the owner's.
    if (written && written->sha256 == current.hash) return EarlierReport{current.hash, written->owner_narrative};
    // Changed only in its narrative (the owner's add-narrative): that is the
    // owner's now.
    if (written && written->sha256 == sha256_hex(audit::without_narrative(current.content)))
        return EarlierReport{current.hash, audit::narrative_of(current.content)};
    // Changed in other ways, or not written by an audit of this program:
    // kept as it is in a file of its own before it is replaced.
    if (path.ends_with(".md")) {
        auto kept = memory::vault::save_memory_file(
            memory::vault::MemoryFileSaveInput{kept_report_path(path, now), current.content, std::nullopt});
        if (!kept) return fail(kept.error());
    }
    return EarlierReport{current.hash, audit::narrative_of(current.content)};
}

Branch run_audit(storage::Connection& db, const NarrativeSource& narrative, schedule::Instant now) {
    auto vault = vault_state();
    if (!vault) return failed(vault.error());
    if (memory::is_attached_machine(*vault))
        return failed("This account's vault is on an attached machine. The audit reads a local folder, so it cannot "
                      "run against it yet.");
    const std::string root(unicode::trim_whitespace(vault->root_path));
    if (root.empty()) return failed("This account has no memory vault folder yet, so there is nothing to audit.");
    auto scan = vault::scan_vault(root);
    if (!scan) return failed(scan.error());
    auto rubric = Rubric::load();
    if (!rubric) return failed(rubric.error());
    auto automations = store::list_automations(db);
    if (!automations) return failed(automations.error());
    auto facts = store::cadence_facts(db, *automations, now);
    if (!facts) return failed(facts.error());
    audit::AuditResult result = audit::evaluate(*rubric, *scan, *facts, now);

    std::optional<std::string> text;
    std::optional<std::string> narrative_detail;
    if (const auto* given = std::get_if<NarrativeText>(&narrative)) {
        const std::string_view trimmed = unicode::trim_whitespace(given->text);
        if (!trimmed.empty()) text = std::string(trimmed);
    } else if (const auto* asked = std::get_if<NarrativeFromProvider>(&narrative); asked && asked->provider) {
        auto told = narrator::narrate(*asked->provider, result);
        if (told) text = std::move(*told);
        else narrative_detail = told.error();
    }
    const auto previous = audit::previous_report_path(*scan, result.report_relative_path);
    // The report goes under the same trimmed root the scan read.
    const std::string path = vault_note_path(root, result.report_relative_path);
    // A report of the same day may carry what the owner added since it was
    // written: its narrative goes into the new report, and any other change
    // is kept in a file of its own before the report is replaced.
    auto earlier = earlier_report(db, path, now);
    if (!earlier) return failed(earlier.error());
    text = audit::carried_narrative(earlier->owner_narrative, text);
    const std::string report = audit::render_report(*rubric, result, previous, text);
    result.narrative_included = text.has_value();
    result.narrative_detail = narrative_detail;
    auto saved = memory::vault::save_memory_file(memory::vault::MemoryFileSaveInput{path, report, earlier->hash});
    if (!saved) return failed(saved.error());
    // Unrecorded, the next audit of the day keeps the report's text aside
    // as an owner's change: nothing is lost either way.
    (void)store::record_written_report(db, path, store::WrittenReport{saved->file.hash, earlier->owner_narrative}, now);
    result.report_path = path;
    std::string detail = result.spoken_summary;
    if (narrative_detail) detail += " " + *narrative_detail;
    Branch out{RunOutcome{"succeeded", detail, result.report_relative_path, result.final_score, {}}, std::nullopt};
    out.audit = std::move(result);
    return out;
}

// Holds the transition lock around opening the authority connection,
// reading or re-asserting the authority and (on capture) opening the store.
Result<accounts::authority::ActiveAccountAuthority> prove_authority(
    const ruvek::integration::RuvekCommandState& ruvek,
    const std::optional<accounts::authority::ActiveAccountAuthority>& captured) {
    auto lock = TRY(accounts::authority::transition());
    auto conn = storage::Connection::open(ruvek.database_path().string());
    if (!conn) return fail(std::string(ruvek::integration::AUTHORITY_OPEN_FAILED));
    if (captured) {
        TRY(accounts::authority::assert_unchanged(*conn, *captured));
        return *captured;
    }
    const auto authority = TRY(accounts::authority::active(*conn));
    {
        auto opened = TRY(ruvek.open_store_for_authority(authority));
        (void)opened;
    }
    TRY(accounts::authority::assert_unchanged(*conn, authority));
    return authority;
}

Branch run_review(storage::Connection& db, const dispatcher::StateRegistry& states, const Automation& automation,
                  schedule::Instant now) {
    Branch out;
    const auto skipped = [](std::string detail) {
        return Branch{RunOutcome{"skipped", std::move(detail), {}, {}, {}}, std::nullopt};
    };
    // Consent is the signed-in owner's; nobody signed in has given none.
    std::string consent_owner;
    if (auto owner = accounts::authority::current(db); owner && *owner) consent_owner = (*owner)->owner_account_ref;
    if (consent_owner.empty() || !store::review_opted_in(db, consent_owner))
        return skipped("Reviewing conversations is off. Turn it on in Settings \u203a Second brain and this will start "
                       "on its own.");
    auto configured = ConfiguredProvider::from_app(states);
    if (!configured) return skipped(configured.error());
    const auto ruvek = states.get<ruvek::integration::RuvekCommandState>();
    auto authority = prove_authority(*ruvek, std::nullopt);
    if (!authority) return skipped(std::string(NOBODY_SIGNED_IN) + authority.error());
    // Consent given under one account never reviews another's conversations.
    if (authority->owner_account_ref != consent_owner)
        return skipped(std::string(NOBODY_SIGNED_IN) + std::string(accounts::authority::AUTHORITY_CHANGED));
    review_live::MemoryQueueSink sink(ruvek->canonical_memory_for_account(authority->owner_account_ref));
    const ReviewCursor stored = store::review_cursor(db, automation.automation_id, authority->owner_account_ref);
    review_live::ContinuityLog log(db);
    auto read = log.turns_after(stored, review::MAX_TURNS_PER_RUN);
    if (!read) return failed(read.error());
    if (review_after_read_hook()) review_after_read_hook()();
    // The turns were read for whoever is signed in now: they go to the
    // captured account's memory only if that is still the same account.
    if (auto still = prove_authority(*ruvek, *authority); !still)
        return skipped(std::string(NOBODY_SIGNED_IN) + still.error());

    review::ReviewOutcome outcome;
    outcome.cursor = stored;
    if (!read->turns.empty()) outcome = review::review_turns(read->turns, *configured, sink, stored);
    // Messages without text are not turns: pass over them as well when the
    // review finished or had nothing to read, or a long run of them would
    // hold the cursor for ever.
    if (read->last_loaded && !outcome.stop_reason) outcome.cursor = *read->last_loaded;
    if (!(outcome.cursor == stored))
        (void)store::save_review_cursor(db, automation.automation_id, authority->owner_account_ref, outcome.cursor,
                                        now);
    std::string detail;
    if (read->turns.empty()) {
        detail = "Nothing new has been said since the last review.";
    } else {
        detail = fmt::format("Read {} in {}, queued {} for memory to weigh up.",
                             plural(outcome.turns_read, "turn", "s"), plural(outcome.batches_answered, "batch", "es"),
                             plural(outcome.claims_queued, "claim", "s"));
        if (outcome.answers_dropped > 0)
            detail += fmt::format(" {} did not match its evidence and was dropped.",
                                  plural(outcome.answers_dropped, "answer", "s"));
        if (outcome.stop_reason) detail += " It stopped early: " + *outcome.stop_reason;
    }
    detail += " Asked " + configured->label() + ".";
    out.outcome = RunOutcome{outcome.stop_reason ? "failed" : "succeeded", detail, {}, {}, {}};
    return out;
}

}  // namespace

void set_review_after_read_hook_for_test(std::function<void()> hook) { review_after_read_hook() = std::move(hook); }

Result<RunResult> execute(storage::Connection& db, const dispatcher::StateRegistry& states,
                          const Automation& automation, std::string_view trigger,
                          std::optional<schedule::Instant> scheduled_for, const NarrativeSource& narrative,
                          schedule::Instant now) {
    const std::string run_id = TRY(store::start_run(db, automation.automation_id, trigger, scheduled_for));
    const auto anchor = parse_time(automation.last_run_at.value_or(automation.created_at)).value_or(now);
    const schedule::SystemZone zone;
    const auto plan = schedule::plan_due(automation.schedule, anchor, automation.catch_up, now, zone);
    const std::optional<schedule::Instant> next = automation.enabled ? plan.next : std::nullopt;

    Branch branch;
    const std::string_view trimmed_kind = unicode::trim_whitespace(automation.kind);
    if (automation.kind == "audit") branch = run_audit(db, narrative, now);
    else if (trimmed_kind == "conversation-review" || trimmed_kind == "review-tagging")
        branch = run_review(db, states, automation, now);
    else branch = failed(automation.kind + " is not an automation this app can run.");
    branch.outcome.next_run = next;

    TRY(store::finish_run(db, run_id, automation.automation_id, branch.outcome));
    auto listed = TRY(store::runs(db));
    for (auto& run : listed)
        if (run.run_id == run_id) return RunResult{std::move(run), std::move(branch.audit)};
    return fail("The run was recorded but could not be read back.");
}

}  // namespace talix::second_brain
