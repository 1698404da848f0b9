// Sensitivity approvals over the real memory state, keyring and workspace
// database: the control client asks to unseal a sealed record through the
// socket, the interface hears of it and lists it, and the owner's decision
// applies the change only while the record is the one asked about.
#include <gtest/gtest.h>

#include <string>

#include "local_control/approvals.h"
#include "local_control/local_control.h"
#include "memory/commands/command_table.h"
#include "memory/commands/keyring_state.h"
#include "memory/commands/records.h"
#include "ondova/memory_bridge.h"
#include "socket_fixture.h"

namespace talix::local_control::test {
namespace approvals_test {

constexpr std::string_view SALARY = "profile_fact:salary";

std::string unseal_request(std::string_view id) {
    return "{\"version\":1,\"action\":\"memory.sensitive.unseal\",\"item_id\":\"" + std::string(id) + "\"}\n";
}

class Approvals : public memory::commands::test::KeyringMemoryCommands {
protected:
    void SetUp() override {
        KeyringMemoryCommands::SetUp();
        if (HasFatalFailure()) return;
        start_dispatcher({memory::commands::command_table(), approval_command_table()});
        // The bridge keeps the first state a process installs: each case
        // installs its own, bound to its own workspace.
        ondova::memory_bridge::forget_memory_continuity_state_for_testing();
        ASSERT_TRUE(ondova::memory_bridge::install_memory_continuity_state(m_state));
        m_runtime = m_dir->path() / "run";
        std::filesystem::create_directory(m_runtime);
        m_env.set("XDG_RUNTIME_DIR", m_runtime.string());
    }

    void TearDown() override {
        stop();
        ondova::memory_bridge::forget_memory_continuity_state_for_testing();
        KeyringMemoryCommands::TearDown();
    }

    void start_socket() {
        auto started = start(*m_app);
        ASSERT_TRUE(started) << started.error();
    }

    // The reply to `request` from the Python client, parsed.
    json::Value client(const std::string& request) {
        auto ran = talix::test::run_command(
            {"python3", talix::test::in_source_tree("tests/local_control/control_client.py"),
             (m_runtime / "talix-os" / "control-v1.sock").string()},
            std::chrono::seconds(60), std::nullopt, request);
        EXPECT_TRUE(ran) << ran.error();
        if (!ran) return {};
        std::string hex = ran->output;
        while (!hex.empty() && hex.back() == '\n') hex.pop_back();
        auto value = json::parse_strict(from_hex(hex));
        EXPECT_TRUE(value) << ran->output;
        return value ? *value : json::Value();
    }

    void seal_salary() {
        write_fact("salary", "120k");
        auto sealed = call("mark_memory_record_sensitive", json::Value{{"memoryId", SALARY}});
        ASSERT_TRUE(sealed.ok) << sealed.error();
    }

    void write_fact(std::string_view key, std::string_view value) {
        json::Value mutation = {{"memoryId", "profile_fact:" + std::string(key)},
                                {"kind", "fact"},
                                {"title", std::string(key) + ": " + std::string(value)},
                                {"markdown", value},
                                {"data", {{"type", "profile_fact"}, {"key", key}, {"value", value}}},
                                {"fieldClassification", "standard"},
                                {"confidence", 0.9},
                                {"assertionState", "active"},
                                {"expectedRevision", 0}};
        auto written = call("write_memory_record", json::Value{{"mutation", mutation}});
        ASSERT_TRUE(written.ok) << written.error();
    }

    std::size_t sealed_count() {
        auto listed = call("list_sealed_memory_records");
        EXPECT_TRUE(listed.ok) << listed.error();
        return listed.value["records"].size();
    }

    std::string state_of(const std::string& request_id) {
        return text("SELECT state FROM sensitivity_approval_requests WHERE request_id='" + request_id + "'")
            .value_or("<none>");
    }

    std::size_t events_named(std::string_view name) {
        std::size_t n = 0;
        for (const auto& event : m_app->events()) n += event.name == name;
        return n;
    }

