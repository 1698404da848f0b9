// Exporting a conversation to a file the user chose and importing one. Both
// run on their own lane; the export tells every window how far it is, the
// import tells them a conversation was created, as a new one does.
#include <string>

#include "base/unicode.h"
#include "ruvek/commands/commands.h"
#include "ruvek/store/conversation_files.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

using store::RuvekStore;

Result<json::Ordered> export_ruvek_conversation(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                                types::RuvekExportConversationInput input) {
    const std::string id(unicode::trim_whitespace(input.conversation_id));
    const store::ExportFormat format = TRY(store::export_format(input.format));
    const std::filesystem::path path(input.path);
    const bool leave_out = input.leave_out_credentials.value_or(true);
    auto written = TRY(state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) {
        return store::export_conversation(
            store, id, format, path,
            [&](std::int64_t done, std::int64_t total) {
                if (app)
                    app->emit(EXPORT_PROGRESS_EVENT,
                              json::Ordered{{"conversationId", id}, {"written", done}, {"total", total}});
            },
            leave_out);
    }));
    return json::Ordered{{"conversationId", written.conversation_id},
                         {"path", written.path.string()},
                         {"format", input.format},
                         {"messages", written.messages},
                         {"bytes", written.bytes},
                         {"credentialsLeftOut", leave_out},
                         {"credentialsReplaced", written.credentials_left_out}};
}

Result<json::Ordered> import_ruvek_conversation(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                                types::RuvekImportConversationInput input) {
    const std::filesystem::path path(input.path);
    if (!path.is_absolute()) return fail("Choose a conversation file to import");
    auto summary = TRY(state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) {
        return store::import_conversation(store, path);
    }));
    announce_conversation_change(app.get(), summary.conversation_id, "created");
    return types::to_json(summary);
}

}  // namespace talix::ruvek::commands
