#include "ruvek/runtime_provider/core_selection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/failpoint.h"
#include "ruvek/runtime_provider/failure_words.h"
#include "ruvek/runtime_provider/runtime_state.h"
#include "ruvek/runtime_provider/runtime_verification.h"
#include "ruvek/runtime_provider/workspace_fixture.h"
#include "support/failpoint_run.h"

#ifndef TALIX_SELECTION_CRASH_HELPER
#define TALIX_SELECTION_CRASH_HELPER ""
#endif

namespace talix::ruvek::runtime_provider {
namespace selection_test {

using SelectionTest = test::RuntimeWorkspaceTest;
using test::CLAUDE_IDENTITY;
using test::CODEX_ACCOUNT;

std::optional<std::string> chosen(storage::Connection& db) {
    return db.query_one("SELECT runtime_id FROM core_runtime_selection WHERE account_ref='account.7'",
                        [](const storage::Statement& s) { return s.column_text(0); })
        .value();
}

std::optional<std::string> binding_of(storage::Connection& db, std::string_view runtime) {
    auto row = db.query_one("SELECT binding_json FROM core_runtime_providers WHERE account_ref='account.7' AND runtime_id=?1",
                            [](const storage::Statement& s) { return s.column_optional_text(0); }, runtime)
                   .value();
    return row ? *row : std::nullopt;
}

TEST_F(SelectionTest, ProviderStateOfTheChoice) {
    auto db = this->db();
    EXPECT_FALSE(runtime_provider_state(db, "account.7", std::string("openai")).value());
    EXPECT_FALSE(runtime_provider_state(db, "account.7", std::nullopt).value());
    ASSERT_TRUE(db.execute("INSERT INTO core_runtime_selection VALUES('account.7','codex')"));
    EXPECT_EQ(runtime_provider_state(db, "account.7", std::nullopt).error(), "Runtime has not been discovered for this account");
    const auto snapshot = choose("codex", std::string(64, 'a'));
    auto state = runtime_provider_state(db, "account.7", std::nullopt);
    ASSERT_TRUE(state && *state) << (state ? "" : state.error());
    EXPECT_EQ((*state)->provider, "codex-runtime");
    EXPECT_EQ((*state)->method, "runtime");
    EXPECT_EQ((*state)->status, "unverified");
    EXPECT_FALSE((*state)->assistant_available);
    EXPECT_EQ((*state)->model, "");
    EXPECT_EQ((*state)->credential_ref, to_text(to_json(snapshot)));
    auto named = runtime_provider_state(db, "account.7", std::string("codex-runtime"));
    ASSERT_TRUE(named && *named);
    EXPECT_EQ(read_snapshot(*(*named)->credential_ref).value().selection_required, false);
    EXPECT_EQ(runtime_provider_state(db, "account.8", std::string("codex-runtime")).error(),
              "Runtime provider belongs to a different account");
    ASSERT_TRUE(db.execute("UPDATE core_runtime_providers SET binding_json='{' WHERE account_ref='account.7'"));
    EXPECT_EQ(runtime_provider_state(db, "account.7", std::nullopt).error(), "Runtime binding is malformed");
}

TEST_F(SelectionTest, ActivationPublishesBindingSelectionAndProof) {
    ASSERT_TRUE(apply_runtime_selection({"codex", "gpt-5.1-codex"}, std::nullopt, nullptr));
    auto db = this->db();
    EXPECT_EQ(chosen(db), "codex");
    auto binding = read_binding(binding_of(db, "codex").value_or("")).value();
    EXPECT_EQ(binding.status, "verified");
    EXPECT_TRUE(binding.verified);
    EXPECT_EQ(binding.model_id, "gpt-5.1-codex");
    EXPECT_FALSE(binding.observed_model);
    EXPECT_TRUE(runtime_model_verified(db, "account.7", "codex-runtime", "gpt-5.1-codex").value());
    auto state = runtime_provider_state(db, "account.7", std::nullopt).value();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "verified");
    EXPECT_TRUE(state->assistant_available);
    EXPECT_EQ(leftovers(), 0);

