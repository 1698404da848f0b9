// Verification of transfers the real engine applied: two accounts' SQLite
// workspace and memory ledgers made by the real schema code and memory
// store, sealed records under real keys in a private keyring, and the
// failures of each check in their order.
#include <gtest/gtest.h>

#include "account_transfer/files.h"
#include "account_transfer/journal.h"
#include "account_transfer/memory_transfer.h"
#include "account_transfer/run.h"
#include "account_transfer/verify/verify.h"
#include "dispatcher/record_codec.h"
#include "memory/cipher/key_store.h"
#include "memory/ledger/reads.h"
#include "../fixture.h"
#include "support/keyring_suite.h"

namespace talix::account_transfer::verify {
namespace verify_test {

using memory::types::MemoryFieldClassification;
using memory::types::MemoryRecord;
using transfer_fixture::DESTINATION;
using transfer_fixture::SOURCE;

using transfer_fixture::account_key;
using transfer_fixture::memory_record;
using transfer_fixture::write_memory;

// The production key loader, except that the destination is handed another
// account's key: its sealed copies cannot be opened.
class WrongDestinationKey final : public migrate::CipherProvider {
public:
    Result<std::shared_ptr<const memory::cipher::MemoryFieldCipher>> cipher(std::string_view account) const override {
        return m_keys.cipher(account == DESTINATION ? SOURCE : account);
    }

private:
    migrate::KeyringCiphers m_keys;
};

const auto NOW = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{9} +
                 std::chrono::minutes{30};

class Verification : public talix::test::KeyringSuite {
protected:
    transfer_fixture::TwoAccountWorkspace ws;
    migrate::KeyringCiphers ciphers;
    std::string fingerprint;

    void SetUp() override {
        require_keyring();
        if (HasFatalFailure()) return;
        ws.create();
    }

    migrate::Ctx plan(const migrate::CipherProvider& provider) const {
        migrate::Ctx ctx = ws.ctx(provider);
        ctx.transfer_id = "aat_one";
        return ctx;
    }

    // Plans and artifacts in the workspace; in the source's ledger two plain
    // records and two sealed ones, one of which meets a foreign record of
    // the same id at the destination and so is re-keyed and labelled.
    void seed(bool ledgers = true) {
        ws.exec("INSERT INTO plans VALUES ('account.101', 'plan-a', '{\"title\":\"Garden\"}', 1)");
        ws.exec("INSERT INTO plans VALUES ('account.101', 'plan-b', '{\"title\":\"Roof\"}', 1)");
        ws.add_artifact(SOURCE, "artifact-1", "Notes");
        if (!ledgers) return;
        auto source_key = account_key(SOURCE);
        auto destination_key = account_key(DESTINATION);
        auto source = ws.open_ledger(SOURCE);
        write_memory(source, memory_record("memory.a", "Alpha"));
        write_memory(source, memory_record("memory.b", "Beta"));
        MemoryRecord pin = memory_record("memory.s", "Bank PIN");
        pin.field_classification = MemoryFieldClassification::sensitive;
        pin.markdown = "1234";
        write_memory(source, pin, source_key.get());
        MemoryRecord clash = memory_record("memory.t", "Locker code");
        clash.field_classification = MemoryFieldClassification::sensitive;
        clash.markdown = "77";
        write_memory(source, clash, source_key.get());
        auto destination = ws.open_ledger(DESTINATION);
        MemoryRecord foreign = memory_record("memory.t", "Someone else's");
        foreign.field_classification = MemoryFieldClassification::sensitive;
        write_memory(destination, foreign, destination_key.get());
    }

    void apply_move() {
        const migrate::Ctx ctx = plan(ciphers);
        auto computed = migrate::source_fingerprint(ctx);
        ASSERT_TRUE(computed) << computed.error();
        fingerprint = *computed;
        auto journal = migrate::Journal::open(ws.dir->path() / "aat_one.jsonl", "aat_one", ctx, fingerprint);
        ASSERT_TRUE(journal) << journal.error();
        auto applied = migrate::apply(ctx, *journal);
        ASSERT_TRUE(applied) << applied.error();
    }

