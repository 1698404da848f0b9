// The skills and rules catalog routes through the real listener and the
// real catalog in the workspace database: proposals, the owner's approval,
// what agents may see (approved, current, not sensitive; global standard
// rules), install plans, the GitHub import with the transition lock
// released and the account and key proved again, and every failure in the
// catalog's fixed vocabulary.
#include "accounts/account_authority.h"
#include "dispatcher/record_codec.h"
#include "node_fixture.h"
#include "ondova/listener/node/catalog_routes.h"
#include "skills_catalog/content.h"
#include "skills_catalog/marks.h"
#include "skills_catalog/proposal.h"
#include "skills_catalog/review.h"
#include "skills_catalog/schema.h"

namespace talix::ondova::listener::node {
namespace catalog_routes_test {

using testing::AgentReply;
namespace catalog = skills_catalog;

catalog::RuleSubmission rule(const std::string& id, const std::string& scope) {
    catalog::RuleSubmission r;
    r.manifest.schema = "talix.rules.v1";
    r.manifest.id = id;
    r.manifest.title = "Rule " + id;
    r.manifest.scope = scope;
    if (scope == "project") r.manifest.project_id = "project-1";
    r.body = "Be kind to " + id + ".";
    r.manifest.body_digest = catalog::sha(r.body);
    r.manifest.classification = "standard";
    return r;
}

class CatalogRoutes : public testing::NodeApiTest {
protected:
    void SetUp() override {
        NodeApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_key = mint("codex", {"skills:list", "skills:read", "skills:propose", "skills:publish", "rules:read",
                               "rules:propose"});
        set_catalog_github_importer({});
    }
    void TearDown() override {
        set_catalog_github_importer({});
        NodeApiTest::TearDown();
    }

    AgentReply call(const std::string& method, const std::string& path, const std::string& body = "") {
        return raw(method, path, "Bearer " + m_key.secret, body);
    }

    // The owner approves the pending version of a skill or rule.
    void approve(const std::string& kind, const std::string& id, const std::string& digest) {
        auto connection = db();
        auto approved = catalog::review(connection, "account.42", kind, id, digest, 1, true);
        ASSERT_TRUE(approved) << approved.error();
    }

    std::string propose_skill(const std::string& name, const json::Value& runtimes) {
        json::Value manifest = {{"name", name}, {"description", "Helps with " + name + "."}};
        if (!runtimes.is_null()) manifest["targetRuntimes"] = runtimes;
        const AgentReply proposed = call("POST", "/v1/skills/propose", json::Value{{"manifest", manifest}}.dump());
        EXPECT_EQ(proposed.status, 200) << proposed.body.dump();
        EXPECT_EQ(proposed.body["result"]["state"], "pending");
        EXPECT_FALSE(proposed.body.contains("receiptId"));
        const std::string id = proposed.body["result"]["id"].get<std::string>();
        approve("skill", id, proposed.body["result"]["digest"].get<std::string>());
        return id;
    }

    std::int64_t catalog_rows() {
        return workspace_count("SELECT (SELECT COUNT(*) FROM skill_versions)+(SELECT COUNT(*) FROM rule_versions)");
    }

