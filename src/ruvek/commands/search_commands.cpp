// The conversation search the list's search field asks as the user types.
// A read: it runs on the blocking pool beside the other reads, never behind
// a run start or a write in the Ruvek lane, and takes no step of the
// background indexing (the scheduler's worker takes those); the answer says
// when rows are still to be indexed, so not all were searched.
#include "ruvek/commands/commands.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

Result<json::Ordered> search_ruvek_conversations(RuvekCommandState& state, types::RuvekSearchConversationsInput input) {
    bool whole = true;
    auto found = TRY(state.with_active_store(
        [&](store::RuvekStore& store, const ActiveAccountAuthority&) -> Result<std::vector<store::RuvekSearchResult>> {
            auto results = TRY(store.search_conversations(input.query, input.limit));
            whole = TRY(store.search_index_complete());
            return results;
        }));
    json::Ordered results = json::Ordered::array();
    for (const store::RuvekSearchResult& result : found) {
        json::Ordered excerpt = json::Ordered::array();
        for (const search::Segment& piece : result.excerpt)
            excerpt.push_back(json::Ordered{{"text", piece.text}, {"marked", piece.marked}});
        json::Ordered item{{"conversationId", result.conversation_id}};
        item["messageId"] = result.message_id ? json::Ordered(*result.message_id) : json::Ordered(nullptr);
        item["title"] = result.title;
        item["excerpt"] = std::move(excerpt);
        results.push_back(std::move(item));
    }
    return json::Ordered{{"results", std::move(results)}, {"stillIndexing", !whole}};
}

}  // namespace talix::ruvek::commands
