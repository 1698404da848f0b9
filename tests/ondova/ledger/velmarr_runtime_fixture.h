// A real Velmarr runtime over a workspace of its own, for the tests that run
// phone turns through it: a workspace folder initialized as start-up leaves
// it, the stand-in Claude Code the environment points the runtime at, and
// the memory state and runtime opened over the workspace as the program
// opens them. Header only; a fixture derives from it beside its database
// fixture, and shuts the runtime down in its TearDown.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/secret.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velmarr/runtime.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::velmarr_testing {

class StandinVelmarrWorkspace {
protected:
    // A fresh temporary folder named after `prefix`, and the workspace
    // folder in it.
    void make_workspace_folder(std::string_view prefix) {
        auto root = talix::test::TempDir::create(prefix);
        ASSERT_TRUE(root) << root.error();
        m_root_dir.emplace(std::move(*root));
        m_root = m_root_dir->path() / "workspace";
        std::filesystem::create_directories(m_root);
    }

    // The whole workspace schema as start-up leaves it (the continuity data
    // sealed at rest, the assistant's tables); the keyring must be running.
    void initialize_workspace() {
        auto initialized = workspace::initialize_workspace_at(m_root);
        ASSERT_TRUE(initialized) << initialized.error();
    }

    // The stand-in's folder, the environment that points the runtime at the
    // workspace and the stand-in, and the stand-in replying.
    void point_at_standin() {
        m_standin = m_root_dir->path() / "standin";
        std::filesystem::create_directories(m_standin);
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
        mode("reply");
    }

    // What the stand-in does with its next prompts ("reply", "slow", ...).
    void mode(std::string_view mode) { std::ofstream(m_standin / "mode") << mode << "\n"; }

    // The memory state of account 42 over `database_path` (a fixed memory
    // key, every session check passing), then the runtime over the
    // workspace's state file with consent given.
    void open_velmarr_runtime(const std::filesystem::path& database_path) {
        std::vector<std::uint8_t> key(32, 0x5a);
        auto cipher = memory::cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.test", SecretBuffer(key));
        ASSERT_TRUE(cipher) << cipher.error();
        std::shared_ptr<memory::cipher::MemoryFieldCipher> shared = std::move(*cipher);
        auto memory = memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
            .memory_root = m_root / "system" / "memory",
            .database_path = database_path,
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = [](std::string_view) -> Result<void> { return {}; },
            .transition_lock = &m_memory_transition,
            .field_cipher_source =
                [shared](std::string_view) -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> {
                return shared;
            },
        });
        ASSERT_TRUE(memory) << memory.error();
        (*memory)->with_artifact_workspace_root(m_root);
        ASSERT_TRUE((*memory)->activate_account(42));
        m_memory = *memory;
        velmarr::RuntimeOptions options;
        options.consent = []() -> Result<bool> { return true; };
        auto runtime = velmarr::VelmarrRuntime::create(m_root, *memory, std::move(options));
        ASSERT_TRUE(runtime) << runtime.error();
        m_runtime = *runtime;
    }

    // The runtime stopped as the program stops it at exit, and dropped.
    void shut_down_runtime() {
        if (m_runtime) m_runtime->prepare_for_shutdown();
        m_runtime.reset();
    }

    std::optional<talix::test::TempDir> m_root_dir;
    std::filesystem::path m_root;
    std::filesystem::path m_standin;
    talix::test::ScopedEnv m_env;
    PoisonableMutex m_memory_transition;
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::shared_ptr<velmarr::VelmarrRuntime> m_runtime;
};

}  // namespace talix::ondova::velmarr_testing
