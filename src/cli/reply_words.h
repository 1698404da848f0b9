// What the command-line client says on a terminal in sentences: what a
// command still needs before anything is sent, a refusal of the channel in
// terms of the command typed, and the replies whose values are codes (the
// Kelda and coding-agent tool states, the TALIX Core catalog) as one line a
// tool. The reply itself stays whole under --json. Header-only, so the client
// stays one file and its tests can read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::cli {

namespace reply_words_detail {

inline std::string text_of(const json::Ordered& value, const char* key) {
    if (!value.is_object()) return {};
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

inline bool flag_of(const json::Ordered& value, const char* key) {
    if (!value.is_object()) return false;
    const auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
}

// A runtime as the user knows it, from the ids the channel uses.
inline std::string runtime_name(std::string_view id) {
    if (id == "claude" || id == "claude-code") return "Claude Code";
    if (id == "codex") return "Codex";
    if (id == "grok") return "Grok";
    if (id == "cursor") return "Cursor";
    return std::string(id);
}

// The option talix takes for a TALIX Core runtime id.
inline std::string_view runtime_option(std::string_view id) { return id == "claude-code" ? "claude" : id; }

inline std::string sentence(std::string text) {
    if (!text.empty() && text.back() != '.' && text.back() != '?' && text.back() != '!') text.push_back('.');
    return text;
}

inline std::string item_hint(std::string_view action) {
    if (action == "memory.sensitive.mark")
        return "Name the memory item to mark sensitive: talix memory sensitive mark --item-id ID.";
    if (action == "memory.sensitive.unseal")
        return "Name the sensitive memory item to unseal: talix memory sensitive unseal --item-id ID (talix memory "
               "sensitive list shows their ids).";
    const std::string_view verb = action.substr(std::string_view("skills.").size());
    const std::string words = verb == "withdraw"         ? "withdraw"
                              : verb == "mark-sensitive" ? "mark sensitive"
                                                         : "stop treating as sensitive";
    return "Name the skill to " + words + ": talix skills " + std::string(verb) +
           " --item-id ID (Skills in TALIX OS shows each skill's id under Details).";
}

constexpr std::string_view FROM_HINT =
    "Give the account to move from as account.N, where N is its account number (Accounts › Account state › Details "
    "shows it while that account is signed in), for example --from account.7.";

}  // namespace reply_words_detail

// The sentence for what `action` needs and the command line did not give
// (or gave in a form the channel cannot take), said before anything is
// sent; none when the request may go.
inline std::optional<std::string> missing_words(std::string_view action, const json::Value& request) {
    using namespace reply_words_detail;
    const auto given = [&](const char* key) -> std::optional<std::string> {
        const auto found = request.find(key);
        if (found == request.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (action == "core.use" || action == "ondova.agents.connect") {
        const auto runtime = given("runtime");
        const bool core = action == "core.use";
        if (!runtime)
            return core ? "Name the tool for TALIX Core: talix core use --runtime codex, or --runtime claude for Claude "
                          "Code (add --model ID to choose its model)."
                        : "Name the tool the agent runs on: talix ondova agents connect --runtime codex, or --runtime "
                          "claude for Claude Code.";
        if (*runtime != "codex" && *runtime != "claude")
            return "talix cannot use \"" + *runtime + "\"" + (core ? " as TALIX Core" : " for an agent") +
                   ": give --runtime codex or --runtime claude.";
        return std::nullopt;
    }
    if (action == "ondova.agents.disconnect" && !given("agent_id"))
        return std::string("Name the agent to disconnect: talix ondova agents disconnect --agent-id ID (talix ondova "
                           "agents list shows each agent's id).");
    if ((action.starts_with("memory.sensitive.") && action != "memory.sensitive.list") || action.starts_with("skills.")) {
        if (!given("item_id")) return item_hint(action);
        return std::nullopt;
    }
    return std::nullopt;
}

// A refusal of the channel that names no option, in terms of the command
// that was typed; none for a refusal that already says what to do.
inline std::optional<std::string> refusal_words(std::string_view action, std::string_view error) {
    using namespace reply_words_detail;
    if (action.starts_with("accounts.transfer.") &&
        (error == "account authority reference is not canonical" || error == "Missing source account"))
        return std::string(FROM_HINT);
    // The core's own sentences that name nothing to give.
    if (action == "core.use" && error == "Select a model from this runtime's current catalog")
        return std::string("That model is not one this tool offers now. talix core status --json lists each tool's "
                           "models; give one with --model ID, or leave --model out for the first.");
    if (action == "memory.sensitive.mark" && error == "memory record was not found")
        return std::string("TALIX OS refused: Memory record not found. Give the id of a memory record with --item-id "
                           "ID (Memory in TALIX OS shows each record's id under Details).");
    if (action == "sessions.read" && error == "session not found")
        return std::string("No coding-agent session has that id. talix sessions list shows each session's id; give "
                           "it as --session '{\"id\":\"ID\"}'.");
    if (action == "sessions.search" && error == "invalid session query")
        return std::string("Give the words to look for, at most 500 characters, as --session '{\"query\":\"WORDS\"}'.");
    if (action.starts_with("accounts.transfer.") && error == "A valid transfer id is required")
        return std::string("That is not a transfer id. Give the id talix accounts transfer prepare printed, as "
                           "--transfer ID.");
    if (error != "Unsupported local control action or runtimes") return std::nullopt;
    if (action == "core.use")
        return std::string("TALIX OS did not take this choice: give --runtime codex or --runtime claude, and a --model "
                           "ID without spaces if you name one.");
    if (action == "ondova.agents.connect")
        return std::string("TALIX OS did not take this agent: give --runtime codex or --runtime claude, a --name "
                           "without control characters and a --cwd that is an absolute folder.");
    if (action == "ondova.agents.disconnect")
        return std::string("That is not an agent id. talix ondova agents list shows each agent's id.");
    if (action.starts_with("memory.sensitive.") || action.starts_with("skills."))
        return "That id has characters an id does not have (letters, digits, and - . : _ only). " + item_hint(action);
    return std::string("TALIX OS did not take this request: an option is missing or not one this command takes. "
                       "Run talix --help for the commands and their options.");
}

namespace reply_words_detail {

inline std::string kelda_state(std::string_view state) {
    if (state == "connected") return "connected";
    if (state == "already_connected") return "already connected";
    if (state == "needs_attention") return "connected, but needs attention";
    if (state == "timed_out") return "did not answer in time";
    if (state == "not_installed") return "not installed on this computer";
    if (state == "failed") return "not connected";
    std::string words(state);
    for (char& c : words)
        if (c == '_') c = ' ';
    return words;
}

inline std::string kelda_lines(const json::Ordered& results) {
    std::string out;
    for (const auto& entry : results) {
        const std::string state = text_of(entry, "state");
        const std::string detail = text_of(entry, "detail");
        out += runtime_name(text_of(entry, "runtimeId")) + ": " + kelda_state(state) + ".";
        // The detail of a missing tool only says it is not installed again.
        if (!detail.empty() && state != "not_installed") out += " " + sentence(detail);
        out += "\n";
    }
    return out;
}

inline std::string core_lines(std::string_view action, const json::Ordered& catalog) {
    std::string out;
    const auto selected = catalog.find("selected");
    std::string chosen;
    bool proved = false;
    if (selected == catalog.end() || !selected->is_object()) {
        out += "No coding-agent tool is TALIX Core. Choose one with talix core use --runtime codex or --runtime "
               "claude.\n";
    } else {
        chosen = text_of(*selected, "runtimeId");
        const std::string name = runtime_name(chosen);
        const std::string model = text_of(*selected, "modelId");
        proved = flag_of(*selected, "verified");
        if (proved)
            out += std::string(action == "core.use" ? "TALIX Core now runs on " : "TALIX Core runs on ") + name +
                   " with " + model + "; a live answer proved it.\n";
        else
            out += "TALIX Core is set to " + name + " with " + model +
                   ", but it is not ready: run talix core use --runtime " + std::string(runtime_option(chosen)) +
                   " to test it again.\n";
    }
    // The refusal of a tool's last live test, when it did not pass: a tool
    // found and signed in that failed it is not said to be ready.
    const auto failed_test = [&](const std::string& id) -> std::string {
        const auto tests = catalog.find("liveTests");
        if (tests == catalog.end() || !tests->is_array()) return {};
        for (const auto& test : *tests)
            if (text_of(test, "runtimeId") == id && !flag_of(test, "passed")) return text_of(test, "message");
        return {};
    };
    const auto runtimes = catalog.find("runtimes");
    if (runtimes != catalog.end() && runtimes->is_array()) {
        for (const auto& card : *runtimes) {
            const std::string id = text_of(card, "runtimeId");
            if (proved && id == chosen) continue;
            const std::string name = runtime_name(id);
            if (const std::string refused = failed_test(id); !refused.empty()) {
                out += name + ": not ready. " + sentence(refused) + " talix core use --runtime " +
                       std::string(runtime_option(id)) + " tests it again.\n";
            } else if (text_of(card, "status") == "available" && flag_of(card, "authenticated")) {
                const auto models = card.find("models");
                const std::size_t count = models != card.end() && models->is_array() ? models->size() : 0;
                out += name + ": installed and signed in, " + std::to_string(count) +
                       (count == 1 ? " model" : " models") + "; talix core use --runtime " +
                       std::string(runtime_option(id)) + " tests it and makes it TALIX Core.\n";
            } else {
                out += name + ": not ready. " + sentence(text_of(card, "message")) + "\n";
            }
        }
    }
    out += "talix core status --json lists every model.\n";
    return out;
}

inline std::string agent_runtime_state(std::string_view state) {
    if (state == "ready") return "installed and signed in";
    if (state == "not_installed") return "not installed";
    if (state == "signed_out") return "not signed in";
    std::string words(state);
    for (char& c : words)
        if (c == '_') c = ' ';
    return words;
}

// Said first by both phone-agent listings.
inline std::string phone_agents_line(const json::Ordered& results) {
    return std::string("On this computer, phone agents are ") +
           (flag_of(results, "phoneAgentsEnabled") ? "switched on" : "switched off") + ".\n";
}

inline std::string ondova_runtime_lines(const json::Ordered& results) {
    std::string out = phone_agents_line(results);
    const auto runtimes = results.find("runtimes");
    if (runtimes == results.end() || !runtimes->is_array()) return out;
    for (const auto& entry : *runtimes) {
        const std::string state = text_of(entry, "state");
        std::string name = text_of(entry, "product");
        if (name.empty()) name = runtime_name(text_of(entry, "runtimeId"));
        out += name + ": " + agent_runtime_state(state) + ".";
        const std::string detail = text_of(entry, "detail");
        if (state != "ready" && !detail.empty()) out += " " + sentence(detail);
        out += "\n";
    }
    return out;
}

inline std::string agent_line(const json::Ordered& agent) {
    std::string state = text_of(agent, "state");
    for (char& c : state)
        if (c == '_') c = ' ';
    return "\"" + text_of(agent, "displayName") + "\" on " + runtime_name(text_of(agent, "runtimeId")) + ": " + state +
           "; its id (for talix ondova agents disconnect --agent-id) is " + text_of(agent, "agentId") + ".\n";
}

inline std::string ondova_agent_lines(std::string_view action, const json::Ordered& results) {
    if (action == "ondova.agents.connect") {
        const auto agent = results.find("agent");
        if (agent == results.end() || !agent->is_object()) return {};
        const std::string name = "\"" + text_of(*agent, "displayName") + "\"";
        const std::string runtime = runtime_name(text_of(*agent, "runtimeId"));
        std::string out = flag_of(results, "created") ? "Connected " + name + " on " + runtime + "."
                                                      : name + " on " + runtime + " was already connected.";
        if (const std::string folder = text_of(*agent, "workingDirectory"); !folder.empty())
            out += " It works in " + folder + ".";
        out += "\n" + agent_line(*agent);
        return out;
    }
    std::string out = phone_agents_line(results);
    const auto agents = results.find("agents");
    if (agents == results.end() || !agents->is_array() || agents->empty())
        return out + "No agent is connected. Connect one with talix ondova agents connect --runtime codex or "
                     "--runtime claude.\n";
    for (const auto& agent : *agents) out += agent_line(agent);
    return out;
}

}  // namespace reply_words_detail

// The lines a terminal gets for the results of `action`, or none when the
// results are printed one field a line.
inline std::optional<std::string> reply_words(std::string_view action, const json::Ordered& results) {
    using namespace reply_words_detail;
    if ((action == "kelda.connect" || action == "kelda.status") && results.is_array()) return kelda_lines(results);
    if ((action == "core.use" || action == "core.status") && results.is_object()) return core_lines(action, results);
    if (action == "ondova.runtimes" && results.is_object()) return ondova_runtime_lines(results);
    if ((action == "ondova.agents.list" || action == "ondova.agents.connect") && results.is_object()) {
        std::string lines = ondova_agent_lines(action, results);
        if (!lines.empty()) return lines;
        return std::nullopt;
    }
    // A rollback's message names what it kept (the first few); the whole
    // list follows when the message had to count the rest. The engine's
    // notes (tables and ids) stay for --json.
    if (action == "accounts.transfer.rollback" && results.is_object()) {
        const std::string message = text_of(results, "message");
        if (message.empty()) return std::nullopt;
        std::string lines = message + "\n";
        const auto kept = results.find("keptInPlace");
        if (kept != results.end() && kept->is_array() && kept->size() > 5)
            for (const auto& thing : *kept)
                if (thing.is_string()) lines += "  " + thing.get<std::string>() + "\n";
        return lines;
    }
    if (action == "ondova.agents.disconnect" && results.is_object()) {
        const auto turns = results.find("cancelledTurns");
        const std::uint64_t n = turns != results.end() && turns->is_number_unsigned() ? turns->get<std::uint64_t>() : 0;
        return "The agent is disconnected" +
               (n == 0 ? std::string(".") : "; " + std::to_string(n) + (n == 1 ? " turn" : " turns") + " it was running stopped.") +
               "\n";
    }
    return std::nullopt;
}

}  // namespace talix::cli
