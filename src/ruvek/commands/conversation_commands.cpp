// Renaming and deleting a conversation. Both tell every window on
// CONVERSATIONS_EVENT once committed, so a list or an open conversation in
// another window follows at once. A delete first stops the conversation's
// runs as Stop does and gives their threads a moment to end on their own
// (their last writes are then deleted with the rest); a thread still busy
// after that (a tool that does not look at Stop) finds its rows gone and its
// writes refused. The messages' words the memory queued for extraction go
// with the conversation; the facts memory already took from them stay.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "ruvek/commands/commands.h"
#include "ruvek/commands/run_memory.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

using store::RuvekStore;

namespace {

bool ended(std::string_view run_status) {
    return run_status == "completed" || run_status == "failed" || run_status == "cancelled";
}

}  // namespace

void announce_conversation_change(dispatcher::AppHandle* app, std::string_view conversation_id,
                                  std::string_view change) {
    if (app == nullptr) return;
    app->emit(CONVERSATIONS_EVENT, json::Ordered{{"conversationId", conversation_id}, {"change", change}});
}

Result<json::Ordered> rename_ruvek_conversation(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                                types::RuvekRenameConversationInput input) {
    const std::string id(unicode::trim_whitespace(input.conversation_id));
    auto renamed = TRY(state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) {
        return store.rename_conversation(id, input.title);
    }));
    announce_conversation_change(app.get(), id, "renamed");
    return types::to_json(renamed);
}

Result<json::Ordered> remember_ruvek_open_conversation(RuvekCommandState& state, std::string conversation_id) {
    const std::string id(unicode::trim_whitespace(conversation_id));
    TRY(state.with_active_store(
        [&](RuvekStore& store, const ActiveAccountAuthority&) { return store.remember_open_conversation(id); }));
    return json::Ordered(nullptr);
}

Result<json::Ordered> delete_ruvek_conversation(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                                types::RuvekDeleteConversationInput input) {
    const std::string id(unicode::trim_whitespace(input.conversation_id));
    std::string account;
    std::vector<std::string> stopping;
    TRY(state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority& authority) -> Result<void> {
        account = authority.owner_account_ref;
        TRY(store.conversation_summary(id));
        for (const types::RuvekRun& run : TRY(store.runs_for_conversation(id))) {
            if (ended(run.status)) continue;
            TRY(store.cancel_run(run.run_id));
            if (store::is_live_run(account, run.run_id)) stopping.push_back(run.run_id);
        }
        return {};
    }));
    // Outside the fence: an account change never waits for a run to end.
    const auto deadline = std::chrono::steady_clock::now() + DELETE_STOP_GRACE;
    for (const std::string& run_id : stopping) {
        while (store::is_live_run(account, run_id) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The memory's queue lets go of the messages' words first: a stop in
    // between leaves the conversation for another delete, never its words
    // behind a conversation gone.
    if (auto dropped = drop_deleted_conversation_memory(state.memory(), account, id); !dropped)
        return fail("The conversation was not deleted: the memory could not let go of its messages (" +
                    dropped.error() + "). Try again.");
    auto removal = TRY(state.with_follow_up_store(
        account, CHANGED_DELETING_CONVERSATION,
        [&](RuvekStore& store, const ActiveAccountAuthority&) { return store.delete_conversation(id); }));
    // A run that outlived the grace may have queued one more message meanwhile.
    (void)drop_deleted_conversation_memory(state.memory(), account, id);
    announce_conversation_change(app.get(), id, "deleted");
    return json::Ordered{{"conversationId", removal.conversation_id},
                         {"messages", removal.messages},
                         {"runs", removal.runs},
                         {"toolCalls", removal.tool_calls},
                         {"approvals", removal.approvals},
                         {"receipts", removal.receipts}};
}

}  // namespace talix::ruvek::commands
