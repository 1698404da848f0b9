// The commands of the built-in local model and the spoken acknowledgements,
// as plain functions of their decoded arguments; `command_table` wires them
// to the dispatcher. None of them touches account state. A download, a
// removal, a warm-up and a classification can wait on the network or on the
// model loading, so they wait in the dispatcher's local model lane, in their
// order; the acknowledgements only read the compiled-in set, the status
// runs on the blocking pool (it looks at the files the user added, wherever
// they lie), and the download's cancel runs beside its lane. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/command.h"
#include "dispatcher/record_codec.h"
#include "ruvek/local_model/local_model.h"

namespace talix::ruvek::local_model {
const dispatcher::RecordTable& record_table(const LocalModelInput*);
void from_json(const json::Value& value, LocalModelInput& out);
}  // namespace talix::ruvek::local_model

namespace talix::ruvek::local_commands {

// Each download progress record goes to the interface under this name.
inline constexpr std::string_view DOWNLOAD_EVENT = "local-model://download";

struct ReflexClassifyInput {
    std::string transcript;
};

struct ReflexAcknowledgeInput {
    std::string intent;
};

const dispatcher::RecordTable& record_table(const ReflexClassifyInput*);
void from_json(const json::Value& value, ReflexClassifyInput& out);
const dispatcher::RecordTable& record_table(const ReflexAcknowledgeInput*);
void from_json(const json::Value& value, ReflexAcknowledgeInput& out);

[[nodiscard]] Result<void> reflex_warm();
[[nodiscard]] Result<json::Ordered> reflex_classify_intent(ReflexClassifyInput input);
[[nodiscard]] Result<json::Ordered> reflex_acknowledge(ReflexAcknowledgeInput input);
[[nodiscard]] Result<json::Ordered> reflex_acknowledgements();

[[nodiscard]] Result<json::Ordered> local_model_status();
// Downloads, verifies and activates the model before it answers with the
// status; every progress record is emitted as DOWNLOAD_EVENT on the way.
[[nodiscard]] Result<json::Ordered> download_local_model(dispatcher::AppHandle& app,
                                                         local_model::LocalModelInput input);
// Asks the running download of the model to stop (it then fails with
// DOWNLOAD_CANCELLED and its partial file is removed): {"cancelled": true},
// or false when no download of that model is running.
[[nodiscard]] Result<json::Ordered> cancel_local_model_download(local_model::LocalModelInput input);
[[nodiscard]] Result<json::Ordered> delete_local_model(local_model::LocalModelInput input);

dispatcher::CommandTable command_table();

}  // namespace talix::ruvek::local_commands
