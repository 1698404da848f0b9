// The catalog's tables on a real SQLite file: write-once triggers as another
// tool meets them, the one-time move of an older skill_sensitivity planted
// with the sqlite3 program, and once-only receipts.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "skills_catalog/submission.h"

namespace schema_test {

using namespace talix::skills_catalog;
using catalog_fixture::OWNER;

class SkillsCatalogSchema : public catalog_fixture::CatalogDb {};

TEST_F(SkillsCatalogSchema, ContentIsWriteOnceForEveryWriter) {
    ASSERT_TRUE(submit_skill(db(), OWNER, catalog_fixture::skill("demo"), "agent-1", false));
    ASSERT_TRUE(submit_rule(db(), OWNER, catalog_fixture::rule("r1"), "agent-1"));
    struct Case {
        const char* sql;
        const char* message;  // empty: allowed
    };
    const Case cases[] = {
        {"UPDATE skill_blobs SET bytes=x'00';", "immutable skill blob"},
        {"DELETE FROM skill_blobs;", "immutable skill blob"},
        {"UPDATE skill_versions SET manifest_json='{}';", "immutable skill version"},
        {"UPDATE rule_versions SET body='x';", "immutable rule version"},
        {"UPDATE skills_catalog_receipts SET detail='x';", "append-only receipt"},
        {"DELETE FROM skills_catalog_receipts;", "append-only receipt"},
        {"UPDATE skill_versions SET state='denied';", ""},
        {"UPDATE rule_versions SET state='approved';", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto ran = sqlite3(c.sql);
        if (*c.message == '\0') {
            EXPECT_EQ(ran.exit_code, 0) << ran.output;
        } else {
            EXPECT_NE(ran.exit_code, 0);
            EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_blobs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts"), 2);
    // Inserting an existing blob again changes nothing.
    ASSERT_TRUE(db().execute("INSERT OR IGNORE INTO skill_blobs VALUES (?1, x'00')", sha("# Skill\n")));
    EXPECT_EQ(text("SELECT CAST(bytes AS TEXT) FROM skill_blobs"), "# Skill\n");
    // A version needs its package row.
    auto orphan = db().execute("INSERT INTO skill_versions VALUES ('account.7','nobody','d','1.0.0','{}','[]',"
                               "'pending','a','t',NULL)");
    ASSERT_FALSE(orphan);
    EXPECT_NE(orphan.error().find("FOREIGN KEY"), std::string::npos) << orphan.error();
    // The schema step is idempotent.
    ASSERT_TRUE(initialize_schema(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE '%'"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%_review'"), 2);
}

TEST_F(SkillsCatalogSchema, OlderSensitivityMovesOnceInOneTransaction) {
    // The older table was keyed by (owner, skill) alone.
    const auto planted = sqlite3(
        "DROP TABLE skill_sensitivity; DROP TABLE skill_id_sensitivity;"
        "CREATE TABLE skill_sensitivity (owner_account_ref TEXT NOT NULL, skill_id TEXT NOT NULL, sensitive INTEGER "
        "NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (owner_account_ref, skill_id));"
        "INSERT INTO skill_packages VALUES ('account.7','active','t','d','agent',NULL,NULL,NULL,'p','approved','dA',2,'t');"
        "INSERT INTO skill_packages VALUES ('account.7','versions','t','d','agent',NULL,NULL,NULL,'p','pending',NULL,1,'t');"
        "INSERT INTO skill_packages VALUES ('account.7','bare','t','d','agent',NULL,NULL,NULL,'p','pending',NULL,1,'t');"
        "INSERT INTO skill_packages VALUES ('account.7','bare-off','t','d','agent',NULL,NULL,NULL,'p','pending',NULL,1,'t');"
        "INSERT INTO skill_versions VALUES ('account.7','versions','dOld','1.0.0','{}','[]','pending','a','2026-01-01T00:00:00Z',NULL);"
        "INSERT INTO skill_versions VALUES ('account.7','versions','dNew','1.0.1','{}','[]','pending','a','2026-02-01T00:00:00Z',NULL);"
        "INSERT INTO skill_sensitivity VALUES ('account.7','active',1,'u1'),('account.7','versions',0,'u2'),"
        "('account.7','bare',1,'u3'),('account.7','bare-off',0,'u4'),('account.7','ghost',1,'u5');");
    ASSERT_EQ(planted.exit_code, 0) << planted.output;

    ASSERT_TRUE(initialize_schema(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='skill_sensitivity_pre_digest'"), 0);
    EXPECT_EQ(text("SELECT group_concat(skill_id||':'||digest||':'||sensitive||':'||updated_at, ' ') FROM (SELECT * "
                   "FROM skill_sensitivity ORDER BY skill_id)"),
              "active:dA:1:u1 versions:dNew:0:u2");
    EXPECT_EQ(text("SELECT group_concat(skill_id||':'||sensitive, ' ') FROM skill_id_sensitivity"), "bare:1");
    // A second call changes nothing.
    ASSERT_TRUE(initialize_schema(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_sensitivity"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_id_sensitivity"), 1);
}

TEST_F(SkillsCatalogSchema, FailedMoveLeavesTheOlderTable) {
    // An older table whose rows cannot be copied (no sensitive column) makes
    // the move fail; the rename is rolled back with it.
    const auto planted = sqlite3(
        "DROP TABLE skill_sensitivity; CREATE TABLE skill_sensitivity (owner_account_ref TEXT, skill_id TEXT);");
    ASSERT_EQ(planted.exit_code, 0) << planted.output;
    EXPECT_FALSE(initialize_schema(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('skill_sensitivity')"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='skill_sensitivity_pre_digest'"), 0);
}

TEST_F(SkillsCatalogSchema, ImportReceiptIsWrittenOnce) {
    ASSERT_TRUE(import_receipt_once(db(), OWNER, "import.rejected", "x", std::nullopt, "why"));
    ASSERT_TRUE(import_receipt_once(db(), OWNER, "import.rejected", "x", std::string(), "why"));
    ASSERT_TRUE(import_receipt_once(db(), OWNER, "import.rejected", "x", std::nullopt, "why"));
    ASSERT_TRUE(import_receipt_once(db(), OWNER, "import.rejected", "x", std::string("d"), "why"));
    ASSERT_TRUE(import_receipt_once(db(), "account.8", "import.rejected", "x", std::nullopt, "why"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts"), 3);
    EXPECT_EQ(text("SELECT DISTINCT actor FROM skills_catalog_receipts"), "talix");
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts WHERE length(receipt_id)=36 AND "
                    "substr(receipt_id,15,1)='4' AND created_at GLOB '[0-9][0-9][0-9][0-9]-*Z'"),
              3);
}

}  // namespace schema_test