    Result<Receipt> verify_now(const migrate::CipherProvider& provider) {
        return verify(plan(provider), "aat_one", "preview-hash", "snap-1", fingerprint, NOW);
    }
    Result<Receipt> verify_now() { return verify_now(ciphers); }

    MemoryRecord destination_copy(const std::string& marker_of) {
        auto store = memory::ledger::MemoryStore::open(ws.ledger(DESTINATION).string());
        EXPECT_TRUE(store) << store.error();
        const auto all = memory::ledger::list_raw(store->connection(), true).value();
        const std::string marker = migrate::transfer_evidence_marker(SOURCE, marker_of);
        for (const auto& r : all)
            for (const auto& ref : r.provenance.evidence_refs)
                if (ref == marker) return r;
        ADD_FAILURE() << "no copy of " << marker_of;
        return {};
    }

    // A new sealed version of the destination copy, as an edit after the
    // move would write it.
    void rewrite_copy(const std::string& of, bool keep_marker) {
        MemoryRecord copy = destination_copy(of);
        auto store = memory::ledger::MemoryStore::open(ws.ledger(DESTINATION).string());
        ASSERT_TRUE(store) << store.error();
        auto fields = store->read_sensitive_fields(migrate::owner_principal(DESTINATION), copy.memory_id,
                                                   *account_key(DESTINATION));
        ASSERT_TRUE(fields) << fields.error();
        copy.title = fields->title;
        copy.markdown = "edited " + fields->markdown;
        if (!keep_marker) copy.provenance.evidence_refs.clear();
        const auto revision = copy.revision;
        copy.event_id = "event.edited." + std::to_string(revision);
        copy.content_hash.clear();
        copy.revision = revision + 1;
        auto written = store->write_sensitive(copy, revision, *account_key(DESTINATION));
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(written->applied);
    }
};

TEST_F(Verification, AVerifiedMoveGivesACompleteReceipt) {
    seed();
    apply_move();
    if (HasFatalFailure()) return;
    const auto check = migrate::run(plan(ciphers), migrate::Mode::Check, nullptr);
    ASSERT_TRUE(check) << check.error();
    const auto receipt = verify_now();
    ASSERT_TRUE(receipt) << receipt.error();

    EXPECT_EQ(receipt->receipt_version, 1);
    EXPECT_EQ(receipt->transfer_id, "aat_one");
    EXPECT_EQ(receipt->phase, "phase1");
    EXPECT_EQ(receipt->source, SOURCE);
    EXPECT_EQ(receipt->destination, DESTINATION);
    EXPECT_EQ(receipt->preview_hash, "preview-hash");
    EXPECT_EQ(receipt->snapshot_id, "snap-1");
    EXPECT_EQ(receipt->verified_at, "2025-01-31T09:30:00Z");
    EXPECT_EQ(receipt->retained_until, "2025-03-02T09:30:00Z");
    EXPECT_TRUE(receipt->source_retained);
    EXPECT_EQ(receipt->phase_two_untouched, check->phase_two_untouched);
    EXPECT_EQ(receipt->id_moves, check->id_moves);
    ASSERT_FALSE(receipt->id_moves.empty());

    ASSERT_EQ(receipt->tables.size(), check->tables.size());
    for (std::size_t i = 0; i < check->tables.size(); ++i) {
        const auto& report = check->tables[i];
        EXPECT_EQ(receipt->tables[i], (TableReceipt{report.table, report.source_rows, report.already_present,
                                                    report.rekeyed, report.deferred}));
    }
    ASSERT_FALSE(receipt->categories.empty());
    for (std::size_t i = 0; i < receipt->categories.size(); ++i) {
        const auto& line = receipt->categories[i];
        SCOPED_TRACE(line.category);
        if (i > 0) EXPECT_LT(receipt->categories[i - 1].category, line.category);
        EXPECT_EQ(line.inserted, 0);
        EXPECT_EQ(line.source_rows, line.verified_rows);
        EXPECT_EQ(line.source_hash, line.destination_hash);
        // Both sealed records opened at both ends; the label of the re-keyed
        // one was taken into account.
        EXPECT_EQ(line.resealed_verified, line.category == "memory" ? 2 : 0);
        std::vector<const migrate::TableReport*> tables;
        for (const auto& t : check->tables)
            if (t.category == line.category) tables.push_back(&t);
        if (tables.size() == 1)
            EXPECT_EQ(line.source_hash, sha256_hex(tables[0]->table + ":" + tables[0]->source_hash));
    }
    const auto plans = std::find_if(receipt->categories.begin(), receipt->categories.end(),
                                    [](const auto& c) { return c.category == "plans"; });
    ASSERT_NE(plans, receipt->categories.end());
    EXPECT_EQ(plans->source_rows, 2);
    EXPECT_EQ(receipt->receipt_hash, receipt->compute_hash().value());
}

TEST_F(Verification, WithoutLedgersTheSealedPassIsSkipped) {
    seed(false);
    apply_move();
    if (HasFatalFailure()) return;
    const auto receipt = verify_now();
    ASSERT_TRUE(receipt) << receipt.error();
    for (const auto& line : receipt->categories) EXPECT_EQ(line.resealed_verified, 0) << line.category;
    EXPECT_EQ(verify_sensitive_memory(plan(ciphers), {}).value(), 0);
}

TEST_F(Verification, EachCheckFailsWithItsOwnSentenceInOrder) {
    seed();
    apply_move();
    if (HasFatalFailure()) return;
    const std::string moved = fingerprint;

    // The source changed after the move.
    fingerprint = std::string(64, '0');
    EXPECT_EQ(verify_now().error(), "Verification failed: the retained source data no longer matches what was moved");
    fingerprint = moved;

    // The destination key cannot open the sealed copies.
    const WrongDestinationKey wrong;
    const auto unopened = verify_now(wrong);
    ASSERT_FALSE(unopened);
    EXPECT_TRUE(unopened.error().starts_with(
        "Verification failed: destination sealed memory memory.s cannot be opened under the destination key: "))
        << unopened.error();

    // Rows went missing at the destination: reported before the changed
    // fingerprint.
    ws.exec("DELETE FROM plans WHERE owner_account_ref = 'account.202' AND id = 'plan-a'");
    fingerprint = std::string(64, '0');
    EXPECT_EQ(verify_now().error(), "Verification failed: 1 row(s) are missing from the destination");
}

TEST_F(Verification, SealedCopiesAreFoundByTheirMarkerAndComparedOnlyUnrevised) {
    seed();
    apply_move();
    if (HasFatalFailure()) return;

    // Edited since the move (revision 2): opened at both ends, not compared,
    // still counted.
    rewrite_copy("memory.s", true);
    const auto edited = verify_now();
    ASSERT_TRUE(edited) << edited.error();
    const auto memory = std::find_if(edited->categories.begin(), edited->categories.end(),
                                     [](const auto& c) { return c.category == "memory"; });
    ASSERT_NE(memory, edited->categories.end());
    EXPECT_EQ(memory->resealed_verified, 2);

    // A copy that lost its marker is no copy.
    const auto moves = migrate::run(plan(ciphers), migrate::Mode::Check, nullptr).value().id_moves;
    EXPECT_EQ(verify_sensitive_memory(plan(ciphers), moves).value(), 2);
    // Without the engine's id moves the re-keyed record's label is not
    // expected, and its unrevised copy no longer compares equal.
    EXPECT_EQ(verify_sensitive_memory(plan(ciphers), {}).error(),
              "Verification failed: sensitive memory memory.t does not match its source plaintext after transfer");
    rewrite_copy("memory.s", false);
    const auto lost = verify_sensitive_memory(plan(ciphers), moves);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "Verification failed: sensitive memory memory.s has no matching destination record");
}

}  // namespace verify_test
}  // namespace talix::account_transfer::verify