    testing::MintedKey m_key;
};

TEST_F(CatalogRoutes, AgentsSeeOnlyApprovedCurrentSkillsThatAreNotSensitive) {
    const std::string claude_only = propose_skill("Harbor Helper", json::Value::array({"claude"}));
    const std::string everywhere = propose_skill("Pier Planner", json::Value::array());
    // A third stays pending.
    ASSERT_EQ(call("POST", "/v1/skills/propose", R"({"manifest":{"name":"Draft","description":"Not yet."}})").status,
              200);

    const AgentReply listed = agent("GET", "/v1/skills", m_key.secret);
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    ASSERT_EQ(listed.body["result"]["skills"].size(), 2u) << listed.body.dump();
    for (const char* emptied : {"rules", "installations", "receipts"})
        EXPECT_EQ(listed.body["result"][emptied], json::Value::array()) << emptied;

    struct Plan {
        std::string id;
        std::string runtime;
        std::string compatibility;
    };
    for (const Plan& p : std::vector<Plan>{{claude_only, "codex", "incompatible"},
                                           {claude_only, "claude", "native_projection_available"},
                                           {everywhere, "grok", "mcp_only"},
                                           {everywhere, "codex", "native_projection_available"}}) {
        SCOPED_TRACE(p.id + " " + p.runtime);
        const AgentReply plan =
            call("POST", "/v1/skills/install-plan", json::Value{{"id", p.id}, {"runtime", p.runtime}}.dump());
        ASSERT_EQ(plan.status, 200) << plan.body.dump();
        EXPECT_EQ(plan.body["result"]["compatibility"], p.compatibility);
        EXPECT_EQ(plan.body["result"]["approvalRequired"], true);
        EXPECT_EQ(plan.body["result"]["executes"], false);
    }

    // Marked sensitive by the owner, the skill reads as missing and leaves the list.
    EXPECT_EQ(call("POST", "/v1/skills/read", json::Value{{"id", everywhere}}.dump()).status, 200);
    {
        auto connection = db();
        ASSERT_TRUE(catalog::set_sensitive(connection, "account.42", everywhere, true, "owner"));
    }
    const AgentReply hidden = call("POST", "/v1/skills/read", json::Value{{"id", everywhere}}.dump());
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.body["error"], "skill_not_found: skill is not available");
    EXPECT_EQ(call("GET", "/v1/skills").body["result"]["skills"].size(), 1u);
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action = '/v1/skills/read' AND "
                              "result = 'success' AND detail_code = 'catalog_request'"),
              1);
}

TEST_F(CatalogRoutes, RulesListShowsOnlyGlobalStandardApprovedRules) {
    struct Proposed {
        catalog::RuleSubmission rule;
        bool sensitive;
        bool shown;
    };
    const std::vector<Proposed> rules = {
        {rule("tone", "global"), false, true}, {rule("local", "project"), false, false}, {rule("held", "global"), true, false}};
    for (const Proposed& p : rules) {
        SCOPED_TRACE(p.rule.manifest.id);
        json::Value body = dispatcher::to_plain(p.rule);
        body["sensitive"] = p.sensitive;
        const AgentReply proposed = call("POST", "/v1/rules/propose", body.dump());
        ASSERT_EQ(proposed.status, 200) << proposed.body.dump();
        EXPECT_EQ(proposed.body["result"]["state"], "pending");
        EXPECT_EQ(proposed.body["result"]["classification"], p.sensitive ? "sensitive" : "standard");
        approve("rule", p.rule.manifest.id, proposed.body["result"]["digest"].get<std::string>());
    }
    const AgentReply listed = call("POST", "/v1/rules/list", "{}");
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    ASSERT_EQ(listed.body["result"]["rules"].size(), 1u) << listed.body.dump();
    EXPECT_EQ(listed.body["result"]["rules"][0]["id"], "tone");
    EXPECT_TRUE(listed.body["result"]["precedence"].is_string());
    EXPECT_EQ(call("POST", "/v1/rules/read", R"({"id":"tone"})").status, 200);
}

TEST_F(CatalogRoutes, FailuresLeaveInTheCatalogVocabularyAndStoreNothing) {
    const std::string bad = "invalid_catalog_request: ";
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"GET", "/v1/skills/read", "", 405, "method_not_allowed: catalog route or method is unsupported"},
        {"POST", "/v1/skills", "{}", 405, "method_not_allowed: catalog route or method is unsupported"},
        {"DELETE", "/v1/rules/list", "", 405, "method_not_allowed: catalog route or method is unsupported"},
        {"POST", "/v1/skillsets", "{}", 405, "method_not_allowed: catalog route or method is unsupported"},
        {"POST", "/v1/skills/read", "{not json", 422, bad + "catalog request is invalid"},
        {"POST", "/v1/skills/read", "{}", 422, bad + "id is required"},
        {"POST", "/v1/skills/install-plan", R"({"id":"x"})", 422, bad + "runtime is required"},
        {"POST", "/v1/skills/install-plan", R"({"id":"x","runtime":"vim"})", 422, bad + "runtime is unsupported"},
        {"POST", "/v1/rules/read", R"({"id":"x","sensitive":"yes"})", 422, bad + "sensitive must be true or false"},
        // The route's own "rule request is invalid" text carries the generic
        // code, so the vocabulary gives the generic sentence.
        {"POST", "/v1/rules/propose", R"({"manifest":5})", 422, bad + "catalog request is invalid"},
        {"POST", "/v1/skills/propose", R"({"githubUrl":5})", 422, bad + "catalog request is invalid"},
        {"POST", "/v1/skills/read", R"({"id":"missing"})", 404, "skill_not_found: skill is not available"},
        {"POST", "/v1/skills/publish", R"({"manifest":{"name":"P","description":"Publish."}})", 403,
         "catalog_auth_required: forbidden"},
        {"POST", "/v1/skills/read", std::string(CATALOG_BODY_LIMIT + 1, ' '), 422, bad + "catalog request is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
        const AgentReply reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.dump();
        EXPECT_EQ(reply.body["error"], c.error);
    }
    EXPECT_EQ(raw("GET", "/v1/skills", std::nullopt).body["error"], "catalog_auth_required");
    EXPECT_EQ(catalog_rows(), 0);
}

