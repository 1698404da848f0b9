#include "second_brain/commands.h"

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "memory/vault/vault_commands.h"
#include "memory/vault_state.h"
#include "second_brain/rubric.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::second_brain::commands {

namespace {

using dispatcher::field;
using dispatcher::Presence;

struct Opened {
    storage::Connection db;
    schedule::Instant now;
};

// The opening steps every command on the store shares.
Result<Opened> open_call() {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    TRY(store::initialize_schema(db));
    const schedule::Instant now = clock_now();
    TRY(ensure_default_automation(db, now));
    return Opened{std::move(db), now};
}

}  // namespace

const dispatcher::RecordTable& record_table(const ReviewConsentInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {field<&ReviewConsentInput::opted_in>("optedIn", Presence::required)};
    static constexpr dispatcher::RecordTable TABLE{"ReviewConsentInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}
const dispatcher::RecordTable& record_table(const NarrativeInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&NarrativeInput::report_relative_path>("reportRelativePath", Presence::required),
        field<&NarrativeInput::narrative>("narrative", Presence::required)};
    static constexpr dispatcher::RecordTable TABLE{"NarrativeInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}
const dispatcher::RecordTable& record_table(const RunAutomationInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&RunAutomationInput::automation_id>("automationId", Presence::optional),
        field<&RunAutomationInput::narrative>("narrative", Presence::optional)};
    static constexpr dispatcher::RecordTable TABLE{"RunAutomationInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}
const dispatcher::RecordTable& record_table(const AutomationEnabledInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&AutomationEnabledInput::automation_id>("automationId", Presence::required),
        field<&AutomationEnabledInput::enabled>("enabled", Presence::required)};
    static constexpr dispatcher::RecordTable TABLE{"AutomationEnabledInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& v, ReviewConsentInput& out) { out = dispatcher::read_or_throw<ReviewConsentInput>(v); }
void from_json(const json::Value& v, NarrativeInput& out) { out = dispatcher::read_or_throw<NarrativeInput>(v); }
void from_json(const json::Value& v, RunAutomationInput& out) { out = dispatcher::read_or_throw<RunAutomationInput>(v); }
void from_json(const json::Value& v, AutomationEnabledInput& out) {
    out = dispatcher::read_or_throw<AutomationEnabledInput>(v);
}

void to_json(json::Ordered& out, const AutomationRunResult& result) {
    out = json::Ordered::object();
    out["run"] = json::Ordered(result.run);
    out["audit"] = result.audit ? json::Ordered(*result.audit) : json::Ordered(nullptr);
    out["snapshot"] = json::Ordered(result.snapshot);
}

Result<json::Ordered> read_second_brain_rubric() {
    auto parsed = json::parse_strict(rubric_document());
    if (!parsed) return fail("The audit rubric could not be read.");
    return json::Ordered(*parsed);
}

Result<AutomationsSnapshot> read_second_brain_automations() {
    auto call = TRY(open_call());
    return snapshot(call.db, call.now);
}

Result<AutomationsSnapshot> save_second_brain_automation(const SaveAutomationInput& input) {
    auto call = TRY(open_call());
    TRY(store::save_automation(call.db, input, call.now));
    return snapshot(call.db, call.now);
}

Result<AutomationsSnapshot> delete_second_brain_automation(const std::string& automation_id) {
    auto call = TRY(open_call());
    if (automation_id == DEFAULT_AUTOMATION_ID) return fail(std::string(KEEP_DEFAULT_AUDIT));
    TRY(store::delete_automation(call.db, automation_id));
    return snapshot(call.db, call.now);
}

Result<AutomationsSnapshot> set_second_brain_automation_enabled(const AutomationEnabledInput& input) {
    auto call = TRY(open_call());
    TRY(store::set_enabled(call.db, input.automation_id, input.enabled, call.now));
    return snapshot(call.db, call.now);
}

Result<AutomationsSnapshot> set_second_brain_review_consent(const ReviewConsentInput& input) {
    auto call = TRY(open_call());
    // The consent is the signed-in owner's own: a review under another
    // account never reads it.
    const auto owner = TRY(accounts::authority::current(call.db));
    if (!owner) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    TRY(store::set_review_opted_in(call.db, owner->owner_account_ref, input.opted_in, call.now));
    return snapshot(call.db, call.now);
}

Result<AutomationRunResult> run_second_brain_automation(const RunAutomationInput& input, SecondBrainHost& host) {
    auto call = TRY(open_call());
    std::string id = input.automation_id ? std::string(unicode::trim_whitespace(*input.automation_id)) : "";
    if (id.empty()) id = std::string(DEFAULT_AUTOMATION_ID);
    const Automation automation = TRY(store::automation(call.db, id));
    NarrativeSource narrative = NoNarrative{};
    if (input.narrative) narrative = NarrativeText{*input.narrative};
    auto ran = TRY(execute(call.db, *host.states, automation, "manual", std::nullopt, narrative, call.now));
    auto snap = TRY(snapshot(call.db, call.now));
    return AutomationRunResult{std::move(ran.run), std::move(ran.audit), std::move(snap)};
}

Result<std::string> append_second_brain_narrative(const NarrativeInput& input) {
    const auto vault = TRY(vault_state());
    std::string relative(unicode::trim_whitespace(input.report_relative_path));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative.rfind("audits/", 0) != 0 || relative.find("..") != std::string::npos)
        return fail(std::string(NARRATIVE_ONLY_IN_REPORTS));
    // A blank root would put the report at the file-system root.
    if (unicode::is_blank(vault.root_path))
        return fail("This account has no memory vault folder yet, so there is nothing to audit.");
    const std::string path = vault_note_path(vault.root_path, relative);
    const auto report = TRY(memory::vault::read_memory_file(path));
    const std::string text = TRY(audit::insert_narrative(report.content, input.narrative));
    // The hash read: an edit made to the report meanwhile is refused, not
    // overwritten.
    TRY(memory::vault::save_memory_file(memory::vault::MemoryFileSaveInput{path, text, report.hash}));
    return path;
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    using dispatcher::state;
    namespace lanes = dispatcher::lanes;
    dispatcher::CommandTable table;
    table.push_back(command<&read_second_brain_rubric>("read_second_brain_rubric", on_blocking_pool));
    table.push_back(command<&read_second_brain_automations>("read_second_brain_automations", on_blocking_pool));
    table.push_back(command<&save_second_brain_automation>("save_second_brain_automation", on_blocking_pool,
                                                           arg<SaveAutomationInput>("input")));
    table.push_back(command<&delete_second_brain_automation>("delete_second_brain_automation", on_blocking_pool,
                                                             arg<std::string>("automationId")));
    table.push_back(command<&set_second_brain_automation_enabled>(
        "set_second_brain_automation_enabled", on_blocking_pool, arg<AutomationEnabledInput>("input")));
    table.push_back(command<&set_second_brain_review_consent>("set_second_brain_review_consent", on_blocking_pool,
                                                              arg<ReviewConsentInput>("input")));
    table.push_back(command<&run_second_brain_automation>("run_second_brain_automation",
                                                          on_lane(lanes::SECOND_BRAIN), arg<RunAutomationInput>("input"),
                                                          state<SecondBrainHost>("secondBrain")));
    table.push_back(command<&append_second_brain_narrative>("append_second_brain_narrative", on_lane(lanes::VAULT),
                                                            arg<NarrativeInput>("input")));
    return table;
}

}  // namespace talix::second_brain::commands
