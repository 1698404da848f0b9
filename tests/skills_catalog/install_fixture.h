// A catalog on a real SQLite file with a temporary HOME, so that the
// "claude" and "codex" runtimes install under the test's own folder, and the
// node agent key table the publisher checks read.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "catalog_fixture.h"
#include "skills_catalog/materialize.h"
#include "skills_catalog/submission.h"
#include "support/scoped_env.h"
#include "support/file_text.h"

namespace install_fixture {

namespace fs = std::filesystem;
using catalog_fixture::OWNER;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class InstallDb : public catalog_fixture::CatalogDb {
protected:
    void SetUp() override {
        CatalogDb::SetUp();
        if (HasFatalFailure()) return;
        m_home = m_dir->path() / "home";
        fs::create_directories(m_home);
        m_env.set("HOME", m_home.string());
        // The node agent key table as its own subsystem creates it (only the
        // columns the catalog reads).
        ASSERT_TRUE(db().exec("CREATE TABLE IF NOT EXISTS vault_agent_keys (owner_account_ref TEXT NOT NULL, key_id "
                              "TEXT NOT NULL, state TEXT NOT NULL, scopes_json TEXT NOT NULL, PRIMARY KEY "
                              "(owner_account_ref, key_id))"));
    }

    // Stores and publishes a skill; its version digest.
    std::string publish(const std::string& id, std::vector<std::pair<std::string, std::string>> files = {
                                                   {"SKILL.md", "# Skill\n"}, {"scripts/run.sh", "echo run\n"}}) {
        auto digest = talix::skills_catalog::submit_skill(db(), OWNER, catalog_fixture::skill(id, std::move(files)),
                                                          "agent-1", true);
        EXPECT_TRUE(digest) << digest.error();
        return digest ? *digest : "";
    }

    void add_key(const std::string& key_id, const std::string& state = "active",
                 const std::string& scopes = R"(["skills:publish"])") {
        ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO vault_agent_keys VALUES (?1,?2,?3,?4)", OWNER, key_id, state,
                                 scopes));
    }

    talix::skills_catalog::materialize::RuntimeTarget claude() {
        auto target = talix::skills_catalog::materialize::RuntimeTarget::discover("claude");
        EXPECT_TRUE(target) << target.error();
        return *target;
    }
    fs::path claude_root() const { return m_home / ".claude" / "skills"; }

    talix::Result<talix::json::Value> install(const std::string& id) {
        return talix::skills_catalog::materialize::materialize(db(), OWNER, id, claude());
    }

    // Names in the skills root that begin with `prefix`.
    std::vector<std::string> entries(const std::string& prefix) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(claude_root(), ec)) {
            const auto name = e.path().filename().string();
            if (name.starts_with(prefix)) out.push_back(name);
        }
        return out;
    }

    fs::path m_home;
    talix::test::ScopedEnv m_env;
};

}  // namespace install_fixture
