// The composer's drafts: read when a conversation opens in the chat, kept
// as the user types (the chat waits a moment after the last key), dropped
// once the message is sent.
#include "base/unicode.h"
#include "ruvek/commands/commands.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {
namespace {

json::Ordered draft_json(std::string_view conversation_id, const std::optional<store::RuvekDraft>& draft) {
    json::Ordered out{{"conversationId", nullptr}, {"content", draft ? draft->content : std::string()},
                      {"updatedAt", nullptr}};
    if (!conversation_id.empty()) out["conversationId"] = conversation_id;
    if (draft) out["updatedAt"] = draft->updated_at;
    return out;
}

std::string draft_key(const std::optional<std::string>& conversation_id) {
    return conversation_id ? std::string(unicode::trim_whitespace(*conversation_id)) : std::string();
}

}  // namespace

Result<json::Ordered> read_ruvek_draft(RuvekCommandState& state, std::optional<std::string> conversation_id) {
    const std::string key = draft_key(conversation_id);
    auto draft = TRY(state.with_active_store(
        [&](store::RuvekStore& store, const ActiveAccountAuthority&) { return store.draft(key); }));
    return draft_json(key, draft);
}

Result<json::Ordered> save_ruvek_draft(RuvekCommandState& state, types::RuvekDraftInput input) {
    const std::string key = draft_key(input.conversation_id);
    auto kept = TRY(state.with_active_store([&](store::RuvekStore& store, const ActiveAccountAuthority&) {
        return store.keep_draft(key, input.content);
    }));
    return draft_json(key, kept);
}

}  // namespace talix::ruvek::commands
