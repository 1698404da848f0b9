// LocalProviderClient: the built-in model standing in for a connected
// provider. It turns a provider chat request into a short local prompt (the
// system text is the cached prefix) and generates on the process-wide engine,
// and offers labelled classification to the intent classifier. Operations
// block the calling thread while the engine's one worker serves them; any
// thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ruvek/local_engine/local_engine.h"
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
    [[nodiscard]] static Result<LocalProviderClient> from_workspace(const std::filesystem::path& root);
    LocalProviderClient(std::string model_id, std::shared_ptr<local_engine::LocalEngine> engine,
                        std::uint32_t context_tokens)
        : m_model_id(std::move(model_id)), m_engine(std::move(engine)), m_context_tokens(context_tokens) {}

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
    std::string m_model_id;
    std::shared_ptr<local_engine::LocalEngine> m_engine;
    std::uint32_t m_context_tokens;
};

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
// for the current workspace, and the provider resolution see whether that
// workspace's active model is in place. Called once at start-up.
void install_as_provider_backend();

}  // namespace talix::ruvek::local_provider
