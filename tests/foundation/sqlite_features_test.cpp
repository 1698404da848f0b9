// The program links one SQLite: the compiled-in amalgamation, new enough for
// contentless FTS5 tables with deletes, with the JSON functions.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

namespace sqlite_features_test {

struct Db {
    sqlite3* handle = nullptr;
    Db() { EXPECT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK); }
    ~Db() { sqlite3_close(handle); }
    int exec(const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &err);
        if (err != nullptr) {
            ADD_FAILURE() << sql << ": " << err;
            sqlite3_free(err);
        }
        return rc;
    }
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
        std::string out;
        if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return out;
    }
};

TEST(CompiledSqlite, IsAtLeast3_43AndTheOnlyOneLinked) {
    EXPECT_GE(sqlite3_libversion_number(), 3043000);
    Db db;
    // The library the SQL engine reports is the header this build compiled against.
    EXPECT_EQ(db.scalar("SELECT sqlite_version()"), SQLITE_VERSION);
    EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(CompiledSqlite, ContentlessFts5DeletesRows) {
    Db db;
    ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE notes USING fts5(body, content='', contentless_delete=1)"), SQLITE_OK);
    ASSERT_EQ(db.exec("INSERT INTO notes(rowid, body) VALUES (1, 'alpha beta'), (2, 'beta gamma')"), SQLITE_OK);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM notes WHERE notes MATCH 'beta'"), "2");
    ASSERT_EQ(db.exec("DELETE FROM notes WHERE rowid = 1"), SQLITE_OK);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM notes WHERE notes MATCH 'beta'"), "1");
    EXPECT_EQ(db.scalar("SELECT group_concat(rowid) FROM notes WHERE notes MATCH 'alpha'"), "");
}

TEST(CompiledSqlite, JsonFunctionsWork) {
    Db db;
    EXPECT_EQ(db.scalar(R"(SELECT json_extract('{"a":[1,2,{"b":"c"}]}', '$.a[2].b'))"), "c");
    EXPECT_EQ(db.scalar(R"(SELECT json_group_array(value) FROM json_each('[3,1,2]'))"), "[3,1,2]");
    EXPECT_EQ(db.scalar(R"(SELECT '{"k":1}' ->> '$.k')"), "1");
    EXPECT_EQ(db.scalar(R"sql(SELECT json_valid('{"x":'))sql"), "0");
}

}  // namespace sqlite_features_test
