// Context packages from given notes, links and receipts: query terms, access,
// scoring, ranking, reasons, receipts and the summary.
#include <gtest/gtest.h>

#include "memory/vault/agent_access.h"

namespace talix::memory::vault {
namespace context_package_test {

using List = std::vector<std::string>;

MemoryNote note(std::string title, std::string relative, std::string updated, List tags = {}, List links = {},
                List projects = {}, List agents = {}) {
    MemoryNote n;
    n.title = std::move(title);
    n.relative_path = relative;
    n.path = "/v/" + relative;
    n.updated_at = std::move(updated);
    n.tags = std::move(tags);
    n.links = std::move(links);
    n.project_refs = std::move(projects);
    n.agent_refs = std::move(agents);
    return n;
}

MemoryContextRequest request(std::string query, std::optional<std::string> agent = {},
                             std::optional<std::string> project = {}) {
    return {std::move(query), std::move(agent), std::move(project)};
}

TEST(ContextPackage, QueryTerms) {
    struct Case {
        MemoryContextRequest input;
        List terms;
    };
    const std::vector<Case> cases = {
        {request("Deploy the API-gateway, phase 2!"), {"deploy", "the", "api-gateway", "phase"}},
        {request("the THE The"), {"the"}},
        {request("\xC3\xA9t\xC3\xA9 a b"), {}},
        {request("launch plan", {}, "Apollo launch"), {"launch", "plan", "apollo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.query);
        EXPECT_EQ(context_query_terms(c.input), c.terms);
    }
}

TEST(ContextPackage, ScoresRanksAndExplains) {
    const std::vector<MemoryNote> notes = {
        note("Deploy checklist", "ops/list.md", "2026-01-01T00:00:00Z", {"deploy"}),
        note("Path only", "deploy/x.md", "2026-01-02T00:00:00Z"),
        note("deploy", "deploy.md", "2026-01-03T00:00:00Z", {"deploy"}, {"deploy"}, {"deploy"}, {"deploy"}),
        note("Project side", "p.md", "2026-01-04T00:00:00Z", {}, {}, {"deploy"}),
        note("Same score later", "later/deploy.md", "2026-01-05T00:00:00Z"),
        note("Nothing", "n.md", "2026-01-06T00:00:00Z"),
    };
    const auto package = build_context_package(request("deploy"), notes, {}, {}, "now");
    ASSERT_EQ(package.references.size(), 5u);
    EXPECT_EQ(package.access_mode, "operator");
    EXPECT_EQ(package.references[0].title, "deploy");  // 8+6+5+4+3+2
    EXPECT_EQ(package.references[1].title, "Deploy checklist");  // 8+6
    EXPECT_EQ(package.references[2].title, "Project side");  // 5
    EXPECT_EQ(package.references[2].reason, "related by indexed metadata score 5");
    // Equal scores: the later update first.
    EXPECT_EQ(package.references[3].title, "Same score later");
    EXPECT_EQ(package.references[4].title, "Path only");
    EXPECT_EQ(package.references[4].reason, "matched deploy");
    EXPECT_EQ(package.tags, List{"deploy"});

    const auto six = build_context_package(request("alpha beta gamma delta epsilon zeta"),
                                           {note("alpha beta gamma delta epsilon zeta", "z.md", "t")}, {}, {}, "now");
    ASSERT_EQ(six.references.size(), 1u);
    EXPECT_EQ(six.references[0].reason, "matched alpha, beta, gamma, delta");
}

TEST(ContextPackage, AccessAndReceipts) {
    std::vector<MemoryNote> notes;
    for (int i = 0; i < 15; ++i)
        notes.push_back(note("n" + std::to_string(i), "n" + std::to_string(i) + ".md", "2026-01-01T00:00:00Z"));
    notes.push_back(note("Scoped hit", "projects/alpha/plan.md", "t"));
    std::vector<Receipt> receipts;
    for (int i = 0; i < 10; ++i) receipts.push_back(Receipt{"r" + std::to_string(i), "t", "Alpha", "x", "ok", "p"});
    const std::vector<MemoryAgentLink> links = {{"a-private", false, "private", {}, "t"},
                                                {"a-scoped", true, "scoped", {"ALPHA"}, "t"},
                                                {"a-nothing", true, "scoped", {"zzz"}, "t"},
                                                {"a-empty", true, "scoped", {""}, "t"}};

    auto p = build_context_package(request("  "), notes, links, receipts, "now");
    EXPECT_EQ(p.references.size(), 12u);
    EXPECT_EQ(p.references[0].reason, "recent indexed note");
    EXPECT_EQ(p.receipts.size(), 8u);
    EXPECT_EQ(p.summary, "12 vault notes and 8 receipts matched this request.");

    p = build_context_package(request("alpha", "a-private"), notes, links, receipts, "now");
    EXPECT_TRUE(p.references.empty());
    EXPECT_EQ(p.receipts.size(), 8u);
    EXPECT_EQ(p.summary, "Agent memory access is private. No vault context was included.");

    p = build_context_package(request("", "a-scoped"), notes, links, {}, "now");
    ASSERT_EQ(p.references.size(), 1u);
    EXPECT_EQ(p.references[0].title, "Scoped hit");

    p = build_context_package(request("", "a-nothing"), notes, links, {}, "now");
    EXPECT_EQ(p.summary, "No indexed vault notes matched this context request yet.");
    EXPECT_EQ(build_context_package(request("", "a-empty"), notes, links, {}, "now").references.size(), 12u);

    EXPECT_FALSE(memory_note_allowed(notes[0], "private", {}));
    EXPECT_TRUE(memory_note_allowed(notes[0], "scoped", {}));
    EXPECT_TRUE(memory_note_allowed(note("x", "x.md", "t", {"ALPHA-team"}), "scoped", {"Alpha"}));
    EXPECT_TRUE(memory_note_allowed(notes[0], "Private", {}));
}

}  // namespace context_package_test
}  // namespace talix::memory::vault
