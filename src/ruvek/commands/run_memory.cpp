#include "ruvek/commands/run_memory.h"

#include <chrono>
#include <set>
#include <utility>

#include "base/failpoint.h"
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

namespace {

// One conversation's facts against the line it shows now. The mark read
// before the look is cleared once every change decided was applied; a fact
// that changed meanwhile leaves it for the next look.
Result<std::int64_t> follow_conversation_line(memory::commands::MemoryCommandState& memory,
                                              store::RuvekStore& store, const std::string& owner_account_ref,
                                              const std::string& conversation_id, std::optional<std::int64_t> mark) {
    const std::vector<memory::node::LineFact> facts =
        TRY(memory::commands::line_facts_under_authority(memory, owner_account_ref, AGENT_ID, conversation_id));
    std::int64_t applied = 0;
    bool settled = true;
    if (!facts.empty()) {
        // None when the conversation is gone or still being imported: no
        // line to follow there.
        if (const std::optional<std::set<std::string>> shown = TRY(store.shown_user_message_ids(conversation_id))) {
            const auto texts = [&]() -> Result<std::vector<memory::node::ShownUserMessage>> {
                std::vector<memory::node::ShownUserMessage> out;
                for (types::RuvekMessage& m : TRY(store.shown_user_messages(conversation_id)))
                    out.push_back({.message_id = std::move(m.message_id), .text = std::move(m.content)});
                return out;
            };
            const std::vector<memory::node::LineChange> changes =
                TRY(memory::node::line_changes(facts, *shown, texts));
            if (!changes.empty()) {
                applied = TRY(memory::commands::apply_line_changes_under_authority(memory, owner_account_ref,
                                                                                   AGENT_ID, changes));
                settled = applied == static_cast<std::int64_t>(changes.size());
            }
        }
    }
    if (mark && settled) {
        TALIX_FAILPOINT("ruvek_commands.memory_followed");
        TRY(store.memory_followed({.conversation_id = conversation_id, .mark = *mark}));
    }
    return applied;
}

}  // namespace

Result<std::int64_t> follow_shown_line(const std::shared_ptr<memory::commands::MemoryCommandState>& memory,
                                       store::RuvekStore& store, const std::string& owner_account_ref,
                                       const std::optional<std::string>& conversation_id) {
    if (!memory) return 0;
    if (conversation_id) {
        const std::optional<std::int64_t> mark = TRY(store.memory_follow_mark(*conversation_id));
        return follow_conversation_line(*memory, store, owner_account_ref, *conversation_id, mark);
    }
    std::int64_t applied = 0;
    for (const store::MemoryFollowMark& marked : TRY(store.memory_follow_marks()))
        applied += TRY(follow_conversation_line(*memory, store, owner_account_ref, marked.conversation_id, marked.mark));
    return applied;
}

Result<void> open_store_following_marks(const integration::RuvekCommandState& ruvek,
                                        const accounts::authority::ActiveAccountAuthority& authority) {
    store::RuvekStore store = TRY(ruvek.open_store_for_authority(authority));
    TRY(follow_shown_line(ruvek.memory(), store, authority.owner_account_ref, std::nullopt));
    return {};
}

}  // namespace talix::ruvek::commands