    ASSERT_TRUE(apply_runtime_selection({"claude-code", "claude-sonnet-4-5"}, std::nullopt, nullptr));
    EXPECT_EQ(chosen(db), "claude-code");
    EXPECT_EQ(read_binding(binding_of(db, "claude-code").value_or("")).value().observed_model, "claude-sonnet-4-5");

    // A clear request ignores its model and keeps bindings and proofs.
    ASSERT_TRUE(apply_runtime_selection({std::nullopt, "whatever"}, std::nullopt, nullptr));
    EXPECT_FALSE(chosen(db));
    EXPECT_TRUE(binding_of(db, "codex"));
    ASSERT_TRUE(apply_runtime_selection({}, std::nullopt, nullptr));
}

TEST_F(SelectionTest, RefusedRequestsWriteNothingButTheirRevision) {
    ASSERT_TRUE(apply_runtime_selection({"codex", "gpt-5.1-codex"}, std::nullopt, nullptr));
    struct Case {
        SetCoreRuntimeProviderInput input;
        std::string error;
    };
    const Case cases[] = {
        {{"claude", "m"}, "Unsupported inference runtime"},
        {{"codex", std::nullopt}, "Select a runtime model"},
        {{"codex", ""}, "Select a runtime model"},
        {{"codex", std::string(201, 'a')}, "Select a runtime model"},
        {{"codex", "-gpt"}, "Select a runtime model"},
        {{"codex", "gpt 5"}, "Select a runtime model"},
        {{"codex", "gpt\t5"}, "Select a runtime model"},
        {{"codex", "gpt\xC2\xA0" "5"}, "Select a runtime model"},
        {{"codex", "gpt-4o"}, "Select a model from this runtime's current catalog"},
    };
    auto db = this->db();
    const auto before = binding_of(db, "codex");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto intent = begin_core_runtime_selection();
        ASSERT_TRUE(intent);
        auto applied = apply_runtime_selection(c.input, std::nullopt, nullptr);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), c.error);
        // The refused request still began a newer choice.
        EXPECT_EQ(check_core_runtime_selection(*intent).error(), NEWER_CHOICE);
        EXPECT_EQ(chosen(db), "codex");
        EXPECT_EQ(binding_of(db, "codex"), before);
    }
}

TEST_F(SelectionTest, FencesDuringTheChoice) {
    {
        SCOPED_TRACE("a newer choice");
        auto first = begin_core_runtime_selection();
        ASSERT_TRUE(first);
        ASSERT_TRUE(begin_core_runtime_selection());
        auto applied = apply_runtime_selection({"codex", "gpt-5.1-codex"}, *first, nullptr);
        EXPECT_EQ(applied.error(), NEWER_CHOICE);
    }
    {
        SCOPED_TRACE("an account switch while the proof runs");
        set_mode("codex", "");
        bool switched = false;
        auto applied = apply_runtime_selection({"codex", "gpt-5.1-codex"}, std::nullopt, [&]() -> Result<void> {
            if (!switched && calls("codex").find("exec\n") != std::string::npos) {
                switched = true;
                sign_in(8);
            }
            return {};
        });
        EXPECT_TRUE(switched);
        EXPECT_EQ(applied.error(), ACCOUNT_CHANGED_DURING_VERIFICATION);
        sign_in(7);
    }
    {
        SCOPED_TRACE("the tool re-signed during the proof");
        set_mode("codex", "");
        bool resigned = false;
        auto applied = apply_runtime_selection({"codex", "gpt-5.1-codex"}, std::nullopt, [&]() -> Result<void> {
            if (!resigned && calls("codex").find("exec\n") != std::string::npos) {
                resigned = true;
                set_mode("codex", "other-account");
            }
            return {};
        });
        EXPECT_TRUE(resigned);
        EXPECT_EQ(applied.error(), "Runtime account changed during verification");
    }
    auto db = this->db();
    EXPECT_FALSE(chosen(db));
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(SelectionTest, ControlClientConnection) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(control_client_connected(pair[0]));
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_TRUE(control_client_connected(pair[0]));
    char byte = 0;
    EXPECT_EQ(::recv(pair[0], &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(byte, 'x');
    ::close(pair[1]);
    EXPECT_EQ(control_client_connected(pair[0]).error(), CLIENT_DISCONNECTED);

    // The socket choice gives up when the client is gone and closes its fd.
    auto intent = begin_core_runtime_selection();
    ASSERT_TRUE(intent);
    auto result = set_core_runtime_provider_from_socket({"codex", "gpt-5.1-codex"}, *intent, pair[0]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CLIENT_DISCONNECTED);
    EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);
    auto db = this->db();
    EXPECT_FALSE(chosen(db));

    int live[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, live), 0);
    auto next = begin_core_runtime_selection();
    ASSERT_TRUE(next);
    EXPECT_EQ(first_runtime_model_for_socket("claude-code", *next, live[0]).value_or(""), "claude-opus-4-1");
    ::close(live[1]);
    EXPECT_EQ(first_runtime_model_for_socket("claude-code", *next, live[0]).error(), CLIENT_DISCONNECTED);
    ::close(live[0]);
}

