#include "skills_catalog/commands/commands.h"

#include "skills_catalog/commands/owner_connection.h"
#include "skills_catalog/reading.h"

namespace talix::skills_catalog {
namespace {

Result<json::Value> skills_catalog_snapshot(std::optional<bool> force_import) {
    return catalog_worker([&] { return snapshot_blocking(force_import.value_or(false)); });
}

Result<json::Value> skills_catalog_preview(std::string kind, std::string id, std::string digest) {
    return catalog_worker([&] { return preview_blocking(std::move(kind), std::move(id), std::move(digest)); });
}

}  // namespace

Result<json::Value> snapshot_blocking(bool force_import) {
    auto catalog = TRY(owner_connection(force_import));
    return list(catalog.db, catalog.owner);
}

Result<json::Value> preview_blocking(std::string kind, std::string id, std::string digest) {
    auto catalog = TRY(owner_connection(false));
    return preview(catalog.db, catalog.owner, kind, id, digest);
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::optional_arg;
    dispatcher::CommandTable table;
    table.push_back(command<&skills_catalog_snapshot>("skills_catalog_snapshot", on_blocking_pool,
                                                      optional_arg<bool>("forceImport")));
    table.push_back(command<&skills_catalog_preview>("skills_catalog_preview", on_blocking_pool,
                                                     arg<std::string>("kind"), arg<std::string>("id"),
                                                     arg<std::string>("digest")));
    return table;
}

}  // namespace talix::skills_catalog
