// LocalProviderClient: the built-in model standing in for a connected
// provider. It turns a provider chat request into a short local prompt (the
// system text is the cached prefix) and generates on the process-wide engine,
// and offers labelled classification to the intent classifier. Operations
// block the calling thread while the engine's one worker serves them (and
// while the model waits for its turn and loads); any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_use.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/provider/backends.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::local_provider {

inline constexpr std::uint32_t ANSWER_MAX_TOKENS = 512;
inline constexpr std::uint64_t ANSWER_EVENT_LIMIT_SECONDS = 180;
inline constexpr std::uint64_t CLASSIFY_LIMIT_SECONDS = 30;
// Tokens kept free for the system text's template and the answer.
inline constexpr std::uint32_t RESERVED_CONTEXT_TOKENS = 640;

extern const std::string_view SYSTEM_TEXT;

// (sample input, label that answers it)
using ClassifierExample = std::pair<std::string, std::string>;

class LocalProviderClient final : public provider::LocalProviderBackend {
public:
    // The client of the workspace's active model (the account's choice).
    [[nodiscard]] static Result<LocalProviderClient> from_workspace(const std::filesystem::path& root);
    // The client of the local model a run froze: a model of the workspace's
    // list runs as itself (its sentence when it cannot be loaded now: a file
    // moved, a download not there, which names the model); an
    // added model's id no longer in the list is refused with a sentence
    // naming it; any other id (a run frozen before a conversation could pick
    // a local model) runs the active model. The model loads when the first
    // answer is asked for, unless it is the one resident already.
    [[nodiscard]] static Result<LocalProviderClient> from_workspace(const std::filesystem::path& root,
                                                                    std::string_view model);
    explicit LocalProviderClient(local_engine::LocalEngineConfig config)
        : m_model_id(config.model_id), m_config(std::move(config)) {}

    [[nodiscard]] Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request) override;
    [[nodiscard]] Result<provider::ProviderChatStreamResult> complete_stream(
        const types::ProviderChatRequest& request, const provider::TextDelta& on_delta,
        const provider::ExecutionCheck& stop = {}) override;

    [[nodiscard]] Result<void> warm_classifier(const std::string& instructions,
                                               const std::vector<ClassifierExample>& examples);
    [[nodiscard]] Result<std::string> classify_labelled(const std::string& instructions,
                                                        const std::vector<ClassifierExample>& examples,
                                                        std::string_view text, const std::vector<std::string>& labels);

    const std::string& model_id() const { return m_model_id; }

private:
    // A use of the engine of m_config for one operation, in the model order
    // of local_engine::use_model on the calling thread: the engine is held
    // only while the operation runs, so between operations another run's
    // model may take its place. A wait for the turn or a load is told as the
    // call phase "loading_model", then "provider"; `stop` ends such a wait,
    // and a Stop asked during a load is seen by the generation after it.
    [[nodiscard]] Result<local_engine::ModelUse> use_engine(const provider::ExecutionCheck& stop);

    std::string m_model_id;
    local_engine::LocalEngineConfig m_config;
};

// An added model's id ("file-" and 16 lower-case hexadecimal digits).
bool is_added_model_id(std::string_view id);

// The local models of the workspace at `root` as the model catalog lists
// them (model_catalog::local_models).
std::vector<model_catalog::ProviderModel> catalog_models(const std::filesystem::path& root);

// Message-text bytes a conversation may take: (context - 640) x 3.
std::size_t byte_budget(std::uint32_t context_tokens);

// The system message and the conversation's turns, oldest dropped first to
// fit the budget; prefix_messages 1.
local_engine::LocalPrompt local_turns(const types::ProviderChatRequest& request, std::size_t budget);

[[nodiscard]] Result<types::ProviderChatResponse> local_response(const std::string& model_id,
                                                                 const local_engine::LocalGeneration& generation);

std::vector<std::pair<std::string, std::string>> classifier_prefix(const std::string& instructions,
                                                                   const std::vector<ClassifierExample>& examples);

// Makes the provider clients answer the "local" provider with this client
// for the current workspace and the run's model, the provider resolution see
// whether that workspace's active model is in place, and the model catalog
// list the workspace's local models. Called once at start-up.
void install_as_provider_backend();

}  // namespace talix::ruvek::local_provider
