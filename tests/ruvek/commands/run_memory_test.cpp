// The memory a Ruvek run carries, through the real dispatcher: the account's
// production memory state (session validator, transition lock, keyring field
// cipher) bound to the signed-in account, the run threads on the scripted
// provider, and the memory commands beside Ruvek's so the test reads the
// trace and governs facts as the interface does. What a run captured and
// queued is read back from the account's ledger file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "memory/commands/command_table.h"
#include "memory/commands/state.h"
#include "memory/identity/command_table.h"
#include "memory/node/capture.h"
#include "memory/node/card_request.h"
#include "ruvek/commands/run_fixture.h"
#include "ruvek/commands/run_memory.h"
#include "storage/sqlite.h"
#include "support/credential_fresh_samples.h"
#include "support/credential_samples.h"
#include "support/file_text.h"

namespace talix::ruvek::commands::test {
namespace run_memory_test {

constexpr std::string_view SAM_LINE = "- Preferred name: Sam (from ruvek chat; high confidence)";
constexpr std::string_view UNAVAILABLE_LINE = "TALIX Node canonical store unavailable";

class RunMemory : public RunCommands {
protected:
    std::shared_ptr<memory::commands::MemoryCommandState> make_memory() override { return production_memory(); }
    std::vector<dispatcher::CommandTable> tables() override {
        return {command_table(), memory::commands::command_table(), memory::documents::command_table()};
    }

    // A query on account `account_id`'s ledger file.
    std::string ledger_text(std::int64_t account_id, const std::string& sql) {
        const auto path =
            m_root / "system" / "memory" / "accounts" / ("account." + std::to_string(account_id)) / "talix.db";
        if (!std::filesystem::exists(path)) return "<no ledger>";
        auto opened = storage::Connection::open(path.string());
        EXPECT_TRUE(opened) << opened.error();
        if (!opened) return {};
        auto value = opened->query_one(sql, [](const storage::Statement& r) { return r.column_optional_text(0); });
        EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error());
        return value && *value && **value ? ***value : "<none>";
    }

