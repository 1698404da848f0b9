// The OpenAI-compatible servers an account saved (a llama.cpp server,
// Ollama, LM Studio, vLLM): one row each in `openai_compatible_servers`,
// named by the credential reference under which its optional API key sits in
// the keyring, and the provider steps that save, check and forget one. The
// account's provider setup names the server in use by that reference. Any
// thread but the window's; database steps take the account-authority
// transition lock for their own connection, so call with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "providers/provider_lease.h"
#include "providers/provider_verification.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers {

inline constexpr std::size_t MAX_SERVER_LABEL_CHARS = 80;

struct SavedCompatibleServer {
    std::string credential_ref;
    std::int64_t owner_account_id = 0;
    std::string label;
    std::string base_url;
    bool has_key = false;
    std::string updated_at;
};

// The account's setup naming the server saved under `reference`, stored and
// waiting for its live check.
[[nodiscard]] ProviderSetupState compatible_server_setup_state(std::int64_t owner, const std::string& reference,
                                                               const std::string& at);

// Makes the table when it is missing, on the caller's connection.
[[nodiscard]] Result<void> ensure_compatible_servers_table(storage::Connection& db);

// The models the server under `credential_ref` listed at its last passed
// check, in its order (at most MAX_COMPATIBLE_MODELS), on the caller's
// connection and inside its transaction: they replace the ones kept before.
[[nodiscard]] Result<void> keep_compatible_server_models(storage::Connection& db, std::string_view credential_ref,
                                                         const std::vector<ProviderModel>& models);
// The models kept for the server, none before its first passed check.
[[nodiscard]] Result<std::vector<std::string>> compatible_server_models(storage::Connection& db,
                                                                        std::string_view credential_ref);

// The server saved under `credential_ref`, none when there is none.
[[nodiscard]] Result<std::optional<SavedCompatibleServer>> load_compatible_server(storage::Connection& db,
                                                                                  std::string_view credential_ref);
// The account's servers by label.
[[nodiscard]] Result<std::vector<SavedCompatibleServer>> list_compatible_servers(storage::Connection& db,
                                                                                 std::int64_t owner);

// Whether `setup` names a saved server: its key belongs to that server, not
// to the setup, and stays when the setup is replaced.
[[nodiscard]] bool names_saved_compatible_server(const std::filesystem::path& root, const ProviderSetupState& setup);

// The label as kept: trimmed, 1 to 80 characters, no control characters;
// blank gives the address's host.
[[nodiscard]] Result<std::string> check_server_label(std::string_view label, std::string_view base_url);

// Saves a server for the leased account and makes it the account's
// provider (stored, not yet verified): the address and label checked, the key
// (when given) in the keyring before anything is committed, the server row
// and the setup in one fenced transaction. A server saved before at the same
// address is replaced, its key removed after the commit. The committed setup.
[[nodiscard]] Result<ProviderSetupState> save_compatible_server(const std::filesystem::path& root,
                                                                const ProviderAuthorityLease& lease,
                                                                std::string_view base_url, std::string_view label,
                                                                std::optional<std::string> api_key);

// As above, but with `in_use` false only the server is saved (with its key)
// and the setup stays as it was: the saved server, and the committed setup
// when it was made the provider.
struct SavedServerStep {
    SavedCompatibleServer server;
    std::optional<ProviderSetupState> committed;
};
[[nodiscard]] Result<SavedServerStep> save_compatible_server_step(const std::filesystem::path& root,
                                                                  const ProviderAuthorityLease& lease,
                                                                  std::string_view base_url, std::string_view label,
                                                                  std::optional<std::string> api_key, bool in_use);

// Whether a server at `base_url` (as typed) would replace the server the
// leased setup names: saving it again is no switch to another server.
[[nodiscard]] bool replaces_server_in_use(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                                          std::string_view base_url);

// Makes `server`, saved before for the leased account, the account's
// provider (stored, not yet verified) in the fenced commit the setup's
// other changes use; its key stays where it is. A server of another
// account: "This server is not saved for the signed-in account.".
[[nodiscard]] Result<ProviderSetupState> use_saved_compatible_server(const std::filesystem::path& root,
                                                                     const ProviderAuthorityLease& lease,
                                                                     const SavedCompatibleServer& server);

// The server's answer at a check on whether `model` reads images, yes or
// no, over what an earlier check recorded (never over what the user
// marked); none leaves all as it was.
[[nodiscard]] Result<void> keep_compatible_server_image_answer(storage::Connection& db,
                                                               std::string_view credential_ref,
                                                               std::string_view model,
                                                               std::optional<bool> reads_images);
// The user's own word that `model` of the saved server reads images (or,
// false, that it does not: whatever was recorded goes).
[[nodiscard]] Result<void> mark_compatible_server_model_images(storage::Connection& db,
                                                               std::string_view credential_ref,
                                                               std::string_view model, bool reads_images);
// The models of the saved server known to read images, by id.
[[nodiscard]] Result<std::vector<std::string>> compatible_server_image_models(storage::Connection& db,
                                                                              std::string_view credential_ref);
// What is known of each model of the saved server that has an answer, by
// id: `source` is "server" (the server says it reads images), "server_no"
// (the server says it reads none) or "user" (the user marked it).
struct CompatibleImageAnswer {
    std::string model_id;
    std::string source;
};
[[nodiscard]] Result<std::vector<CompatibleImageAnswer>> compatible_server_image_answers(
    storage::Connection& db, std::string_view credential_ref);

// The live check of the leased setup's server: its model list, then a small
// completion with a model it lists: `model` when it lists that one, else its
// first; with `picked` (the user chose `model` for this server) an unlisted
// `model` is refused instead. The model the completion ran on is the entry
// of ORIGIN_PROVIDER_CHECK. Every answer of the server is a result; an error
// only when the check cannot be carried out.
// `cancel`, when given, is asked while each request runs; its failure ends
// the request (the check then fails with its sentence). The completion asks
// for at most CHECK_ANSWER_TOKENS and ends within `prompt_limit`; a server
// that listed its models and then runs out of that time is said to have
// answered, not to be unreachable.
inline constexpr std::int64_t CHECK_ANSWER_TOKENS = 8;
[[nodiscard]] Result<ProviderCheckResult> check_compatible_server(
    const ProviderSetupState& state, const SavedCompatibleServer& server, std::string_view model, bool picked,
    const std::function<Result<void>()>& cancel = {},
    std::chrono::milliseconds prompt_limit = TEST_PROMPT_TIMEOUT);

// How the picker names a server's model: "qwen2.5:7b · Ollama".
[[nodiscard]] std::string compatible_model_label(std::string_view model_id, std::string_view server_label);

// Removes `server`, saved for the leased account and not the one its setup
// names, with a receipt in one fenced transaction, then lets go of its key in
// the keyring (the warnings of that step; the row is gone either way). A
// server of another account: "This server is not saved for the signed-in
// account.".
[[nodiscard]] Result<std::vector<std::string>> remove_saved_compatible_server(const std::filesystem::path& root,
                                                                              const ProviderAuthorityLease& lease,
                                                                              const SavedCompatibleServer& server);

// Installs the lookup through which provider clients find a saved server.
void install_compatible_server_lookup();

}  // namespace talix::providers