TEST_F(SelectionTest, CatalogListsBothAndMarksALostBinding) {
    ASSERT_TRUE(apply_runtime_selection({"codex", "gpt-5.1-codex-mini"}, std::nullopt, nullptr));
    auto catalog = core_runtime_provider_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->runtimes.size(), 2u);
    EXPECT_EQ(catalog->runtimes[0].runtime_id, "codex");
    EXPECT_EQ(catalog->runtimes[1].runtime_id, "claude-code");
    EXPECT_EQ(catalog->runtimes[1].status, "available");
    ASSERT_TRUE(catalog->selected);
    EXPECT_EQ(catalog->selected->status, "verified");
    const std::string text = to_text(to_json(*catalog));
    EXPECT_TRUE(text.starts_with(R"({"selected":{"runtimeId":"codex","modelId":"gpt-5.1-codex-mini","status":"verified","verified":true,)"));

    set_mode("codex", "signed-out");
    auto signed_out = core_runtime_provider_catalog();
    ASSERT_TRUE(signed_out) << signed_out.error();
    const auto& codex = signed_out->runtimes[0];
    EXPECT_EQ(codex.status, "unavailable");
    EXPECT_TRUE(codex.installed);
    EXPECT_FALSE(codex.authenticated);
    EXPECT_EQ(codex.message, CODEX_NOT_SIGNED_IN);
    EXPECT_EQ(codex.model_source, "unavailable");
    EXPECT_TRUE(codex.models.empty());
    ASSERT_TRUE(signed_out->selected);
    EXPECT_EQ(signed_out->selected->status, "unavailable");
    EXPECT_FALSE(signed_out->selected->verified);
    auto db = this->db();
    EXPECT_TRUE(read_binding(binding_of(db, "codex").value_or("")).value().verified);

    m_env.set("PATH", "/usr/bin:/bin");
    auto none = core_runtime_provider_catalog();
    ASSERT_TRUE(none);
    for (const auto& option : none->runtimes) {
        SCOPED_TRACE(option.runtime_id);
        EXPECT_FALSE(option.installed);
        EXPECT_EQ(option.status, "unavailable");
        // Regression: a tool that is not there was said to have failed the
        // isolation check ("TALIX couldn't confirm Codex runs isolated").
        EXPECT_EQ(option.message, option.runtime_id == "codex" ? CODEX_NOT_INSTALLED : CLAUDE_NOT_INSTALLED);
    }
}

