// Runs one drain pass over the workspace given, its provider at the OpenAI
// URL given, with the message dispatch's failpoints live, so a test can stop
// it between the provider claim and the recording of the answer.
// Usage: ondova_message_dispatch_crash_helper <workspace root> <openai base url>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/secret.h"
#include "keyring/credential_store.h"
#include "memory/cipher/field_cipher.h"
#include "memory/commands/state.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/message_dispatch/execution.h"
#include "ondova/velmarr_bridge/terminal_results.h"
#include "ruvek/integration.h"
#include "velmarr/fences.h"
#include "velmarr/runtime.h"
#include "workspace/database.h"

namespace {

using namespace talix;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "provider crash helper: %s\n", what.c_str());
    std::exit(2);
}

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: <workspace root> <openai base url>");
    const std::filesystem::path root = argv[1];
    ::setenv("TALIX_OS_WORKSPACE_ROOT", argv[1], 1);
    std::vector<std::uint8_t> key(32, 0x5a);
    std::shared_ptr<memory::cipher::MemoryFieldCipher> cipher = must(
        memory::cipher::Aes256GcmMemoryFieldCipher::from_key("memory.key.test", SecretBuffer(key)), "cipher");
    static PoisonableMutex transition;
    auto memory = must(memory::commands::MemoryCommandState::production(memory::commands::MemoryStateConfig{
                           .memory_root = root / "system" / "memory",
                           .database_path = root / "system" / "talix.db",
                           .device_id = "device.desk",
                           .runtime_id = "runtime.desk",
                           .session_validator = [](std::string_view) -> Result<void> { return {}; },
                           .transition_lock = &transition,
                           .field_cipher_source = [cipher](std::string_view)
                               -> Result<std::shared_ptr<memory::cipher::MemoryFieldCipher>> { return cipher; },
                       }),
                       "memory state");
    memory->with_artifact_workspace_root(root);
    if (auto activated = memory->activate_account(42); !activated) die("memory account: " + activated.error());
    velmarr::RuntimeOptions options;
    options.consent = []() -> Result<bool> { return true; };
    auto runtime = must(velmarr::VelmarrRuntime::create(root, memory, std::move(options)), "runtime");
    auto production = must(ruvek::integration::RuvekCommandState::production(root, nullptr), "ruvek state");
    ruvek::provider::ProviderEndpoints endpoints;
    endpoints.openai = argv[2];
    auto ruvek = std::make_shared<ruvek::integration::RuvekCommandState>(ruvek::integration::RuvekCommandState::Services{
        .workspace_root = root,
        .memory = memory,
        .field_cipher = production->field_cipher(),
        .credentials = production->credentials(),
        .mcp_secrets = std::make_shared<keyring::OsCredentialStore>(),
        .validate_memory_session = true,
        .provider_endpoints = endpoints,
        .provider_state = {},
    });
    auto db = must(workspace::open_database(root), "database");
    ondova::crypto::OsContinuityKeyStore keyring;
    ondova::crypto::OperationKeyCache keys(keyring);
    ondova::message_dispatch::DrainServices services{db, keys, *runtime, ruvek.get(),
                                                     [](const velmarr::VelmarrTerminalResult& result) {
                                                         return ondova::velmarr_bridge::record_velmarr_terminal_results(
                                                             {result});
                                                     }};
    if (auto drained = ondova::message_dispatch::drain_message_dispatch_with(services); !drained)
        die("pass: " + drained.error());
    runtime->prepare_for_shutdown();
    return 0;
}
