// Sealed sensitive records over a real database file and the real AES-GCM
// field cipher: what the ledger stores in place of the content, the owner's
// reading and unsealing, marking, listing, classification-preserving writes,
// provenance through transfers, and a write stopped or failing between
// sealing and its commit.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fixture.h"
#include "memory/cipher/field_cipher.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::memory::ledger {
namespace sealed_test {

using testing_support::LedgerFileTest;
using testing_support::valid_record;
using types::MemoryFieldClassification;
using types::MemoryRecord;

// The real cipher under a fixed key (the one the crash helper uses), with a
// count of the seals asked of it.
class CountingCipher final : public cipher::MemoryFieldCipher {
public:
    CountingCipher() {
        SecretBuffer key(cipher::FIELD_KEY_SIZE);
        for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
        m_cipher = cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.test", std::move(key)).value();
    }
    Result<cipher::MemorySealedFields> seal(const cipher::MemoryFieldCipherRequest& request) const override {
        ++seals;
        return m_cipher->seal(request);
    }
    Result<SecretString> open(const cipher::MemoryCipherContext& context,
                              const cipher::MemorySealedFields& sealed) const override {
        return m_cipher->open(context, sealed);
    }
    Result<std::string> derive_opaque_binding(std::string_view purpose) const override {
        return m_cipher->derive_opaque_binding(purpose);
    }
    mutable std::atomic<int> seals = 0;

private:
    std::shared_ptr<cipher::Aes256GcmMemoryFieldCipher> m_cipher;
};

std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

const types::MemoryAuthenticatedPrincipal OWNER{"principal.owner", "device.desk", "runtime.desktop", "ruvek", false};

MemoryRecord sensitive_record(std::string id = "memory.secret", std::string event = "event.memory.secret") {
    MemoryRecord record = valid_record(std::move(id), std::move(event));
    record.field_classification = MemoryFieldClassification::sensitive;
    record.provenance.source_kind = "chat";
    record.title = "Bank PIN";
    record.markdown = "1234";
    record.project_id = "project.bank";
    record.tags = {"bank"};
    record.links = {"memory.fact.one"};
    return record;
}

class SealedRecordsTest : public LedgerFileTest {
protected:
    std::optional<MemoryStore> m_store;
    CountingCipher m_cipher;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
    }

    storage::Connection& db() { return m_store->connection(); }

    types::MemoryWriteOutcome seal(MemoryRecord record, std::optional<std::int64_t> expected = std::nullopt) {
        auto outcome = m_store->write_sensitive(std::move(record), expected, m_cipher);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome.value_or(types::MemoryWriteOutcome{});
    }

    // A standard record at `revision`, written in plain.
    void write_stored_standard(const std::string& id, std::int64_t revision) {
        MemoryRecord record = valid_record(id, "event." + id + ".stored");
        record.revision = revision;
        auto written = m_store->write(record, std::nullopt);
        ASSERT_TRUE(written) << written.error();
    }

    // The rows a sealed write leaves: the record, its version, candidate,
    // event, receipt, sealed fields and provenance.
    std::vector<std::int64_t> sealed_write_rows() {
        std::vector<std::int64_t> rows;
        for (const char* table : {"memory_records", "memory_record_versions", "memory_event_candidates",
                                  "memory_events", "memory_receipts", "memory_sealed_fields",
                                  "memory_seal_provenance"}) {
            rows.push_back(count(db(), std::string("SELECT COUNT(*) FROM ") + table));
        }
        return rows;
    }

    std::optional<std::string> sealed_by(const std::string& id) {
        return text(db(), "SELECT sealed_by FROM memory_seal_provenance WHERE memory_id = '" + id + "'");
    }
};