    std::filesystem::path m_runtime;
};

TEST_F(Approvals, UnsealRequestedOverTheSocketIsListedAndApprovedByTheOwner) {
    seal_salary();
    ASSERT_EQ(sealed_count(), 1u);
    start_socket();

    const json::Value asked = client(unseal_request(SALARY));
    ASSERT_TRUE(asked.contains("results")) << asked.dump();
    const json::Value& request = asked["results"];
    EXPECT_EQ(request["state"], "pending");
    EXPECT_EQ(request["kind"], "memory_unseal");
    EXPECT_EQ(request["id"], SALARY);
    const std::string id = request["requestId"];
    EXPECT_TRUE(id.starts_with("sensitivity.")) << id;
    EXPECT_EQ(id.size(), std::string("sensitivity.").size() + 32);
    // The interface heard of it; nothing was unsealed yet.
    const auto events = m_app->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "sensitivity://approval-requested");
    EXPECT_EQ(events.back().payload, (json::Ordered{{"requestId", id}}));
    EXPECT_EQ(sealed_count(), 1u);

    // Asking again at the same revision answers the same request, once more announced.
    const json::Value again = client(unseal_request(SALARY));
    EXPECT_EQ(again["results"]["requestId"], id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sensitivity_approval_requests"), 1);
    EXPECT_EQ(events_named("sensitivity://approval-requested"), 2u);

    auto listed = call("list_sensitivity_approval_requests");
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value["requests"].size(), 1u);
    EXPECT_EQ(listed.value["requests"][0]["requestId"], id);
    EXPECT_EQ(listed.value["requests"][0]["requester"], "local-cli");
    EXPECT_EQ(listed.value["requests"][0]["kind"], "memory_unseal");

    auto decided = call("decide_sensitivity_approval_request", json::Value{{"requestId", id}, {"approve", true}});
    ASSERT_TRUE(decided.ok) << decided.error();
    EXPECT_EQ(decided.value, (json::Value{{"requestId", id}, {"state", "approved"}}));
    EXPECT_EQ(sealed_count(), 0u);
    EXPECT_EQ(state_of(id), "approved");
    EXPECT_TRUE(text("SELECT decided_at FROM sensitivity_approval_requests WHERE request_id='" + id + "'"));

    auto listed_after = call("list_sensitivity_approval_requests");
    EXPECT_EQ(listed_after.value, (json::Value{{"requests", json::Value::array()}}));
    auto twice = call("decide_sensitivity_approval_request", json::Value{{"requestId", id}, {"approve", true}});
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.error(), "sensitivity_request_not_found");
}