TEST_F(CatalogRoutes, TheGithubImportRunsWithTheLockReleasedAndTheKeyCountedOnce) {
    struct Outcome {
        bool lock_free = false;
    };
    Outcome seen;
    set_catalog_github_importer([&](std::string_view address) -> Result<catalog::SkillSubmission> {
        // On the request's thread: the transition lock is free here.
        seen.lock_free = !accounts::authority::transition_lock().held_by_this_thread();
        auto probe = accounts::authority::transition_lock().try_lock("poisoned");
        seen.lock_free = seen.lock_free && probe.has_value() && probe->has_value();
        if (address.ends_with("/broken")) return fail("github fetch failed: connect to 127.0.0.1:9 refused");
        json::Value request = {{"manifest", {{"name", "Imported"}, {"description", "From a repository."}}}};
        return catalog::normalize_agent_proposal(request, "codex", "codex key");
    });
    const AgentReply imported = call("POST", "/v1/skills/propose", R"({"githubUrl":"https://github.com/o/r"})");
    ASSERT_EQ(imported.status, 200) << imported.body.dump();
    EXPECT_TRUE(seen.lock_free);
    EXPECT_EQ(imported.body["result"]["state"], "pending");
    EXPECT_EQ(node_agent_rate_limiter().windows()[m_key.key_id].count, 1u) << "the second key check is not counted";

    // An unreachable import is reshaped; nothing of its text leaves.
    const AgentReply broken = call("POST", "/v1/skills/propose", R"({"githubUrl":"https://github.com/o/broken"})");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body["error"], "catalog_unavailable");

    // The owner switches accounts while the import runs: refused, nothing stored.
    const std::int64_t before = catalog_rows();
    set_catalog_github_importer([&](std::string_view) -> Result<catalog::SkillSubmission> {
        sign_in(43);
        json::Value request = {{"manifest", {{"name", "Late"}, {"description", "Too late."}}}};
        return catalog::normalize_agent_proposal(request, "codex", "codex key");
    });
    const AgentReply changed = call("POST", "/v1/skills/propose", R"({"githubUrl":"https://github.com/o/late"})");
    EXPECT_EQ(changed.status, 409) << changed.body.dump();
    EXPECT_EQ(changed.body["error"], "account_repair_required");
    EXPECT_EQ(catalog_rows(), before);
}

TEST(CatalogInstallations, ThreeWayEntriesKeepOnlyTheirPathAtAnyDepth) {
    json::Value installations = json::Value::parse(R"([
        {"runtime":"codex","outcome":{"threeWay":[{"path":"SKILL.md","local":"/home/u/.agents/skills/x","base":"abc"},
                                                  "kept as it is"],
                                      "nested":{"threeWay":[{"base":"only"}]}}},
        {"runtime":"claude","outcome":{"threeWay":"not an array","path":"/keep"}}
    ])");
    sanitize_agent_installations(installations);
    EXPECT_EQ(installations, json::Value::parse(R"([
        {"runtime":"codex","outcome":{"threeWay":[{"path":"SKILL.md"},"kept as it is"],
                                      "nested":{"threeWay":[{}]}}},
        {"runtime":"claude","outcome":{"threeWay":"not an array","path":"/keep"}}
    ])"));
}

}  // namespace catalog_routes_test
}  // namespace talix::ondova::listener::node
