// The second brain on a real workspace (SQLite, a private keyring, account 7
// signed in): the store's history rules, the eight commands through the real
// dispatcher as the interface calls them, manual and provider-narrated
// audits against the loopback provider stand-in (HTTPS, OpenAI wire format),
// the conversation review from projected phone messages to memory's tier-2
// queue, and the worker's ticks and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/files.h"
#include "base/json.h"
#include "keyring/credential_store.h"
#include "brain_services.h"
#include "envelope_fixture.h"
#include "memory/commands/state.h"
#include "memory/vault/vault_commands.h"
#include "ondova/projection/projection.h"
#include "ruvek/integration.h"
#include "ruvek/provider/provider_standin.h"
#include "second_brain/commands.h"
#include "second_brain/provider_bridge.h"
#include "second_brain/second_brain.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/signed_in_commands.h"
#include "support/sql_elsewhere.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::second_brain {
namespace service_test {

namespace fs = std::filesystem;
using json::Value;
using ruvek::provider::testing::ProviderStandIn;
using ruvek::provider::testing::send_json;
using testing::chat_reply;

constexpr const char* CREDENTIAL_REF = "account:7:provider:openai:secret-brain";

class SecondBrain : public talix::test::SignedInCommandSuite, protected testing::BrainServices {
protected:
    void SetUp() override {
        open_workspace("talix-brain");
        if (HasFatalFailure()) return;
        m_vault = m_dir->path() / "vault";
        fs::create_directories(m_vault);
        auto configured = memory::vault::configure_memory_vault(memory::vault::MemoryVaultInput{
            std::nullopt, std::nullopt, std::nullopt, std::nullopt, m_vault.string()});
        ASSERT_TRUE(configured) << configured.error();

        set_up(m_root, 7, *m_states);
        if (HasFatalFailure()) return;
        start_dispatcher({commands::command_table()});
    }

    void TearDown() override {
        stop_worker();
        SignedInCommandSuite::TearDown();
    }

    void note(const std::string& relative, const std::string& content) {
        const fs::path path = m_vault / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }
    // A small vault with something for most checks.
    void make_vault() {
        note("README.md", "# Vault\n[me](context/about-me.md) [work](context/about-business.md)\n");
        note("context/about-me.md", "Updated: 2099-01-01\nI am a person who writes notes.\n");
        note("decisions/log.md", "## 2025-01-01 one\n**Why:** because\n");
    }
    Value ok(const std::string& command, const Value& args = Value::object()) {
        auto answer = call(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.error();
        return answer.value;
    }
    std::string refused(const std::string& command, const Value& args = Value::object()) {
        auto answer = call(command, args);
        EXPECT_FALSE(answer.ok) << command;
        return answer.error();
    }
    std::string ledger_text(const std::string& sql, const std::string& account = "account.7") {
        const auto path = m_root / "system" / "memory" / "accounts" / account / "talix.db";
        if (!fs::exists(path)) return "<no ledger>";
        auto opened = storage::Connection::open(path.string());
        if (!opened) return "<unopened>";
        auto value = opened->query_one(sql, [](const storage::Statement& r) { return r.column_optional_text(0); });
        return value && *value && **value ? ***value : "<none>";
    }
    // A phone message of account 7 projected as the listener projects it.
    void project_message(const std::string& id, const std::string& at, std::optional<std::string> text,
                         const std::string& role = "user") {
        auto e = ondova::ledger::testing::sample_envelope(1);
        e.event_id = "event." + id;
        e.entity_id = "entity." + id;
        e.revision = 1;
        e.tombstone = false;
        e.occurred_at = at;
        e.hlc.wall_time = at.substr(0, 19) + ".000Z";
        e.origin.account_ref = "account.7";
        e.origin.device_id = "device.phone";
        e.payload.domain = "conversations.messages";
        e.payload.event_type = "message.created";
        e.payload.entity_id = e.entity_id;
        Value data = {{"messageId", id}, {"conversationId", "conv.phone"}, {"role", role}};
        if (text) data["text"] = *text;
        e.payload.data = data;
        ondova::ledger::testing::seal(e, ondova::ledger::testing::test_seed());
        auto database = db();
        ASSERT_TRUE(database.exec("BEGIN IMMEDIATE"));
        auto applied = ondova::communications::apply_continuity_projection(database, e);
        ASSERT_TRUE(applied) << applied.error();
        ASSERT_TRUE(database.exec("COMMIT"));
    }
    Value save(const Value& input) { return ok("save_second_brain_automation", {{"input", input}}); }
    Value automation_named(const Value& snapshot, const std::string& name) {
        for (const auto& a : snapshot.at("automations"))
            if (a.at("name") == name) return a;
        ADD_FAILURE() << "no automation " << name;
        return Value();
    }

    fs::path m_vault;
};

// ------------------------------------------------------------------ store

TEST_F(SecondBrain, StoreKeepsTwoHundredRunsAndCountsStaleOnes) {
    auto database = db();
    ASSERT_TRUE(ensure_default_automation(database, clock_now()));
    std::string last;
    for (int i = 0; i < 201; ++i) {
        auto run = store::start_run(database, DEFAULT_AUTOMATION_ID, "manual", std::nullopt);
        ASSERT_TRUE(run);
        // Distinct start times, oldest first.
        ASSERT_TRUE(database.execute("UPDATE second_brain_automation_runs SET started_at = ?1 WHERE run_id = ?2",
                                     time_text(parse_time("2025-01-01T00:00:00Z").value() + std::chrono::minutes(i)),
                                     *run));
        ASSERT_TRUE(store::finish_run(database, *run, DEFAULT_AUTOMATION_ID, RunOutcome{"failed", "x", {}, {}, {}}));
        if (i == 0) last = *run;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM second_brain_automation_runs"), 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM second_brain_automation_runs WHERE run_id = '" + last + "'"), 0);
    EXPECT_EQ(store::runs(database)->size(), 30u);

