#include "ruvek/local_commands/local_commands.h"

#include "ruvek/local_commands/added_model_commands.h"
#include "ruvek/local_model/download.h"
#include "ruvek/reflex/reflex.h"
#include "workspace/workspace_root.h"

namespace talix::ruvek::local_model {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const LocalModelInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&LocalModelInput::model_id>("modelId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"LocalModelInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, LocalModelInput& out) { out = dispatcher::read_or_throw<LocalModelInput>(value); }

}  // namespace talix::ruvek::local_model

namespace talix::ruvek::local_commands {

using dispatcher::field;
using dispatcher::Presence;

namespace {

// The operations write their records as compact JSON text; the reply keeps
// the members in that order.
json::Ordered reply(const std::string& text) { return json::Ordered::parse(text); }

}  // namespace

const dispatcher::RecordTable& record_table(const ReflexClassifyInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&ReflexClassifyInput::transcript>("transcript", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ReflexClassifyInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ReflexClassifyInput& out) {
    out = dispatcher::read_or_throw<ReflexClassifyInput>(value);
}

const dispatcher::RecordTable& record_table(const ReflexAcknowledgeInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&ReflexAcknowledgeInput::intent>("intent", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ReflexAcknowledgeInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ReflexAcknowledgeInput& out) {
    out = dispatcher::read_or_throw<ReflexAcknowledgeInput>(value);
}

Result<void> reflex_warm() { return reflex::warm(TRY(workspace::workspace_root())); }

Result<json::Ordered> reflex_classify_intent(ReflexClassifyInput input) {
    const auto root = TRY(workspace::workspace_root());
    return reply(reflex::to_json(TRY(reflex::classify_intent(root, input.transcript))));
}

Result<json::Ordered> reflex_acknowledge(ReflexAcknowledgeInput input) {
    return reply(reflex::to_json(TRY(reflex::acknowledge(input.intent))));
}

Result<json::Ordered> reflex_acknowledgements() { return reply(reflex::to_json(TRY(reflex::set()))); }

Result<json::Ordered> local_model_status() {
    return reply(local_model::status_json(local_model::status(TRY(workspace::workspace_root()))));
}

Result<json::Ordered> download_local_model(dispatcher::AppHandle& app, local_model::LocalModelInput input) {
    const auto root = TRY(workspace::workspace_root());
    const auto sink = [&app](const local_model::LocalModelDownloadProgress& progress) {
        app.emit(DOWNLOAD_EVENT, reply(local_model::progress_json(progress)));
    };
    return reply(local_model::status_json(TRY(local_model::download(root, input.model_id, sink))));
}

Result<json::Ordered> cancel_local_model_download(local_model::LocalModelInput input) {
    json::Ordered out;
    out["cancelled"] = local_model::request_download_cancel(input.model_id);
    return out;
}

Result<json::Ordered> delete_local_model(local_model::LocalModelInput input) {
    const auto root = TRY(workspace::workspace_root());
    return reply(local_model::status_json(TRY(local_model::remove_model(root, input.model_id))));
}

dispatcher::CommandTable command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    // Loading the model, classifying with it, the download and the removal
    // share the local model's lane: a removal asked for during a download
    // waits for it instead of meeting its lock, and a classification waits
    // for the model it asked after.
    return {
        command<&reflex_warm>("reflex_warm", on_lane(lanes::LOCAL_MODEL)),
        command<&reflex_classify_intent>("reflex_classify_intent", on_lane(lanes::LOCAL_MODEL),
                                         arg<ReflexClassifyInput>("input")),
        command<&reflex_acknowledge>("reflex_acknowledge", arg<ReflexAcknowledgeInput>("input")),
        command<&reflex_acknowledgements>("reflex_acknowledgements"),
        // It looks at the files the user added wherever they lie (a network
        // or removable disk among them), so never on the window's thread.
        command<&local_model_status>("local_model_status", on_blocking_pool),
        command<&download_local_model>("download_local_model", on_lane(lanes::LOCAL_MODEL), app(),
                                       arg<local_model::LocalModelInput>("input")),
        // Never behind the download it stops, which holds the lane.
        command<&cancel_local_model_download>("cancel_local_model_download", on_blocking_pool,
                                              arg<local_model::LocalModelInput>("input")),
        command<&delete_local_model>("delete_local_model", on_lane(lanes::LOCAL_MODEL),
                                     arg<local_model::LocalModelInput>("input")),
        // The user's own model files and the choice of the running model:
        // each loads a model, so each waits its turn on the lane.
        command<&add_local_model_file>("add_local_model_file", on_lane(lanes::LOCAL_MODEL), app(),
                                       arg<AddLocalModelFileInput>("input")),
        // Never behind the add it stops, which holds the lane.
        command<&cancel_add_local_model_file>("cancel_add_local_model_file", on_blocking_pool,
                                              arg<AddLocalModelFileInput>("input")),
        command<&remove_local_model>("remove_local_model", on_lane(lanes::LOCAL_MODEL),
                                     arg<local_model::LocalModelInput>("input")),
        command<&select_local_model>("select_local_model", on_lane(lanes::LOCAL_MODEL), app(),
                                     arg<local_model::LocalModelInput>("input")),
    };
}

}  // namespace talix::ruvek::local_commands
