// Turns a tool's standard output into the provider reply the run engine
// expects: Codex's JSON-lines event stream ("exec --json") or Claude Code's
// single result object ("--output-format json"), refusing every sign that the
// tool did anything but answer, then the one answer text read as the
// response envelope {content, toolCalls}. Pure apart from the standard-error
// line of a Codex ignored-setting error; any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ruvek/types/provider_chat.h"

namespace talix::ruvek::runtime_provider {

// "codex" reads the Codex events; any other runtime id the Claude Code result.
[[nodiscard]] Result<types::ProviderChatResponse> decode_response(std::string_view runtime_id,
                                                                  std::string_view requested_model,
                                                                  std::string_view output);

// True when a tool call of the reply names no tool the request declared
// (exact names); with no declared tools any call is outside.
[[nodiscard]] bool requests_tool_outside(const types::ProviderChatRequest& request,
                                         const types::ProviderChatResponse& response);

// The sentence of a Codex error item's message (ASCII case folded; first
// match of the classification wins).
[[nodiscard]] std::string_view classify_codex_error(std::string_view message);

// The setting a Codex "ignored setting" message names between its first two
// backquotes when it is one of the keys of the inference arguments, else
// "unknown".
[[nodiscard]] std::string ignored_setting_name(std::string_view message);

}  // namespace talix::ruvek::runtime_provider
