// The standing instructions a coding-agent tool gets for a phone turn: the
// Claude Code system prompt and the Codex developer instructions, both built
// from the orientation text, the shared block rendered from the guidance
// contract compiled into the program, and the tool's own commentary and lane
// rules. The shared block is rendered once per process under a lock; every
// function may run on any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace talix::runtime_agents::guidance {

// The guidance contract as compiled in (JSON text, plain ASCII, none of the
// characters double quote, backslash and dollar in its rule texts).
[[nodiscard]] std::string_view guidance_contract();

// The contract rendered as lines: heading, sections with their rules,
// lifecycle modes; one "unavailable" line when the text is not JSON.
[[nodiscard]] std::string render_shared_guidance(std::string_view contract_json);
// The compiled-in contract rendered, computed once and kept.
[[nodiscard]] const std::string& shared_guidance_block();

// "1 second", "N seconds", "1 minute", "N minutes" from whole seconds.
[[nodiscard]] std::string turn_limit_text(std::chrono::seconds limit);

// Orientation, shared block, Claude Live Reasoning rules and Claude lane
// rules, joined by blank lines.
[[nodiscard]] std::string system_prompt(std::string_view orientation, std::chrono::seconds turn_limit);
// The same with the Codex variants of the last two parts.
[[nodiscard]] std::string codex_developer_instructions(std::string_view orientation, std::chrono::seconds turn_limit);

// The fixed parts, for tests.
[[nodiscard]] std::string claude_lane_block(std::chrono::seconds turn_limit);
[[nodiscard]] std::string codex_lane_block(std::chrono::seconds turn_limit);
[[nodiscard]] std::string_view claude_live_reasoning_block();
[[nodiscard]] std::string_view codex_live_reasoning_block();

}  // namespace talix::runtime_agents::guidance