    // A run that never finished holds the evidence at 0 once it is 24 hours
    // old.
    const auto stuck = store::start_run(database, DEFAULT_AUTOMATION_ID, "scheduled", std::nullopt);
    ASSERT_TRUE(stuck);
    const auto started = parse_time(*text("SELECT started_at FROM second_brain_automation_runs WHERE run_id = '" +
                                          *stuck + "'"));
    const auto automations = store::list_automations(database);
    ASSERT_TRUE(automations);
    struct Case {
        const char* name;
        std::chrono::hours later;
        std::uint64_t evidence;
    };
    for (const Case c : {Case{"23 hours", std::chrono::hours(23), 200}, Case{"25 hours", std::chrono::hours(25), 0}}) {
        SCOPED_TRACE(c.name);
        const auto facts = store::cadence_facts(database, *automations, *started + c.later);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->control_evidence, c.evidence);
        EXPECT_EQ(facts->distinct_run_days, 1u);
    }

    // An unreadable schedule lists as manual; runs of a vanished row name it
    // so.
    exec("INSERT INTO second_brain_automations (automation_id, name, kind, schedule_json, created_at, updated_at) "
         "VALUES ('automation.broken', 'Broken', 'audit', 'not json', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
    const auto broken = store::automation(database, "automation.broken");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->schedule_label, "Only when you ask");
    exec("DELETE FROM second_brain_automations WHERE automation_id = 'automation.second-brain-audit'");
    EXPECT_EQ(store::runs(database)->front().automation_name, "Removed automation");
    EXPECT_FALSE(store::review_opted_in(database, "account.7"));
    exec("INSERT INTO second_brain_settings VALUES ('review.consent/account.7', 'true', 'x')");
    EXPECT_FALSE(store::review_opted_in(database, "account.7"));
}

// A process stopped inside finish_run leaves what its earlier statements
// wrote: stopped before the first, the run stays "running", and once it is
// more than 24 hours old (an injected clock) it holds the control evidence
// at 0; stopped after the first, the run is closed but the automation does
// not show it yet.
TEST_F(SecondBrain, AChildStoppedInsideFinishRunLeavesItsEarlierStatements) {
    struct Case {
        const char* failpoint;
        const char* run_outcome;
        std::optional<std::string> last_outcome;
    };
    const Case cases[] = {
        {"second_brain.finish_run.begin", "running", std::nullopt},
        {"second_brain.finish_run.run_closed", "succeeded", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoint);
        exec("DELETE FROM second_brain_automation_runs");
        const auto stopped = talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_SECOND_BRAIN_CRASH_HELPER)},
                                                           c.failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(text("SELECT outcome FROM second_brain_automation_runs"), c.run_outcome);
        EXPECT_EQ(text("SELECT last_outcome FROM second_brain_automations WHERE automation_id = "
                       "'automation.second-brain-audit'"),
                  c.last_outcome);
    }
    // The first case's run, still "running", beside a finished one.
    exec("DELETE FROM second_brain_automation_runs");
    ASSERT_TRUE(talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_SECOND_BRAIN_CRASH_HELPER)},
                                              "second_brain.finish_run.begin", failpoint::Action::exit));
    exec("INSERT INTO second_brain_automation_runs (run_id, automation_id, trigger, started_at, finished_at, outcome) "
         "VALUES ('automation-run-done', 'automation.second-brain-audit', 'manual', '2020-01-01T00:00:00Z', "
         "'2020-01-01T00:00:01Z', 'failed')");
    auto database = db();
    const auto automations = store::list_automations(database);
    ASSERT_TRUE(automations);
    const auto started = parse_time(*text("SELECT started_at FROM second_brain_automation_runs WHERE outcome = 'running'"));
    ASSERT_TRUE(started);
    EXPECT_EQ(store::cadence_facts(database, *automations, *started + std::chrono::hours(1))->control_evidence, 1u);
    EXPECT_EQ(store::cadence_facts(database, *automations, *started + std::chrono::hours(25))->control_evidence, 0u);
}

// --------------------------------------------------------------- commands

