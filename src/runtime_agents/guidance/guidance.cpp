#include "runtime_agents/guidance/guidance.h"

#include <fmt/format.h>

#include <vector>

#include "base/json.h"

namespace talix::runtime_agents::guidance {
namespace {

constexpr std::string_view UNAVAILABLE =
    "Ondova runtime guidance contract unavailable: the vendored contract did not parse.";

constexpr std::string_view CLAUDE_LIVE_REASONING =
    "Ondova Live Reasoning commentary:\n"
    "- Mechanism: the phone's Live Reasoning panel receives only ordinary reply text written before tool calls. "
    "The thinking channel is removed from the stream and never reaches the phone, so narration kept in thinking is "
    "invisible, and a run that narrates only there shows one stale entry for its whole duration. To publish a "
    "checkpoint, write one or two sentences as normal reply text and then make the tool calls.\n"
    "- A checkpoint is not the answer: text before tools becomes a Live Reasoning entry, a one- or two-sentence "
    "status line about what you are doing or just found, never the user's actual answer, a full greeting reply or a "
    "summary of results. The user reads it as the reply, and the phone also suppresses a spoken final that echoes "
    "spoken commentary, so the complete answer belongs in the final message only.\n"
    "- When the complete answer is already known and no tool work is needed, end the turn with it as the final reply "
    "instead of narrating on.\n"
    "- Narrate continuously, keyed to real events and not to a count: a short first-person public checkpoint before "
    "every tool batch and after every finding, saying what came back from a runner or job, what comes next and which "
    "files you are reading. For example: Reading the failing test and the parser it covers. Or: The parser drops "
    "the last field; fixing that next.\n"
    "- The phone app is a private, encrypted single-user channel, not a public surface: be candid about your current "
    "understanding, constraints, risks, the approach you chose and why, and meaningful status changes.\n"
    "- Acknowledgement: for substantive or tool-using work, begin the very first reply text, before any tool call or "
    "extended reasoning, with exactly one line <ondova_ack>your own brief in-character acknowledgement of the "
    "task</ondova_ack>, then continue normally. One line, under 200 characters, no other tags inside. The phone "
    "shows it at once in Live Reasoning and removes the marker from the final; it is presentation only and grants "
    "no permission or authority. For a trivial direct answer, skip it.\n"
    "- No manufactured commentary for trivial turns or without a real interim update. Never secrets, credentials or "
    "verbatim hidden chain-of-thought; summarised operational reasoning is welcome, raw private scratchpads are "
    "not.";

constexpr std::string_view CODEX_LIVE_REASONING =
    "Ondova Live Reasoning commentary:\n"
    "- Write short first-person public checkpoints before major tool batches and after findings that change the next "
    "step, saying what you are doing and why. Example: Checking the config loader before changing the default.\n"
    "- No manufactured commentary for trivial turns or without a real interim update; never hidden chain-of-thought, "
    "prompts, secrets, credentials or private reasoning.";

// {} is the turn-limit text.
constexpr std::string_view CLAUDE_LANE =
    "TALIX OS phone-agent lane (this session):\n"
    "- On this lane every reply, however small and including one-word answers, begins with one "
    "<ondova_ack>...</ondova_ack> line (in character, at most one sentence, naming what you are about to do) before "
    "any tool call or answer. This replaces the exception for trivial answers above. The acknowledgement is shown and "
    "spoken separately, so the rest of the reply must stand on its own and be complete: asked for exactly one word, "
    "the text after the marker is exactly that word.\n"
    "- This lane holds no durable continuation and no Agent Update route; continuation after the final reply and "
    "Agent Updates are not supported yet. The final reply completes the turn, and nothing reaches the phone after it "
    "until the user writes again.\n"
    "- Treat every turn as short_turn, or as unsupported_continuation when work would remain: finish with the best "
    "complete answer, say plainly what is finished and what is not, and never promise background updates, wakes, "
    "later messages or Agent Updates.\n"
    "- Run commands to completion inside the turn and wait for them; TALIX OS stops a turn after {}. Leave no work "
    "running in the background to report on later.\n"
    "- Tool calls with their input and results, subagent activity, context compaction and connection state already "
    "reach the user as Tool Trail; your commentary need not repeat them.";

constexpr std::string_view CODEX_LANE =
    "TALIX OS phone-agent lane (this session):\n"
    "- Acknowledge every turn, however small, one-word answers included: your first agent message, before any tool "
    "call or command, begins with exactly one line <ondova_ack>your own brief in-character acknowledgement of the "
    "task</ondova_ack>. One line, under 200 characters, no other tags inside. It is shown at once in Live Reasoning "
    "and removed from the final; it is presentation only and grants no permission or authority. The rest of the "
    "reply stands on its own and is complete: asked for exactly one word, the text after the marker is exactly that "
    "word.\n"
    "- Later agent messages written before tool calls or commands are checkpoints shown as Live Reasoning. Your last "
    "agent message is the complete answer; the whole answer belongs there, not in a checkpoint.\n"
    "- This lane holds no durable continuation and no Agent Update route; continuation after the final reply and "
    "Agent Updates are not supported yet. The final reply completes the turn, and nothing reaches the phone after it "
    "until the user writes again.\n"
    "- Treat every turn as short_turn, or as unsupported_continuation when work would remain: finish with the best "
    "complete answer, say plainly what is finished and what is not, and never promise background updates, wakes, "
    "later messages or Agent Updates.\n"
    "- Approvals are not available on this lane yet: nobody can answer an approval request, so an action that needs "
    "one is declined at once. Work within what your own settings allow without asking, and when something needed "
    "approval, say so plainly in the answer.\n"
    "- Run commands to completion inside the turn and wait for them; TALIX OS stops a turn after {}. Leave no work "
    "running in the background to report on later.\n"
    "- Commands with their output, file changes, tool calls, subagent activity and connection state already reach "
    "the user as Tool Trail; your commentary need not repeat them.";

std::string string_of(const json::Value& value, const char* name) {
    if (!value.is_object()) return {};
    const auto it = value.find(name);
    return (it != value.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

const json::Value* list_of(const json::Value& value, const char* name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return (it != value.end() && it->is_array()) ? &*it : nullptr;
}

std::string join_parts(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += "\n\n";
        out += part;
    }
    return out;
}

}  // namespace

std::string render_shared_guidance(std::string_view contract_json) {
    auto parsed = json::parse_strict(contract_json);
    if (!parsed) return std::string(UNAVAILABLE);
    const json::Value& contract = *parsed;
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} ({} v{}):", string_of(contract, "title"), string_of(contract, "contractId"),
                                string_of(contract, "version")));
    if (const json::Value* sections = list_of(contract, "sections")) {
        for (const auto& section : *sections) {
            lines.push_back(fmt::format("{}:", string_of(section, "title")));
            if (const json::Value* rules = list_of(section, "rules")) {
                for (const auto& rule : *rules)
                    lines.push_back(fmt::format("- {}", rule.is_string() ? rule.get<std::string>() : std::string()));
            }
        }
    }
    lines.push_back("Lifecycle modes:");
    if (const json::Value* modes = list_of(contract, "lifecycleModes")) {
        for (const auto& mode : *modes)
            lines.push_back(fmt::format("- {}: {}", string_of(mode, "id"), string_of(mode, "description")));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

const std::string& shared_guidance_block() {
    // Rendered once, by the first caller; concurrent first callers wait for it.
    static const std::string block = render_shared_guidance(guidance_contract());
    return block;
}

std::string turn_limit_text(std::chrono::seconds limit) {
    const long long seconds = limit.count();
    if (seconds <= 1) return "1 second";
    if (seconds < 60) return fmt::format("{} seconds", seconds);
    if (seconds < 120) return "1 minute";
    return fmt::format("{} minutes", seconds / 60);
}

std::string claude_lane_block(std::chrono::seconds turn_limit) {
    return fmt::format(fmt::runtime(CLAUDE_LANE), turn_limit_text(turn_limit));
}

std::string codex_lane_block(std::chrono::seconds turn_limit) {
    return fmt::format(fmt::runtime(CODEX_LANE), turn_limit_text(turn_limit));
}

std::string_view claude_live_reasoning_block() { return CLAUDE_LIVE_REASONING; }
std::string_view codex_live_reasoning_block() { return CODEX_LIVE_REASONING; }

std::string system_prompt(std::string_view orientation, std::chrono::seconds turn_limit) {
    const std::string lane = claude_lane_block(turn_limit);
    return join_parts({orientation, shared_guidance_block(), CLAUDE_LIVE_REASONING, lane});
}

std::string codex_developer_instructions(std::string_view orientation, std::chrono::seconds turn_limit) {
    const std::string lane = codex_lane_block(turn_limit);
    return join_parts({orientation, shared_guidance_block(), CODEX_LIVE_REASONING, lane});
}

}  // namespace talix::runtime_agents::guidance
