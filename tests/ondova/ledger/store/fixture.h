// A workspace database for the ledger store's tests: the real core tables,
// the continuity schema, the artifact store's tables, account 42 signed in
// through its two authority rows, and one private gnome-keyring for the
// whole program where the continuity data keys live (read through a
// decorator that counts keyring reads). The phone's events are built like
// the phone builds them: chained per stream and signed with a real Ed25519
// key that the verifier checks. Main test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/validation.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/temp_dir.h"
#include "trusted_key_verifier.h"

namespace talix::ondova::ledger::store_testing {

// The OS keyring store, counting the reads that reach the keyring.
class CountingKeyStore final : public crypto::ContinuityKeyStore {
public:
    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        ++loads;
        return m_os.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override { return m_os.store(account, key); }
    Result<void> remove(std::string_view account) override { return m_os.remove(account); }
    std::atomic<int> loads{0};

private:
    crypto::OsContinuityKeyStore m_os;
};

inline constexpr std::string_view PHONE_STREAM = "stream.phone";

ContinuityAuthContext phone_auth();
talix::crypto::Bytes phone_public_key();

class LedgerStoreTest : public test::KeyringSuite {
protected:
    void SetUp() override;

    storage::Connection& db() { return *m_db; }
    std::filesystem::path db_path() const { return m_dir->file("talix.db"); }
    accounts::authority::ActiveAccountAuthority authority();
    void sign_in(std::int64_t account_id);

    // The phone's event at `sequence` of `stream`, chained to the event this
    // fixture built last at `sequence` - 1 of that stream (none for a first
    // event or when `chained` is false), signed.
    ContinuityEventEnvelope event(std::int64_t sequence, std::string_view stream = PHONE_STREAM,
                                  bool chained = true);
    // Re-signs an envelope after a test changed it; later events of its
    // stream chain to the changed one.
    void reseal(ContinuityEventEnvelope& envelope);
    static ContinuityPush push(std::vector<ContinuityEventEnvelope> events, std::string_view request_id = "request.one");

    Result<ContinuityAppendReceipt> append(const ContinuityPush& push, std::string_view key = "key.one",
                                           std::string_view now = "2026-03-01T10:00:00Z");
    // Appends the chained events 1..n of the stream in one push.
    void seed_stream(std::int64_t from, std::int64_t through, std::string_view stream = PHONE_STREAM,
                     std::string_view key = "key.seed");

    std::int64_t count(std::string_view sql);
    std::optional<std::string> text(std::string_view sql);
    // Every stored row of the ledger's own tables, as one text per row.
    std::vector<std::string> snapshot();

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
    CountingKeyStore m_keys;
    std::optional<testing::TrustedKeyVerifier> m_verifier;
    std::map<std::pair<std::string, std::int64_t>, std::string> m_hashes;
};

}  // namespace talix::ondova::ledger::store_testing