TEST_F(SecondBrain, CommandsKeepTheDefaultAuditAndRefuseBadInput) {
    const Value snapshot = ok("read_second_brain_automations");
    ASSERT_EQ(snapshot.at("automations").size(), 1u);
    const Value& audit = snapshot.at("automations")[0];
    EXPECT_EQ(audit.at("automationId"), "automation.second-brain-audit");
    EXPECT_EQ(audit.at("schedule"), (Value{{"kind", "manual"}}));
    EXPECT_EQ(audit.at("scheduleLabel"), "Only when you ask");
    EXPECT_EQ(audit.at("nextRunAt"), nullptr);
    EXPECT_EQ(snapshot.at("vaultReady"), true);
    EXPECT_EQ(snapshot.at("vaultDetail"), "Reading " + m_vault.string() + ".");
    EXPECT_EQ(snapshot.at("rubricVersion"), "four-cs-v2-talix-1");
    EXPECT_EQ(ok("read_second_brain_rubric").at("version"), "four-cs-v2-talix-1");

    const Value daily = {{"kind", "daily"}, {"hour", 9}, {"minute", 0}};
    std::string name120, name121;
    for (int i = 0; i < 120; ++i) name120 += "\xc3\xa9";  // 120 two-byte characters
    name121 = name120 + "e";
    struct Case {
        const char* name;
        Value input;
        std::string sentence;  // empty: saved
    };
    const std::vector<Case> cases = {
        {"120 characters", {{"name", name120}, {"kind", "audit"}, {"schedule", daily}}, ""},
        {"121 characters", {{"name", name121}, {"kind", "audit"}, {"schedule", daily}},
         "Automation names stay under 120 characters."},
        {"blank name", {{"name", "  "}, {"kind", "audit"}, {"schedule", daily}},
         "Give the automation a name you will recognise later."},
        {"Audit", {{"name", "A"}, {"kind", "Audit"}, {"schedule", daily}}, "Audit is not an automation this app can run."},
        {"blank kind", {{"name", "A"}, {"kind", "  "}, {"schedule", daily}}, " is not an automation this app can run."},
        {"no minute", {{"name", "A"}, {"kind", "audit"}, {"schedule", {{"kind", "daily"}, {"hour", 9}}}},
         "missing field `minute`"},
        {"hourly", {{"name", "A"}, {"kind", "audit"}, {"schedule", {{"kind", "hourly"}}}}, "unknown schedule kind"},
        {"weekday 7 hour 24",
         {{"name", "A"}, {"kind", "audit"}, {"schedule", {{"kind", "weekly"}, {"weekday", 7}, {"hour", 24}, {"minute", 0}}}},
         "Choose a day from Monday to Sunday."},
        {"169 hours", {{"name", "A"}, {"kind", "audit"}, {"schedule", {{"kind", "everyHours"}, {"hours", 169}, {"minute", 0}}}},
         "An interval schedule runs between every hour and every week."},
        {"unknown id", {{"automationId", "automation.none"}, {"name", "A"}, {"kind", "audit"}, {"schedule", daily}},
         "That automation no longer exists."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = count("SELECT COUNT(*) FROM second_brain_automations");
        auto answer = call("save_second_brain_automation", {{"input", c.input}});
        if (c.sentence.empty()) {
            EXPECT_TRUE(answer.ok) << answer.error();
        } else {
            ASSERT_FALSE(answer.ok);
            EXPECT_NE(answer.error().find(c.sentence), std::string::npos) << answer.error();
            EXPECT_EQ(count("SELECT COUNT(*) FROM second_brain_automations"), before);
        }
    }
    // A blank identifier creates; review-tagging is stored as a review; both
    // switches default on; an enabled daily automation has a next run.
    const Value saved = save({{"automationId", "   "}, {"name", "  Review  "}, {"kind", "review-tagging"}, {"schedule", daily}});
    const Value review = automation_named(saved, "Review");
    EXPECT_EQ(review.at("kind"), "conversation-review");
    EXPECT_EQ(review.at("enabled"), true);
    EXPECT_EQ(review.at("catchUp"), true);
    EXPECT_TRUE(review.at("nextRunAt").is_string());
    EXPECT_EQ(saved.at("nextWakeAt"), review.at("nextRunAt"));

    EXPECT_EQ(refused("delete_second_brain_automation", {{"automationId", "automation.second-brain-audit"}}),
              "The audit itself stays. Set its schedule to \"Only when you ask\" to stop it running.");
    EXPECT_EQ(refused("delete_second_brain_automation", {{"automationId", "automation.none"}}),
              "That automation no longer exists.");
    EXPECT_NE(refused("set_second_brain_automation_enabled", {{"input", {{"automationId", "x"}}}}).find("enabled"),
              std::string::npos);
    const Value off = ok("set_second_brain_automation_enabled",
                         {{"input", {{"automationId", review.at("automationId")}, {"enabled", false}, {"extra", 1}}}});
    EXPECT_EQ(automation_named(off, "Review").at("nextRunAt"), nullptr);
    // The earliest enabled one is the daily automation of 120 characters.
    EXPECT_EQ(off.at("nextWakeAt"), automation_named(off, name120).at("nextRunAt"));
    const Value gone = ok("delete_second_brain_automation", {{"automationId", review.at("automationId")}});
    EXPECT_EQ(gone.at("automations").size(), 2u);
}

TEST_F(SecondBrain, SnapshotSaysWhatTheVaultAllows) {
    struct Case {
        const char* name;
        std::string root;
        std::string kind;
        bool ready;
        std::string detail;
        std::string shown_root;
    };
    const std::string blanked = "  " + m_vault.string() + "  ";
    const std::vector<Case> cases = {
        {"blanks kept", blanked, "local_folder", true, "Reading " + blanked + ".", blanked},
        {"blank root", "   ", "local_folder", false,
         "Choose a memory vault folder in Memory and the audit has something to read.", ""},
        {"blank attached root", "", "attached_machine", false,
         "Choose a memory vault folder in Memory and the audit has something to read.", ""},
        {"attached machine", "/srv/vault", "attached_machine", false,
         "This vault lives on an attached machine. The audit reads a local folder, so it cannot run against it yet.",
         "/srv/vault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE memory_vault SET root_path = '" + c.root + "', connector_kind = '" + c.kind + "' WHERE id = 'default'");
        const Value snapshot = ok("read_second_brain_automations");
        EXPECT_EQ(snapshot.at("vaultReady"), c.ready);
        EXPECT_EQ(snapshot.at("vaultDetail"), c.detail);
        EXPECT_EQ(snapshot.at("vaultRootPath"), c.shown_root);
    }
    // An audit of the attached vault fails with its sentence and writes no report.
    const Value run = ok("run_second_brain_automation", {{"input", Value::object()}}).at("run");
    EXPECT_EQ(run.at("outcome"), "failed");
    EXPECT_EQ(run.at("detail"),
              "This account's vault is on an attached machine. The audit reads a local folder, so it cannot run against "
              "it yet.");
}

// Consent given under one account is never another account's consent.
TEST_F(SecondBrain, ConsentBelongsToTheSignedInAccount) {
    EXPECT_EQ(ok("set_second_brain_review_consent", {{"input", {{"optedIn", true}}}}).at("reviewOptedIn"), true);
    sign_in(8);
    EXPECT_EQ(ok("read_second_brain_automations").at("reviewOptedIn"), false);
    sign_out();
    EXPECT_EQ(refused("set_second_brain_review_consent", {{"input", {{"optedIn", true}}}}),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
}

// ------------------------------------------------------------------ audits

TEST_F(SecondBrain, ManualAuditWritesTheDatedReport) {
    make_vault();
    for (const Value& input : {Value::object(), Value{{"automationId", nullptr}}, Value{{"automationId", "   "}}}) {
        SCOPED_TRACE(input.dump());
        const Value result = ok("run_second_brain_automation", {{"input", input}});
        const Value& run = result.at("run");
        EXPECT_EQ(run.at("trigger"), "manual");
        EXPECT_EQ(run.at("scheduledFor"), nullptr);
        EXPECT_EQ(run.at("outcome"), "succeeded");
        const Value& audit = result.at("audit");
        const std::string relative = audit.at("reportRelativePath");
        EXPECT_EQ(run.at("reportPath"), relative);
        EXPECT_EQ(audit.at("reportPath"), m_vault.string() + "/" + relative);
        EXPECT_TRUE(fs::exists(m_vault / relative));
        EXPECT_EQ(audit.at("narrativeIncluded"), false);
        EXPECT_EQ(run.at("detail"), audit.at("spokenSummary"));
        EXPECT_EQ(run.at("score"), audit.at("finalScore"));
        bool listed = false;
        for (const auto& r : result.at("snapshot").at("runs")) listed = listed || r.at("runId") == run.at("runId");
        EXPECT_TRUE(listed);
    }
    EXPECT_TRUE(requests().empty());  // a manual run never asks a provider

    // A narrative given with the run goes in; the add-narrative command
    // replaces it directly before the closing heading.
    const Value with_text = ok("run_second_brain_automation", {{"input", {{"narrative", " Steady. "}}}});
    const std::string relative = with_text.at("audit").at("reportRelativePath");
    EXPECT_EQ(with_text.at("audit").at("narrativeIncluded"), true);
    const std::string path = ok("append_second_brain_narrative",
                                {{"input", {{"reportRelativePath", "audits\\" + relative.substr(7)}, {"narrative", "Better."}}}});
    EXPECT_EQ(path, m_vault.string() + "/" + relative);
    auto report = talix::test::read_text_file(path);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->find("Steady."), std::string::npos);
    EXPECT_NE(report->find("## In other words\n\nBetter.\n\nWritten by the configured provider from the table above. "
                           "The scores are not its work.\n\n## Scope and limits"),
              std::string::npos);

    for (const char* bad : {"notes/audit.md", "../audits/x.md", "audits/../x.md", "Audits/x.md", "audits"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(refused("append_second_brain_narrative", {{"input", {{"reportRelativePath", bad}, {"narrative", "n"}}}}),
                  "A narrative only ever goes into an audit report.");
    }
    EXPECT_EQ(refused("run_second_brain_automation", {{"input", {{"automationId", "automation.none"}}}}),
              "That automation no longer exists.");
}

// Regression: a second audit on the same day rewrote the report and the
// owner's narrative added to the first was gone. The narrative is carried
// into the new report; a report changed in any other way since the audit
// wrote it is kept in a file of its own before it is replaced.
TEST_F(SecondBrain, ASecondAuditOfTheDayKeepsWhatTheOwnerAdded) {
    make_vault();
    const Value first = ok("run_second_brain_automation", {{"input", Value::object()}});
    const std::string relative = first.at("audit").at("reportRelativePath");
    const fs::path report = m_vault / relative;
    auto kept_files = [&] {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(report.parent_path()))
            if (entry.path().filename().string().find(".kept-") != std::string::npos) out.push_back(entry.path());
        return out;
    };
    ok("append_second_brain_narrative",
       {{"input", {{"reportRelativePath", relative}, {"narrative", "Owner note: the suppliers folder is new."}}}});

    // Again the same day, without and with a narrative of its own.
    for (const Value& input : {Value::object(), Value{{"narrative", "Steady."}}}) {
        SCOPED_TRACE(input.dump());
        const Value again = ok("run_second_brain_automation", {{"input", input}});
        ASSERT_EQ(again.at("run").at("outcome"), "succeeded") << again.at("run").at("detail");
        EXPECT_EQ(again.at("audit").at("reportRelativePath"), relative);
        EXPECT_EQ(again.at("audit").at("narrativeIncluded"), true);
        auto text = talix::test::read_text_file(report);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("## In other words\n\nOwner note: the suppliers folder is new."), std::string::npos)
            << *text;
        // Only the narrative changed: nothing needed keeping aside.
        EXPECT_TRUE(kept_files().empty());
    }
    auto text = talix::test::read_text_file(report);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Owner note: the suppliers folder is new.\n\nSteady."), std::string::npos) << *text;

    // An edit outside the narrative (made in another editor) is kept aside
    // byte for byte, and the narrative still travels on.
    const std::string edited = *text + "\nMy own line.\n";
    ASSERT_TRUE(files::atomic_write(report, edited));
    const Value third = ok("run_second_brain_automation", {{"input", Value::object()}});
    ASSERT_EQ(third.at("run").at("outcome"), "succeeded") << third.at("run").at("detail");
    const auto kept = kept_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(talix::test::read_text_file(kept[0]).value_or(""), edited);
    EXPECT_NE(talix::test::read_text_file(report).value_or("").find("Owner note: the suppliers folder is new."),
              std::string::npos);

    // Regression: a copy kept in the same second as an earlier one took its
    // name and replaced it. Every name this audit could take by its clock
    // is taken already; each stays as it was and the new copy finds its own.
    const std::string stem = report.string().substr(0, report.string().size() - 3) + ".kept-";
    std::vector<std::pair<fs::path, std::string>> taken;
    const auto start = std::chrono::system_clock::now();
    for (int s = -1; s <= 60; ++s) {
        const std::time_t at = std::chrono::system_clock::to_time_t(start + std::chrono::seconds(s));
        std::tm utc{};
        gmtime_r(&at, &utc);
        char stamp[16] = {};
        std::strftime(stamp, sizeof stamp, "%H%M%SZ", &utc);
        const fs::path name = stem + stamp + ".md";
        if (fs::exists(name)) continue;
        taken.emplace_back(name, "copy kept at " + std::string(stamp) + "\n");
        ASSERT_TRUE(files::atomic_write(name, taken.back().second));
    }
    const std::string edited_again = talix::test::read_text_file(report).value_or("") + "\nAnother line.\n";
    ASSERT_TRUE(files::atomic_write(report, edited_again));
    const Value fourth = ok("run_second_brain_automation", {{"input", Value::object()}});
    ASSERT_EQ(fourth.at("run").at("outcome"), "succeeded") << fourth.at("run").at("detail");
    for (const auto& [name, content] : taken) EXPECT_EQ(talix::test::read_text_file(name).value_or(""), content);
    std::vector<fs::path> holding_edit;
    for (const auto& file : kept_files())
        if (talix::test::read_text_file(file).value_or("") == edited_again) holding_edit.push_back(file);
    ASSERT_EQ(holding_edit.size(), 1u);
    EXPECT_TRUE(holding_edit[0].filename().string().ends_with("-2.md")) << holding_edit[0];
    EXPECT_EQ(kept_files().size(), 1 + taken.size() + 1);
}