TEST_F(SealedRecordsTest, OnlyTheRedactedCopyAndTheSealedFieldsAreStored) {
    MemoryRecord standard = valid_record();
    auto refused = m_store->write_sensitive(standard, std::nullopt, m_cipher);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "sealed persistence requires sensitive classification");
    EXPECT_EQ(m_cipher.seals, 0);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_receipts"), 0);

    const MemoryRecord plain = sensitive_record();
    const auto outcome = seal(plain);
    EXPECT_TRUE(outcome.applied);
    EXPECT_EQ(outcome.record.title, "Protected memory");
    EXPECT_EQ(outcome.record.data, json::Value::parse(R"({"classification":"sensitive","protected":true})"));

    const MemoryRecord stored = read_raw(db(), "memory.secret").value().value();
    const std::string plaintext_hash = record_hash(normalize_record(plain, true).value()).value();
    EXPECT_EQ(stored.content_hash, plaintext_hash);
    EXPECT_EQ(stored.title, "Protected memory");
    EXPECT_EQ(stored.markdown, "");
    EXPECT_TRUE(stored.tags.empty() && stored.links.empty());
    EXPECT_EQ(stored.project_id, std::nullopt);
    const auto sealed_row = text(db(), "SELECT algorithm || '|' || key_id || '|' || ciphertext_hash || '|' ||"
                                       " content_hash || '|' || created_at FROM memory_sealed_fields");
    ASSERT_TRUE(sealed_row);
    EXPECT_EQ(stored.data, json::Value::parse(R"({"algorithm":"A256GCM","ciphertextHash":")" +
                                              stored.data.value("ciphertextHash", "") +
                                              R"(","keyId":"key.memory.fields.test","sealed":true})"));
    EXPECT_EQ(*sealed_row, "A256GCM|key.memory.fields.test|" + stored.data.value("ciphertextHash", "") + "|" +
                               plaintext_hash + "|2025-05-01T10:00:00Z");
    // No plain content anywhere in the ledger's tables.
    for (const char* sql : {"SELECT COUNT(*) FROM memory_records WHERE title LIKE '%Bank%' OR markdown = '1234'",
                            "SELECT COUNT(*) FROM memory_record_versions WHERE record_json LIKE '%Bank%'",
                            "SELECT COUNT(*) FROM memory_event_candidates WHERE record_json LIKE '%Bank%'",
                            "SELECT COUNT(*) FROM memory_events WHERE continuity_json LIKE '%Bank%'",
                            "SELECT COUNT(*) FROM memory_receipts WHERE proof_json LIKE '%Bank%'"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(count(db(), sql), 0);
    }
    auto fields = m_store->read_sensitive_fields(OWNER, "memory.secret", m_cipher);
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_EQ(*fields, types::sensitive_fields_of(normalize_record(plain, true).value()));

    // The same sealed write again replays: no second seal row.
    const auto again = seal(plain);
    EXPECT_TRUE(again.idempotent);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_sealed_fields"), 1);
}

TEST_F(SealedRecordsTest, SealsAreAttributedOnceAndLosersKeepTheirSealedFields) {
    struct Case {
        std::string id, source_kind, agent, sealed_by;
    };
    for (const Case& c : std::vector<Case>{{"memory.s1", "talix_desktop_operator", "agent.x", "owner"},
                                           {"memory.s2", "chat", "ruvek", "owner"},
                                           {"memory.s3", "chat", "agent.x", "agent:agent.x"}}) {
        SCOPED_TRACE(c.id);
        MemoryRecord record = sensitive_record(c.id, "event." + c.id);
        record.provenance.source_kind = c.source_kind;
        record.provenance.origin_agent_id = c.agent;
        seal(record);
        EXPECT_EQ(sealed_by(c.id), c.sealed_by);
    }
    // A later sealed version keeps the first provenance row.
    MemoryRecord later = sensitive_record("memory.s3", "event.memory.s3.v2");
    later.revision = 2;
    later.provenance.origin_agent_id = "agent.y";
    EXPECT_TRUE(seal(later).applied);
    EXPECT_EQ(sealed_by("memory.s3"), "agent:agent.x");

    // A losing sealed write stores its candidate's sealed fields only.
    MemoryRecord loser = sensitive_record("memory.s4", "event.memory.s4.old");
    loser.revision = 1;
    write_stored_standard("memory.s4", 3);
    const auto lost = seal(loser);
    EXPECT_FALSE(lost.applied);
    EXPECT_EQ(sealed_by("memory.s4"), std::nullopt);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_sealed_fields WHERE event_id = 'event.memory.s4.old'"), 1);
}

