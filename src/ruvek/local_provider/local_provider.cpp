#include "ruvek/local_provider/local_provider.h"

#include <algorithm>

#include "base/unicode.h"
#include "ruvek/local_engine/model_choice.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/local_model.h"
#include "ruvek/model_catalog/local_models.h"
#include "workspace/workspace_root.h"

namespace talix::ruvek::local_provider {
namespace {

using local_engine::LocalPrompt;
using local_engine::StopRule;

constexpr std::string_view NO_MODEL = "No built-in local model is installed. Download it from provider setup first.";

}  // namespace

const std::string_view SYSTEM_TEXT =
    "You are Velmarr, running on the small built-in model inside TALIX OS, not on a connected provider. Answer "
    "briefly, plainly and in your own voice. You do not know this user's files, projects, tools or recent history, "
    "and you must never invent them. If a request needs real knowledge, code, or more than one step, say plainly "
    "that the connected model is needed and stop. Being a small model that knows its limits is the job.";

std::size_t byte_budget(std::uint32_t context_tokens) {
    if (context_tokens < RESERVED_CONTEXT_TOKENS) return 0;
    return static_cast<std::size_t>(context_tokens - RESERVED_CONTEXT_TOKENS) * 3;
}

LocalPrompt local_turns(const types::ProviderChatRequest& request, std::size_t budget) {
    std::string system(SYSTEM_TEXT);
    std::vector<std::pair<std::string, std::string>> turns;
    for (const auto& m : request.messages) {
        const std::string content(m.content ? unicode::trim_whitespace(*m.content) : std::string_view());
        if (m.role == "tool") {
            if (!content.empty()) turns.emplace_back("user", "Result from an earlier tool call:\n" + content);
        } else if (m.role == "system" || m.role == "developer") {
            if (!content.empty()) system += "\n\n" + content;
        } else if (m.role == "assistant") {
            if (!content.empty()) {
                turns.emplace_back("assistant", content);
            } else if (!m.tool_calls.empty()) {
                std::string names;
                for (const auto& call : m.tool_calls) names += (names.empty() ? "" : ", ") + call.name;
                turns.emplace_back("assistant", "(asked for " + names + ")");
            }
        } else if (!content.empty()) {
            turns.emplace_back("user", content);
        }
    }
    if (!request.tools.empty())
        system += "\n\nTools are not available on the built-in model. Do not claim to have run one.";

    std::vector<std::pair<std::string, std::string>> merged;
    for (auto& turn : turns) {
        if (!merged.empty() && merged.back().first == turn.first)
            merged.back().second += "\n\n" + turn.second;
        else
            merged.push_back(std::move(turn));
    }
    const std::size_t room = budget > system.size() ? budget - system.size() : 0;
    std::size_t used = 0;
    for (const auto& [role, content] : merged) used += content.size() + 8;
    std::size_t first = 0;
    while (merged.size() - first > 1 && used > room) {
        used -= merged[first].second.size() + 8;
        ++first;
    }
    LocalPrompt prompt;
    prompt.messages.emplace_back("system", std::move(system));
    for (std::size_t i = first; i < merged.size(); ++i) prompt.messages.push_back(std::move(merged[i]));
    prompt.prefix_messages = 1;
    return prompt;
}

Result<types::ProviderChatResponse> local_response(const std::string& model_id,
                                                   const local_engine::LocalGeneration& g) {
    const auto text = unicode::trim_whitespace(g.text);
    if (text.empty()) return fail("The built-in model returned an empty answer.");
    types::ProviderChatResponse out;
    out.provider = model_id;
    out.model = model_id;
    out.content = std::string(text);
    json::Value usage = json::Value::object();
    // The token counts under the names the run store adds up, as the
    // OpenAI-style providers report them.
    usage["completion_tokens"] = g.completion_tokens;
    usage["firstTokenMs"] = g.first_token_ms;
    usage["prompt_tokens"] = g.prompt_tokens;
    usage["rateLimited"] = false;
    usage["reusedPrefixTokens"] = g.reused_prefix_tokens;
    usage["source"] = "local";
    usage["totalMs"] = g.total_ms;
    usage["total_tokens"] = static_cast<std::uint64_t>(g.prompt_tokens) + g.completion_tokens;
    out.usage = std::move(usage);
    return out;
}

std::vector<std::pair<std::string, std::string>> classifier_prefix(const std::string& instructions,
                                                                   const std::vector<ClassifierExample>& examples) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("system", instructions);
    for (const auto& [sample, label] : examples) {
        out.emplace_back("user", sample);
        out.emplace_back("assistant", label);
    }
    return out;
}

Result<LocalProviderClient> LocalProviderClient::from_workspace(const std::filesystem::path& root) {
    return LocalProviderClient(TRY(local_engine::active_config(root)));
}

