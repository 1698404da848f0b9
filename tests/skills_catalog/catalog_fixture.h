// A catalog on a real SQLite file in a temporary folder, and builders of
// valid submissions that a test then spoils one field at a time.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skills_catalog/content.h"
#include "skills_catalog/records.h"
#include "skills_catalog/schema.h"
#include "storage/sqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace catalog_fixture {

inline constexpr const char* OWNER = "account.7";

// A submission whose manifest lists `files` in order, with correct digests.
inline talix::skills_catalog::SkillSubmission skill(const std::string& id,
                                                    std::vector<std::pair<std::string, std::string>> files = {
                                                        {"SKILL.md", "# Skill\n"}},
                                                    const std::string& version = "1.0.0",
                                                    const std::string& source_kind = "agent") {
    using namespace talix::skills_catalog;
    SkillSubmission s;
    SkillManifest& m = s.manifest;
    m.schema = "talix.skill.v1";
    m.id = id;
    m.version = version;
    m.title = "Title of " + id;
    m.description = "Does " + id + ".";
    m.author = "Agent Ann";
    m.source_kind = source_kind;
    m.trigger = "when " + id;
    for (auto& [path, content] : files) {
        m.files.push_back(ManifestFile{path, sha(content)});
        s.files.push_back(SkillFile{path, content});
    }
    m.content_digest = *files_digest(m.files);
    return s;
}

// Recomputes the file digests and the content digest after a test changed files.
inline void reseal(talix::skills_catalog::SkillSubmission& s) {
    using namespace talix::skills_catalog;
    s.manifest.files.clear();
    for (const auto& file : s.files) s.manifest.files.push_back(ManifestFile{file.path, sha(file.content)});
    s.manifest.content_digest = *files_digest(s.manifest.files);
}

inline talix::skills_catalog::RuleSubmission rule(const std::string& id, const std::string& body = "Be kind.",
                                                  const std::string& scope = "global",
                                                  std::optional<std::string> project = std::nullopt) {
    using namespace talix::skills_catalog;
    RuleSubmission r;
    r.manifest.schema = "talix.rules.v1";
    r.manifest.id = id;
    r.manifest.title = "Rule " + id;
    r.manifest.scope = scope;
    r.manifest.project_id = std::move(project);
    r.manifest.body_digest = sha(body);
    r.manifest.priority = 0;
    r.manifest.classification = "standard";
    r.body = body;
    return r;
}

class CatalogDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("skills-catalog");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto opened = open_connection();
        ASSERT_TRUE(opened) << opened.error();
        m_db.emplace(std::move(*opened));
        ASSERT_TRUE(talix::skills_catalog::initialize_schema(db()));
    }

    talix::Result<talix::storage::Connection> open_connection() {
        auto db = TRY(talix::storage::Connection::open(db_path()));
        TRY(db.apply_recipe());
        return db;
    }

    std::string db_path() const { return (m_dir->path() / "talix.db").string(); }
    talix::storage::Connection& db() { return *m_db; }

    std::int64_t count(const std::string& sql) {
        auto n = db().query_one(sql, [](const talix::storage::Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(n) << (n ? "" : n.error());
        return n && *n ? **n : -1;
    }
    std::string text(const std::string& sql) {
        auto t = db().query_one(sql, [](const talix::storage::Statement& row) { return row.column_text(0); });
        return t && *t ? **t : std::string("<none>");
    }
    // Every row of the catalog's tables, to show that a refusal wrote nothing.
    std::int64_t rows() {
        return count(
            "SELECT (SELECT COUNT(*) FROM skill_packages)+(SELECT COUNT(*) FROM skill_versions)+(SELECT COUNT(*) "
            "FROM skill_blobs)+(SELECT COUNT(*) FROM skills_catalog_receipts)+(SELECT COUNT(*) FROM rule_sets)+"
            "(SELECT COUNT(*) FROM rule_versions)");
    }

    // Runs SQL through the sqlite3 program, as another tool would.
    talix::test::CommandOutput sqlite3(const std::string& sql) {
        auto ran = talix::test::run_command({"sqlite3", db_path(), sql}, std::chrono::seconds(60));
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : talix::test::CommandOutput{};
    }

    std::optional<talix::test::TempDir> m_dir;
    std::optional<talix::storage::Connection> m_db;
};

}  // namespace catalog_fixture