TEST_F(SealedRecordsTest, MarkingSealsTheCurrentRecordOnce) {
    for (const std::string bad : {"Owner", "agent", "", " owner"}) {
        SCOPED_TRACE(bad);
        auto refused = m_store->mark_sensitive("memory.absent", bad, m_cipher);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "invalid seal provenance");
    }
    auto absent = m_store->mark_sensitive("memory.absent", "agent:", m_cipher);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "memory record was not found");

    ASSERT_TRUE(m_store->write(valid_record(), std::nullopt));
    auto marked = m_store->mark_sensitive("memory.fact.one", "agent:agent.z", m_cipher);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(marked->applied);
    const MemoryRecord stored = read_raw(db(), "memory.fact.one").value().value();
    EXPECT_EQ(stored.revision, 2);
    EXPECT_EQ(stored.hlc.counter, 1);
    EXPECT_EQ(stored.field_classification, MemoryFieldClassification::sensitive);
    EXPECT_TRUE(stored.event_id.starts_with("event.memory.seal.")) << stored.event_id;
    EXPECT_EQ(stored.event_id.size(), std::string("event.memory.seal.").size() + 32);
    EXPECT_EQ(stored.hlc.wall_time, stored.updated_at);
    EXPECT_EQ(text(db(), "SELECT sealed_by || '|' || sealed_at FROM memory_seal_provenance"),
              "agent:agent.z|" + stored.updated_at);
    auto fields = m_store->read_sensitive_fields(OWNER, "memory.fact.one", m_cipher);
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_EQ(fields->title, "Prefers tea");

    const auto before = count(db(), "SELECT COUNT(*) FROM memory_receipts");
    auto again = m_store->mark_sensitive("memory.fact.one", "owner", m_cipher);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->applied);
    EXPECT_TRUE(again->idempotent);
    EXPECT_EQ(again->receipt, marked->receipt);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_receipts"), before);
    EXPECT_EQ(sealed_by("memory.fact.one"), "agent:agent.z");
}

// A standard record later marked sensitive kept its old title and body in
// the version history, the write candidates and the stored continuity event:
// the mark scrubs every earlier copy in its own transaction, keeping hashes.
TEST_F(SealedRecordsTest, MarkingScrubsEveryEarlierPlaintextCopy) {
    MemoryRecord first = valid_record("memory.diary", "event.memory.diary.1");
    first.title = "Zanzibar-Title-One";
    first.markdown = "Quokka body first draft";
    first.data = {{"note", "Marmalade-Data-One"}};
    first.project_id = "project.pelican";
    ASSERT_TRUE(m_store->write(first, std::nullopt));
    MemoryRecord second = first;
    second.event_id = "event.memory.diary.2";
    second.revision = 2;
    second.title = "Zanzibar-Title-Two";
    second.markdown = "Quokka body second draft";
    second.data = {{"note", "Marmalade-Data-Two"}};
    second.tags = {"Tag-Heliotrope"};
    second.updated_at = "2025-05-01T11:00:00Z";
    second.hlc.wall_time = second.updated_at;
    ASSERT_TRUE(m_store->write(second, 1));
    // Another record's plaintext is left alone.
    ASSERT_TRUE(m_store->write(valid_record(), std::nullopt));

    const auto hashes = [&] {
        return text(db(), "SELECT group_concat(content_hash, ',') FROM (SELECT content_hash FROM memory_record_versions"
                          " WHERE memory_id = 'memory.diary' ORDER BY revision)");
    };
    const auto before = hashes();
    const auto receipts = count(db(), "SELECT COUNT(*) FROM memory_receipts");
    auto marked = m_store->mark_sensitive("memory.diary", "owner", m_cipher);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(hashes()->substr(0, before->size()), *before);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_receipts"), receipts + 1);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_event_candidates WHERE memory_id = 'memory.diary'"
                          " AND field_classification = 'standard'"),
              0);
    // The owner still opens the current version's sealed fields.
    auto fields = m_store->read_sensitive_fields(OWNER, "memory.diary", m_cipher);
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_EQ(fields->title, "Zanzibar-Title-Two");
    // Earlier versions still read as records, protected.
    auto history = db().query_all("SELECT record_json FROM memory_record_versions WHERE memory_id = 'memory.diary'",
                                  [](const storage::Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 3u);
    for (const auto& json_text : *history) {
        auto version = dispatcher::read_text<MemoryRecord>(json_text);
        ASSERT_TRUE(version) << version.error();
        EXPECT_EQ(version->title, "Protected memory");
        EXPECT_EQ(version->field_classification, MemoryFieldClassification::sensitive);
    }
    auto events = m_store->continuity_events();
    ASSERT_TRUE(events) << events.error();

    m_store.reset();
    const std::string database = read_file(path());
    const std::string wal = std::filesystem::exists(path() + "-wal") ? read_file(path() + "-wal") : "";
    ASSERT_NE(database.find("Prefers tea"), std::string::npos);
    for (const std::string plaintext : {"Zanzibar-Title", "Quokka body", "Marmalade-Data", "project.pelican",
                                        "Tag-Heliotrope"}) {
        SCOPED_TRACE(plaintext);
        EXPECT_EQ(database.find(plaintext), std::string::npos);
        EXPECT_EQ(wal.find(plaintext), std::string::npos);
    }
}