    // A turn (its run stops at the snapshot gate after its memory work),
    // then a retry of it that reaches the provider; the request the
    // provider saw, as its JSON text.
    std::string provider_request_after_turn(const std::string& content) {
        const std::size_t before = m_provider->request_count();
        const std::string failed = failed_turn(content);
        if (failed.empty()) return {};
        m_provider->push_all({answer("Noted.")});
        auto retry = call("retry_ruvek_run", {{"runId", failed}});
        EXPECT_TRUE(retry.ok) << retry.error();
        if (!retry.ok) return {};
        const std::string run_id = retry.value["run"]["runId"].get<std::string>();
        settle(run_id);
        EXPECT_EQ(status_of(run_id), "completed");
        EXPECT_EQ(m_provider->request_count(), before + 1);
        if (m_provider->request_count() != before + 1) return {};
        return m_provider->requests().back().dump();
    }
};

TEST_F(RunMemory, AStatedNameIsCapturedAndTheNextRunCarriesItInItsCardWithATrace) {
    const std::string request = provider_request_after_turn("Call me Sam");
    // The turn's run captured the fact for the signed-in account.
    EXPECT_EQ(ledger_text(7, "SELECT json_extract(data_json, '$.value') FROM memory_records "
                             "WHERE memory_id = 'profile_fact:preferred_name'"),
              "Sam");
    // The retried run's card holds it, under its heading, instead of the
    // fixed unavailable card.
    EXPECT_NE(request.find("Persisted user profile"), std::string::npos) << request;
    EXPECT_NE(request.find(SAM_LINE), std::string::npos) << request;
    EXPECT_NE(request.find("- status: local TALIX Node memory available"), std::string::npos);
    // No model ranking was asked for.
    EXPECT_EQ(request.find("- provider-compute"), std::string::npos);
    EXPECT_EQ(request.find(UNAVAILABLE_LINE), std::string::npos);
    // A short message is not queued for tier-2.
    EXPECT_EQ(ledger_text(7, "SELECT COUNT(*) FROM memory_node_cognition_tasks"), "0");

    auto trace = call("read_memory_injection_trace");
    ASSERT_TRUE(trace.ok) << trace.error();
    ASSERT_TRUE(trace.value.is_object()) << trace.value.dump();
    EXPECT_EQ(trace.value["agentId"], "ruvek");
    EXPECT_EQ(trace.value["agentName"], "Ruvek");
    EXPECT_EQ(trace.value["runtimeKind"], "native_ruvek");
    EXPECT_EQ(trace.value["currentRequestLabel"], "Call me Sam");
    EXPECT_EQ(trace.value["providerComputeStatus"], "local_only");
    EXPECT_EQ(trace.value["providerComputeModel"], "gpt-test");
    EXPECT_EQ(trace.value["selectedFactIds"], json::Value::array({"profile_fact:preferred_name"}));
    EXPECT_EQ(trace.value["selectedFactKeys"], json::Value::array({"preferred_name"}));
    EXPECT_EQ(trace.value["selectedSourceAgents"], json::Value::array({"ruvek"}));
    EXPECT_EQ(trace.value["selectedLocalFactsCount"], 1);
    // The trace hashes the card the run carried; no fact value is in it.
    EXPECT_GT(trace.value["finalCardCharCount"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(trace.value.dump().find("\"Sam\""), std::string::npos);
    // One trace per conversation, message and query, kept however often
    // the card is built for them.
    EXPECT_EQ(ledger_text(7, "SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'memory.injection.trace'"),
              "1");
}

TEST_F(RunMemory, ASuppressedFactIsLeftOutOfTheNextCardAndARestoredOneComesBack) {
    ASSERT_FALSE(provider_request_after_turn("Call me Sam").empty());
    auto suppressed = call("suppress_memory_profile_fact",
                           {{"request", {{"key", "preferred_name"}, {"reason", "not my name"}}}});
    ASSERT_TRUE(suppressed.ok) << suppressed.error();

    // Stating the name again while it is suppressed writes nothing; the
    // card says why and leaves the fact out.
    const std::string hidden = provider_request_after_turn("Call me Samuel");
    EXPECT_EQ(hidden.find("Preferred name: Sam"), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("- graph promotion deferred: user_suppressed_profile_fact"), std::string::npos) << hidden;
    EXPECT_EQ(ledger_text(7, "SELECT json_extract(data_json, '$.value') FROM memory_records "
                             "WHERE memory_id = 'profile_fact:preferred_name'"),
              "Sam");
    auto trace = call("read_memory_injection_trace");
    ASSERT_TRUE(trace.ok) << trace.error();
    ASSERT_TRUE(trace.value.is_object()) << trace.value.dump();
    EXPECT_EQ(trace.value["selectedFactIds"], json::Value::array());
    EXPECT_EQ(trace.value["rejectedCandidateIds"], json::Value::array({"profile_fact:preferred_name"}));
    EXPECT_EQ(trace.value["rejectionReasons"], json::Value::array({"suppressed"}));

    auto restored = call("restore_memory_profile_fact",
                         {{"request", {{"key", "preferred_name"}, {"reason", "it is my name"}}}});
    ASSERT_TRUE(restored.ok) << restored.error();
    const std::string back = provider_request_after_turn("Who am I?");
    EXPECT_NE(back.find(SAM_LINE), std::string::npos) << back;
}

TEST_F(RunMemory, AResumedRunCarriesTheCardOfItsMessageWithoutAWriteStatus) {
    const std::string target = workspace_file("name.txt").string();
    const std::string failed = failed_turn("Call me Sam");
    ASSERT_FALSE(failed.empty());
    m_provider->push_all({calls({{"w1", "fs.write", {{"path", target}, {"content", "Sam"}}}}), answer("Saved.")});
    auto retry = call("retry_ruvek_run", {{"runId", failed}});
    ASSERT_TRUE(retry.ok) << retry.error();
    const std::string run_id = retry.value["run"]["runId"].get<std::string>();
    settle(run_id);
    ASSERT_EQ(status_of(run_id), "requires_action");
    const std::size_t before = m_provider->request_count();
    auto approved =
        call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", pending_approval(run_id)}, {"approve", true}}}});
    ASSERT_TRUE(approved.ok) << approved.error();
    settle(run_id, 2);
    EXPECT_EQ(status_of(run_id), "completed");
    ASSERT_EQ(m_provider->request_count(), before + 1);
    const std::string resumed = m_provider->requests().back().dump();
    EXPECT_NE(resumed.find(SAM_LINE), std::string::npos) << resumed;
    // Nothing was captured for the resumption: no write status line.
    EXPECT_EQ(resumed.find("Memory availability / skipped / blocked write status"), std::string::npos) << resumed;
}

TEST_F(RunMemory, ALongMessageIsQueuedOnceForTier2) {
    const std::string long_message(130, 'a');
    const std::string content = "Please remember the plan: " + long_message;
    ASSERT_FALSE(provider_request_after_turn(content).empty());
    // The turn and its retry both queue the same message: one task.
    EXPECT_EQ(ledger_text(7, "SELECT COUNT(*) FROM memory_node_cognition_tasks"), "1");
    EXPECT_EQ(ledger_text(7, "SELECT role || '/' || agent_id || '/' || status FROM memory_node_cognition_tasks"),
              "user/ruvek/PENDING");
    // The only user message of the test (message texts are sealed at rest).
    ASSERT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE role = 'user'"), 1);
    const auto message_id = text("SELECT message_id FROM ruvek_messages WHERE role = 'user'");
    ASSERT_TRUE(message_id.has_value());
    EXPECT_EQ(ledger_text(7, "SELECT source_message_id FROM memory_node_cognition_tasks"), *message_id);
}

// Regression: after a conversation's delete, the tier-2 queue still held its
// message in the clear (the task's summary), in the memory file and in its
// log, where the delete keeps only the facts and summaries memory took.
TEST_F(RunMemory, ADeleteTakesItsQueuedMessagesFromTheMemoryFileAndItsLog) {
    const std::string padding(TIER2_MIN_MESSAGE_CHARS, '.');
    const std::string gone_words = "paint the garden shed marigold";
    const std::string kept_words = "mend the orchard fence";
    const std::string gone_run = failed_turn("Please remember: " + gone_words + padding);
    const std::string kept_run = failed_turn("Please remember: " + kept_words + padding);
    ASSERT_FALSE(gone_run.empty());
    ASSERT_FALSE(kept_run.empty());
    ASSERT_EQ(ledger_text(7, "SELECT COUNT(*) FROM memory_node_cognition_tasks"), "2");
    const auto conversation = text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + gone_run + "'");
    ASSERT_TRUE(conversation.has_value());

    auto deleted = call("delete_ruvek_conversation", {{"input", {{"conversationId", *conversation}}}});
    ASSERT_TRUE(deleted.ok) << deleted.error();

    // The other conversation's task stays, to be read by the next pass.
    EXPECT_EQ(ledger_text(7, "SELECT COUNT(*) FROM memory_node_cognition_tasks"), "1");
    EXPECT_EQ(ledger_text(7, "SELECT COUNT(*) FROM memory_node_cognition_tasks WHERE content_summary LIKE '%" +
                                 kept_words + "%'"),
              "1");
    const auto ledger = m_root / "system" / "memory" / "accounts" / "account.7" / "talix.db";
    std::string stored;
    for (const auto& path : {ledger, std::filesystem::path(ledger.string() + "-wal")}) {
        SCOPED_TRACE(path.string());
        const std::string bytes = talix::test::file_text(path);
        EXPECT_EQ(bytes.find(gone_words), std::string::npos);
        stored += bytes;
    }
    // The scan reads the words where they are kept.
    EXPECT_NE(stored.find(kept_words), std::string::npos);
}

// Regression: a chat kept webhook addresses, SendGrid keys, hex secrets
// named as such and "DB_PASSWORD=" values in the summary queued for tier 2.
TEST_F(RunMemory, TheSummaryQueuedOfAChatKeepsNoTypedCredential) {
    const auto samples = talix::test::typed_credentials();
    const std::string lead(TIER2_MIN_MESSAGE_CHARS, '.');
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.label);
        ASSERT_FALSE(failed_turn("Keep this for the deploy " + lead + " " + sample.text).empty());
    }
    EXPECT_EQ(ledger_text(7, "SELECT COUNT(*) FROM memory_node_cognition_tasks"), std::to_string(samples.size()));
    const std::string summaries =
        ledger_text(7, "SELECT group_concat(content_summary, char(10)) FROM memory_node_cognition_tasks");
    EXPECT_NE(summaries.find("Keep this for the deploy"), std::string::npos);
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.label);
        EXPECT_EQ(summaries.find(sample.secret_line()), std::string::npos);
    }
}