// Regression: a stored root ending in slashes still gives one "/" before
// audits/; and a blank root let the narrative land at the file-system root.
TEST_F(SecondBrain, ReportsGoUnderTheTrimmedRootAndABlankRootIsRefused) {
    make_vault();
    exec("UPDATE memory_vault SET root_path = '" + m_vault.string() + "//' WHERE id = 'default'");
    const Value result = ok("run_second_brain_automation", {{"input", Value::object()}});
    ASSERT_EQ(result.at("run").at("outcome"), "succeeded") << result.at("run").at("detail");
    const std::string relative = result.at("audit").at("reportRelativePath");
    EXPECT_EQ(result.at("audit").at("reportPath"), m_vault.string() + "/" + relative);
    EXPECT_TRUE(fs::exists(m_vault / relative));

    exec("UPDATE memory_vault SET root_path = '   ' WHERE id = 'default'");
    EXPECT_EQ(refused("append_second_brain_narrative",
                      {{"input", {{"reportRelativePath", relative}, {"narrative", "n"}}}}),
              "This account has no memory vault folder yet, so there is nothing to audit.");
    const Value blank = ok("run_second_brain_automation", {{"input", Value::object()}});
    EXPECT_EQ(blank.at("run").at("outcome"), "failed");
    EXPECT_EQ(blank.at("run").at("detail"), "This account has no memory vault folder yet, so there is nothing to audit.");
    EXPECT_EQ(blank.at("audit"), nullptr);
    EXPECT_EQ(blank.at("snapshot").at("vaultDetail"),
              "Choose a memory vault folder in Memory and the audit has something to read.");
}

