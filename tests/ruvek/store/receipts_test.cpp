// Receipts on a migrated database file with the real cipher: what the row
// keeps in plain, what reads back, the order and bounds of the two lists,
// other accounts, and rows that fail to open.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/receipts.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace receipts_test {

class RuvekReceiptsTest : public testing_support::MigratedRuvekStoreTest {
protected:
    std::unique_ptr<cipher::RuvekFieldCipher> m_operation;

    void SetUp() override {
        testing_support::MigratedRuvekStoreTest::SetUp();
        m_operation = m_cipher->operation_scope();
        for (const char* owner : {"account.3", "account.4"}) {
            ASSERT_TRUE(db().execute(
                "INSERT INTO ruvek_conversations VALUES (?1, 'c1', '[sealed]', 'open', 't', 't', '{}')", owner));
            ASSERT_TRUE(db().execute("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role,"
                                     " content, status, created_at, provider_order) VALUES (?1, 'm1', 'c1', 'user', '',"
                                     " 'completed', 't', 10)",
                                     owner));
            ASSERT_TRUE(db().execute("INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id,"
                                     " requester_message_id, attempt, model, status, created_at, updated_at,"
                                     " history_cutoff_message_id) VALUES (?1, 'r1', 'c1', 'm1', 1, 'm', 'queued', 't',"
                                     " 't', 'm1')",
                                     owner));
        }
    }

    types::RuvekReceipt write(const char* owner, std::optional<std::string> run_id, const std::string& summary) {
        ReceiptInput input;
        input.run_id = std::move(run_id);
        input.kind = "run";
        input.status = "queued";
        input.summary = summary;
        input.proof["n"] = summary;
        auto written = write_receipt(db(), *m_operation, owner, input);
        EXPECT_TRUE(written) << (written ? "" : written.error());
        return written.value_or(types::RuvekReceipt{});
    }
};

TEST_F(RuvekReceiptsTest, AReceiptKeepsOnlyPlaceholdersInPlainAndReadsBackOpened) {
    ReceiptInput input;
    input.kind = "permission";
    input.status = "updated";
    input.summary = "Ruvek tool permission updated";
    input.proof = json::parse_strict(R"({"toolId":"memory.read","previous":{"enabled":true},"current":{}})").value();
    const auto written = write_receipt(db(), *m_operation, "account.3", input);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->receipt_id.starts_with("ruvek.receipt."));
    EXPECT_EQ(written->receipt_id.size(), std::string("ruvek.receipt.").size() + 36);
    EXPECT_EQ(written->run_id, std::nullopt);
    EXPECT_EQ(written->tool_call_id, std::nullopt);
    EXPECT_EQ(written->summary, "Ruvek tool permission updated");
    EXPECT_EQ(written->proof, input.proof);
    auto plain = db().query_one("SELECT summary || proof_json FROM ruvek_receipts WHERE receipt_id = ?1",
                                [](const storage::Statement& s) { return s.column_text(0); }, written->receipt_id);
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ(**plain, "[sealed]{}");

    // A run of no one's is refused by the table, and nothing is written.
    ReceiptInput orphan;
    orphan.run_id = "r-missing";
    orphan.kind = "run";
    orphan.status = "failed";
    orphan.summary = "x";
    auto dangling = write_receipt(db(), *m_operation, "account.3", orphan);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error(), "Unable to store Ruvek receipt: FOREIGN KEY constraint failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_receipts"), 1);
}

TEST_F(RuvekReceiptsTest, ListsAreOrderedBoundedAndOfOneAccount) {
    std::vector<std::string> ids;
    for (int i = 0; i < 51; ++i) ids.push_back(write("account.3", "r1", "receipt " + std::to_string(i)).receipt_id);
    write("account.4", "r1", "other account");
    // Give them distinct times in write order, then let two tie.
    for (int i = 0; i < 51; ++i) {
        ASSERT_TRUE(db().execute("UPDATE ruvek_receipts SET created_at = ?1 WHERE receipt_id = ?2",
                                 "2025-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z",
                                 ids[static_cast<std::size_t>(i)]));
    }
    ASSERT_TRUE(db().execute("UPDATE ruvek_receipts SET created_at = '2025-01-01T00:01:00.000Z' WHERE receipt_id IN"
                             " (?1, ?2)",
                             ids[49], ids[50]));
    const std::string greater = std::max(ids[49], ids[50]);
    const std::string smaller = std::min(ids[49], ids[50]);

    auto recent = recent_receipts(db(), *m_operation, "account.3");
    ASSERT_TRUE(recent) << recent.error();
    ASSERT_EQ(recent->size(), 50u);
    EXPECT_EQ((*recent)[0].receipt_id, greater);
    EXPECT_EQ((*recent)[1].receipt_id, smaller);
    for (const auto& r : *recent) EXPECT_NE(r.receipt_id, ids[0]) << "the oldest falls off the recent list";

    auto of_run = receipts_for_run(db(), *m_operation, "account.3", "r1");
    ASSERT_TRUE(of_run) << of_run.error();
    ASSERT_EQ(of_run->size(), 51u);
    EXPECT_EQ(of_run->front().receipt_id, ids[0]);
    EXPECT_EQ((*of_run)[49].receipt_id, smaller);
    EXPECT_EQ((*of_run)[50].receipt_id, greater);
    EXPECT_EQ(of_run->front().summary, "receipt 0");
}

TEST_F(RuvekReceiptsTest, ARowThatDoesNotOpenFailsTheWholeList) {
    const auto first = write("account.3", "r1", "first");
    const auto second = write("account.3", "r1", "second");
    struct Case {
        const char* name;
        std::string damage;
        std::string error;
    };
    const Case cases[] = {
        {"payload of another receipt",
         "UPDATE ruvek_receipts SET payload_ciphertext = (SELECT payload_ciphertext FROM ruvek_receipts WHERE"
         " receipt_id = '" + first.receipt_id + "') WHERE receipt_id = '" + second.receipt_id + "'",
         std::string(cipher::AUTHENTICATION_FAILED)},
        {"no sealed payload", "UPDATE ruvek_receipts SET payload_ciphertext = NULL WHERE receipt_id = '" +
                                  second.receipt_id + "'",
         std::string(NO_SEALED_REPRESENTATION)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec(c.damage));
        auto listed = receipts_for_run(db(), *m_operation, "account.3", "r1");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), c.error);
        auto recent = recent_receipts(db(), *m_operation, "account.3");
        ASSERT_FALSE(recent);
    }
}

}  // namespace receipts_test
}  // namespace talix::ruvek::store
