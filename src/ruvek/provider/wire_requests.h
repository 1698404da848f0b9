// Request bodies of each provider API built from one ProviderChatRequest,
// with tool ids already turned into API names. Pure; any thread.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/provider/tool_names.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::provider {

// Largest answer we ask Anthropic for (its API requires a number).
inline constexpr int ANTHROPIC_MAX_TOKENS = 8192;

// Whose chat completions: OpenAI's own takes the answer length as
// "max_completion_tokens" and its reasoning models refuse temperature and
// top-p; the others that speak the format take "max_tokens".
enum class OpenAiDialect { openai, compatible };

// OpenAI chat completions (also OpenRouter, xAI, llama-server).
json::Ordered openai_chat_body(const types::ProviderChatRequest& request, const ToolNameMap& names, bool stream,
                               OpenAiDialect dialect = OpenAiDialect::compatible);
// Anthropic messages: system messages joined into "system", tool results as
// user turns; the answer length is required, ANTHROPIC_MAX_TOKENS unless set.
json::Ordered anthropic_messages_body(const types::ProviderChatRequest& request, const ToolNameMap& names, bool stream);
// Gemini generateContent (the model is in the URL).
json::Ordered gemini_body(const types::ProviderChatRequest& request, const ToolNameMap& names);
// The ChatGPT backend's responses request (always streamed, never stored;
// the backend takes no sampling values, so none are sent).
json::Ordered codex_responses_body(const types::ProviderChatRequest& request, const ToolNameMap& names);

// A tool call's arguments as the compact JSON text the OpenAI formats carry.
std::string arguments_text(const json::Value& arguments);

}  // namespace talix::ruvek::provider