TEST_F(SealedRecordsTest, TheOwnerUnsealsFromAnyDevicesRecord) {
    auto missing = m_store->unseal_sensitive(std::nullopt, "memory.absent", m_cipher);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "memory record was not found");

    // Written on the phone; the owner unseals on the desktop.
    MemoryRecord record = sensitive_record();
    record.origin_device_id = record.hlc.node_id = record.provenance.origin_device_id = "device.phone";
    seal(record);
    types::MemoryAuthenticatedPrincipal agent = OWNER;
    agent.is_agent = true;
    struct Refusal {
        std::optional<types::MemoryAuthenticatedPrincipal> principal;
        std::string error;
    };
    for (const Refusal& r : std::vector<Refusal>{
             {std::nullopt, "memory authorization denied: principal is absent"},
             {agent, "memory authorization denied: owner principal is required"}}) {
        SCOPED_TRACE(r.error);
        auto refused = m_store->unseal_sensitive(r.principal, "memory.secret", m_cipher);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), r.error);
        auto read = m_store->read_sensitive_fields(r.principal, "memory.secret", m_cipher);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), r.error);
    }
    auto unsealed = m_store->unseal_sensitive(OWNER, "memory.secret", m_cipher);
    ASSERT_TRUE(unsealed) << unsealed.error();
    EXPECT_TRUE(unsealed->applied);
    const MemoryRecord stored = read_raw(db(), "memory.secret").value().value();
    EXPECT_EQ(stored.field_classification, MemoryFieldClassification::standard);
    EXPECT_EQ(stored.title, "Bank PIN");
    EXPECT_EQ(stored.project_id, "project.bank");
    EXPECT_EQ(stored.revision, 2);
    EXPECT_EQ(stored.origin_device_id, "device.desk");
    EXPECT_EQ(stored.hlc.node_id, "device.desk");
    EXPECT_EQ(stored.provenance.origin_device_id, "device.desk");
    EXPECT_TRUE(stored.event_id.starts_with("event.memory.unseal."));
    EXPECT_EQ(sealed_by("memory.secret"), std::nullopt);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_sealed_fields"), 1);
    EXPECT_EQ(m_store->sealed_records().value()["records"].size(), 0u);

    auto not_sensitive = m_store->read_sensitive_fields(OWNER, "memory.secret", m_cipher);
    ASSERT_FALSE(not_sensitive);
    EXPECT_EQ(not_sensitive.error(), "memory record is not classified as sensitive");
}