// Listing a queue that never held a request writes nothing and leaves the
// schema alone: a schema changed after start-up verified the phone link's
// storage made the next start verify all of it again.
TEST_F(Approvals, ListingAQueueThatNeverHeldARequestChangesNoSchema) {
    const std::int64_t before = count("SELECT schema_version FROM pragma_schema_version");
    auto listed = call("list_sensitivity_approval_requests");
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value, (json::Value{{"requests", json::Value::array()}}));
    EXPECT_EQ(count("SELECT schema_version FROM pragma_schema_version"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sensitivity_approval_requests"), 0);
}

TEST_F(Approvals, RefusedAndUnknownItemsQueueNothing) {
    start_socket();
    struct Case {
        std::string request;
        std::string error;
    };
    const Case cases[] = {
        {unseal_request("memory.fact.none"), "memory_record_not_found"},
        {unseal_request("a/b"), "Unsupported local control action or runtimes"},
        {unseal_request(std::string(129, 'a')), "Unsupported local control action or runtimes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(client(c.request), (json::Value{{"error", c.error}}));
    }
    auto listed = call("list_sensitivity_approval_requests");
    EXPECT_EQ(listed.value, (json::Value{{"requests", json::Value::array()}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sensitivity_approval_requests"), 0);
    EXPECT_EQ(events_named("sensitivity://approval-requested"), 0u);
}

TEST_F(Approvals, ARecordEditedBeforeApprovalMakesTheRequestStale) {
    seal_salary();
    start_socket();
    const std::string id = client(unseal_request(SALARY))["results"]["requestId"];
    // The owner unseals and seals again: the record is no longer the one asked about.
    ASSERT_TRUE(call("unseal_memory_record", json::Value{{"memoryId", SALARY}}).ok);
    ASSERT_TRUE(call("mark_memory_record_sensitive", json::Value{{"memoryId", SALARY}}).ok);

    auto decided = call("decide_sensitivity_approval_request", json::Value{{"requestId", id}, {"approve", true}});
    EXPECT_FALSE(decided.ok);
    EXPECT_EQ(decided.error(),
              "sensitivity_request_stale: the record or skill changed since this request was made; ask the agent to "
              "request again");
    EXPECT_EQ(state_of(id), "stale");
    EXPECT_EQ(sealed_count(), 1u);

    // A new ask for the changed record is a new request.
    const std::string second = client(unseal_request(SALARY))["results"]["requestId"];
    EXPECT_NE(second, id);
    EXPECT_EQ(state_of(second), "pending");
}

TEST_F(Approvals, DenialTouchesNothingAndADecidedRequestIsGone) {
    seal_salary();
    auto opened = sensitivity_approval_connection();
    ASSERT_TRUE(opened) << opened.error();
    auto& [connection, authority] = *opened;
    auto queued = queue_sensitivity_approval(connection, authority.owner_account_ref, KIND_MEMORY_UNSEAL, SALARY, 2,
                                             std::nullopt, LOCAL_CLI);
    ASSERT_TRUE(queued) << queued.error();
    ApprovalOperations untouchable;
    auto refuse = [](std::string_view) -> Result<void> {
        ADD_FAILURE() << "a denial changed the target";
        return {};
    };
    untouchable.unseal_record = refuse;
    untouchable.unmark_skill = refuse;
    auto denied = decide_sensitivity_approval_request_on(queued->request_id, false, untouchable);
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_EQ((*denied)["state"], "denied");
    EXPECT_EQ(sealed_count(), 1u);

    struct Case {
        std::string id;
        const char* why;
    };
    const Case cases[] = {{queued->request_id, "already decided"}, {"sensitivity.unknown", "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto again = decide_sensitivity_approval_request_on(c.id, true, production_approval_operations());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "sensitivity_request_not_found");
    }
}

TEST_F(Approvals, AnotherAccountsRequestIsNeitherListedNorDecided) {
    exec("CREATE TABLE IF NOT EXISTS sensitivity_approval_requests (request_id TEXT PRIMARY KEY, owner_account_ref "
         "TEXT NOT NULL, kind TEXT NOT NULL, item_id TEXT NOT NULL, state TEXT NOT NULL, created_at TEXT NOT NULL, "
         "decided_at TEXT, requester TEXT NOT NULL DEFAULT 'local-cli', target_revision INTEGER, target_digest TEXT)");
    exec("INSERT INTO sensitivity_approval_requests VALUES ('sensitivity.other','account.8','memory_unseal','x',"
         "'pending','2026-01-01T00:00:00Z',NULL,'local-cli',1,NULL)");
    auto listed = call("list_sensitivity_approval_requests");
    EXPECT_EQ(listed.value, (json::Value{{"requests", json::Value::array()}}));
    auto decided =
        call("decide_sensitivity_approval_request", json::Value{{"requestId", "sensitivity.other"}, {"approve", false}});
    EXPECT_EQ(decided.error(), "sensitivity_request_not_found");
    EXPECT_EQ(state_of("sensitivity.other"), "pending");
}

TEST_F(Approvals, DedupeSupersedeAndTheLimitOfTwenty) {
    auto opened = sensitivity_approval_connection();
    ASSERT_TRUE(opened) << opened.error();
    auto& [db, authority] = *opened;
    const std::string owner = authority.owner_account_ref;
    auto queue = [&](std::string item, std::optional<std::int64_t> revision) {
        return queue_sensitivity_approval(db, owner, KIND_MEMORY_UNSEAL, item, revision, std::nullopt, LOCAL_CLI);
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue("item." + std::to_string(i), 1));

    auto twenty_first = queue("item.new", 1);
    ASSERT_FALSE(twenty_first);
    EXPECT_EQ(twenty_first.error(),
              "sensitivity_request_limit: too many pending sensitivity requests from this requester; wait for the "
              "owner to decide one first");
    // A repeat with the same target is still answered, with the same id.
    auto first = text("SELECT request_id FROM sensitivity_approval_requests WHERE item_id='item.0'");
    auto repeat = queue("item.0", 1);
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(repeat->request_id, *first);
    // A new target supersedes the old request before the count is taken.
    auto moved = queue("item.0", 2);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE(moved->request_id, *first);
    EXPECT_EQ(state_of(*first), "stale");
    EXPECT_TRUE(text("SELECT decided_at FROM sensitivity_approval_requests WHERE request_id='" + *first + "'"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sensitivity_approval_requests WHERE state='pending'"), 20);
    // Absent and present targets differ.
    auto absent = queue("item.1", std::nullopt);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sensitivity_approval_requests WHERE item_id='item.1'"), 2);
}

TEST_F(Approvals, SkillTargetsAreComparedByDigest) {
    auto opened = sensitivity_approval_connection();
    ASSERT_TRUE(opened) << opened.error();
    auto& [db, authority] = *opened;
    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::string outcome;
        bool unmarked;
    };
    const Case cases[] = {
        {"unchanged digest", "sha256:aa", "approved", true},
        {"another digest", "sha256:bb", "stale", false},
        {"no version any more", std::nullopt, "stale", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto queued = queue_sensitivity_approval(db, authority.owner_account_ref, KIND_SKILL_UNMARK,
                                                 std::string("skill.") + c.name[0], std::nullopt, "sha256:aa",
                                                 LOCAL_CLI);
        ASSERT_TRUE(queued) << queued.error();
        bool unmarked = false;
        ApprovalOperations ops;
        ops.current_skill_digest = [&](std::string_view) -> Result<std::optional<std::string>> { return c.current; };
        ops.unmark_skill = [&](std::string_view) -> Result<void> {
            unmarked = true;
            return {};
        };
        auto decided = decide_sensitivity_approval_request_on(queued->request_id, true, ops);
        EXPECT_EQ(decided ? std::string((*decided)["state"]) : std::string("stale"), c.outcome);
        EXPECT_EQ(state_of(queued->request_id), c.outcome);
        EXPECT_EQ(unmarked, c.unmarked);
    }
}

// A decision that finishes first wins; the other, whose final guarded update
// changes no row, does not report its change as the outcome.
TEST_F(Approvals, ADecisionOvertakenByAnotherIsNotReportedAsDone) {
    seal_salary();
    auto opened = sensitivity_approval_connection();
    ASSERT_TRUE(opened) << opened.error();
    auto& [db, authority] = *opened;
    const auto revision = memory::commands::record_revision(*m_state, SALARY);
    ASSERT_TRUE(revision && *revision);
    auto queued = queue_sensitivity_approval(db, authority.owner_account_ref, KIND_MEMORY_UNSEAL, SALARY, *revision,
                                             std::nullopt, LOCAL_CLI);
    ASSERT_TRUE(queued);
    ApprovalOperations ops = production_approval_operations();
    const auto unseal = ops.unseal_record;
    ops.unseal_record = [&](std::string_view id) -> Result<void> {
        auto other = decide_sensitivity_approval_request_on(queued->request_id, false, production_approval_operations());
        EXPECT_TRUE(other) << other.error();
        return unseal(id);
    };
    auto decided = decide_sensitivity_approval_request_on(queued->request_id, true, ops);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error(), "sensitivity_request_not_found");
    EXPECT_EQ(state_of(queued->request_id), "denied");
}

TEST_F(Approvals, AnOlderTableGainsTheLaterColumns) {
    // A workspace made before the later columns: its table as it was then.
    exec("DROP TABLE sensitivity_approval_requests");
    exec("CREATE TABLE sensitivity_approval_requests (request_id TEXT PRIMARY KEY, owner_account_ref TEXT NOT NULL, "
         "kind TEXT NOT NULL, item_id TEXT NOT NULL, state TEXT NOT NULL, created_at TEXT NOT NULL, decided_at TEXT)");
    exec("INSERT INTO sensitivity_approval_requests VALUES ('sensitivity.old','account.7','memory_unseal','x',"
         "'pending','2026-01-01T00:00:00Z',NULL)");
    auto listed = call("list_sensitivity_approval_requests");
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value["requests"].size(), 1u);
    EXPECT_EQ(listed.value["requests"][0]["requester"], "local-cli");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('sensitivity_approval_requests') WHERE name IN "
                    "('requester','target_revision','target_digest')"),
              3);
    // A pending row of an older table has no revision: approval finds the
    // record gone only when the record is gone too.
    auto decided = call("decide_sensitivity_approval_request", json::Value{{"requestId", "sensitivity.old"}, {"approve", true}});
    EXPECT_EQ(decided.error(), "memory record was not found");
    EXPECT_EQ(state_of("sensitivity.old"), "pending");
}

}  // namespace approvals_test
}  // namespace talix::local_control::test
