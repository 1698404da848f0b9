// The sealed artifact outbox: items read back newest first, the phone's
// acknowledgement marks exactly the listed events of its stream once, and
// every row that was tampered with (copied to another receipt id, moved to
// another device, its owners changed) fails the whole load and the
// acknowledgement of its event, while an acknowledgement of other events
// goes on. No title or block text is ever stored in the clear.
#include <gtest/gtest.h>

#include "artifacts_fixture.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/ledger/store/outbox_hooks.h"

namespace talix::ondova::artifacts::testing {
namespace outbox_test {

class ArtifactOutboxTest : public ArtifactContinuityTest {
protected:
    // Queues `n` documents; their event ids, oldest first.
    std::vector<std::string> queue_documents(int n) {
        std::vector<std::string> ids;
        for (int i = 1; i <= n; ++i) {
            auto queued = queue(owned(make_artifact("artifact.doc." + std::to_string(i), "Secret title " +
                                                                                          std::to_string(i))));
            EXPECT_TRUE(queued) << queued.error();
            if (queued) ids.push_back(queued->event_id);
        }
        return ids;
    }
    void run(const std::string& sql) {
        auto done = conn().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }
    Result<std::size_t> ack(std::string_view stream, const std::vector<std::string>& ids, std::string_view ack_id) {
        return acknowledge_artifact_outbox_events(conn(), *m_keys, authority(), stream, ids, ack_id);
    }
    static constexpr std::string_view EDITED_EVENT = "event.talix.artifact.edited";
    // Saves an item built from the newest one with `edit` applied, as the
    // item of an event of its own.
    Result<void> save_edited(const std::function<void(ArtifactOutboxItem&)>& edit) {
        auto items = outbox();
        if (!items) return fail(items.error());
        ArtifactOutboxItem item = items->front();
        item.event.event_id = std::string(EDITED_EVENT);
        item.receipt_id = artifact_outbox_receipt_id(EDITED_EVENT);
        edit(item);
        return save_artifact_outbox_under_authority(conn(), *m_keys, ACCOUNT, item);
    }
};

TEST_F(ArtifactOutboxTest, AnEmptyOutboxListsNothingAndAnAcknowledgementWritesNothing) {
    const auto items = outbox();
    ASSERT_TRUE(items) << items.error();
    EXPECT_TRUE(items->empty());
    const auto marked = ack("stream.talix.artifacts.account.7", {"event.talix.artifact.x"}, "ack.1");
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, 0u);
    const auto receipts = load_artifact_sync_receipts_under_authority(conn(), *m_keys, authority());
    ASSERT_TRUE(receipts);
    EXPECT_TRUE(receipts->empty());
}

TEST_F(ArtifactOutboxTest, AcknowledgementMarksTheListedEventsOfItsStreamOnce) {
    const auto ids = queue_documents(3);
    ASSERT_EQ(ids.size(), 3u);
    const std::string stream = "stream.talix.artifacts.account.7";

    EXPECT_EQ(ack(stream, {"event.unknown"}, "ack.none").value(), 0u);
    EXPECT_EQ(ack("stream.talix.artifacts.account.8", {ids[0]}, "ack.other").value(), 0u);
    // An id listed twice rewrites its item once.
    EXPECT_EQ(ack(stream, {ids[0], ids[0], ids[2]}, "ack.first").value(), 2u);
    const auto first = outbox();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE status = 'delivered'"), 2);

    // A second acknowledgement keeps the first delivery's values.
    EXPECT_EQ(ack(stream, {ids[0], ids[1]}, "ack.second").value(), 1u);
    const auto receipts = load_artifact_sync_receipts_under_authority(conn(), *m_keys, authority());
    ASSERT_TRUE(receipts) << receipts.error();
    ASSERT_EQ(receipts->size(), 3u);
    for (const auto& receipt : *receipts) {
        SCOPED_TRACE(receipt.event_id);
        EXPECT_EQ(receipt.status, "delivered");
        EXPECT_EQ(receipt.dispatch_dependency, ARTIFACT_DISPATCH_DEPENDENCY);
        EXPECT_EQ(receipt.sync_receipt_id, receipt.event_id == ids[1] ? "ack.second" : "ack.first");
        EXPECT_EQ(receipt.owner_account_ref, "account.7");
        EXPECT_EQ(receipt.event_type, "edoc.upserted");
    }
    // Newest first.
    EXPECT_EQ((*receipts)[0].event_id, ids[2]);
    EXPECT_EQ((*receipts)[2].event_id, ids[0]);
    for (const auto& item : *first) {
        if (item.event.event_id == ids[0]) {
            EXPECT_EQ(item.sync_receipt_id, "ack.first");
            EXPECT_EQ(item.receipt_id, artifact_outbox_receipt_id(ids[0]));
        }
    }
    const auto reloaded = outbox();
    ASSERT_TRUE(reloaded);
    // The receipts, read without the rest of each item, are the whole items' receipts.
    ASSERT_EQ(receipts->size(), reloaded->size());
    for (std::size_t i = 0; i < reloaded->size(); ++i) EXPECT_EQ((*receipts)[i], artifact_sync_receipt((*reloaded)[i]));
    for (std::size_t i = 0; i < reloaded->size(); ++i) {
        const auto& was = (*first)[i];
        const auto& now = (*reloaded)[i];
        if (was.status == "delivered") EXPECT_EQ(now.updated_at, was.updated_at) << now.receipt_id;
    }
}

TEST_F(ArtifactOutboxTest, SavingRefusesItemsOfNoOrAnotherAccountAndATakenReceiptId) {
    queue_documents(1);
    struct Case {
        std::string name;
        std::function<void(ArtifactOutboxItem&)> edit;
        std::string sentence;  // empty: the database's own text, checked by a prefix
    };
    const Case cases[] = {
        {"no owner", [](ArtifactOutboxItem& i) { i.owner_account_ref.reset(); }, std::string(OUTBOX_LOCAL_ONLY)},
        {"another owner", [](ArtifactOutboxItem& i) { i.owner_account_ref = "account.8"; },
         std::string(accounts::authority::OTHER_ACCOUNT)},
        {"another origin", [](ArtifactOutboxItem& i) { i.event.origin.account_ref = "account.8"; },
         std::string(accounts::authority::OTHER_ACCOUNT)},
        {"taken receipt id", [this](ArtifactOutboxItem& i) { i.receipt_id = outbox()->front().receipt_id; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = save_edited(c.edit);
        ASSERT_FALSE(saved);
        if (c.sentence.empty())
            EXPECT_NE(saved.error().find("UNIQUE constraint failed"), std::string::npos) << saved.error();
        else
            EXPECT_EQ(saved.error(), c.sentence);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts"), 1);
    }
}

TEST_F(ArtifactOutboxTest, ATamperedRowFailsTheWholeLoad) {
    const auto ids = queue_documents(2);
    ASSERT_EQ(ids.size(), 2u);
    const std::string edited_receipt = artifact_outbox_receipt_id(EDITED_EVENT);
    struct Case {
        std::string name;
        std::function<void()> tamper;  // on a fresh pair of items
        std::string sentence;          // empty: the cipher's refusal
        std::string tampered_event;    // the event whose row was tampered with
    };
    const Case cases[] = {
        {"sealed text copied to another receipt id",
         [this] {
             run("UPDATE ondova_continuity_receipts SET receipt_json = (SELECT receipt_json FROM "
                  "ondova_continuity_receipts ORDER BY rowid LIMIT 1) WHERE rowid = (SELECT MAX(rowid) FROM "
                  "ondova_continuity_receipts)");
         },
         "", ids[1]},
        {"device column changed",
         [this, &edited_receipt] {
             ASSERT_TRUE(save_edited([](auto&) {}));
             run("UPDATE ondova_continuity_receipts SET device_id = 'device.other' WHERE receipt_id = '" +
                 edited_receipt + "'");
         },
         std::string(ARTIFACT_OUTBOX_DEVICE_BINDING), std::string(EDITED_EVENT)},
        {"payload owner missing",
         [this] { ASSERT_TRUE(save_edited([](auto& i) { i.event.payload.data.erase("ownerAccountRef"); })); },
         std::string(ARTIFACT_PAYLOAD_OWNER_MISSING), std::string(EDITED_EVENT)},
        {"payload data null",
         [this] { ASSERT_TRUE(save_edited([](auto& i) { i.event.payload.data = nullptr; })); },
         std::string(ARTIFACT_PAYLOAD_OWNER_MISSING), std::string(EDITED_EVENT)},
        {"payload owner a number",
         [this] { ASSERT_TRUE(save_edited([](auto& i) { i.event.payload.data["ownerAccountRef"] = 7; })); },
         std::string(ARTIFACT_PAYLOAD_OWNER_MISSING), std::string(EDITED_EVENT)},
        {"payload owner another account",
         [this] { ASSERT_TRUE(save_edited([](auto& i) { i.event.payload.data["ownerAccountRef"] = "account.8"; })); },
         std::string(ARTIFACT_PAYLOAD_OWNER_BINDING), std::string(EDITED_EVENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("SAVEPOINT tamper");
        c.tamper();
        const auto loaded = outbox();
        ASSERT_FALSE(loaded);
        if (c.sentence.empty())
            EXPECT_TRUE(loaded.error().starts_with("continuity_crypto.")) << loaded.error();
        else
            EXPECT_EQ(loaded.error(), c.sentence);
        // Every reader of the row fails with it: the receipts the snapshot
        // lists, the queueing's lookup of the newest item's own state, and
        // the acknowledgement.
        const auto receipts = load_artifact_sync_receipts_under_authority(conn(), *m_keys, authority());
        ASSERT_FALSE(receipts);
        EXPECT_EQ(receipts.error(), loaded.error());
        const auto queued = queue(owned(make_artifact("artifact.doc.2", "Secret title 2")));
        ASSERT_FALSE(queued);
        EXPECT_EQ(queued.error(), loaded.error());
        const auto acked = ack("stream.talix.artifacts.account.7", {c.tampered_event}, "ack.x");
        ASSERT_FALSE(acked);
        EXPECT_EQ(acked.error(), loaded.error());
        // An acknowledgement of other events opens only their rows.
        const auto other = ack("stream.talix.artifacts.account.7", {ids[0]}, "ack.y");
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ(*other, 1u);
        run("ROLLBACK TO tamper");
        run("RELEASE tamper");
    }
    EXPECT_TRUE(outbox());
}

TEST_F(ArtifactOutboxTest, NoRowHoldsATitleOrBlockTextInTheClear) {
    queue_documents(2);
    const auto columns = db().query_all(
        "SELECT owner_account_ref || receipt_id || request_id || device_id || kind || status || receipt_json || "
        "created_at FROM ondova_continuity_receipts",
        [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(columns);
    ASSERT_EQ(columns->size(), 2u);
    for (const auto& text : *columns) {
        EXPECT_EQ(text.find("Secret title"), std::string::npos);
        EXPECT_EQ(text.find("First paragraph"), std::string::npos);
    }
    const auto ledger = db().query_all("SELECT * FROM ondova_continuity_ledger",
                                       [](const storage::Statement& row) {
                                           std::string all;
                                           for (int i = 0; i < row.column_count(); ++i)
                                               all += row.column_optional_text(i).value_or("");
                                           return all;
                                       });
    ASSERT_TRUE(ledger);
    for (const auto& text : *ledger) EXPECT_EQ(text.find("Secret title"), std::string::npos);
}

}  // namespace outbox_test
}  // namespace talix::ondova::artifacts::testing
