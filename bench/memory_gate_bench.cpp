// The price of the memory facade's gate on one small command:
// read_memory_agent_share through the facade (transition lock, session lock
// and the production account session validator, which reads the sign-in
// session from a private gnome-keyring and opens the workspace database on
// every call), the same command with a validator that accepts everything
// (the locks alone), and the store read without any gate, side by side on
// one account ledger.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "accounts/account_session_secret.h"
#include "base/poisonable_mutex.h"
#include "base/secret.h"
#include "common/ids.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "memory/ledger/store.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "support/workspace_sign_in.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace {

using namespace talix;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "memory gate bench: %s\n", why.c_str());
    std::abort();
}

template <class T>
T must(Result<T> value) {
    if (!value) die(value.error());
    return std::move(*value);
}
void must(Result<void> value) {
    if (!value) die(value.error());
}

std::shared_ptr<memory::cipher::MemoryFieldCipher> fixed_cipher() {
    std::vector<std::uint8_t> key(32, 0x3c);
    return must(memory::cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.bench", SecretBuffer(key)));
}

// A workspace with account 7 signed in (account state, authority row and
// the session in the private keyring) and both facades bound to it, the
// Ruvek share saved once.
struct Setup {
    std::unique_ptr<test::KeyringSession> keyring;
    std::optional<test::TempDir> dir;
    PoisonableMutex test_transition;
    std::shared_ptr<memory::commands::MemoryCommandState> gated;
    std::shared_ptr<memory::commands::MemoryCommandState> locks_only;
    std::optional<memory::ledger::MemoryStore> direct;
};

Setup& setup() {
    static Setup* made = [] {
        auto* s = new Setup();
        s->keyring = must(test::KeyringSession::start());
        s->dir.emplace(must(test::TempDir::create("talix-memory-gate-bench")));
        const auto root = s->dir->path() / "workspace";
        ::setenv("TALIX_OS_WORKSPACE_ROOT", root.c_str(), 1);
        must(workspace::initialize_workspace_at(root));
        {
            auto database = must(workspace::open_database(root));
            must(test::sign_in_workspace_account(database, 7, std::chrono::hours(24)));
        }

        auto cipher = fixed_cipher();
        const auto cipher_source = [cipher](std::string_view)
            -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> { return cipher; };
        s->gated = must(memory::commands::MemoryCommandState::production({
            .memory_root = root / "system" / "memory",
            .database_path = std::nullopt,
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = accounts::validate_memory_account_session_during_transition,
            .transition_lock = &accounts::authority::transition_lock(),
            .field_cipher_source = cipher_source,
        }));
        must(s->gated->activate_account(7));
        s->locks_only = must(memory::commands::MemoryCommandState::production({
            .memory_root = root / "system" / "memory",
            .database_path = std::nullopt,
            .device_id = "device.desk",
            .runtime_id = "runtime.desk",
            .session_validator = {},
            .transition_lock = &s->test_transition,
            .field_cipher_source = cipher_source,
        }));
        must(s->locks_only->activate_account(7));
        must(memory::commands::set_memory_agent_share(
            *s->gated, {.sharing_enabled = true, .scopes = {"all"}, .expected_revision = 0}));
        s->direct.emplace(must(memory::ledger::MemoryStore::open(
            (root / "system" / "memory" / "accounts" / "account.7" / "talix.db").string())));
        return s;
    }();
    return *made;
}

void BM_ReadAgentShareThroughTheGate(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto share = memory::commands::read_memory_agent_share(*s.gated);
        if (!share || !*share) die(share ? "no share" : share.error());
        benchmark::DoNotOptimize(share);
    }
}
BENCHMARK(BM_ReadAgentShareThroughTheGate)->Unit(benchmark::kMicrosecond);

void BM_ReadAgentShareUnderTheLocksOnly(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto share = memory::commands::read_memory_agent_share(*s.locks_only);
        if (!share || !*share) die(share ? "no share" : share.error());
        benchmark::DoNotOptimize(share);
    }
}
BENCHMARK(BM_ReadAgentShareUnderTheLocksOnly)->Unit(benchmark::kMicrosecond);

void BM_ReadAgentShareFromTheStore(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto share = s.direct->read_agent_share_for("ruvek");
        if (!share || !*share) die(share ? "no share" : share.error());
        benchmark::DoNotOptimize(share);
    }
}
BENCHMARK(BM_ReadAgentShareFromTheStore)->Unit(benchmark::kMicrosecond);

}  // namespace