TEST_F(SecondBrain, ScheduledAuditsAskTheProviderForANarrative) {
    make_vault();
    auto database = db();
    ASSERT_TRUE(ensure_default_automation(database, clock_now()));
    auto automation = store::automation(database, DEFAULT_AUTOMATION_ID);
    ASSERT_TRUE(automation);
    struct Case {
        const char* name;
        std::function<void(talix::test::HttpExchange&)> reply;
        std::chrono::milliseconds timeout;
        bool included;
        std::string detail_part;
    };
    const std::vector<Case> cases = {
        {"narrative",
         [](talix::test::HttpExchange& e) { send_json(e, 200, chat_reply("# Heading\nIt is working.\n\nFix one thing.")); },
         PROVIDER_TIMEOUT, true, ""},
        {"fenced envelope", [](talix::test::HttpExchange& e) { send_json(e, 200, chat_reply("```json\n{}\n```")); },
         PROVIDER_TIMEOUT, false, " had nothing to add, so the report stands as scored."},
        {"HTTP 500", [](talix::test::HttpExchange& e) { send_json(e, 500, R"({"error":{"message":"boom"}})"); },
         PROVIDER_TIMEOUT, false, "The narrative was skipped: "},
        {"stall past the time-out",
         [](talix::test::HttpExchange& e) {
             e.pause(std::chrono::seconds(5));
             send_json(e, 200, chat_reply("late"));
         },
         std::chrono::milliseconds(300), false, "The narrative was skipped: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.reply);
        auto provider = ConfiguredProvider::from_app(*m_states, c.timeout);
        ASSERT_TRUE(provider) << provider.error();
        EXPECT_EQ(provider->label(), "openai \u00b7 " + provider->model());
        auto ran = execute(database, *m_states, *automation, "scheduled", clock_now(), NarrativeFromProvider{&*provider},
                           clock_now());
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_TRUE(ran->audit);
        EXPECT_EQ(ran->run.outcome, "succeeded");
        EXPECT_EQ(ran->audit->narrative_included, c.included);
        auto report = talix::test::read_text_file(ran->audit->report_path);
        ASSERT_TRUE(report);
        if (c.included) {
            EXPECT_NE(report->find("## In other words\n\nIt is working. Fix one thing.\n"), std::string::npos);
            EXPECT_FALSE(ran->audit->narrative_detail);
        } else {
            EXPECT_EQ(report->find("## In other words"), std::string::npos);
            ASSERT_TRUE(ran->audit->narrative_detail);
            EXPECT_NE(ran->audit->narrative_detail->find(c.detail_part), std::string::npos) << *ran->audit->narrative_detail;
            EXPECT_EQ(*ran->run.detail, ran->audit->spoken_summary + " " + *ran->audit->narrative_detail);
        }
    }
    // The request named the economy model of the API-key connection and
    // carried the fixed system text.
    const auto body = json::parse_strict(requests().front());
    ASSERT_TRUE(body);
    EXPECT_NE(body->at("model"), "my-chat-model");
    EXPECT_EQ(body->at("messages")[0].at("role"), "system");

    // No provider: the build's reason is the narrative's.
    m_provider_state.configured = false;
    auto none = ConfiguredProvider::from_app(*m_states);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "No provider is connected, so nothing was asked. Connect one in Settings \u203a Providers \u203a TALIX Core.");
    m_provider_state = {true, "openai", "api_key", "Verified", true, "m", std::string(CREDENTIAL_REF)};
    EXPECT_EQ(ConfiguredProvider::from_app(*m_states).error(),
              "The connected provider (openai) has not passed verification, so nothing was asked. Reconnect it in "
              "Settings \u203a Providers \u203a TALIX Core.");
    m_provider_state = {true, "openai", "api_key", "verified", true, "  ", std::string(CREDENTIAL_REF)};
    EXPECT_EQ(ConfiguredProvider::from_app(*m_states).error(),
              "No model is selected for TALIX Core, so nothing was asked. Choose one in Settings \u203a Providers "
              "\u203a TALIX Core.");
    sign_out();
    EXPECT_EQ(ConfiguredProvider::from_app(*m_states).error(),
              "The connected provider could not be read: account_authority_denied: sign in with a confirmed Corvantis "
              "account before continuity operations");
    dispatcher::StateRegistry empty;
    EXPECT_EQ(ConfiguredProvider::from_app(empty).error(),
              "TALIX Core is not running in this session, so no provider was asked.");
}

