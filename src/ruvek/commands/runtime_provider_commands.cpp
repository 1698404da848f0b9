#include <exception>
#include <string>

#include "ruvek/commands/commands.h"

namespace talix::ruvek::commands {

namespace {

// The catalog, or its sentence; a read that ends by an exception is
// reported as a failed task, never as a crash of the worker.
Result<runtime_provider::CoreRuntimeProviderCatalog> read_catalog() {
    try {
        return runtime_provider::core_runtime_provider_catalog();
    } catch (const std::exception&) {
        return fail(std::string(CATALOG_TASK_FAILED));
    }
}

}  // namespace

Result<json::Ordered> set_core_runtime_provider(dispatcher::AppHandle& app,
                                                runtime_provider::SetCoreRuntimeProviderInput input) {
    Result<void> applied;
    try {
        applied = runtime_provider::apply_runtime_selection(input, std::nullopt, nullptr);
    } catch (const std::exception&) {
        return fail(std::string(SELECTION_TASK_FAILED));
    }
    TRY(applied);
    // A failing catalog read fails the command, although the selection stays
    // applied; the event then is not sent.
    const auto catalog = TRY(read_catalog());
    app.emit(SELECTION_CHANGED_EVENT, json::Ordered(nullptr));
    return runtime_provider::to_json(catalog);
}

Result<json::Ordered> core_runtime_provider_catalog() {
    const auto catalog = TRY(read_catalog());
    return runtime_provider::to_json(catalog);
}

}  // namespace talix::ruvek::commands