TEST_F(SealedRecordsTest, SealedRecordsListAndMissingFields) {
    EXPECT_EQ(m_store->sealed_records().value().dump(), R"({"legacyAutomaticCount":0,"records":[]})");
    MemoryRecord first = sensitive_record("memory.first", "event.memory.first");
    seal(first);
    MemoryRecord second = sensitive_record("memory.second", "event.memory.second");
    second.updated_at = "2025-06-01T00:00:00Z";
    seal(second);
    MemoryRecord gone = sensitive_record("memory.gone", "event.memory.gone");
    gone.tombstone = true;
    seal(gone);
    // A sealed record from before provenance was kept.
    exec(db(), "DELETE FROM memory_seal_provenance WHERE memory_id = 'memory.first'");
    EXPECT_EQ(m_store->sealed_records().value(),
              json::Value::parse(R"({"legacyAutomaticCount":1,"records":[)"
                                 R"({"id":"memory.second","kind":"fact","reason":null,"sealedAt":"2025-06-01T00:00:00Z",)"
                                 R"("sealedBy":"agent:agent.writer","title":null},)"
                                 R"({"id":"memory.first","kind":"fact","reason":null,"sealedAt":"2025-05-01T10:00:00Z",)"
                                 R"("sealedBy":"legacy-automatic","title":null}]})"));
    exec(db(), "DELETE FROM memory_sealed_fields WHERE memory_id = 'memory.first'");
    auto missing = m_store->read_sensitive_fields(OWNER, "memory.first", m_cipher);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "sensitive memory sealed fields are missing");
}

TEST_F(SealedRecordsTest, PreservingWritesKeepSealedRecordsSealed) {
    seal(sensitive_record());
    MemoryRecord next = valid_record("memory.secret", "event.memory.secret.v2");
    next.revision = 2;
    auto without = m_store->write_preserving_classification(next, std::nullopt, nullptr);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), "a sealed record's new revision requires the field cipher");
    EXPECT_TRUE(db().is_autocommit());
    EXPECT_EQ(read_raw(db(), "memory.secret").value()->revision, 1);

    auto sealed = m_store->write_preserving_classification(next, std::nullopt, &m_cipher);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(sealed->applied);
    EXPECT_EQ(read_raw(db(), "memory.secret").value()->field_classification, MemoryFieldClassification::sensitive);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM memory_sealed_fields"), 2);

    auto plain = m_store->write_preserving_classification(valid_record(), std::nullopt, &m_cipher);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(read_raw(db(), "memory.fact.one").value()->field_classification, MemoryFieldClassification::standard);
    auto fresh = m_store->write_preserving_classification(sensitive_record("memory.new", "event.memory.new"),
                                                          std::nullopt, &m_cipher);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(sealed_by("memory.new"), "agent:agent.writer");
}

TEST_F(SealedRecordsTest, SealProvenanceTravelsWithTransfers) {
    seal(sensitive_record());
    auto provenance = m_store->seal_provenance_for_transfer("memory.secret");
    ASSERT_TRUE(provenance && *provenance);
    EXPECT_EQ(**provenance, (MemoryStore::SealProvenance{"agent:agent.writer", "2025-05-01T10:00:00Z"}));
    EXPECT_EQ(m_store->seal_provenance_for_transfer("memory.none").value(), std::nullopt);
    ASSERT_TRUE(m_store->preserve_seal_provenance_for_transfer("memory.other",
                                                               MemoryStore::SealProvenance{"owner", "2020-01-01T00:00:00Z"}));
    ASSERT_TRUE(m_store->preserve_seal_provenance_for_transfer("memory.secret",
                                                               MemoryStore::SealProvenance{"owner", "2021-01-01T00:00:00Z"}));
    EXPECT_EQ(sealed_by("memory.secret"), "owner");
    ASSERT_TRUE(m_store->preserve_seal_provenance_for_transfer("memory.secret", std::nullopt));
    EXPECT_EQ(sealed_by("memory.secret"), std::nullopt);
    EXPECT_TRUE(m_store->preserve_seal_provenance_for_transfer("memory.secret", std::nullopt));
}

