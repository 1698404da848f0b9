// The transfer journal on real files (its start record, append mode and
// bits, the resume check over every shape a file can take) and the source
// fingerprint over real databases: what changes it and what does not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "account_transfer/journal.h"
#include "fixture.h"
#include "support/file_text.h"

namespace talix::account_transfer::migrate {
namespace journal_test {

using transfer_fixture::SOURCE;

class TransferJournal : public ::testing::Test {
protected:
    transfer_fixture::TwoAccountWorkspace ws;
    KeyringCiphers ciphers;
    void SetUp() override { ws.create(); }
    std::filesystem::path file(std::string_view name) { return ws.dir->path() / std::string(name); }
    void put(const std::filesystem::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string fingerprint() {
        auto f = source_fingerprint(ws.ctx(ciphers));
        EXPECT_TRUE(f) << f.error();
        return f.value_or("");
    }
};

TEST_F(TransferJournal, ANewJournalHoldsOnlyItsStartRecordAndAResumeAppendsNothing) {
    const auto path = file("t.jsonl");
    const Ctx ctx = ws.ctx(ciphers);
    ASSERT_TRUE(Journal::open(path, "t-1", ctx, "abc"));
    std::ifstream in(path);
    std::string text = ::talix::test::stream_text(in);
    EXPECT_EQ(text,
              R"({"destination":"account.202","fingerprint":"abc","kind":"start","source":"account.101","transferId":"t-1"})"
              "\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto resumed = Journal::open(path, "t-1", ctx, "abc");
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(std::filesystem::file_size(path), text.size());
    ASSERT_TRUE(resumed->append_memory_revision("m", 3));
    auto lines = read_journal(path);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->records.back(), json::Value::parse(R"({"kind":"memory-revision","memoryId":"m","revision":3})"));
}

TEST_F(TransferJournal, OpeningAnExistingJournal) {
    const std::string start_abc = R"({"kind":"start","fingerprint":"abc"})";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: opens
    };
    const std::string changed(SOURCE_CHANGED);
    const std::string corrupt(JOURNAL_CORRUPT);
    const Case cases[] = {
        {"matching start", start_abc + "\n", ""},
        {"CRLF and blank lines", "\r\n" + start_abc + "\r\n   \r\n[1,2]\r\n\"x\"\r\n{\"kind\":7}\r\n", ""},
        {"the later start wins", R"({"kind":"start","fingerprint":"old"})" "\n" + start_abc + "\n", ""},
        {"an earlier start does not", start_abc + "\n" + R"({"kind":"start","fingerprint":"new"})" + "\n", changed},
        {"an empty file", "", changed},
        {"blank lines only", "\n  \n\t\n", changed},
        {"a start without fingerprint", R"({"kind":"start"})" "\n", changed},
        {"a start with a number fingerprint", R"({"kind":"start","fingerprint":5})" "\n", changed},
        {"another fingerprint", R"({"kind":"start","fingerprint":"abd"})" "\n", changed},
        {"a non-JSON line after a valid start", start_abc + "\n{\"kind\":\"begin\"\n", corrupt},
        {"a truncated last line", start_abc + "\n{\"kind\":\"comm", corrupt},
    };
    const Ctx ctx = ws.ctx(ciphers);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file("case.jsonl");
        put(path, c.text);
        const auto opened = Journal::open(path, "t", ctx, "abc");
        if (c.error.empty()) {
            EXPECT_TRUE(opened) << opened.error();
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error);
        }
        EXPECT_EQ(std::filesystem::file_size(path), c.text.size());  // nothing appended
    }
    const auto bad_utf8 = file("bad.jsonl");
    put(bad_utf8, start_abc + "\n\"\xff\"\n");
    const auto opened = Journal::open(bad_utf8, "t", ctx, "abc");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error(), changed);
}

TEST_F(TransferJournal, TheFingerprintFollowsTheSourceOnly) {
    ws.exec("INSERT INTO plans VALUES ('account.101', 'p', '{}', 1); INSERT INTO plans VALUES ('account.202', 'q', '{}', 1)");
    const std::string without_ledger = fingerprint();
    EXPECT_EQ(without_ledger.size(), 64u);
    ws.exec("UPDATE plans SET plan_json = '{\"x\":1}' WHERE owner_account_ref = 'account.202'");
    EXPECT_EQ(fingerprint(), without_ledger);
    ws.exec("UPDATE plans SET updated_at = 2 WHERE owner_account_ref = 'account.101'");
    const std::string changed_row = fingerprint();
    EXPECT_NE(changed_row, without_ledger);

    auto ledger = ws.open_ledger(SOURCE);
    const std::string with_ledger = fingerprint();
    EXPECT_NE(with_ledger, changed_row);
    ASSERT_TRUE(ledger.upsert_node_edge("relates", "a", "b", json::Value{{"w", 1}}, "t1"));
    const std::string with_edge = fingerprint();
    EXPECT_NE(with_edge, with_ledger);
    ws.exec(ws.ledger(SOURCE), "UPDATE memory_node_edges SET updated_at = 't9', created_at = 't9'");
    EXPECT_EQ(fingerprint(), with_edge);
    ws.exec(ws.ledger(SOURCE), "UPDATE memory_node_edges SET payload_json = '{\"w\":2}'");
    EXPECT_NE(fingerprint(), with_edge);

    Ctx bad = ws.ctx(ciphers);
    bad.source = "account.x";
    const auto refused = source_fingerprint(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "account authority reference is not canonical");
}

}  // namespace journal_test
}  // namespace talix::account_transfer::migrate