TEST_F(SelectionTest, LiveVerificationOfTheChoice) {
    EXPECT_FALSE(verify_active_runtime_provider(m_root).value());
    ASSERT_TRUE(apply_runtime_selection({"claude-code", "claude-sonnet-4-5"}, std::nullopt, nullptr));
    auto result = verify_active_runtime_provider(m_root);
    ASSERT_TRUE(result && *result) << (result ? "" : result.error());
    EXPECT_TRUE((*result)->ok);
    EXPECT_EQ((*result)->status, "verified");
    EXPECT_EQ((*result)->model_count, 2u);
    EXPECT_EQ((*result)->message, "The runtime returned a live response and reported its model identity.");
    EXPECT_FALSE((*result)->credential_ref);

    ASSERT_TRUE(apply_runtime_selection({"codex", "gpt-5.1-codex"}, std::nullopt, nullptr));
    set_mode("codex", "tool-run");
    auto failed = verify_active_runtime_provider(m_root);
    ASSERT_TRUE(failed && *failed);
    EXPECT_FALSE((*failed)->ok);
    EXPECT_EQ((*failed)->status, "runtime_error");
    // The live test's own sentence says what failed.
    EXPECT_EQ((*failed)->message, "The live test of Codex did not pass: Runtime attempted an executable tool");

    struct AnswerCase {
        Result<types::ProviderChatResponse> outcome;
        bool counts;
    };
    types::ProviderChatResponse text;
    text.content = "anything";
    types::ProviderChatResponse blank;
    blank.content = " \n ";
    types::ProviderChatResponse with_tool = text;
    with_tool.tool_calls.push_back({"c", "read", json::Value::object()});
    const AnswerCase cases[] = {{text, true}, {blank, false}, {with_tool, false}, {fail("x"), false}};
    for (const auto& c : cases) EXPECT_EQ(verification_answer_counts(c.outcome), c.counts);
}

// Regression: a failed live test stored nothing, so the next catalog (the
// window's card after leaving the area, `talix core status`) said the tool
// was installed and signed in as if it had never been tried. The catalog
// keeps each tool's last test until a test of it passes.
TEST_F(SelectionTest, TheCatalogKeepsEachToolsLastLiveTest) {
    forget_live_tests();
    set_mode("codex", "tool-run");
    auto refused = apply_runtime_selection({"codex", "gpt-5.1-codex"}, std::nullopt, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The live test of Codex did not pass: Runtime attempted an executable tool");
    auto catalog = core_runtime_provider_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->live_tests.size(), 1u);
    EXPECT_EQ(catalog->live_tests[0].runtime_id, "codex");
    EXPECT_EQ(catalog->live_tests[0].model_id, "gpt-5.1-codex");
    EXPECT_FALSE(catalog->live_tests[0].passed);
    EXPECT_EQ(catalog->live_tests[0].message, refused.error());
    const json::Ordered shown = to_json(*catalog);
    EXPECT_EQ(shown["liveTests"][0]["message"], refused.error());
    EXPECT_EQ(shown["liveTests"][0]["passed"], false);

    set_mode("codex", "");
    ASSERT_TRUE(apply_runtime_selection({"codex", "gpt-5.1-codex"}, std::nullopt, nullptr));
    catalog = core_runtime_provider_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->live_tests.size(), 1u) << "one test a tool: the passed one replaced the failed one";
    EXPECT_TRUE(catalog->live_tests[0].passed);
    EXPECT_EQ(to_json(*catalog)["liveTests"][0]["message"], nullptr);
    forget_live_tests();
}

TEST_F(SelectionTest, StopInsidePublishingLeavesTheOldChoiceWhole) {
    if (std::string_view(TALIX_SELECTION_CRASH_HELPER).empty()) GTEST_SKIP();
    ASSERT_TRUE(apply_runtime_selection({"claude-code", "claude-sonnet-4-5"}, std::nullopt, nullptr));
    for (const char* point : {"runtime_selection.catalog_saved", "runtime_selection.binding_written",
                              "runtime_selection.selection_written"}) {
        SCOPED_TRACE(point);
        auto stopped = test::run_to_failpoint({TALIX_SELECTION_CRASH_HELPER, "codex", "gpt-5.1-codex"}, point,
                                              failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        auto db = this->db();
        EXPECT_EQ(chosen(db), "claude-code");
        EXPECT_FALSE(binding_of(db, "codex"));
        EXPECT_FALSE(runtime_model_verified(db, "account.7", "codex-runtime", "gpt-5.1-codex").value_or(true));
        auto state = runtime_provider_state(db, "account.7", std::nullopt).value();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->model, "claude-sonnet-4-5");
        EXPECT_EQ(state->status, "verified");
    }
}

}  // namespace selection_test
}  // namespace talix::ruvek::runtime_provider
