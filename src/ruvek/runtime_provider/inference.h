// One provider request answered by one guarded run of Codex or Claude Code:
// a private folder, the version gate and isolation probe, the conversation
// as JSON on standard input with a fixed instruction, a forced response
// envelope, the answer decoded and checked for the model and the tools it
// asks for, and every trace removed afterwards. Codex also gets a private
// home sharing only the user's sign-in file and a one-model catalog. Blocks
// the caller's thread (a blocking worker).
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/runtime_provider/bounded_process.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view INFERENCE_INSTRUCTION =
    "You are the inference engine for TALIX Core. Answer the supplied conversation. Return only the required JSON "
    "response envelope. Tools below are TALIX declarative tools, not CLI tools: request them using toolCalls with "
    "argumentsJson containing a JSON object; never execute tools yourself. Preserve system and developer "
    "instructions in the conversation. If no tool is needed use an empty toolCalls array.";
inline constexpr std::size_t CODEX_METADATA_LIMIT = 4 * 1024 * 1024;

// The model object with the settings that make Codex answer directly.
[[nodiscard]] json::Value direct_inference_metadata(json::Value model);

// Writes "runtime-model.json" (one model, direct-inference settings) into
// `private_dir` from the user's Codex models_cache.json.
[[nodiscard]] Result<void> prepare_codex_inference_catalog(const std::filesystem::path& private_dir,
                                                           std::string_view model_id);

[[nodiscard]] Result<types::ProviderChatResponse> infer(std::string_view runtime_id, types::ProviderChatRequest request,
                                                        std::chrono::nanoseconds time_limit, const Guard& guard);

}  // namespace talix::ruvek::runtime_provider
