// Agent ids, display names, folder names, the layer's errors and the answers
// to authentication failures, the wire form of an agent and catalog entries.
#include <gtest/gtest.h>

#include <string>

#include "runtime_agents/api_error.h"
#include "runtime_agents/environment.h"
#include "runtime_agents/names.h"
#include "runtime_agents/route_errors.h"
#include "runtime_agents/store.h"

namespace talix::runtime_agents {
namespace names_test {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(RuntimeAgentNames, AgentIdsAreThePrefixARuntimeAndTwentyFourLowerHexDigits) {
    const std::string hex24 = "0123456789abcdef01234567";
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"agent.talix.codex." + hex24, true},
        {"agent.talix.claude." + hex24, true},
        {"agent.talix.grok." + hex24, true},
        {"agent.talix.codex.0123456789ABCDEF01234567", false},
        {"agent.talix.codex." + hex24.substr(0, 23), false},
        {"agent.talix.codex." + hex24 + "8", false},
        {"agent.talix.gemini." + hex24, false},
        {"agent.talix.codex" + hex24, false},
        {"codex." + hex24, false},
        {"agent.talix.codex." + hex24 + ".x", false},
        {"agent.talix.codex.0123456789abcdef0123456g", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(store::valid_agent_id(c.id), c.valid);
    }
}

TEST(RuntimeAgentNames, AgentIdFollowsTheOwnerAndTheClientConnection) {
    const std::string a = store::derive_agent_id("account.42", "codex", "client.one");
    EXPECT_TRUE(store::valid_agent_id(a)) << a;
    EXPECT_EQ(a, store::derive_agent_id("account.42", "codex", "client.one"));
    EXPECT_NE(a, store::derive_agent_id("account.43", "codex", "client.one"));
    EXPECT_NE(a, store::derive_agent_id("account.42", "codex", "client.two"));
    // SHA-256("account.42\nclient.one"), first 24 digits.
    EXPECT_EQ(a, "agent.talix.codex." + std::string("ca131de554f2f08be8a4df34"));
}

TEST(RuntimeAgentNames, DisplayNamesAreTrimmedDefaultedAndBounded) {
    const std::string refused(store::INVALID_DISPLAY_NAME_MESSAGE);
    struct Case {
        std::string label;
        std::optional<std::string> name;
        std::string runtime;
        std::string expected;  // the accepted name, or "" when refused
    };
    const Case cases[] = {
        {"plain", "Build bot", "codex", "Build bot"},
        {"trimmed", "  Build bot \t", "codex", "Build bot"},
        {"absent codex", std::nullopt, "codex", "Codex"},
        {"only spaces claude", "    ", "claude", "Claude"},
        {"blank grok", "", "grok", "Grok"},
        {"blank unknown runtime", "\u3000", "gemini", "Grok"},
        {"64 letters", repeat("a", 64), "codex", repeat("a", 64)},
        {"64 non-ASCII letters", repeat("\u00e9", 64), "codex", repeat("\u00e9", 64)},
        {"65 letters", repeat("a", 65), "codex", ""},
        {"tab between words", "Build\tbot", "codex", ""},
        {"U+0085 between words", "Build\u0085bot", "codex", ""},
        {"DEL", "Build\x7f" "bot", "codex", ""},
        {"U+009F", "Build\u009fbot", "codex", ""},
        {"ill-formed UTF-8", "Build \xff bot", "codex", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<std::string_view> name;
        if (c.name) name = *c.name;
        auto validated = store::validate_display_name(name, c.runtime);
        if (c.expected.empty()) {
            ASSERT_FALSE(validated);
            EXPECT_EQ(validated.error(), ApiError::make(400, "invalid_request", refused));
        } else {
            ASSERT_TRUE(validated) << validated.error().text();
            EXPECT_EQ(*validated, c.expected);
        }
    }
}

TEST(RuntimeAgentNames, FolderNamesAreOneSafeComponent) {
    struct Case {
        std::string name;
        std::string folder;
    };
    const Case cases[] = {
        {"Build: web/app (v2)", "Build web app (v2)"},
        {"..hidden", "hidden"},
        {"...", "Agent"},
        {"!!!", "Agent"},
        {repeat("a", 70), repeat("a", 64)},
        {repeat("b", 63) + " c", repeat("b", 63)},
        {"../../x", "x"},
        {"/", "Agent"},
        {"..", "Agent"},
        {".", "Agent"},
        {"", "Agent"},
        {"  lead and trail  ", "lead and trail"},
        {"Agent\u0660\u4e2d\u00e9", "Agent\u0660\u4e2d\u00e9"},
        {"a\u2003\u2003b", "a b"},
        {"tab\there", "tab here"},
        {"x_y-z.(1)", "x_y-z.(1)"},
        {"\xff\xfe", "Agent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store::folder_name(c.name), c.folder);
    }
}

TEST(RuntimeAgentNames, ErrorConstructorsAndAuthenticationAnswers) {
    EXPECT_EQ(ApiError::invalid("x"), ApiError::make(400, "invalid_request", "x"));
    EXPECT_EQ(ApiError::busy("y"), ApiError::make(503, "desktop_busy", "y"));
    EXPECT_EQ(ApiError::disabled(),
              ApiError::make(403, "phone_agents_disabled",
                             "Phone agents are off in TALIX OS. Turn them on with `talix ondova agents enable`."));
    EXPECT_EQ(ApiError::busy("y").text(), "desktop_busy: y");

    struct Case {
        std::string failure;
        std::uint16_t status;
        std::string code;
    };
    const Case cases[] = {
        {"revoked_session: trusted device or session has been revoked", 403, "revoked_session"},
        {" expired_session : device-bound session has expired", 410, "expired_session"},
        {"forbidden_scope: sync.push", 403, "forbidden_scope"},
        {"invalid_request_signature: bad", 401, "invalid_request_signature"},
        {"request_replay", 409, "request_replay"},
        {"account_authority_changed: retry under the current account", 401, "unauthorized_session"},
        {"account_authority_denied: sign in with a confirmed Corvantis account before continuity operations", 401,
         "unauthorized_session"},
        {"", 401, "unauthorized_session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        const ApiError answer = routes::auth_error(c.failure);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message.find(c.failure.empty() ? "\x01" : c.failure), std::string::npos);
    }
    EXPECT_EQ(routes::auth_error("account_authority_changed: x").message,
              "TALIX OS did not recognise this phone for the signed-in account.");
}

TEST(RuntimeAgentNames, WireFormCarriesExactlyFiveMembers) {
    const store::AgentRecord record{"agent.talix.codex.0123456789abcdef01234567", "codex", "Bot", "Bot", "/w",
                                    "connected", "2026-01-01T00:00:00Z"};
    EXPECT_EQ(record.wire().dump(),
              R"({"agentId":"agent.talix.codex.0123456789abcdef01234567","createdAt":"2026-01-01T00:00:00Z",)"
              R"("displayName":"Bot","runtimeId":"codex","state":"connected"})");
    store::TurnRecord turn;
    for (const char* state : {"completed", "failed", "cancelled", "execution_uncertain"}) {
        turn.state = state;
        EXPECT_TRUE(turn.terminal()) << state;
    }
    for (const char* state : {"queued", "running"}) {
        turn.state = state;
        EXPECT_FALSE(turn.terminal()) << state;
    }
}

TEST(RuntimeAgentNames, CatalogEntriesByRuntimeAndState) {
    struct Case {
        std::string runtime;
        bool installed;
        bool signed_in;
        std::string state;
        bool connectable;
        std::string detail;
    };
    const Case cases[] = {
        {"grok", true, true, "ready", false, "Coming soon"},
        {"codex", true, false, "signed_out", false, "Sign in to Codex CLI on this computer, then try again."},
        {"claude", false, true, "not_installed", false, "Install Claude Code on this computer, then try again."},
        {"claude", true, true, "ready", true, "Claude Code \u00B7 signed in"},
        {"codex", true, true, "ready", true, "Codex CLI \u00B7 signed in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime + " " + c.state);
        const json::Value entry = runtime_entry(c.runtime, c.installed, c.signed_in);
        EXPECT_EQ(entry["state"], c.state);
        EXPECT_EQ(entry["installed"], c.installed);
        EXPECT_EQ(entry["signedIn"], c.installed && c.signed_in);
        EXPECT_EQ(entry["connectable"], c.connectable);
        EXPECT_EQ(entry["detail"], c.detail);
        EXPECT_EQ(entry["permissionMode"], "native");
        EXPECT_EQ(entry["runtimeId"], c.runtime);
        EXPECT_EQ(entry.size(), 9u);
    }
    EXPECT_EQ(runtime_entry("grok", false, false)["label"], "Grok");
    EXPECT_EQ(runtime_entry("grok", false, false)["product"], "Grok CLI");
    EXPECT_EQ(runtime_entry("codex", false, false)["label"], "Codex");
}

}  // namespace names_test
}  // namespace talix::runtime_agents