// ------------------------------------------------------------------ review

TEST_F(SecondBrain, ReviewQueuesQuotedFactsForTheOwnersMemory) {
    const Value saved = save({{"name", "Review"}, {"kind", "conversation-review"}, {"schedule", {{"kind", "manual"}}}});
    const std::string id = automation_named(saved, "Review").at("automationId");
    const Value args = {{"input", {{"automationId", id}}}};
    EXPECT_EQ(ok("run_second_brain_automation", args).at("run").at("detail"),
              "Reviewing conversations is off. Turn it on in Settings \u203a Second brain and this will start on its own.");
    ok("set_second_brain_review_consent", {{"input", {{"optedIn", true}}}});

    // Regression: forty messages without text in a row held the cursor, so
    // every run said nothing new had been said.
    for (int i = 0; i < 40; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-03-01T10:%02d:%02dZ", i / 60, i % 60);
        project_message(fmt::format("m.{:03}", i), stamp, std::nullopt);
    }
    const std::string said = "I always plan my week on Sunday evenings with a paper notebook.";
    project_message("m.100", "2026-03-01T11:00:00Z", said);
    const Value first = ok("run_second_brain_automation", args);
    EXPECT_EQ(first.at("run").at("outcome"), "succeeded");
    EXPECT_EQ(first.at("run").at("detail").get<std::string>().substr(0, 48),
              "Nothing new has been said since the last review.");
    EXPECT_TRUE(requests().empty());

    reply_text(R"(Here: {"claims":[{"id":"m.100","claim":"Plans the week on Sundays.","quote":"plan my week on Sunday evenings","confidence":"high"}]})");
    const Value second = ok("run_second_brain_automation", args);
    const std::string detail = second.at("run").at("detail");
    EXPECT_EQ(detail.substr(0, 68), "Read 1 turn in 1 batch, queued 1 claim for memory to weigh up. Asked");
    EXPECT_EQ(second.at("run").at("outcome"), "succeeded");
    EXPECT_EQ(ledger_text("SELECT COUNT(*) FROM memory_node_cognition_tasks"), "1");
    EXPECT_EQ(ledger_text("SELECT agent_id || '/' || role FROM memory_node_cognition_tasks"),
              "second-brain-review.external/user");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_NE(requests()[0].find("--- message m.100 \u00b7 them \u00b7 2026-03-01T11:00:00Z ---"), std::string::npos);

    const Value third = ok("run_second_brain_automation", args);
    EXPECT_EQ(third.at("run").at("detail").get<std::string>().substr(0, 48),
              "Nothing new has been said since the last review.");
    EXPECT_EQ(ledger_text("SELECT COUNT(*) FROM memory_node_cognition_tasks"), "1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM second_brain_review_cursor WHERE owner_account_ref = 'account.7' AND "
                    "last_message_id = 'm.100'"),
              1);
}

