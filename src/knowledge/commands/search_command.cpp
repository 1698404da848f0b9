#include "knowledge/commands/search_command.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "knowledge/retrieval/conversation_sources.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"

namespace talix::knowledge::commands {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const SearchKnowledgeInput*) {
    using R = SearchKnowledgeInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::query>("query", Presence::required),
        field<&R::limit>("limit", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"SearchKnowledgeInput", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

void from_json(const json::Value& value, SearchKnowledgeInput& out) {
    out = dispatcher::read_or_throw<SearchKnowledgeInput>(value);
}

namespace {

json::Ordered passage_json(const Passage& p) {
    json::Ordered out;
    out["kind"] = std::string(source_kind_name(p.kind));
    out["sourceId"] = p.source_id;
    out["title"] = p.title;
    out["openTarget"] = p.open_target;
    out["page"] = p.page ? json::Ordered(*p.page) : json::Ordered(nullptr);
    out["heading"] = p.heading;
    out["text"] = p.text;
    out["score"] = p.score;
    return out;
}

}  // namespace

Result<json::Ordered> search_knowledge(ruvek::integration::RuvekCommandState& state, SearchKnowledgeInput input) {
    const std::string_view query = unicode::trim_whitespace(input.query);
    if (query.empty()) return fail(std::string(SEARCH_QUERY_EMPTY));
    if (!unicode::is_valid_utf8(query) || unicode::scalar_count(query) > SEARCH_QUERY_MAX_CHARS)
        return fail(std::string(SEARCH_QUERY_TOO_LONG));
    const std::int64_t limit = input.limit.value_or(static_cast<std::int64_t>(SEARCH_DEFAULT_LIMIT));
    if (limit < 1 || limit > static_cast<std::int64_t>(SEARCH_MAX_LIMIT)) return fail(std::string(SEARCH_LIMIT_INVALID));
    return state.with_active_store(
        [&](ruvek::store::RuvekStore& store, const ruvek::integration::ActiveAccountAuthority&) -> Result<json::Ordered> {
            const ruvek::store::KnowledgeSettings settings = TRY(store.default_knowledge());
            retrieval::AccountFolders folders =
                retrieval::account_folders(state.workspace_root(), store.owner_account_ref());
            // The notes when the default turns them on, and every folder the
            // account added; the notes of the account this fence captured,
            // which memory refuses once it has bound another.
            auto retriever = retrieval::conversation_retriever(retrieval::ConversationSources{
                .memory = state.memory(),
                .owner_account_ref = store.owner_account_ref(),
                .workspace_root = state.workspace_root(),
                .notes = settings.notes,
                .folder_ids = std::move(folders.folder_ids),
            });
            auto found = retriever->search(Query{.text = std::string(query), .limit = static_cast<std::size_t>(limit)});
            // A source that could not be searched is named, never taken for
            // one that holds nothing about the query.
            std::vector<std::string> left_out;
            if (folders.left_out) left_out.push_back(std::move(*folders.left_out));
            for (std::string& sentence : retriever->left_out_sources())
                if (std::ranges::find(left_out, sentence) == left_out.end()) left_out.push_back(std::move(sentence));
            if (!found && left_out.empty()) return fail(std::move(found.error()));
            json::Ordered passages = json::Ordered::array();
            if (found)
                for (const Passage& p : *found) passages.push_back(passage_json(p));
            json::Ordered out;
            out["passages"] = std::move(passages);
            out["leftOut"] = std::move(left_out);
            return out;
        });
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::state;
    // Beside the indexing passes of the knowledge lane, never behind one.
    return {
        command<&search_knowledge>("search_knowledge", on_blocking_pool,
                                   state<ruvek::integration::RuvekCommandState>("state"),
                                   arg<SearchKnowledgeInput>("input")),
    };
}

}  // namespace talix::knowledge::commands
