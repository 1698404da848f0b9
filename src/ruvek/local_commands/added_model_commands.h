// The commands over the user's own model files and the choice of the local
// model that runs: add a file (checked by its header and by loading it once),
// remove it from the list, and select the model the engine runs. They load
// models, so they run on the local model lane, one at a time, never on the
// main thread; their progress goes out as events. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/record_codec.h"
#include "ruvek/local_model/local_model.h"

namespace talix::ruvek::local_commands {

// {"path", "phase": "checking" | "loading" | "complete" | "failed" | "stopped", "progress": 0..1}
inline constexpr std::string_view ADD_EVENT = "local-model://add";
// {"modelId", "phase": "waiting" | "loading" | "complete" | "failed", "progress": 0..1}; "waiting" (at 0)
// only while the switch waits for an answer in progress before its load.
inline constexpr std::string_view SWITCH_EVENT = "local-model://switch";

struct AddLocalModelFileInput {
    std::string path;
};
const dispatcher::RecordTable& record_table(const AddLocalModelFileInput*);
void from_json(const json::Value& value, AddLocalModelFileInput& out);

// Checks the file and lists it; answers its new row of the status (with its
// `id`). Nothing is listed when any check fails, and the running model is
// not touched.
[[nodiscard]] Result<json::Ordered> add_local_model_file(dispatcher::AppHandle& app, AddLocalModelFileInput input);
// The answer of an add that was stopped before it listed the file.
inline constexpr std::string_view ADD_STOPPED = "Adding the model file was stopped; nothing was added.";
// Stops the add of `input.path` (as the add was given it) that runs: its
// probe child ends at once and the add answers ADD_STOPPED, listing nothing.
// {"cancelled": false} when no add of that file runs, or it is past the
// point where it lists the file. Never waits for the add.
[[nodiscard]] Result<json::Ordered> cancel_add_local_model_file(AddLocalModelFileInput input);
// The same for every add that runs, at the program's exit.
void stop_local_model_adds();

// Takes an added file off the list (the file itself stays where it is: it was
// never copied); answers the status.
[[nodiscard]] Result<json::Ordered> remove_local_model(local_model::LocalModelInput input);
// Loads the model and, once it is resident, records it as the active one and
// unloads the one before; answers the status.
[[nodiscard]] Result<json::Ordered> select_local_model(dispatcher::AppHandle& app, local_model::LocalModelInput input);

}  // namespace talix::ruvek::local_commands