// The sealed version, its sealed fields and its provenance commit as one: a
// process stopped anywhere between sealing and the commit leaves none of
// them, one stopped after the commit leaves all, and the retry completes or
// replays the write.
TEST_F(SealedRecordsTest, AProcessStoppedInASealedWriteLeavesAllOfItOrNone) {
    struct Case {
        const char* failpoint;
        bool committed;
    };
    const std::string record_text = dispatcher::write_text(sensitive_record()).value();
    for (const Case& c : {Case{"memory_write.evidence_written", false}, Case{"memory_sealed.before_provenance", false},
                          Case{"memory_write.committed", true}}) {
        SCOPED_TRACE(c.failpoint);
        m_store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_MEMORY_LEDGER_CRASH_HELPER), "write-sensitive", path(), record_text},
            c.failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        m_store.emplace(open_store());
        const std::int64_t n = c.committed ? 1 : 0;
        EXPECT_EQ(sealed_write_rows(), std::vector<std::int64_t>(7, n));
        EXPECT_EQ(m_store->sealed_records().value()["records"].size(), static_cast<std::size_t>(n));
        const auto retried = seal(sensitive_record());
        EXPECT_EQ(retried.applied, !c.committed);
        EXPECT_EQ(retried.idempotent, c.committed);
        EXPECT_EQ(sealed_write_rows(), std::vector<std::int64_t>(7, 1));
        EXPECT_EQ(sealed_by("memory.secret"), "agent:agent.writer");
        auto fields = m_store->read_sensitive_fields(OWNER, "memory.secret", m_cipher);
        ASSERT_TRUE(fields) << fields.error();
        EXPECT_EQ(fields->markdown, "1234");
    }
}

// A statement of a sealed write that fails, the last one included, takes the
// whole write back, on its own and inside a caller's transaction; the store
// then writes the same record as if nothing had happened.
TEST_F(SealedRecordsTest, AFailingStatementOfASealedWriteLeavesNothingOfIt) {
    struct Case {
        const char* table;
        bool in_caller_transaction;
    };
    for (const Case& c : {Case{"memory_event_candidates", false}, Case{"memory_sealed_fields", false},
                          Case{"memory_seal_provenance", false}, Case{"memory_seal_provenance", true}}) {
        SCOPED_TRACE(std::string(c.table) + (c.in_caller_transaction ? " (nested)" : ""));
        ASSERT_TRUE(db().exec("DELETE FROM memory_seal_provenance; DELETE FROM memory_sealed_fields;"
                              " DELETE FROM memory_event_candidates; DELETE FROM memory_events;"
                              " DELETE FROM memory_record_versions; DELETE FROM memory_records;"
                              " DELETE FROM memory_receipts"));
        if (c.in_caller_transaction) {
            ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
            ASSERT_TRUE(db().exec("INSERT INTO memory_seal_provenance (memory_id, sealed_by, sealed_at) VALUES ('memory.caller', 'owner', 'now')"));
        }
        ASSERT_TRUE(db().exec(std::string("CREATE TEMP TRIGGER refuse BEFORE INSERT ON ") + c.table +
                              " BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
        auto failed = m_store->write_sensitive(sensitive_record(), std::nullopt, m_cipher);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "refused by test");
        EXPECT_EQ(db().is_autocommit(), !c.in_caller_transaction);
        if (c.in_caller_transaction) {
            ASSERT_TRUE(db().exec("COMMIT"));
            EXPECT_EQ(sealed_by("memory.caller"), "owner");
            ASSERT_TRUE(db().exec("DELETE FROM memory_seal_provenance"));
        }
        EXPECT_EQ(sealed_write_rows(), std::vector<std::int64_t>(7, 0));
        ASSERT_TRUE(db().exec("DROP TRIGGER temp.refuse"));
        const auto written = seal(sensitive_record());
        EXPECT_TRUE(written.applied);
        EXPECT_EQ(sealed_write_rows(), std::vector<std::int64_t>(7, 1));
    }
}

}  // namespace sealed_test
}  // namespace talix::memory::ledger