// Regression: the turns were read for whoever was signed in and their claims
// queued for the account captured before, so a switch in between put one
// account's words into another's memory. A change of the signed-in account
// after the read skips the run and queues nothing anywhere.
TEST_F(SecondBrain, AnAccountSwitchAfterReadingTheTurnsQueuesNothing) {
    const Value saved = save({{"name", "Review"}, {"kind", "conversation-review"}, {"schedule", {{"kind", "manual"}}}});
    const Value args = {{"input", {{"automationId", automation_named(saved, "Review").at("automationId")}}}};
    ok("set_second_brain_review_consent", {{"input", {{"optedIn", true}}}});
    project_message("m.1", "2026-03-01T11:00:00Z", "I always plan my week on Sunday evenings with a paper notebook.");
    const std::string answer =
        R"({"claims":[{"id":"m.1","claim":"Plans the week on Sundays.","quote":"plan my week on Sunday evenings","confidence":"high"}]})";

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string detail;
    };
    const std::string skipped_prefix = "No account is signed in, so nothing was reviewed: ";
    const std::vector<Case> cases = {
        {"another account signs in", [this] { sign_in(8); },
         skipped_prefix + std::string(accounts::authority::AUTHORITY_CHANGED)},
        {"the account signs out", [this] { sign_out(); },
         skipped_prefix + std::string(accounts::authority::NO_ACTIVE_ACCOUNT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_text(answer);
        int passed = 0;
        set_review_after_read_hook_for_test([&] {
            ++passed;
            c.change();
        });
        const Value run = ok("run_second_brain_automation", args).at("run");
        set_review_after_read_hook_for_test({});
        EXPECT_EQ(passed, 1);
        EXPECT_EQ(run.at("outcome"), "skipped");
        EXPECT_EQ(run.at("detail"), c.detail);
        for (const char* account : {"account.7", "account.8"}) {
            SCOPED_TRACE(account);
            const std::string queued = ledger_text("SELECT COUNT(*) FROM memory_node_cognition_tasks", account);
            EXPECT_TRUE(queued == "0" || queued == "<no ledger>") << queued;
        }
        EXPECT_TRUE(requests().empty());
        EXPECT_EQ(count("SELECT COUNT(*) FROM second_brain_review_cursor"), 0);
        sign_in(7);
        clear_replies();
    }

    // Back under account 7 with nothing in between, the same turn is
    // reviewed and its claim queued for account 7 alone.
    reply_text(answer);
    const Value run = ok("run_second_brain_automation", args).at("run");
    EXPECT_EQ(run.at("outcome"), "succeeded") << run.at("detail");
    EXPECT_EQ(ledger_text("SELECT COUNT(*) FROM memory_node_cognition_tasks"), "1");
    const std::string other = ledger_text("SELECT COUNT(*) FROM memory_node_cognition_tasks", "account.8");
    EXPECT_TRUE(other == "0" || other == "<no ledger>") << other;
}

TEST_F(SecondBrain, ReviewAnswersThatMissTheirEvidenceFailTheRun) {
    const Value saved = save({{"name", "Review"}, {"kind", " conversation-review "}, {"schedule", {{"kind", "manual"}}}});
    const Value args = {{"input", {{"automationId", automation_named(saved, "Review").at("automationId")}}}};
    ok("set_second_brain_review_consent", {{"input", {{"optedIn", true}}}});
    project_message("m.1", "2026-03-01T11:00:00Z", "I always plan my week on Sunday evenings with a paper notebook.");
    reply_text("I could not find anything.");
    const Value run = ok("run_second_brain_automation", args).at("run");
    EXPECT_EQ(run.at("outcome"), "failed");
    const std::string detail = run.at("detail");
    EXPECT_NE(detail.find("Read 1 turn in 1 batch, queued 0 claims for memory to weigh up. 1 answer did not match its "
                          "evidence and was dropped. It stopped early: The reply was not a JSON object. Asked openai"),
              std::string::npos)
        << detail;
    // Signed out: the provider cannot be read, so the run is skipped.
    sign_out();
    const Value skipped = ok("run_second_brain_automation", args).at("run");
    EXPECT_EQ(skipped.at("outcome"), "skipped");
}

// ------------------------------------------------------------------ worker

TEST_F(SecondBrain, WorkerTicksWatchesWaitsForAVaultAndStops) {
    tick(*m_states);
    EXPECT_EQ(worker_status(), "watching");

    // A daily audit whose time has come, with no vault folder: nothing runs,
    // the next run time stays, and the status says why.
    exec("UPDATE memory_vault SET root_path = '' WHERE id = 'default'");
    exec("INSERT INTO second_brain_automations (automation_id, name, kind, schedule_json, enabled, catch_up, "
         "next_run_at, created_at, updated_at) VALUES ('automation.due', 'Due', 'audit', "
         "'{\"kind\":\"everyHours\",\"hours\":1,\"minute\":0}', 1, 1, 'kept', '2020-01-01T00:00:00Z', "
         "'2020-01-01T00:00:00Z')");
    tick(*m_states);
    EXPECT_EQ(worker_status(), "waiting for a vault");
    EXPECT_EQ(count("SELECT COUNT(*) FROM second_brain_automation_runs"), 0);
    EXPECT_EQ(text("SELECT next_run_at FROM second_brain_automations WHERE automation_id = 'automation.due'"), "kept");

    // Once the vault is ready the next tick runs it as a catch-up, with no
    // provider narrative asked for by name but through the configured one.
    make_vault();
    exec("UPDATE memory_vault SET root_path = '" + m_vault.string() + "' WHERE id = 'default'");
    tick(*m_states);
    EXPECT_EQ(worker_status(), "ran");
    EXPECT_EQ(text("SELECT trigger || '/' || outcome FROM second_brain_automation_runs"), "catch-up/succeeded");
    EXPECT_EQ(requests().size(), 1u);

    // The thread: its first tick runs at once; stopping ends it.
    exec("DELETE FROM second_brain_automations WHERE automation_id = 'automation.due'");
    set_worker_status("starting");
    start_worker(*m_states, std::chrono::hours(1));
    for (int i = 0; i < 2000 && worker_status() == "starting"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(worker_status(), "watching");
    stop_worker();
    // Stopped, it can be started again (and stopped by TearDown).
    set_worker_status("starting");
    start_worker(*m_states, std::chrono::hours(1));
    for (int i = 0; i < 2000 && worker_status() == "starting"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(worker_status(), "watching");
}

// The tick skips the schema script and the listing while nobody writes the
// workspace: a table or the index dropped by another connection or another
// process after some idle ticks is made again by the next tick, and the
// tick reads on.
TEST_F(SecondBrain, ATickMakesAgainWhatAnotherConnectionDropped) {
    struct Case {
        const char* drop;
        const char* object;
        bool from_another_process;
    };
    const Case cases[] = {
        {"DROP TABLE second_brain_automations", "second_brain_automations", false},
        {"DROP INDEX second_brain_runs_started", "second_brain_runs_started", false},
        {"DROP TABLE second_brain_automation_runs", "second_brain_automation_runs", false},
        {"DROP TABLE second_brain_settings", "second_brain_settings", false},
        {"DROP TABLE second_brain_review_cursor", "second_brain_review_cursor", false},
        {"DROP TABLE second_brain_automations", "second_brain_automations", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop + std::string(c.from_another_process ? " (another process)" : ""));
        for (int i = 0; i < 3; ++i) tick(*m_states);
        EXPECT_EQ(worker_status(), "watching");
        const std::string database = workspace::database_path(m_root).string();
        if (c.from_another_process) {
            ::talix::test::commit_in_another_process(database, c.drop);
        } else {
            auto other = storage::Connection::open(database);
            ASSERT_TRUE(other) << other.error();
            ASSERT_TRUE(other->exec(c.drop));
        }
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sqlite_schema WHERE name = '") + c.object + "'"), 0);
        tick(*m_states);
        EXPECT_EQ(worker_status(), "watching");
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('second_brain_automations', "
                        "'second_brain_automation_runs', 'second_brain_runs_started', 'second_brain_settings', "
                        "'second_brain_review_cursor')"),
                  5);
    }
}

}  // namespace service_test
}  // namespace talix::second_brain
