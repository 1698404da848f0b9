// A workspace database for the projection tests: the real core tables, the
// continuity schema (versions 1 to 22), the artifact store's tables, account
// 42 signed in through its two authority rows, and one private gnome-keyring
// for the whole program where the continuity data keys live. Envelopes are
// built like the phone's and signed with a real Ed25519 key. Main test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ondova/ledger/records.h"
#include "storage/sqlite.h"
#include "support/keyring_suite.h"
#include "support/temp_dir.h"

namespace talix::ondova::projection_testing {

// An envelope of account 42 from device.phone on stream.phone.
ledger::ContinuityEventEnvelope envelope(std::string event_id, std::string domain, std::string event_type,
                                         std::string entity_id, json::Value data, std::int64_t revision = 1,
                                         bool tombstone = false);

class ProjectionTest : public test::KeyringSuite {
protected:
    void SetUp() override;

    storage::Connection& db() { return *m_db; }
    // A subclass may keep the database elsewhere (a workspace's system
    // folder); it is opened at this path in SetUp.
    virtual std::filesystem::path db_path() const { return m_dir->file("talix.db"); }
    // Closes the database and opens it again as the next start would, after
    // a child was stopped while writing it.
    void reopen();

    // The projection inside BEGIN IMMEDIATE, committed on success and rolled
    // back on error, as the ledger's push runs it.
    Result<std::optional<ledger::ContinuityConflictReceipt>> project(const ledger::ContinuityEventEnvelope& e);

    std::int64_t count(std::string_view sql);
    std::optional<std::string> text(std::string_view sql);
    void sign_in(std::int64_t account_id);
    // A blob manifest of the artifact store with the given owner and status.
    void add_blob(std::string_view blob_id, std::string_view owner, std::string_view status);

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

}  // namespace talix::ondova::projection_testing