// Fresh samples each run, each in a chat message of its own: the summaries
// queued for tier 2 keep at most 3 in 100 of the credentials in clear and
// every ordinary text as it was, on one line.
TEST_F(RunMemory, TheSummariesQueuedOfFreshSamplesRedactCredentialsAndKeepOrdinaryText) {
    namespace fresh = talix::test::fresh_samples;
    // Two of each kind: every sample is a turn of its own.
    const fresh::FreshSet set = fresh::fresh_set(fresh::run_seed(), 2);
    SCOPED_TRACE("TALIX_SAMPLE_SEED=" + std::to_string(set.seed));
    const std::string lead(TIER2_MIN_MESSAGE_CHARS, '.');
    // A message of its own for each sample, its summary found by the
    // sample's number.
    const auto message = [&](std::size_t i, const std::string& text) {
        return "Keep item " + std::to_string(i) + " for the deploy " + lead + " " + text;
    };
    const std::size_t total = set.secrets.size() + set.ordinary.size();
    for (std::size_t i = 0; i < total; ++i) {
        const std::string& text = i < set.secrets.size() ? set.secrets[i].text : set.ordinary[i - set.secrets.size()].text;
        ASSERT_FALSE(failed_turn(message(i, text)).empty()) << text;
    }
    const std::string summaries =
        ledger_text(7, "SELECT group_concat(content_summary, char(10)) FROM memory_node_cognition_tasks");
    std::map<std::size_t, std::string> by_item;
    for (std::size_t start = 0; start < summaries.size();) {
        const std::size_t end = std::min(summaries.find('\n', start), summaries.size());
        const std::string line = summaries.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("Keep item ")) continue;
        by_item[std::stoul(line.substr(10))] = line;
    }
    ASSERT_EQ(by_item.size(), total);
    const auto one_line = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            if (space && (out.empty() || out.back() == ' ')) continue;
            out += space ? ' ' : c;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    };
    fresh::StoreTally tally{"cognition summary"};
    for (std::size_t i = 0; i < set.secrets.size(); ++i) tally.secret(set.secrets[i], by_item[i]);
    for (std::size_t i = 0; i < set.ordinary.size(); ++i) {
        const std::size_t item = set.secrets.size() + i;
        tally.plain(set.ordinary[i], one_line(message(item, set.ordinary[i].text)), by_item[item]);
    }
    std::cout << tally.report() << "\n";
    EXPECT_TRUE(tally.within_target()) << tally.report();
}

