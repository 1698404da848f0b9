// The knowledge import route through the real listener and the real memory
// import, from a temporary home with real folders: a key bound as a local
// publisher imports a folder below home, the report's counts are copied,
// hidden and credential-named folders are refused, and the folder is then
// excluded from native runtime turns; every refusal in the route's fixed
// vocabulary.
#include <fstream>

#include "node_fixture.h"
#include "ondova/listener/node/knowledge_routes.h"
#include "skills_catalog/marks.h"
#include "skills_catalog/schema.h"
#include "velmarr/backends/execution_policy.h"

namespace talix::ondova::listener::node {
namespace knowledge_routes_test {

namespace fs = std::filesystem;
using testing::AgentReply;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class KnowledgeImport : public testing::NodeApiTest {
protected:
    void SetUp() override {
        NodeApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_home = fs::canonical(m_root.parent_path()) / "home";
        write_text(m_home / "notes" / "harbor.md", "# Harbor\n\nThe pier opens at six.\n");
        write_text(m_home / "notes" / "tides.md", "# Tides\n\nHigh tide at noon.\n");
        write_text(m_home / "notes" / ".hidden" / "private.md", "# Private\n\nhidden-words-8812\n");
        write_text(m_home / ".ssh" / "notes.md", "# Keys\n");
        write_text(m_home / "file.md", "not a folder\n");
        fs::create_directory_symlink(m_home / "notes", m_home / "link-to-notes");
        m_env.set("HOME", m_home.string());
        m_key = mint("codex", {"skills:publish"});
        m_unbound = mint("other", {"skills:publish"});
        auto connection = db();
        ASSERT_TRUE(skills_catalog::initialize_schema(connection));
        ASSERT_TRUE(skills_catalog::grant_local_publisher(connection, "account.42", m_key.key_id, "codex"));
    }

    AgentReply post(const std::string& body, const testing::MintedKey* key = nullptr) {
        return raw("POST", "/v1/knowledge/import", "Bearer " + (key ? key : &m_key)->secret, body);
    }

    std::vector<std::string> excluded() {
        auto connection = db();
        auto policy = velmarr::execution_policy::load_with_conn(connection, "account.42");
        EXPECT_TRUE(policy) << policy.error();
        return policy ? policy->excluded_sources : std::vector<std::string>{};
    }

    fs::path m_home;
    testing::MintedKey m_key;
    testing::MintedKey m_unbound;
};

TEST_F(KnowledgeImport, AFolderBelowHomeIsImportedThenExcluded) {
    const AgentReply reply = agent("POST", "/v1/knowledge/import", m_key.secret,
                                   json::Value{{"path", (m_home / "link-to-notes" / ".." / "notes").string()},
                                               {"mode", "add"}}
                                       .dump());
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const json::Value& result = reply.body["result"];
    EXPECT_EQ(result["sourceRoot"], (m_home / "notes").string());
    EXPECT_TRUE(result["label"].is_null());
    EXPECT_EQ(result["added"], 2) << result.dump();
    for (const char* member : {"updated", "unchanged", "conflicts", "conflictPaths", "preserved", "skipped",
                               "skippedOverflow", "assetsAdded"})
        EXPECT_FALSE(result[member].is_null()) << member;
    EXPECT_FALSE(memory_files_contain("hidden-words-8812")) << "hidden folders are never walked";
    EXPECT_EQ(excluded(), std::vector<std::string>{(m_home / "notes").string()});

    // Again with "sync": nothing new, the exclusion listed once.
    const AgentReply again =
        post(json::Value{{"path", (m_home / "notes").string()}, {"mode", "sync"}, {"label", "Notes"}}.dump());
    ASSERT_EQ(again.status, 200) << again.body.dump();
    EXPECT_EQ(again.body["result"]["added"], 0);
    EXPECT_EQ(again.body["result"]["unchanged"], 2);
    EXPECT_EQ(again.body["result"]["label"], "Notes");
    EXPECT_EQ(excluded().size(), 1u);
}

TEST_F(KnowledgeImport, RefusalsUseTheFixedVocabulary) {
    const auto body = [](const std::string& path, const std::string& mode = "add") {
        return json::Value{{"path", path}, {"mode", mode}}.dump();
    };
    const std::string bad_path = "invalid_knowledge_import: path must be an absolute, existing, non-symlink directory";
    const std::string outside = "invalid_knowledge_import: path must be below home and outside TALIX app data";
    const std::string shape = "invalid_knowledge_import: body must contain path and mode";
    const std::string notes = (m_home / "notes").string();
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"over 16 KiB", std::string(16385, ' '), 422, "invalid_knowledge_import: request body exceeds 16 KiB"},
        {"extra member", R"({"path":"/x","mode":"add","extra":1})", 422, shape},
        {"no mode", R"({"path":"/x"})", 422, shape},
        {"array", R"(["/x","add"])", 422, shape},
        {"mode Sync", body(notes, "Sync"), 422, "invalid_knowledge_import: mode must be add or sync"},
        {"mode delete", body(notes, "delete"), 422, "invalid_knowledge_import: mode must be add or sync"},
        {"label of 161", json::Value{{"path", notes}, {"mode", "add"}, {"label", std::string(161, 'l')}}.dump(), 422,
         "invalid_knowledge_import: label is invalid"},
        {"label with a tab", json::Value{{"path", notes}, {"mode", "add"}, {"label", "a\tb"}}.dump(), 422,
         "invalid_knowledge_import: label is invalid"},
        {"relative", body("notes"), 422, bad_path},
        {"missing", body((m_home / "nothing").string()), 422, bad_path},
        {"a symlink", body((m_home / "link-to-notes").string()), 422, bad_path},
        {"a file", body((m_home / "file.md").string()), 422, bad_path},
        {"home itself", body(m_home.string()), 422, outside},
        {"outside home", body(m_root.parent_path().string()), 422, outside},
        {"inside the workspace", body((m_root / "system").string()), 422, outside},
        {"~/.ssh", body((m_home / ".ssh").string()), 422, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentReply reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.dump();
        if (c.error.empty()) {
            EXPECT_TRUE(reply.body["error"].get<std::string>().starts_with("invalid_knowledge_import:"));
        } else {
            EXPECT_EQ(reply.body["error"], c.error);
        }
    }
    // A label of 160 characters is taken; a key without the binding, or
    // without the scope, or none at all, is refused in the catalog's words.
    EXPECT_EQ(post(json::Value{{"path", notes}, {"mode", "add"}, {"label", std::string(160, 'l')}}.dump()).status, 200);
    const auto reader = mint("reader", {"brain:read"});
    EXPECT_EQ(post(body(notes), &m_unbound).body["error"], "catalog_auth_required: forbidden");
    EXPECT_EQ(post(body(notes), &reader).body["error"], "catalog_auth_required: forbidden");
    EXPECT_EQ(raw("POST", "/v1/knowledge/import", std::nullopt, body(notes)).body["error"], "catalog_auth_required");
    EXPECT_EQ(raw("GET", "/v1/knowledge/import", std::nullopt).body["error"],
              "method_not_allowed: knowledge import requires POST");
    EXPECT_EQ(excluded().size(), 1u) << "only the accepted import was excluded";
}

TEST(KnowledgeImportErrorFilter, OnlyTheFixedCodesLeave) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"invalid_knowledge_import: label is invalid", "invalid_knowledge_import: label is invalid"},
        {"rate_limit_node_key: per-key request limit exceeded", "rate_limit_node_key: per-key request limit exceeded"},
        {"forbidden_node_scope", "catalog_auth_required: forbidden"},
        {"local_publish_binding_required", "catalog_auth_required: forbidden"},
        {"unauthorized_node_key: missing bearer key", "catalog_auth_required"},
        {"folder import exceeded 2000 files", "invalid_knowledge_import: folder too large"},
        {"account_authority_changed: retry", "knowledge_import_unavailable"},
        {"SQLITE_FULL at /home/u/TALIX OS", "knowledge_import_unavailable"},
        {"", "knowledge_import_unavailable"},
    };
    for (const auto& [error, filtered] : cases) {
        SCOPED_TRACE(error);
        EXPECT_EQ(filtered_knowledge_import_error(error), filtered);
    }
}

}  // namespace knowledge_routes_test
}  // namespace talix::ondova::listener::node
