#include "ruvek/commands/run_memory.h"

#include <chrono>
#include <map>
#include <utility>

#include "base/unicode.h"
#include "memory/commands/authority.h"
#include "memory/node/card_result.h"
#include "memory/node/shown_line.h"
#include "memory/node/text_safety.h"
#include "memory/node/times.h"

namespace talix::ruvek::commands {
namespace {

constexpr std::string_view AGENT_ID = "ruvek";

std::string now_text() { return memory::node::format_utc_millis(std::chrono::system_clock::now()); }

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    unicode::for_each_scalar(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

}  // namespace

memory::node::ContextCardRequest run_card_request(const types::RuvekMessage& message, bool provider_configured,
                                                  std::string model,
                                                  std::optional<memory::node::NodeCaptureResult> write_status,
                                                  std::string occurred_at) {
    memory::node::ContextCardRequest request;
    request.agent_id = std::string(AGENT_ID);
    request.agent_name = "Ruvek";
    request.runtime_kind = "native_ruvek";
    request.conversation_id = message.conversation_id;
    request.source_message_id = message.message_id;
    request.query = message.content;
    request.write_status = std::move(write_status);
    request.provider_source = "local_talix_node";
    request.provider_compute_status = provider_configured ? "local_only" : "unavailable_no_provider_credential";
    request.provider_compute_model = std::move(model);
    request.occurred_at = std::move(occurred_at);
    request.max_facts = RUN_CARD_MAX_FACTS;
    request.max_chars = RUN_CARD_MAX_CHARS;
    return request;
}

std::optional<memory::node::Tier2Message> run_tier2_message(const types::RuvekMessage& message) {
    if (character_count(message.content) < TIER2_MIN_MESSAGE_CHARS) return std::nullopt;
    return memory::node::Tier2Message{.activity_id = message.message_id,
                                      .role = "user",
                                      .project_id = "",
                                      .agent_id = std::string(AGENT_ID),
                                      .conversation_id = message.conversation_id,
                                      .content = message.content,
                                      .occurred_at = message.created_at,
                                      .source_message_id = message.message_id};
}

RunMemoryCard prepare_new_run_memory(tools::CanonicalMemoryProvider& memory, const types::RuvekMessage& message,
                                     const types::RuvekProviderState& provider_state) {
    auto captured = memory.capture_user_message(AGENT_ID, message.conversation_id, message.message_id,
                                                message.content);
    memory::node::NodeCaptureResult write_status;
    if (captured) {
        write_status = std::move(*captured);
    } else {
        write_status.reason = memory::node::safe_memory_text(captured.error(), CAPTURE_ERROR_CHARS);
        write_status.status = memory::node::NodeCaptureStatus::Failed;
    }
    // A repeated enqueue of the same message is harmless; its outcome does
    // not change the run.
    if (auto queued = run_tier2_message(message)) (void)memory.enqueue_tier2(*queued);
    auto card = memory.build_context_card(
        run_card_request(message, provider_state.configured, provider_state.model, std::move(write_status), now_text()));
    if (!card) return {std::string(FALLBACK_CARD), std::string(FALLBACK_CARD_REASON)};
    return {std::move(card->card), std::move(card->reason)};
}

std::string resumed_run_memory(tools::CanonicalMemoryProvider& memory, const types::RuvekMessage& message,
                               const types::RuvekRun& run) {
    auto card = memory.build_context_card(run_card_request(message, true, run.model, std::nullopt, now_text()));
    return card ? std::move(card->card) : std::string();
}

Result<void> drop_deleted_conversation_memory(const std::shared_ptr<memory::commands::MemoryCommandState>& memory,
                                              std::string owner_account_ref, std::string_view conversation_id) {
    if (!memory) return {};
    tools::ActiveAccountCanonicalMemoryService service(memory, std::move(owner_account_ref));
    TRY(service.drop_conversation_tier2(AGENT_ID, conversation_id));
    return {};
}

Result<std::int64_t> follow_shown_line(const std::shared_ptr<memory::commands::MemoryCommandState>& memory,
                                       store::RuvekStore& store, const std::string& owner_account_ref,
                                       const std::optional<std::string>& conversation_id) {
    if (!memory) return 0;
    std::map<std::string, std::vector<memory::node::LineFact>> by_conversation;
    for (memory::node::LineFact& fact :
         TRY(memory::commands::line_facts_under_authority(*memory, owner_account_ref, AGENT_ID))) {
        if (conversation_id && fact.conversation_id != *conversation_id) continue;
        by_conversation[fact.conversation_id].push_back(std::move(fact));
    }
    std::vector<memory::node::LineChange> changes;
    for (const auto& [id, facts] : by_conversation) {
        const std::optional<std::set<std::string>> shown = TRY(store.shown_user_message_ids(id));
        if (!shown) continue;
        const auto texts = [&]() -> Result<std::vector<memory::node::ShownUserMessage>> {
            std::vector<memory::node::ShownUserMessage> out;
            for (types::RuvekMessage& m : TRY(store.shown_user_messages(id)))
                out.push_back({.message_id = std::move(m.message_id), .text = std::move(m.content)});
            return out;
        };
        for (memory::node::LineChange& change : TRY(memory::node::line_changes(facts, *shown, texts)))
            changes.push_back(std::move(change));
    }
    if (changes.empty()) return 0;
    return memory::commands::apply_line_changes_under_authority(*memory, owner_account_ref, AGENT_ID, changes);
}

}  // namespace talix::ruvek::commands
