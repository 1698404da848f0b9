// The commands over the OpenAI-compatible servers an account saved: the
// list the model picker shows under each server's label, and the choice of
// a model of one of them, which makes that server the account's provider
// and checks it live with that model, and the removal of one. Registered in
// the provider step's table; the list on the blocking pool, the choice and
// the removal in the setup's lane.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "providers/provider_commands.h"

namespace talix::providers {

// The argument of "select_openai_compatible_server": `serverId` (a saved
// server's id, as the list gives it), required, and `model`; without a
// model the check takes the account's model when the server offers it, else
// the server's first (as a save's check does).
struct CompatibleServerChoice {
    std::string server_id;
    std::optional<std::string> model;
};

const dispatcher::RecordTable& record_table(const CompatibleServerChoice*);
void from_json(const json::Value& value, CompatibleServerChoice& out);

// The argument of "remove_openai_compatible_server": `serverId`, required.
struct CompatibleServerRemoval {
    std::string server_id;
};

const dispatcher::RecordTable& record_table(const CompatibleServerRemoval*);
void from_json(const json::Value& value, CompatibleServerRemoval& out);

// The argument of "mark_openai_compatible_model_images": `serverId` and
// `model`, required, and `readsImages` (whether the model takes images).
struct CompatibleModelImages {
    std::string server_id;
    std::string model;
    bool reads_images = false;
};

const dispatcher::RecordTable& record_table(const CompatibleModelImages*);
void from_json(const json::Value& value, CompatibleModelImages& out);

// The user's word on whether a model of a saved server reads images, for a
// server that does not say so itself; it stands over what the server says.
// Refuses a server not saved for the signed-in account, and a model name
// that is blank, longer than a model id may be or holds control characters.
// Answers {"serverId", "model", "readsImages"} as stored.
[[nodiscard]] Result<json::Ordered> mark_openai_compatible_model_images(const CompatibleModelImages& input);

// The signed-in account's servers by label: "serverId", "label", "baseUrl",
// "hasKey", "inUse" (the setup names it), "models" (the ids it listed at
// its last passed check, in its order) and "images": for each model with an
// answer on images, by id, {"model", "known"}, "known" being
// "serverSaysImages", "serverSaysNone" or "marked" (the user's word).
[[nodiscard]] Result<json::Ordered> list_openai_compatible_servers();

// Switches to the chosen server when another provider or server is in use,
// then runs the live check with the chosen model (the check's answer); the
// model becomes the chat's when the check passes.
[[nodiscard]] Result<ProviderCheckResult> select_openai_compatible_server(ProviderSetupServices& services,
                                                                          const CompatibleServerChoice& input);

// Removes a saved server of the signed-in account and its key in the
// keyring; the one in use is disconnected first, as "disconnect_provider" does. The
// state document after it.
[[nodiscard]] Result<workspace::AppState> remove_openai_compatible_server(dispatcher::AppHandle& app,
                                                                          ProviderSetupServices& services,
                                                                          const CompatibleServerRemoval& input);

}  // namespace talix::providers
