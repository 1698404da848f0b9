#include "second_brain/review_live.h"

#include "base/unicode.h"
#include "memory/node/tier2.h"
#include "ondova/projection/domains.h"
#include "ruvek/tools/memory_provider.h"

namespace talix::second_brain::review_live {

Result<review::TurnsRead> ContinuityLog::turns_after(const ReviewCursor& cursor, std::size_t max_count) {
    const ondova::communications::ContinuityMessageCursor from{cursor.occurred_at, cursor.message_id};
    auto messages = TRY(ondova::communications::load_continuity_messages_after(
        m_db, from, static_cast<std::int64_t>(max_count)));
    review::TurnsRead out;
    for (auto& m : messages) {
        out.last_loaded = ReviewCursor{m.occurred_at, m.message_id};
        if (!m.text || unicode::is_blank(*m.text)) continue;
        out.turns.push_back(review::ReviewTurn{m.message_id, m.conversation_id, m.role.value_or(""), m.occurred_at,
                                               std::move(*m.text)});
    }
    return out;
}

Result<void> MemoryQueueSink::queue(const review::ReviewTurn& turn, const review::ReviewClaim&) {
    memory::node::Tier2Message message;
    message.activity_id = turn.message_id;
    message.source_message_id = turn.message_id;
    message.role = turn.role;
    message.project_id = "";
    message.agent_id = std::string(REVIEW_AGENT_ID);
    message.conversation_id = turn.conversation_id;
    message.content = turn.text;
    message.occurred_at = turn.occurred_at;
    TRY(m_memory->enqueue_tier2(message));
    return {};
}

}  // namespace talix::second_brain::review_live
