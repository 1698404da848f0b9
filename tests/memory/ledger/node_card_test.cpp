// Context card assembly and injection traces over a real ledger.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/unicode.h"
#include "fixture.h"
#include "memory/node/text_safety.h"
#include "memory/node/trace.h"
#include "support/build_tree.h"

namespace talix::memory::ledger {
namespace node_card_test {

using testing_support::LedgerFileTest;

class NodeCardTest : public LedgerFileTest {
protected:
    MemoryStore open_fixed_store() {
        auto store = open_store();
        store.set_node_clock([] { return node::parse_rfc3339("2026-03-01T12:00:00Z").value(); });
        return store;
    }

    static node::NodeCaptureInput capture(std::string text, std::string message_id) {
        return node::NodeCaptureInput{.account_principal_id = "account.42",
                                      .origin_device_id = "device.desk",
                                      .runtime_id = "runtime.desk",
                                      .agent_id = "velmarr",
                                      .conversation_id = "conv-1",
                                      .source_kind = "talix_desktop.velmarr.user_message",
                                      .text = std::move(text),
                                      .labels = {},
                                      .created_at = "2026-03-01T11:00:00.000Z",
                                      .message_id = std::move(message_id),
                                      .project_id = std::nullopt};
    }

    static node::ContextCardRequest request(std::string query, std::optional<std::string> message = "msg-9") {
        node::ContextCardRequest r;
        r.agent_id = "velmarr";
        r.agent_name = "V.E.L.M.A.R.R.";
        r.runtime_kind = "native_velmarr_codex";
        r.conversation_id = "conv-1";
        r.source_message_id = std::move(message);
        r.query = std::move(query);
        r.provider_source = "local_talix_node";
        r.provider_compute_status = "local_only";
        r.provider_compute_model = "none";
        r.occurred_at = "2026-03-01T12:00:00Z";
        return r;
    }
};

TEST_F(NodeCardTest, IdentityQuestionPinsTheCapturedNameAndStoresOneTrace) {
    auto store = open_fixed_store();
    ASSERT_TRUE(store.capture_node_memory(capture("Call me Sam", "msg-1"), nullptr));
    ASSERT_TRUE(store.capture_node_memory(capture("My friend's name is Jo Ann", "msg-2"), nullptr));

    auto result = store.build_context_card(request("Who am I?"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reason, "selected_talix_node_context");
    EXPECT_NE(result->card.find("Pinned profile identity\n"), std::string::npos);
    EXPECT_NE(result->card.find("- Preferred name: Sam (from velmarr chat; high confidence)"), std::string::npos);
    ASSERT_EQ(result->selected.size(), 1u);
    EXPECT_EQ(result->selected[0].key, "preferred_name");
    ASSERT_EQ(result->rejected.size(), 1u);
    EXPECT_EQ(result->rejected[0].key, "contact_friend_jo_ann");
    ASSERT_TRUE(result->trace);
    const auto& trace = *result->trace;
    EXPECT_EQ(trace.selected_fact_ids, (std::vector<std::string>{"profile_fact:preferred_name"}));
    EXPECT_EQ(trace.selected_source_agents, (std::vector<std::string>{"velmarr"}));
    EXPECT_EQ(trace.current_request_hash, node::stable_id("Who am I?"));
    EXPECT_EQ(trace.query_text_hash, trace.current_request_hash);
    EXPECT_EQ(trace.event_id, "memory-injection:" + node::stable_id("conv-1:msg-9:" + node::stable_id("Who am I?")));
    EXPECT_EQ(trace.trace_id.size(), 30u);
    EXPECT_EQ(trace.card_hash, node::stable_id(result->card));
    EXPECT_EQ(trace.vector_index_status, "available");
    EXPECT_EQ(trace.final_card_char_count, unicode::scalar_count(result->card));

    auto latest = store.latest_injection_trace();
    ASSERT_TRUE(latest && *latest) << (latest ? "none" : latest.error());
    EXPECT_EQ(**latest, trace);

    // The same conversation, message and text: no second event.
    ASSERT_TRUE(store.build_context_card(request("Who am I?")));
    ASSERT_TRUE(store.build_context_card(request("my friend's email")));
    auto db = raw(path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'memory.injection.trace'"), 2);
    EXPECT_EQ(text(db, "SELECT substr(payload_json, 1, 21) FROM memory_node_events"
                       " WHERE event_type = 'memory.injection.trace' ORDER BY sequence LIMIT 1"),
              R"({"activeProviderKind")");
    const auto reply = json::write_compact(node::trace_reply_json(trace)).value();
    EXPECT_TRUE(reply.starts_with(R"({"traceId":"trace:)")) << reply;

    // The whole reply body, in table order.
    std::ifstream golden(talix::test::in_source_tree(TALIX_MEMORY_LEDGER_GOLDEN) + "/injection_trace_reply.json");
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(json::write_pretty(node::trace_reply_json(trace)).value() + "\n", expected.str());
}

TEST_F(NodeCardTest, EmptyCardsWriteNothingAndBudgetsAreClamped) {
    auto store = open_fixed_store();
    auto empty = store.build_context_card(request("hello there"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->card, "");
    EXPECT_EQ(empty->reason, "no_relevant_talix_node_context");
    EXPECT_FALSE(empty->trace);
    EXPECT_EQ(store.latest_injection_trace().value(), std::nullopt);

    ASSERT_TRUE(store.capture_node_memory(capture("Call me Sam", "msg-1"), nullptr));
    auto tiny = request("Who am I?");
    tiny.max_chars = 0;
    auto one = store.build_context_card(tiny);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->card, "T");
    auto huge = request("Who am I?", "msg-10");
    huge.max_chars = 10000;
    huge.recent_context = std::vector<std::string>(3, std::string(5000, 'x'));
    auto capped = store.build_context_card(huge);
    ASSERT_TRUE(capped);
    EXPECT_LE(unicode::scalar_count(capped->card), node::MAX_CARD_CHARS);
}

TEST_F(NodeCardTest, TraceFieldsForBoundariesSecretsAndProviderCompute) {
    auto store = open_fixed_store();
    ASSERT_TRUE(store.capture_node_memory(capture("Call me Sam", "msg-1"), nullptr));
    auto db = raw(path());
    exec(db, "INSERT INTO memory_node_context_boundaries (boundary_id, conversation_id, created_at, is_active)"
             " VALUES ('b-old', 'conv-1', '2026-01-01T00:00:00Z', 1), ('b-new', 'conv-1', '2026-02-01T00:00:00Z', 1),"
             " ('b-off', 'conv-1', '2026-02-15T00:00:00Z', 0)");
    exec(db, "DELETE FROM memory_node_embeddings");
    auto req = request("who am i, my password is hunter22");
    req.provider_compute_attempted = true;
    auto result = store.build_context_card(req);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->trace);
    const auto& t = *result->trace;
    EXPECT_TRUE(t.context_boundary_active);
    EXPECT_EQ(t.reset_epoch_id, "b-new");
    EXPECT_EQ(t.current_request_label, "[sensitive request omitted]");
    EXPECT_EQ(t.vector_index_status, "vector_index_empty");
    EXPECT_EQ(t.vector_fallback_reason, "vector_index_empty");
    EXPECT_EQ(t.top_similarity_score, 0.0);
    EXPECT_FALSE(t.provider_compute_used);
    EXPECT_EQ(t.provider_compute_fallback_reason, "provider_compute_not_run");
    EXPECT_EQ(t.rejected_provider_compute_candidate_ids, (std::vector<std::string>{"profile_fact:preferred_name"}));
    EXPECT_NE(result->card.find("- reset epoch: b-new"), std::string::npos);
    const std::string payload = node::trace_payload_json(t).value();
    EXPECT_NE(payload.find(R"("topScoreByProvider":{"local_lexical_vector":0.0})"), std::string::npos);
    EXPECT_NE(payload.find(R"("vectorThresholdUsed":0.14)"), std::string::npos);
}

TEST(MemoryInjectionTraceReader, StrictPayloads) {
    node::MemoryInjectionTrace trace;
    trace.trace_id = "trace:x";
    trace.top_score_by_provider = {{"local_lexical_vector", 0.5}};
    const std::string payload = node::trace_payload_json(trace).value();
    ASSERT_TRUE(node::read_trace_payload(payload));
    ASSERT_TRUE(node::read_trace_payload(" \n" + payload + "\t"));

    auto value = json::parse_strict_detailed(payload).value();
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> error;  // substring
    };
    auto without = [&](const char* key) {
        auto v = value;
        v.erase(key);
        return json::write_compact(v).value();
    };
    auto with = [&](const char* key, json::Value member) {
        auto v = value;
        v[key] = std::move(member);
        return json::write_compact(v).value();
    };
    const std::vector<Case> cases{
        {"no source message", without("sourceMessageId"), std::nullopt},
        {"extra key", with("note", json::Value{{"deep", 1}}), std::nullopt},
        {"missing key", without("cardHash"), "cardHash"},
        {"case differs", [&] {
             auto v = value;
             v.erase("cardHash");
             v["CardHash"] = "x";
             return json::write_compact(v).value();
         }(), "cardHash"},
        {"repeated key", payload.substr(0, payload.size() - 1) + R"(,"traceId":"again"})", "traceId"},
        {"trailing text", payload + " x", "line 1"},
        {"negative count", with("finalCardCharCount", -1), "expected a non-negative 64-bit integer"},
        {"map of text", with("topScoreByProvider", json::Value{{"a", "b"}}), "expected a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = node::read_trace_payload(c.text);
        if (!c.error) {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(*c.error), std::string::npos) << read.error();
            EXPECT_NE(read.error().find("line "), std::string::npos) << read.error();
        }
    }
}

// Every turn stores a trace, and it named every rejected fact (0.49 MB a
// turn at 10k facts): it now lists at most 64 per rejection reason, with the
// whole count per reason and the number left out.
TEST_F(NodeCardTest, TheStoredTraceListsAtMost64RejectedFactsPerReason) {
    auto store = open_fixed_store();
    ASSERT_TRUE(store.capture_node_memory(capture("Call me Sam", "msg-1"), nullptr));
    const int unrelated = 70;
    for (int i = 0; i < unrelated; ++i) {
        auto candidate = node::NodeMemoryCandidate::deterministic("favourite_thing_" + std::to_string(i),
                                                                  "thing number " + std::to_string(i), "test_fact");
        auto written = store.write_node_candidate(capture("", "msg-f" + std::to_string(i)), candidate, nullptr);
        ASSERT_TRUE(written) << written.error();
        ASSERT_EQ(written->status, node::NodeCaptureStatus::Captured);
    }
    auto request_with_compute = request("Who am I?");
    request_with_compute.provider_compute_attempted = true;
    auto result = store.build_context_card(request_with_compute);
    ASSERT_TRUE(result) << result.error();
    // A fact may still be picked by its lexical vector; nearly all are not.
    const auto& rejected = result->rejected;
    ASSERT_GT(rejected.size(), node::MAX_TRACE_IDS_PER_REASON + 1);
    ASSERT_TRUE(result->trace);
    const auto& trace = *result->trace;
    std::map<std::string, std::uint64_t> counts;
    std::vector<std::string> listed;
    std::uint64_t omitted = 0;
    for (const auto& d : rejected) {
        if (++counts[d.rejection_reason] <= node::MAX_TRACE_IDS_PER_REASON) {
            listed.push_back(d.candidate_id);
        } else {
            ++omitted;
        }
    }
    EXPECT_EQ(trace.rejected_counts_by_reason, counts);
    EXPECT_EQ(trace.rejected_candidate_ids, listed);
    EXPECT_EQ(trace.rejection_reasons.size(), listed.size());
    EXPECT_GT(omitted, 0u);
    EXPECT_EQ(trace.rejected_ids_omitted_count, omitted);
    EXPECT_EQ(trace.rejected_local_candidates_count, rejected.size());
    EXPECT_EQ(trace.rejected_provider_compute_candidate_ids.size(), node::MAX_TRACE_IDS_PER_REASON);
    EXPECT_EQ(trace.rejected_provider_compute_ids_omitted_count, unrelated + 1 - node::MAX_TRACE_IDS_PER_REASON);

    // The stored payload reads back as the same trace.
    auto stored = store.latest_injection_trace();
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(*stored);
    EXPECT_EQ(**stored, trace);
}

// The card's content and order over a ledger with ties and edge cases, as
// the card of this ledger has always read: facts with the same time and
// score (ordered by key), every scope rule, suppressed, sensitive and
// deleted records, a record that only mentions the fact type, a fact
// written through the generic record write, an operational fact, a reset
// boundary and a capped card. Any change to how the card reads or decides
// must leave every line of the recorded answers as it is.
class NodeCardOrderTest : public NodeCardTest {
protected:
    static std::string dump(const node::ContextCardResult& result) {
        std::string out = "reason: " + result.reason + "\ncard:\n" + result.card + "\n";
        const auto line = [](const node::NodeCandidateDecision& d) {
            return fmt::format("  {} | {} | {} | {:.17g} | {:.17g}\n", d.candidate_id, d.key, d.reason, d.score,
                               d.similarity);
        };
        out += "selected:\n";
        for (const auto& d : result.selected) out += line(d);
        out += "rejected:\n";
        for (const auto& d : result.rejected) out += line(d);
        if (result.trace) {
            out += "trace selected:";
            for (const auto& id : result.trace->selected_fact_ids) out += " " + id;
            out += "\ntrace vector ids:";
            for (const auto& id : result.trace->selected_vector_candidate_ids) out += " " + id;
            out += fmt::format("\ntrace top similarity: {:.17g}\n", result.trace->top_similarity_score);
        }
        return out;
    }

    void write_fact(MemoryStore& store, std::string clock, node::NodeMemoryCandidate candidate,
                    std::string conversation = "conv-1", std::optional<std::string> project = std::nullopt) {
        store.set_node_clock([clock] { return node::parse_rfc3339(clock).value(); });
        auto input = capture("", "msg-" + candidate.key);
        input.conversation_id = std::move(conversation);
        input.project_id = std::move(project);
        input.created_at = clock;
        auto written = store.write_node_candidate(input, candidate, nullptr);
        ASSERT_TRUE(written) << written.error();
        ASSERT_EQ(written->status, node::NodeCaptureStatus::Captured) << candidate.key << ": " << written->reason;
    }

    static node::NodeMemoryCandidate fact(std::string key, std::string value, std::string confidence = "high",
                                          node::NodeMemoryScope scope = node::NodeMemoryScope::user_global,
                                          std::string source_agent = "") {
        auto c = node::NodeMemoryCandidate::deterministic(std::move(key), std::move(value), "test_fact");
        c.confidence = std::move(confidence);
        c.scope = scope;
        c.source_agent = std::move(source_agent);
        return c;
    }
};

TEST_F(NodeCardOrderTest, CardContentAndOrderOverTiesAndEdgeCasesStayAsRecorded) {
    using Scope = node::NodeMemoryScope;
    auto store = open_fixed_store();
    const std::string t1 = "2026-02-20T09:00:00.000Z";
    const std::string t2 = "2026-02-27T09:00:00.000Z";
    const std::string t3 = "2026-03-01T11:00:00.000Z";
    write_fact(store, t1, fact("preferred_name", "Sam"));
    write_fact(store, t2, fact("communication_style", "Prefers concise answers."));
    write_fact(store, t2, fact("design_preference", "Likes neon green themes and dark palettes"));
    write_fact(store, t3, fact("workflow_preference", "Prefers agent prompts in separate code blocks."));
    // Three hobby facts at one time and with one score: the key decides.
    write_fact(store, t3, fact("hobby_tea", "enjoys tea program evenings"));
    write_fact(store, t3, fact("hobby_chess", "enjoys chess program nights"));
    write_fact(store, t3, fact("preferred_program_editor", "uses the helix editor program"));
    write_fact(store, t2, fact("hobby_cycling", "enjoys cycling on weekends", "low"));
    write_fact(store, t1, fact("hobby_old_radio", "restores radios", "medium"));
    write_fact(store, t1, fact("family_father_name", "Tom"));
    write_fact(store, t2, fact("contact_friend_jo", "Jo Ann"));
    write_fact(store, t2, fact("contact_self_email", "sam@example.test", "medium"));
    write_fact(store, t3, fact("source_path_notes", "notes live in the workspace folder"));
    write_fact(store, t2, fact("goal_release", "ship the release branch build", "high", Scope::project_scoped), "conv-1",
               "project-1");
    write_fact(store, t2, fact("goal_other_project", "finish the docs build", "high", Scope::project_scoped), "conv-1",
               "project-2");
    write_fact(store, t2, fact("travel_trip", "visiting Lisbon with family", "high", Scope::conversation_scoped),
               "conv-2");
    write_fact(store, t2, fact("opinion_tabs", "prefers tabs over spaces in the project workflow", "high",
                               Scope::agent_scoped, "codex"));
    write_fact(store, t2, fact("opinion_agent_routing", "routes velmarr agent work first", "high",
                               Scope::agent_scoped, "velmarr"));
    write_fact(store, t3, fact("bridge_status", "bridge request pending on the runtime"));
    write_fact(store, t3, fact("favourite_snack", "salted almonds"));
    write_fact(store, t3, fact("hobby_hidden", "enjoys a hobby program nobody sees"));
    write_fact(store, t3, fact("hobby_deleted", "enjoys a deleted hobby program"));
    write_fact(store, t3, fact("hobby_sensitive", "enjoys a sensitive hobby program"));

    // A record that only mentions the fact type, and one written through the
    // generic record write that is a profile fact by its data.
    auto note = testing_support::valid_record("memory.note.mentions", "event.note.mentions");
    note.data = json::Value{{"type", "note"}, {"text", "profile_fact"}, {"key", "hobby_note"}};
    note.markdown = "a hobby program note";
    ASSERT_TRUE(store.write(note, std::nullopt));
    auto generic = testing_support::valid_record("memory.generic.fact", "event.generic.fact");
    generic.data = json::Value{{"type", "profile_fact"}, {"key", "hobby_generic"}, {"scope", "user_global"}};
    generic.markdown = "enjoys generic program tinkering";
    ASSERT_TRUE(store.write(generic, std::nullopt));

    auto db = raw(path());
    exec(db, "UPDATE memory_records SET assertion_state = 'suppressed' WHERE memory_id = 'profile_fact:hobby_hidden'");
    exec(db, "UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'profile_fact:hobby_deleted'");
    exec(db, "UPDATE memory_records SET field_classification = 'sensitive' WHERE memory_id = "
             "'profile_fact:hobby_sensitive'");

    struct Case {
        std::string name;
        std::string query;
        std::optional<std::string> project;
        std::size_t max_facts = node::MAX_CARD_FACTS;
    };
    const std::vector<Case> cases{
        {"identity", "Who am I?", std::nullopt},
        {"hobbies", "which hobby program do I prefer?", std::nullopt},
        {"hobbies capped", "which hobby program do I prefer?", std::nullopt, 3},
        {"family and contacts", "what is my dad's name and my friend's email?", std::nullopt},
        {"project", "what is the next build task on this project branch?", "project-1"},
        {"design and workflow", "polish the theme colors for the agent handoff workflow", std::nullopt},
        {"operational history", "show the bridge failure history from before i cleared it", std::nullopt},
        {"keywords", "salted almonds or lisbon?", std::nullopt},
    };
    std::string got;
    std::size_t n = 0;
    const auto run = [&](const std::string& label) {
        for (const auto& c : cases) {
            auto req = request(c.query, "msg-card-" + std::to_string(n++));
            req.project_id = c.project;
            req.max_facts = c.max_facts;
            auto result = store.build_context_card(req);
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            got += "== " + label + c.name + "\n" + dump(*result);
        }
    };
    run("");
    // A reset boundary after the older facts: only durable keys stay.
    exec(db, "INSERT INTO memory_node_context_boundaries (boundary_id, conversation_id, created_at, is_active)"
             " VALUES ('b-1', 'conv-1', '2026-02-28T00:00:00.000Z', 1)");
    run("after reset: ");

    std::ifstream golden(talix::test::in_source_tree(TALIX_MEMORY_LEDGER_GOLDEN) + "/card_order.txt");
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(got, expected.str());
    if (got != expected.str()) {
        const std::string out = ::testing::TempDir() + "card_order.txt";
        std::ofstream(out) << got;
        ADD_FAILURE() << "this card's answers are in " << out;
    }
}

// The card picks its facts in SQL by the data's type member: the type as
// any JSON spelling of the string "profile_fact" counts, anything else does
// not, and data that is not JSON still fails the card when it may name a
// fact (one that cannot is skipped unread).
TEST_F(NodeCardOrderTest, FactsAreChosenByTheDataTypeHoweverItIsSpelled) {
    struct Case {
        std::string name;
        std::string data_json;
        bool listed;
        bool fails = false;
    };
    const std::vector<Case> cases{
        {"plain type", R"({"key":"hobby_kite","type":"profile_fact","value":"flies kites"})", true},
        {"escaped type", R"({"key":"hobby_kite","type":"profile\u005ffact","value":"flies kites"})", true},
        {"escaped key name", R"({"key":"hobby_kite","t\u0079pe":"profile_fact","value":"flies kites"})", true},
        {"type in a value only", R"({"key":"hobby_kite","note":"profile_fact","value":"flies kites"})", false},
        {"type nested", R"({"key":"hobby_kite","meta":{"type":"profile_fact"},"value":"flies kites"})", false},
        {"type not a string", R"({"key":"hobby_kite","type":["profile_fact"],"value":"flies kites"})", false},
        {"other type", R"({"key":"hobby_kite","type":"profile_facts","value":"flies kites"})", false},
        {"an array", R"(["profile_fact"])", false},
        {"not JSON", R"({"key":"hobby_kite","type":"profile_fact",)", false, true},
        {"not JSON and naming no fact", R"({"key":"hobby_kite","type":"note",)", false},
        {"JSON5", R"({key:'hobby_kite',type:'profile_fact',value:'flies kites',})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto store = open_fixed_store();
        auto record = testing_support::valid_record("memory.kite", "event.kite");
        ASSERT_TRUE(store.write(record, std::nullopt));
        auto db = raw(path());
        auto updated = db.execute("UPDATE memory_records SET data_json = ?1 WHERE memory_id = 'memory.kite'",
                                  c.data_json);
        ASSERT_TRUE(updated) << updated.error();
        auto result = store.build_context_card(request("which hobby do I prefer?"));
        if (c.fails) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->card.find("flies kites") != std::string::npos, c.listed) << result->card;
        EXPECT_EQ(result->selected.size() + result->rejected.size(), c.listed ? 1u : 0u);
    }
}

// Regression: a fact the owner stated under Memory names "ruvek" as its
// agent, and the card said "(from ruvek chat)" as if Ruvek had learnt it in
// a conversation. Its source kind says where it came from; a chat's fact
// keeps its agent's chat.
TEST_F(NodeCardOrderTest, AFactStatedInMemoryIsSaidToComeFromThere) {
    struct Case {
        std::string name;
        std::string data_json;
        std::string line;
    };
    const std::vector<Case> cases{
        {"stated in Memory",
         R"({"key":"hobby_kite","provenance":"user_stated","sourceAgent":"ruvek","sourceKind":"talix_desktop_operator","type":"profile_fact","value":"flies kites"})",
         "flies kites (from what you stated in Memory;"},
        {"learnt in a chat",
         R"({"key":"hobby_kite","provenance":"user_stated","sourceAgent":"ruvek","type":"profile_fact","value":"flies kites"})",
         "flies kites (from ruvek chat;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto store = open_fixed_store();
        ASSERT_TRUE(store.write(testing_support::valid_record("memory.kite", "event.kite"), std::nullopt));
        auto db = raw(path());
        ASSERT_TRUE(db.execute("UPDATE memory_records SET data_json = ?1 WHERE memory_id = 'memory.kite'", c.data_json));
        auto result = store.build_context_card(request("which hobby do I prefer?"));
        ASSERT_TRUE(result) << result.error();
        EXPECT_NE(result->card.find(c.line), std::string::npos) << result->card;
    }
}

}  // namespace node_card_test
}  // namespace talix::memory::ledger