bool is_added_model_id(std::string_view id) {
    constexpr std::string_view PREFIX = "file-";
    if (id.size() != PREFIX.size() + 16 || !id.starts_with(PREFIX)) return false;
    for (const char c : id.substr(PREFIX.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<model_catalog::ProviderModel> catalog_models(const std::filesystem::path& root) {
    std::vector<model_catalog::ProviderModel> out;
    for (const auto& info : local_model::status(root).models) {
        model_catalog::ProviderModel m;
        m.model_id = info.id;
        m.label = info.label;
        m.supported_auth_modes = {model_catalog::LOCAL_PROVIDER};
        // "installed" is a download in place or an added file as it was checked.
        m.is_default = info.active;
        m.selectable = info.installed;
        m.execution_ready = info.installed;
        m.origin = model_catalog::ORIGIN_LOCAL_MODEL;
        out.push_back(std::move(m));
    }
    return out;
}

Result<LocalProviderClient> LocalProviderClient::from_workspace(const std::filesystem::path& root,
                                                                std::string_view model) {
    if (auto spec = local_model::spec(root, model); spec && !local_model::installed(root, *spec)) {
        // With no model in place at all, the sentence says to download one.
        if (!local_model::active_model(root)) return fail(std::string(NO_MODEL));
        return fail("The local model " + std::string(model) +
                    " chosen for this conversation is not downloaded. Download it in provider setup, or choose "
                    "another model in the model picker.");
    }
    const auto config = TRY(local_engine::model_config(root, model));
    if (!config) {
        if (is_added_model_id(model))
            return fail("The local model " + std::string(model) +
                        " chosen for this conversation is no longer in the list. Choose another model in the model "
                        "picker.");
        return from_workspace(root);
    }
    return LocalProviderClient(*config);
}

Result<local_engine::ModelUse> LocalProviderClient::use_engine(const provider::ExecutionCheck& stop) {
    bool told = false;
    auto use = local_engine::use_model(m_config, stop, [&](bool) {
        told = true;
        provider::report_call_phase("loading_model");
    });
    if (use && told) provider::report_call_phase("provider");
    return use;
}

Result<provider::ProviderChatStreamResult> LocalProviderClient::complete_stream(const types::ProviderChatRequest& request,
                                                                                const provider::TextDelta& on_delta,
                                                                                const provider::ExecutionCheck& stop) {
    const auto use = TRY(use_engine(stop));
    const auto prompt = local_turns(request, byte_budget(m_config.context_tokens));
    // The answer ends at the context's end whatever length is asked for.
    const auto& values = request.generation;
    const std::uint32_t max_tokens =
        values.max_output_tokens ? static_cast<std::uint32_t>(std::min<std::int64_t>(*values.max_output_tokens, UINT32_MAX))
                                 : ANSWER_MAX_TOKENS;
    local_engine::Sampling sampling;
    sampling.temperature = values.temperature;
    sampling.top_p = values.top_p;
    const auto generation = TRY(use.engine().generate(prompt, max_tokens, std::nullopt, StopRule::never(),
                                                   ANSWER_EVENT_LIMIT_SECONDS, on_delta, stop, sampling));
    auto response = TRY(local_response(m_model_id, generation));
    return provider::ProviderChatStreamResult{std::move(response), true, false};
}

Result<types::ProviderChatResponse> LocalProviderClient::complete(const types::ProviderChatRequest& request) {
    auto result = TRY(complete_stream(request, [](std::string_view) {}));
    return std::move(result.response);
}

Result<void> LocalProviderClient::warm_classifier(const std::string& instructions,
                                                  const std::vector<ClassifierExample>& examples) {
    const auto use = TRY(use_engine({}));
    LocalPrompt prompt;
    prompt.messages = classifier_prefix(instructions, examples);
    prompt.prefix_messages = prompt.messages.size();
    return use.engine().warm(prompt, CLASSIFY_LIMIT_SECONDS);
}

Result<std::string> LocalProviderClient::classify_labelled(const std::string& instructions,
                                                           const std::vector<ClassifierExample>& examples,
                                                           std::string_view text,
                                                           const std::vector<std::string>& labels) {
    const auto trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty()) return fail("Classification needs some text.");
    if (labels.size() < 2) return fail("Classification needs at least two labels.");
    const auto use = TRY(use_engine({}));
    LocalPrompt prompt;
    prompt.messages = classifier_prefix(instructions, examples);
    prompt.prefix_messages = prompt.messages.size();
    prompt.messages.emplace_back("user", std::string(trimmed));
    return use.engine().classify(prompt, labels, CLASSIFY_LIMIT_SECONDS);
}

void install_as_provider_backend() {
    provider::set_local_provider_opener(
        [](std::string_view model) -> Result<std::shared_ptr<provider::LocalProviderBackend>> {
        const auto root = TRY(workspace::workspace_root());
        auto client = TRY(LocalProviderClient::from_workspace(root, model));
        return std::make_shared<LocalProviderClient>(std::move(client));
    });
    provider::set_local_model_check([] {
        const auto root = workspace::workspace_root();
        return root && local_model::active_model(*root).has_value();
    });
    model_catalog::set_local_model_lister([]() -> std::vector<model_catalog::ProviderModel> {
        const auto root = workspace::workspace_root();
        if (!root) return {};
        return catalog_models(*root);
    });
}

}  // namespace talix::ruvek::local_provider
