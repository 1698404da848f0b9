// The artifact continuity tests' workspace: a real workspace in a temporary
// folder (its database, the continuity schema and the artifact store), the
// suite's private gnome-keyring holding the continuity data keys and this
// installation's signing key, account 7 signed in, and the phone link's
// and the artifact store's command tables behind the real dispatcher. Main test thread.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_authority.h"
#include "artifacts/commands/command_table.h"
#include "artifacts/record.h"
#include "artifacts/sync_receipt.h"
#include "ondova/artifacts/commands.h"
#include "ondova/artifacts/outbox.h"
#include "ondova/artifacts/queue.h"
#include "ondova/commands/command_table.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "support/signed_in_commands.h"

namespace talix::ondova::artifacts::testing {

inline constexpr std::string_view ACCOUNT = "account.7";

// A record of `kind` with its content hash filled in; no owner, as the
// interface hands one to the store.
inline ::talix::artifacts::ArtifactRecord make_artifact(std::string_view id, std::string_view title,
                                                        std::int64_t revision = 1,
                                                        ::talix::artifacts::ArtifactKind kind =
                                                            ::talix::artifacts::ArtifactKind::document) {
    ::talix::artifacts::ArtifactRecord record;
    record.artifact_id = id;
    record.kind = kind;
    record.title = title;
    record.tags = {"notes"};
    record.blocks = {{"block.1", "paragraph", "First paragraph", false, {}}};
    record.provenance.source_kind = "desktop";
    record.revision = revision;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = "2026-01-01T00:00:01.000Z";
    record.content_hash = *::talix::artifacts::record_hash(record);
    return record;
}

inline ::talix::artifacts::ArtifactRecord rehash(::talix::artifacts::ArtifactRecord record) {
    record.content_hash = *::talix::artifacts::record_hash(record);
    return record;
}

inline ::talix::artifacts::ArtifactRecord owned(::talix::artifacts::ArtifactRecord record,
                                                std::string_view owner = ACCOUNT) {
    record.owner_account_ref = std::string(owner);
    return record;
}

class ArtifactContinuityTest : public test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("artifact-continuity");
        if (IsSkipped() || HasFatalFailure()) return;
        start_dispatcher({commands::command_table(), ::talix::artifacts::commands::command_table()});
        m_connection.emplace(db());
        auto signing = bridge::load_bridge_signing(*m_connection);
        ASSERT_TRUE(signing) << signing.error();
        m_signing.emplace(std::move(*signing));
        m_keys.emplace(m_keyring);
    }

    storage::Connection& conn() { return *m_connection; }
    accounts::authority::ActiveAccountAuthority authority() {
        auto active = accounts::authority::active(*m_connection);
        EXPECT_TRUE(active) << active.error();
        return active ? *active : accounts::authority::ActiveAccountAuthority{};
    }
    Result<::talix::artifacts::ArtifactSyncReceipt> queue(const ::talix::artifacts::ArtifactRecord& record) {
        return queue_saved_artifact_under_authority(*m_connection, *m_keys, *m_signing, record, authority());
    }
    Result<std::vector<ArtifactOutboxItem>> outbox() {
        return load_artifact_outbox_under_authority(*m_connection, *m_keys, authority());
    }
    // The request argument of the write commands.
    static json::Value request(const ::talix::artifacts::ArtifactRecord& record,
                               std::optional<std::int64_t> expected_revision = std::nullopt) {
        return json::Value{{"record", dispatcher::to_plain(record)},
                           {"expectedRevision", expected_revision ? json::Value(*expected_revision) : json::Value()}};
    }

    crypto::OsContinuityKeyStore m_keyring;
    std::optional<storage::Connection> m_connection;
    std::optional<bridge::BridgeSigning> m_signing;
    std::optional<crypto::OperationKeyCache> m_keys;
};

}  // namespace talix::ondova::artifacts::testing
