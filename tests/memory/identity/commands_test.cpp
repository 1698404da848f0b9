// The identity document, profile fact and onboarding commands through the
// real dispatcher over the real keyring and account session (account 7
// signed in): what they write and answer, their refusals with an unchanged
// ledger, and every command's refusal once signed out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/commands/keyring_state.h"
#include "memory/commands/state.h"
#include "memory/identity/command_table.h"
#include "memory/identity/fact_graph.h"
#include "memory/identity/persona.h"
#include "memory/identity/profile_facts.h"

namespace talix::memory::commands::test {
namespace commands_test {

using documents::BAD_FACT_KEY;

class IdentityCommands : public KeyringMemoryCommands {
protected:
    void SetUp() override {
        KeyringMemoryCommands::SetUp();
        if (HasFatalFailure()) return;
        auto created = dispatcher::Dispatcher::create({command_table(), documents::command_table()}, m_states,
                                                      m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    json::Value ok(const std::string& command, const json::Value& arguments = json::Value::object()) {
        Answer answer = call(command, arguments);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.error();
        return answer.value;
    }

    std::string refused(const std::string& command, const json::Value& arguments) {
        Answer answer = call(command, arguments);
        EXPECT_FALSE(answer.ok) << command << " answered " << answer.value.dump();
        return answer.error();
    }

    // The first column of every row of a query on account 7's ledger.
    std::vector<std::string> ledger_texts(const std::string& sql) {
        auto opened = storage::Connection::open(ledger_path(7).string());
        if (!opened) throw std::runtime_error(opened.error());
        auto rows = opened->query_all(sql, [](const storage::Statement& row) {
            return row.is_null(0) ? std::string("<null>") : row.column_text(0);
        });
        EXPECT_TRUE(rows) << sql << ": " << rows.error();
        return rows.value_or(std::vector<std::string>{});
    }

    json::Value ruvek_document() { return ok("read_identity_documents").at("ruvek"); }
};

// A document never saved reads as its default at revision 0 and nothing is
// written; its first save creates it. The regression: reading wrote the
// default, which a full disk refused.
TEST_F(IdentityCommands, AFreshAccountReadsTheDefaultRuvekDocumentWithoutWritingIt) {
    const json::Value first = ok("read_identity_documents");
    EXPECT_EQ(first.at("ruvek").at("memoryId"), "agent_doc:ruvek");
    EXPECT_EQ(first.at("ruvek").at("markdown"), std::string(documents::DEFAULT_RUVEK_DOCUMENT));
    EXPECT_EQ(first.at("ruvek").at("revision"), 0);
    EXPECT_EQ(first.at("user").at("facts"), json::Value::array());
    EXPECT_TRUE(first.at("user").at("markdown").get<std::string>().ends_with(documents::NO_FACTS_LINE));

    const std::string after_first = footprint(7);
    const json::Value second = ok("read_identity_documents");
    EXPECT_EQ(second.at("ruvek").at("revision"), 0);
    EXPECT_EQ(footprint(7), after_first);
    EXPECT_EQ(ledger_texts("SELECT title FROM memory_records WHERE memory_id = 'agent_doc:ruvek'"),
              std::vector<std::string>{});

    const json::Value saved = ok(
        "write_ruvek_document",
        {{"mutation", {{"markdown", std::string(documents::DEFAULT_RUVEK_DOCUMENT)}, {"expectedRevision", 0}}}});
    EXPECT_EQ(saved.at("revision"), 1);
    EXPECT_EQ(ruvek_document(), saved);
    EXPECT_EQ(ledger_texts("SELECT title FROM memory_records WHERE memory_id = 'agent_doc:ruvek'"),
              std::vector<std::string>{"Ruvek.md"});
}

TEST_F(IdentityCommands, RuvekDocumentWritesAndRefusals) {
    std::int64_t revision = ruvek_document().at("revision").get<std::int64_t>();
    struct Case {
        std::string name;
        json::Value mutation;  // "REV" stands for the current revision
        std::string refusal;   // empty: accepted and stored as sent
    };
    auto two_byte = [](int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s += "\u00e9";
        return s;
    };
    const Case cases[] = {
        {"empty", json::Value{{"markdown", ""}, {"expectedRevision", "REV"}}, std::string(documents::RUVEK_DOCUMENT_EMPTY)},
        {"blank", json::Value{{"markdown", " \n\t\u00a0"}, {"expectedRevision", "REV"}},
         std::string(documents::RUVEK_DOCUMENT_EMPTY)},
        {"20,001 bytes", json::Value{{"markdown", std::string(20001, 'a')}, {"expectedRevision", "REV"}},
         std::string(documents::RUVEK_DOCUMENT_TOO_LONG)},
        // The limit is in bytes: 10,001 two-byte characters are 20,002 bytes,
        // refused by the document's own sentence before the ledger sees them.
        {"10,001 two-byte characters", json::Value{{"markdown", two_byte(10001)}, {"expectedRevision", "REV"}},
         std::string(documents::RUVEK_DOCUMENT_TOO_LONG)},
        {"20,000 two-byte characters", json::Value{{"markdown", two_byte(20000)}, {"expectedRevision", "REV"}},
         std::string(documents::RUVEK_DOCUMENT_TOO_LONG)},
        {"negative revision", json::Value{{"markdown", "# Mine"}, {"expectedRevision", -1}},
         "memory expectedRevision cannot be negative"},
        {"unknown key", json::Value{{"markdown", "# Mine"}, {"expectedRevision", "REV"}, {"title", "x"}},
         "invalid args `mutation` for command `write_ruvek_document`"},
        {"missing revision", json::Value{{"markdown", "# Mine"}},
         "invalid args `mutation` for command `write_ruvek_document`"},
        {"20,000 bytes", json::Value{{"markdown", std::string(20000, 'a')}, {"expectedRevision", "REV"}}, ""},
        {"10,000 two-byte characters", json::Value{{"markdown", two_byte(10000)}, {"expectedRevision", "REV"}}, ""},
        {"blank lines around", json::Value{{"markdown", "\n\n# Mine\n\n"}, {"expectedRevision", "REV"}}, ""},
        {"array form", json::Value{"# Array", "REV"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value mutation = c.mutation;
        for (auto& value : mutation) {
            if (value == "REV") value = revision;
        }
        const std::string before = footprint(7);
        if (!c.refusal.empty()) {
            EXPECT_TRUE(refused("write_ruvek_document", {{"mutation", mutation}}).starts_with(c.refusal));
            EXPECT_EQ(footprint(7), before);
            continue;
        }
        const json::Value written = ok("write_ruvek_document", {{"mutation", mutation}});
        const json::Value sent = mutation.is_array() ? mutation[0] : mutation.at("markdown");
        EXPECT_EQ(written.at("markdown"), sent);
        EXPECT_EQ(written.at("revision"), revision + 1);
        EXPECT_EQ(ruvek_document(), written);
        revision = written.at("revision").get<std::int64_t>();
    }

}

// Regression: a write over a revision that moved on answered ok with the
// stored text, so the editor showed "saved" and the typed text was gone.
TEST_F(IdentityCommands, AStaleRuvekDocumentWriteIsRefusedAndKeepsTheStoredText) {
    const std::int64_t base = ruvek_document().at("revision").get<std::int64_t>();
    const json::Value first =
        ok("write_ruvek_document", {{"mutation", {{"markdown", "# First"}, {"expectedRevision", base}}}});
    EXPECT_EQ(first.at("revision"), base + 1);

    struct Case {
        std::string name;
        std::int64_t expected_revision;
    };
    // The second of two writes that both started from `base`, and one that
    // names a revision long gone.
    const Case cases[] = {{"concurrent write at the same revision", base}, {"revision from before", 0},
                          {"revision not reached yet", base + 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused("write_ruvek_document",
                          {{"mutation", {{"markdown", "# Lost?"}, {"expectedRevision", c.expected_revision}}}}),
                  std::string(documents::RUVEK_DOCUMENT_OUT_OF_DATE));
        EXPECT_EQ(ruvek_document(), first);
    }
}

// Regression: a fact written over a newer one answered ok with the old
// document, and User.md kept the earlier value.
TEST_F(IdentityCommands, AStaleProfileFactWriteIsRefused) {
    ok("write_user_profile_fact", {{"mutation", {{"key", "home_city"}, {"value", "Oslo"}, {"expectedRevision", 0}}}});
    ok("write_user_profile_fact", {{"mutation", {{"key", "home_city"}, {"value", "Trondheim"}, {"expectedRevision", 1}}}});
    const json::Value before = ok("read_identity_documents").at("user").at("facts");

    struct Case {
        std::string name;
        std::int64_t expected_revision;
    };
    const Case cases[] = {{"as if new", 0}, {"the revision before the last write", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused("write_user_profile_fact",
                          {{"mutation",
                            {{"key", "home_city"}, {"value", "Bergen"}, {"expectedRevision", c.expected_revision}}}}),
                  std::string(documents::FACT_OUT_OF_DATE));
        const json::Value facts = ok("read_identity_documents").at("user").at("facts");
        EXPECT_EQ(facts, before);
        ASSERT_EQ(facts.size(), 1u);
        EXPECT_EQ(facts[0].at("value"), "Trondheim");
    }
    // Named at the current revision, the change goes through.
    const json::Value current = ok("write_user_profile_fact",
                                   {{"mutation", {{"key", "home_city"}, {"value", "Bergen"}, {"expectedRevision", 2}}}});
    EXPECT_EQ(current.at("facts")[0].at("value"), "Bergen");
}

TEST_F(IdentityCommands, AStatedFactShowsInTheUserDocumentAndTheGraph) {
    const json::Value document = ok("write_user_profile_fact", {{"mutation", {{"key", " Favorite Color "},
                                                                               {"value", "  blue\n\tsky  "},
                                                                               {"expectedRevision", 0}}}});
    ASSERT_EQ(document.at("facts").size(), 1u);
    const json::Value& fact = document.at("facts")[0];
    EXPECT_EQ(fact.at("key"), "favorite_color");
    EXPECT_EQ(fact.at("value"), "blue sky");
    // Said to come from Memory, where it was stated (the record keeps "ruvek").
    EXPECT_EQ(fact.at("source"), "stated in Memory");
    EXPECT_EQ(fact.at("confidence"), 1.0);
    EXPECT_EQ(fact.at("revision"), 1);
    EXPECT_NE(document.at("markdown").get<std::string>().find("## Known context\n\n- **Favorite color:** blue sky\n"
                                                              "  - Source: stated in Memory; confidence: 100%; updated: "),
              std::string::npos);
    EXPECT_EQ(ledger_texts("SELECT title || '|' || markdown || '|' || tags_json FROM memory_records"
                           " WHERE memory_id = 'profile_fact:favorite_color'"),
              std::vector<std::string>{R"(Favorite color: blue sky|blue sky|["profile-fact","talix-node"])"});
    EXPECT_EQ(ledger_texts("SELECT from_node_id FROM memory_node_edges WHERE edge_type = 'agent_recorded_profile_fact'"
                           " AND to_node_id = 'profile_fact:favorite_color'"),
              std::vector<std::string>{"agent:ruvek"});
    EXPECT_EQ(ledger_texts("SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'profile.fact.updated'"),
              std::vector<std::string>{"1"});

    // A correction names the revision it saw.
    const json::Value corrected =
        ok("write_user_profile_fact", {{"mutation", json::Value{"favorite_color", "green", 1}}});
    EXPECT_EQ(corrected.at("facts")[0].at("value"), "green");
    EXPECT_EQ(corrected.at("facts")[0].at("revision"), 2);
    EXPECT_EQ(ledger_texts("SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'profile.fact.updated'"),
              std::vector<std::string>{"2"});
}

TEST_F(IdentityCommands, FactRefusalsWriteNothing) {
    struct Case {
        std::string name;
        json::Value mutation;
        std::string refusal;
    };
    const Case cases[] = {
        {"bad key before an empty value", {{"key", "a.b"}, {"value", ""}, {"expectedRevision", 0}},
         std::string(BAD_FACT_KEY)},
        {"non-ASCII key", {{"key", "caf\u00e9"}, {"value", "x"}, {"expectedRevision", 0}}, std::string(BAD_FACT_KEY)},
        {"81 characters", {{"key", std::string(81, 'k')}, {"value", "x"}, {"expectedRevision", 0}},
         std::string(BAD_FACT_KEY)},
        {"blank value", {{"key", "color"}, {"value", " \n "}, {"expectedRevision", 0}},
         std::string(documents::FACT_VALUE_REQUIRED)},
        {"negative revision", {{"key", "color"}, {"value", "blue"}, {"expectedRevision", -1}},
         "memory expectedRevision cannot be negative"},
        {"unknown member", {{"key", "color"}, {"value", "blue"}, {"expectedRevision", 0}, {"confidence", 1}},
         "invalid args `mutation` for command `write_user_profile_fact`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = footprint(7);
        EXPECT_TRUE(refused("write_user_profile_fact", {{"mutation", c.mutation}}).starts_with(c.refusal));
        EXPECT_EQ(footprint(7), before);
    }
    // 64 characters are a key node memory files too. A longer key passes
    // the profile-fact rule (up to 80), so its record is written, but node
    // memory files only keys of its own rule and says so.
    ok("write_user_profile_fact", {{"mutation", {{"key", std::string(64, 'k')}, {"value", "x"}, {"expectedRevision", 0}}}});
    EXPECT_EQ(refused("write_user_profile_fact",
                      {{"mutation", {{"key", std::string(80, 'k')}, {"value", "x"}, {"expectedRevision", 0}}}}),
              std::string(documents::NON_CANONICAL_FACT_KEY));
    EXPECT_EQ(ledger_texts("SELECT revision FROM memory_records WHERE memory_id = 'profile_fact:" +
                           std::string(80, 'k') + "'"),
              std::vector<std::string>{"1"});
}

TEST_F(IdentityCommands, SuppressionHidesAFactUntilItIsRestored) {
    ok("write_user_profile_fact", {{"mutation", {{"key", "favorite_color"}, {"value", "blue"}, {"expectedRevision", 0}}}});
    const std::string before = footprint(7);
    EXPECT_EQ(refused("suppress_memory_profile_fact", {{"request", {{"key", "favorite_color"}, {"reason", "no"}}}}),
              std::string(node::FACT_SUPPRESSION_REFUSED));
    EXPECT_EQ(refused("suppress_memory_profile_fact", {{"request", {{"key", "!!"}, {"reason", "enough"}}}}),
              std::string(node::FACT_SUPPRESSION_REFUSED));
    EXPECT_TRUE(refused("suppress_memory_profile_fact",
                        {{"request", {{"key", "favorite_color"}, {"reason", "enough"}, {"note", "x"}}}})
                    .starts_with("invalid args `request` for command `suppress_memory_profile_fact`"));
    EXPECT_EQ(footprint(7), before);

    const json::Value snapshot =
        ok("suppress_memory_profile_fact", {{"request", {{"key", "favorite_color"}, {"reason", "  stale  "}}}});
    for (const char* member : {"nodes", "edges", "counts", "latestInjectionTrace"}) EXPECT_TRUE(snapshot.contains(member));
    EXPECT_EQ(snapshot.at("counts").at("suppressedFactCount"), 1);
    EXPECT_EQ(ok("read_identity_documents").at("user").at("facts"), json::Value::array());

    // Twice suppressed, once restored: the last event decides.
    ok("suppress_memory_profile_fact",
       {{"request", {{"key", "favorite_color"}, {"reason", "again"}, {"agentId", "velmarr"}, {"conversationId", "c1"}}}});
    ok("restore_memory_profile_fact", {{"request", {{"key", "favorite_color"}, {"reason", "wanted"}}}});
    const json::Value facts = ok("read_identity_documents").at("user").at("facts");
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].at("key"), "favorite_color");
    // The record itself never changed.
    EXPECT_EQ(ledger_texts("SELECT revision FROM memory_records WHERE memory_id = 'profile_fact:favorite_color'"),
              std::vector<std::string>{"1"});
}

TEST_F(IdentityCommands, OnboardingAnswersAreSavedAndRetirePromotedFacts) {
    // Promoted facts of both notes, as the start-up promotion leaves them.
    for (const char* key : {"onboarding_about_me_work_style", "onboarding_about_business_maps"}) {
        ok("write_user_profile_fact", {{"mutation", {{"key", key}, {"value", "promoted"}, {"expectedRevision", 0}}}});
    }
    const json::Value empty = ok("save_onboarding_profile_facts", {{"facts", json::Value::array()}});
    EXPECT_EQ(empty.at("truncatedKeys"), json::Value::array());
    EXPECT_EQ(empty.at("document").at("facts").size(), 2u);

    const std::string long_answer = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "word ";
        return s;
    }();
    const json::Value saved = ok("save_onboarding_profile_facts",
                                 {{"facts", {{{"key", "onboarding_identity"}, {"value", "I am Ada."}, {"source", "interview"}},
                                             {{"key", "Onboarding Notes"}, {"value", long_answer}, {"source", "interview"}},
                                             json::Value{"empty_answer", " ", "interview"}}}});
    EXPECT_EQ(saved.at("truncatedKeys"), json::Value({"Onboarding Notes"}));
    std::vector<std::string> keys;
    for (const auto& fact : saved.at("document").at("facts")) keys.push_back(fact.at("key"));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"onboarding_about_business_maps", "onboarding_identity",
                                              "onboarding_notes"}));
    // Cut at a word end within 1,200 characters, closed with the ellipsis.
    EXPECT_EQ(ledger_texts("SELECT json_extract(data_json, '$.onboardingSource') || '|' ||"
                           " (length(markdown) BETWEEN 1190 AND 1200) || '|' || substr(markdown, -5)"
                           " FROM memory_records WHERE memory_id = 'profile_fact:onboarding_notes'"),
              std::vector<std::string>{"interview|1|word\u2026"});
    EXPECT_EQ(ledger_texts("SELECT tombstone FROM memory_records WHERE memory_id LIKE 'profile_fact:onboarding_about%'"
                           " ORDER BY memory_id"),
              (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(ledger_texts("SELECT memory_id FROM memory_records WHERE memory_id = 'profile_fact:empty_answer'").empty());

    // The same answer again is a second write over the revision the first left.
    ok("save_onboarding_profile_facts",
       {{"facts", {{{"key", "onboarding_identity"}, {"value", "I am Ada."}, {"source", "interview"}}}}});
    EXPECT_EQ(ledger_texts("SELECT revision FROM memory_records WHERE memory_id = 'profile_fact:onboarding_identity'"),
              std::vector<std::string>{"2"});

    // A bad key ends the save: the answers before it stay, nothing is retired.
    EXPECT_EQ(refused("save_onboarding_profile_facts",
                      {{"facts", {{{"key", "onboarding_tools"}, {"value", "maps"}, {"source", "interview"}},
                                  {{"key", "bad key!"}, {"value", "x"}, {"source", "interview"}}}}}),
              std::string(BAD_FACT_KEY));
    EXPECT_EQ(ledger_texts("SELECT tombstone FROM memory_records WHERE memory_id IN"
                           " ('profile_fact:onboarding_tools', 'profile_fact:onboarding_about_business_maps')"
                           " ORDER BY memory_id"),
              (std::vector<std::string>{"0", "0"}));
}

TEST_F(IdentityCommands, EveryCommandIsRefusedOnceSignedOut) {
    ok("read_identity_documents");
    sign_out();
    const std::string before = footprint(7);
    const std::pair<std::string, json::Value> calls[] = {
        {"read_identity_documents", json::Value::object()},
        {"write_ruvek_document", {{"mutation", {{"markdown", "# x"}, {"expectedRevision", 1}}}}},
        {"write_user_profile_fact", {{"mutation", {{"key", "color"}, {"value", "blue"}, {"expectedRevision", 0}}}}},
        {"suppress_memory_profile_fact", {{"request", {{"key", "color"}, {"reason", "enough"}}}}},
        {"restore_memory_profile_fact", {{"request", {{"key", "color"}, {"reason", "enough"}}}}},
        {"save_onboarding_profile_facts", {{"facts", {{{"key", "onboarding_identity"}, {"value", "x"}, {"source", "s"}}}}}},
    };
    for (const auto& [name, arguments] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refused(name, arguments), std::string(NO_ACTIVE_ACCOUNT));
    }
    EXPECT_EQ(footprint(7), before);
}

}  // namespace commands_test
}  // namespace talix::memory::commands::test