TEST_F(RunMemory, WithoutTheRunsAccountInMemoryTheRunCarriesTheFixedCardAndWritesNothing) {
    struct Case {
        std::string name;
        std::function<void()> unbind;
    };
    const std::vector<Case> cases = {
        {"no account bound", [this] { ASSERT_TRUE(m_memory->clear_account()); }},
        // Memory moved on to another account while Ruvek's authority is
        // still account 7: nothing may cross to account 8.
        {"another account bound", [this] { ASSERT_TRUE(m_memory->activate_account(8)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.unbind();
        const std::string request = provider_request_after_turn("Call me Sam");
        EXPECT_NE(request.find(UNAVAILABLE_LINE), std::string::npos) << request;
        EXPECT_EQ(request.find("Preferred name"), std::string::npos);
        EXPECT_EQ(ledger_text(7, "SELECT COUNT(*) FROM memory_records WHERE memory_id LIKE 'profile_fact:%'"), "0");
        const std::string other = ledger_text(8, "SELECT COUNT(*) FROM memory_node_events");
        EXPECT_TRUE(other == "<no ledger>" || other == "0") << other;
    }
}

TEST(RunMemoryRequest, CarriesTheRunsTurnAndLimits) {
    types::RuvekMessage message;
    message.message_id = "ruvek.message.1";
    message.conversation_id = "ruvek.conversation.1";
    message.content = "Call me Sam";
    message.created_at = "2026-01-01T00:00:00.000Z";
    struct Case {
        bool configured;
        std::string status;
    };
    for (const Case& c : {Case{true, "local_only"}, Case{false, "unavailable_no_provider_credential"}}) {
        SCOPED_TRACE(c.status);
        const auto request = run_card_request(message, c.configured, "gpt-test", std::nullopt, "2026-01-02T00:00:00Z");
        EXPECT_EQ(request.agent_id, "ruvek");
        EXPECT_EQ(request.agent_name, "Ruvek");
        EXPECT_EQ(request.runtime_kind, "native_ruvek");
        EXPECT_EQ(request.conversation_id, "ruvek.conversation.1");
        EXPECT_EQ(request.source_message_id, "ruvek.message.1");
        EXPECT_EQ(request.project_id, std::nullopt);
        EXPECT_EQ(request.query, "Call me Sam");
        EXPECT_EQ(request.provider_source, "local_talix_node");
        EXPECT_EQ(request.provider_compute_status, c.status);
        EXPECT_EQ(request.provider_compute_model, "gpt-test");
        EXPECT_FALSE(request.provider_compute_attempted);
        EXPECT_FALSE(request.provider_rerank.has_value());
        EXPECT_EQ(request.max_facts, 24u);
        EXPECT_EQ(request.max_chars, 6400u);
    }
}

TEST(RunMemoryRequest, QueuesOnlyMessagesOfAtLeast120Characters) {
    struct Case {
        std::string content;
        bool queued;
    };
    const std::vector<Case> cases = {
        {std::string(119, 'a'), false},
        {std::string(120, 'a'), true},
        // Characters, not bytes: 119 two-byte letters are 238 bytes.
        {[] {
             std::string s;
             for (int i = 0; i < 119; ++i) s += "\xC3\xA9";
             return s;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.size());
        types::RuvekMessage message;
        message.message_id = "m.1";
        message.conversation_id = "c.1";
        message.content = c.content;
        message.created_at = "2026-01-01T00:00:00.000Z";
        const auto queued = run_tier2_message(message);
        ASSERT_EQ(queued.has_value(), c.queued);
        if (!queued) continue;
        EXPECT_EQ(queued->activity_id, "m.1");
        EXPECT_EQ(queued->source_message_id, "m.1");
        EXPECT_EQ(queued->role, "user");
        EXPECT_EQ(queued->agent_id, "ruvek");
        EXPECT_EQ(queued->project_id, "");
        EXPECT_EQ(queued->conversation_id, "c.1");
        EXPECT_EQ(queued->occurred_at, "2026-01-01T00:00:00.000Z");
    }
}

}  // namespace run_memory_test
}  // namespace talix::ruvek::commands::test
