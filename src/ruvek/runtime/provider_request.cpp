#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "crypto/base64.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/knowledge_context/attachment_source.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/payloads.h"
#include "ruvek/types/tool_records.h"
#include "ruvek/provider/compatible_server.h"

namespace talix::ruvek::runtime {
namespace {

using types::ProviderMessage;

// Content characters a request carries from older history groups; the
// newest group goes whole whatever its size.
constexpr std::size_t HISTORY_CHAR_BUDGET = 240000;
// Message ids the compaction notice names.
constexpr std::size_t NOTICE_IDS = 64;

constexpr std::string_view ORPHAN_TOOL_RESULT = "Ruvek refused to reconstruct an orphan provider tool result";
constexpr std::string_view MISMATCHED_TOOL_RESULT = "Ruvek refused duplicate or mismatched provider tool history";
constexpr std::string_view INCOMPLETE_TOOL_HISTORY = "Ruvek refused incomplete provider tool history before dispatch";

// One stored message that is not a tool result and the tool results that
// answer its calls.
struct HistoryGroup {
    std::vector<ProviderMessage> messages;
    std::vector<std::string> message_ids;
    std::size_t chars = 0;
};

// The first `count` characters (Unicode scalar values) of the text.

ProviderMessage system_message(std::string content) {
    ProviderMessage message;
    message.role = "system";
    message.content = std::move(content);
    return message;
}

std::size_t content_chars(const ProviderMessage& message) {
    return message.content ? unicode::scalar_count(*message.content) : 0;
}

void add_to_group(HistoryGroup& group, ProviderMessage message, const std::string& message_id) {
    group.chars += content_chars(message);
    group.messages.push_back(std::move(message));
    group.message_ids.push_back(message_id);
}

// The group whose answer `head` goes on with (a continued answer, stored as
// two messages, is one answer to the provider as it is in the window), or
// none: only an answer of no tool calls, right before it, is gone on with.
HistoryGroup* continued_group(std::vector<HistoryGroup>& groups, const types::RuvekMessage& head) {
    if (groups.empty()) return nullptr;
    HistoryGroup& before = groups.back();
    if (!types::continues_answer(head, before.message_ids.back())) return nullptr;
    const ProviderMessage& answer = before.messages.back();
    if (answer.role != "assistant" || !answer.tool_calls.empty()) return nullptr;
    return &before;
}

Result<std::vector<HistoryGroup>> group_history(const std::vector<types::RuvekMessage>& history,
                                                std::int64_t tool_output_chars) {
    std::vector<HistoryGroup> groups;
    std::size_t at = 0;
    while (at < history.size()) {
        const auto& head = history[at];
        if (head.role == "tool") return fail(std::string(ORPHAN_TOOL_RESULT));
        auto converted = TRY(persisted_provider_message(head, tool_output_chars));
        std::set<std::string> expected;
        for (const auto& call : converted.tool_calls) expected.insert(call.id);
        const bool has_calls = !converted.tool_calls.empty();
        HistoryGroup* group = continued_group(groups, head);
        if (group) {
            ProviderMessage& answer = group->messages.back();
            group->chars += content_chars(converted);
            answer.content = answer.content.value_or("") + converted.content.value_or("");
            answer.tool_calls = std::move(converted.tool_calls);
            group->message_ids.push_back(head.message_id);
        } else {
            group = &groups.emplace_back();
            add_to_group(*group, std::move(converted), head.message_id);
        }
        ++at;
        if (has_calls) {
            while (at < history.size() && history[at].role == "tool") {
                auto result = TRY(persisted_provider_message(history[at], tool_output_chars));
                if (!result.tool_call_id || expected.erase(*result.tool_call_id) == 0)
                    return fail(std::string(MISMATCHED_TOOL_RESULT));
                add_to_group(*group, std::move(result), history[at].message_id);
                ++at;
            }
            if (!expected.empty()) return fail(std::string(INCOMPLETE_TOOL_HISTORY));
        }
    }
    return groups;
}

// Keeps the newest groups within `recent_groups` and the character budget;
// everything else is left out behind a notice naming the left-out ids.
// `older_ids` are the ids of the groups before `groups`, all left out, as
// the notice names them.
// `older_unnamed` more messages come after `older_ids`, counted but never named.
ProviderHistoryWindow choose_window(std::vector<HistoryGroup> groups, std::int64_t recent_groups,
                                    std::vector<std::string> older_ids, std::uint64_t older_unnamed) {
    const std::size_t window = recent_groups < 1 ? 1 : static_cast<std::size_t>(recent_groups);
    std::vector<bool> kept(groups.size(), false);
    std::vector<std::string> elided_ids;
    std::size_t kept_chars = 0;
    bool kept_any = false;
    for (std::size_t p = 0; p < groups.size(); ++p) {
        const std::size_t index = groups.size() - 1 - p;
        const auto& group = groups[index];
        if (p < window && (!kept_any || kept_chars + group.chars <= HISTORY_CHAR_BUDGET)) {
            kept[index] = true;
            kept_any = true;
            kept_chars += group.chars;
        } else {
            elided_ids.insert(elided_ids.end(), group.message_ids.begin(), group.message_ids.end());
        }
    }

    ProviderHistoryWindow out;
    std::reverse(elided_ids.begin(), elided_ids.end());
    // The unnamed ones sit between the named older ones and the window's,
    // so while there are any the notice names no further than the named.
    const std::size_t nameable = older_unnamed > 0 ? older_ids.size() : older_ids.size() + elided_ids.size();
    elided_ids.insert(elided_ids.begin(), std::make_move_iterator(older_ids.begin()),
                      std::make_move_iterator(older_ids.end()));
    const std::uint64_t elided = elided_ids.size() + older_unnamed;
    if (elided > 0) {
        std::string joined;
        std::size_t shown = 0;
        for (; shown < nameable && shown < NOTICE_IDS; ++shown) {
            if (shown > 0) joined += ", ";
            joined += elided_ids[shown];
        }
        std::string suffix;
        if (elided > shown)
            suffix = ", plus " + std::to_string(elided - shown) + " additional durable message IDs";
        out.elided_messages = elided;
        out.messages.push_back(system_message(
            "[TALIX context compacted]\n" + std::to_string(elided) +
            " older provider-history messages were elided. Durable messages, tool calls, and receipts remain in "
            "the local run record.\nTrace message IDs: " +
            joined + suffix));
    }
    for (std::size_t index = 0; index < groups.size(); ++index) {
        if (!kept[index]) continue;
        for (auto& message : groups[index].messages) out.messages.push_back(std::move(message));
    }
    return out;
}

std::string registry_line(const types::RuvekToolSpec& spec) {
    return "- " + spec.tool_id + " | " + spec.display_name + " | source=" + spec.source +
           " | capability=" + spec.capability + " | risk=" + spec.risk +
           " | approval=" + (spec.requires_approval ? "required" : "permission-policy") +
           " | proof=" + (spec.proof_required ? "required" : "optional") + " | " + spec.description;
}

}  // namespace

Result<ProviderMessage> persisted_provider_message(const types::RuvekMessage& message,
                                                   std::int64_t tool_output_chars) {
    ProviderMessage out;
    out.tool_calls = TRY(store::provider_tool_calls(message.metadata));
    out.role = message.role;
    if (message.role == "tool") {
        out.tool_call_id = TRY(store::provider_tool_result_id(message.metadata));
        const std::size_t limit = tool_output_chars < 0 ? 0 : static_cast<std::size_t>(tool_output_chars);
        if (unicode::scalar_count(message.content) > limit) {
            out.content = std::string(unicode::first_scalars(message.content, limit)) +
                          "\n[TALIX tool output compacted for provider context at " + std::to_string(limit) +
                          " characters; full output remains in durable message " + message.message_id +
                          " and its receipt]";
        } else {
            out.content = message.content;
        }
        return out;
    }
    if (message.role == "user" && message.metadata.is_object() && message.metadata.contains("attachments") &&
        message.metadata.at("attachments").is_array()) {
        for (const json::Value& listed : message.metadata.at("attachments")) {
            if (listed.is_object() && listed.contains("attachmentId") && listed.at("attachmentId").is_string())
                out.attachment_ids.push_back(listed.at("attachmentId").get<std::string>());
        }
    }
    const bool content_was_null = message.metadata.is_object() && message.metadata.contains("providerContentWasNull") &&
                                  message.metadata.at("providerContentWasNull") == json::Value(true);
    if (!(message.role == "assistant" && !out.tool_calls.empty() && content_was_null)) out.content = message.content;
    return out;
}

Result<ProviderHistoryWindow> provider_history(const std::vector<types::RuvekMessage>& history,
                                               std::int64_t recent_groups, std::int64_t tool_output_chars) {
    return provider_history(store::RuvekRunHistory{.older = {}, .recent = history}, recent_groups,
                            tool_output_chars);
}

Result<ProviderHistoryWindow> provider_history(const store::RuvekRunHistory& history, std::int64_t recent_groups,
                                               std::int64_t tool_output_chars) {
    // The messages before the recent ones are left out whole, so only their
    // ids and roles are needed: grouped as the recent ones are, each group's
    // ids named in reverse, the oldest group first.
    if (!history.older.empty() && history.older.front().role == "tool") return fail(std::string(ORPHAN_TOOL_RESULT));
    std::vector<std::string> older_ids;
    older_ids.reserve(history.older.size());
    for (std::size_t at = 0; at < history.older.size();) {
        std::size_t end = at + 1;
        while (end < history.older.size() && history.older[end].role == "tool") ++end;
        for (std::size_t i = end; i > at; --i) older_ids.push_back(history.older[i - 1].message_id);
        at = end;
    }
    auto groups = TRY(group_history(history.recent, tool_output_chars));
    return choose_window(std::move(groups), recent_groups, std::move(older_ids), history.older_unnamed);
}

// The stored attachments of a user message put into it: each text as marked
// context after the message's own words, each picture as an image part; a
// picture the run's model cannot read (the model was changed after it was
// sent) is named in the text instead. A text too long for the model's
// context is named, and goes to `long_texts` to be retrieved from.
Result<void> RuvekRuntime::read_attachments_into(ProviderMessage& message, bool reads_images,
                                                 std::vector<knowledge_context::AttachedText>& long_texts) {
    if (message.attachment_ids.empty()) return {};
    std::string content = message.content.value_or("");
    // A message that is its files alone starts with the first of them.
    const auto append = [&content](std::string_view part) {
        if (!content.empty()) content += "\n\n";
        content += part;
    };
    for (const std::string& id : message.attachment_ids) {
        const attachments::ReadAttachment attached = TRY(m_store.attachment(id));
        if (attached.kind == attachments::KIND_IMAGE) {
            if (reads_images) {
                message.images.push_back({.media_type = attached.media_type,
                                          .data_base64 = crypto::base64_encode(std::string_view(attached.image))});
            } else {
                append("[Attached image \"" + attached.name + "\" left out: this model does not read images]");
            }
            continue;
        }
        if (!knowledge_context::sent_whole(m_knowledge.room, attached.text)) {
            const std::string label = attached.kind == attachments::KIND_PDF ? "PDF" : "file";
            append("[Attached " + label + " \"" + attached.name +
                   "\" is too long to send whole: the excerpts of it that answer this message are given as "
                   "knowledge]");
            long_texts.push_back({.attachment_id = id,
                                  .name = attached.name,
                                  .text = attached.text,
                                  .pdf = attached.kind == attachments::KIND_PDF});
            continue;
        }
        append(attachments::marked_context(attached));
    }
    message.content = std::move(content);
    message.attachment_ids.clear();
    return {};
}

Result<AssembledProviderRequest> RuvekRuntime::provider_request(
    const types::RuvekRun& run, bool offer_tools, const std::optional<std::string>& guidance_prompt,
    const std::optional<std::set<std::string>>& tool_allowlist, const std::vector<types::ProviderMessage>& unstored) {
    auto identity = TRY(m_store.identity());
    auto settings = TRY(m_store.settings_for_run(run.run_id));
    auto history = TRY(m_store.run_history(run, settings.context_recent_iterations, NOTICE_IDS));

    auto window =
        TRY(provider_history(history, settings.context_recent_iterations, settings.context_tool_output_chars));

    std::vector<types::RuvekToolSpec> offered;
    for (auto& spec : TRY(m_store.tool_specs())) {
        if (!spec.enabled) continue;
        if (spec.tool_id == "memory.read" && !run.allow_memory_read) continue;
        if (tool_allowlist && !tool_allowlist->contains(spec.tool_id)) continue;
        auto permission = TRY(m_store.tool_permission(spec.tool_id));
        if (!permission.enabled || permission.approval_mode == "deny") continue;
        offered.push_back(std::move(spec));
    }

    AssembledProviderRequest out;
    auto& request = out.request;
    request.model = run.model;
    request.generation = settings.generation;
    request.messages.push_back(system_message(
        "You are " + identity.display_name + ". Your immutable native TALIX identity is 'ruvek'. Personality: " +
        identity.personality +
        ". Dizido, OpenClaw, and Codex are external tools/hands, never additional native identities. Do not claim "
        "a tool succeeded without a durable receipt."));
    const bool knowledge_tool =
        offers_knowledge_tool() && (!tool_allowlist || tool_allowlist->contains(std::string(knowledge_context::KNOWLEDGE_TOOL_ID)));
    if (!offered.empty() || knowledge_tool) {
        std::string lines;
        for (const auto& spec : offered) {
            if (!lines.empty()) lines += '\n';
            lines += registry_line(spec);
        }
        if (knowledge_tool) {
            if (!lines.empty()) lines += '\n';
            lines += registry_line(knowledge_tool_spec());
        }
        request.messages.push_back(system_message(
            "RuvekToolRegistry:\n" + lines +
            "\nOnly these registry-rendered capabilities are callable. Approval-required tools stage a preview and "
            "do not commit until the user approves."));
    }
    if (m_document_message) {
        if (auto document = m_document_message()) request.messages.push_back(std::move(*document));
    }
    std::string_view memory = unicode::trim_whitespace(m_supporting_memory);
    if (!memory.empty()) request.messages.push_back(system_message("SupportingMemory:\n" + std::string(memory)));
    // The passages go where the other context does, before the conversation.
    const std::size_t knowledge_at = request.messages.size();
    const bool reads_images =
        provider::model_reads_images(run.provider.value_or(""), run.provider_method, run.model, run.credential_ref);
    // The conversation as written, before its files are put in: what the
    // retrieval's query is made of.
    std::vector<ProviderMessage> written;
    if (!m_given) written = window.messages;
    std::vector<knowledge_context::AttachedText> long_texts;
    for (auto& message : window.messages) {
        TRY(read_attachments_into(message, reads_images, long_texts));
        request.messages.push_back(std::move(message));
    }
    request.messages.insert(request.messages.end(), unstored.begin(), unstored.end());
    if (guidance_prompt && !unicode::trim_whitespace(*guidance_prompt).empty())
        request.messages.push_back(system_message(*guidance_prompt));

    if (offer_tools) {
        for (const auto& spec : offered)
            if (spec.parameter_schema.is_object()) request.tools.push_back(types::provider_definition(spec));
        if (knowledge_tool) request.tools.push_back(types::provider_definition(knowledge_tool_spec()));
    }
    if (!m_given && (m_knowledge.source || !long_texts.empty())) {
        // The block goes in a message of its own, framed as the others are.
        std::size_t request_tokens = knowledge_context::MESSAGE_FRAME_TOKENS;
        for (const auto& message : request.messages)
            request_tokens += knowledge_context::MESSAGE_FRAME_TOKENS +
                              (message.content ? knowledge_context::tokens_of(m_knowledge.room, *message.content) : 0);
        m_given = TRY(retrieve_given(written, std::move(long_texts),
                                     knowledge_context::knowledge_budget(m_knowledge.room, request_tokens)));
        out.retrieved = true;
        out.knowledge_problem = m_knowledge_problem;
    }
    if (m_given && !m_given->empty()) {
        request.messages.insert(request.messages.begin() + static_cast<std::ptrdiff_t>(knowledge_at),
                                system_message(knowledge_context::knowledge_block(*m_given)));
        out.given = *m_given;
    }
    out.elided_messages = window.elided_messages;
    return out;
}

}  // namespace talix::ruvek::runtime
