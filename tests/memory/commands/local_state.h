// A memory command state as the application builds it, over real SQLite
// ledgers in a temporary workspace, with the account checks under the
// test's control: a validator that refuses with a sentence the test sets, a
// transition lock of the test's own and a fixed field cipher instead of the
// keyring (the keyring path has its own fixture). Any thread may use the
// state; the fixture's own members are for the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/secret.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "memory/ledger/store.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::memory::commands::test {

inline constexpr std::string_view DEVICE_ID = "device.desk";
inline constexpr std::string_view RUNTIME_ID = "runtime.desk";

inline std::shared_ptr<cipher::MemoryFieldCipher> fixed_cipher() {
    std::vector<std::uint8_t> key(32, 0x5a);
    auto made = cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.test", SecretBuffer(key));
    if (!made) throw std::runtime_error(made.error());
    return *made;
}

// The accounts the validator refuses, and with which sentence.
struct ValidatorControl {
    std::mutex mutex;
    std::optional<std::string> refusal;
    std::vector<std::string> calls;
};

class LocalMemoryState : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-memory-commands");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        std::filesystem::create_directories(m_root / "system");
        auto state = MemoryCommandState::production(config());
        ASSERT_TRUE(state) << state.error();
        m_state = *state;
        m_state->with_artifact_workspace_root(m_root);
    }

    MemoryStateConfig config() {
        auto control = m_validator;
        auto cipher = m_cipher;
        return MemoryStateConfig{
            .memory_root = m_root / "system" / "memory",
            .database_path = m_root / "system" / "talix.db",
            .device_id = std::string(DEVICE_ID),
            .runtime_id = std::string(RUNTIME_ID),
            .session_validator = [control](std::string_view ref) -> Result<void> {
                std::lock_guard lock(control->mutex);
                control->calls.emplace_back(ref);
                if (control->refusal) return fail(*control->refusal);
                return {};
            },
            .transition_lock = &m_transition,
            .field_cipher_source = [cipher](std::string_view) -> Result<std::shared_ptr<cipher::MemoryFieldCipher>> {
                return cipher;
            },
        };
    }

    void refuse_sessions(std::optional<std::string> sentence) {
        std::lock_guard lock(m_validator->mutex);
        m_validator->refusal = std::move(sentence);
    }

    void activate(std::int64_t account_id) {
        auto activated = m_state->activate_account(account_id);
        ASSERT_TRUE(activated) << activated.error();
    }

    std::filesystem::path ledger_path(std::int64_t account_id) const {
        return m_root / "system" / "memory" / "accounts" / ("account." + std::to_string(account_id)) / "talix.db";
    }

    // A second connection to an account's ledger, as another reader sees it.
    storage::Connection open_ledger(std::int64_t account_id) const {
        auto opened = storage::Connection::open(ledger_path(account_id).string());
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }

    // Row counts of every table of the account's ledger and the newest
    // change of the database, to show a refused command wrote nothing.
    std::string footprint(std::int64_t account_id) const {
        auto db = open_ledger(account_id);
        std::vector<std::string> tables;
        auto listed = db.query_all(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
            [](const storage::Statement& row) { return row.column_text(0); });
        if (!listed) throw std::runtime_error(listed.error());
        std::string out;
        for (const auto& table : *listed) {
            auto n = db.query_one("SELECT COUNT(*) FROM \"" + table + "\"",
                                  [](const storage::Statement& row) { return row.column_int64(0); });
            out += table + "=" + std::to_string(n && *n ? **n : -1) + " ";
        }
        return out;
    }

    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_root;
    PoisonableMutex m_transition;
    std::shared_ptr<ValidatorControl> m_validator = std::make_shared<ValidatorControl>();
    std::shared_ptr<cipher::MemoryFieldCipher> m_cipher = fixed_cipher();
    std::shared_ptr<MemoryCommandState> m_state;
};

}  // namespace talix::memory::commands::test
