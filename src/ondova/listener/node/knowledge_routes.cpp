#include "ondova/listener/node/knowledge_routes.h"

#include <sys/stat.h>

#include <array>

#include "accounts/account_authority.h"
#include "memory/commands/knowledge_import.h"
#include "memory/commands/state.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/node_frame.h"
#include "ondova/memory_bridge.h"
#include "skills_catalog/marks.h"
#include "skills_catalog/schema.h"
#include "storage/sqlite.h"
#include "velmarr/backends/execution_policy.h"
#include "vault/node_key_auth.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener::node {

namespace authority = accounts::authority;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_A_DIRECTORY =
    "invalid_knowledge_import: path must be an absolute, existing, non-symlink directory";
constexpr std::string_view OUTSIDE_HOME = "invalid_knowledge_import: path must be below home and outside TALIX app data";
constexpr std::string_view EXCLUSION_FULL = "invalid_knowledge_import: exclusion limit reached";

// Whether `root` is `path` or a leading part of it, whole component by
// component.
bool at_or_below(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

Result<json::Value> import_operation(std::string_view bind_host, const HttpRequest& request) {
    TRY(check_brain_loopback(bind_host));
    const fs::path home = TRY(workspace_home());
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto lock = TRY(authority::transition());
    const auto account = TRY(authority::active(db));
    TRY(skills_catalog::initialize_schema(db));
    const auto key = TRY(authorize_node_request(db, account.owner_account_ref, request.headers, scope::SKILLS_PUBLISH));
    // The body is read once the key is known, as every node route reads it.
    const KnowledgeImportRequest body = TRY(read_knowledge_import_body(request.body));
    const std::string& owner = account.owner_account_ref;
    if (!TRY(skills_catalog::local_publish_authorized(db, owner, key.key_id)))
        return fail("local_publish_binding_required");
    const fs::path folder = TRY(knowledge_import_path(body.path, home, root));
    auto memory = memory_bridge::installed_memory_continuity_state();
    if (!memory) return fail(std::string(KNOWLEDGE_IMPORT_UNAVAILABLE));
    const std::string source = lossy_utf8(folder.native());
    if (!TRY(velmarr::execution_policy::has_room_to_exclude_source(db, owner, source)))
        return fail(std::string(EXCLUSION_FULL));
    const json::Value report =
        TRY(memory::commands::import_knowledge_folder_mode_under_authority(*memory, owner, source, body.sync, home));
    if (auto excluded = velmarr::execution_policy::exclude_source_after_import(db, owner, source); !excluded)
        return fail(excluded.error() == "exclusion limit reached" ? std::string(EXCLUSION_FULL)
                                                                   : std::string(KNOWLEDGE_IMPORT_UNAVAILABLE));
    TRY(authority::assert_unchanged(db, account));
    // The reply does not depend on the receipt.
    (void)vault::record_node_agent_key_http_receipt(db, key, KNOWLEDGE_IMPORT_PATH, "success", "knowledge_import");

    const auto copied = [&](std::string_view name) {
        const auto found = report.is_object() ? report.find(std::string(name)) : report.end();
        return report.is_object() && found != report.end() ? *found : json::Value(nullptr);
    };
    json::Value result = json::Value::object();
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> COPIED = {{
        {"added", "imported"},
        {"updated", "updated"},
        {"unchanged", "unchanged"},
        {"conflicts", "conflicts"},
        {"conflictPaths", "conflictPaths"},
        {"preserved", "preserved"},
        {"skipped", "skipped"},
        {"skippedOverflow", "skippedOverflow"},
        {"assetsAdded", "assetsImported"},
    }};
    for (const auto& [reply_name, report_name] : COPIED) result[std::string(reply_name)] = copied(report_name);
    result["sourceRoot"] = source;
    result["label"] = body.label ? json::Value(*body.label) : json::Value(nullptr);
    return result;
}

}  // namespace

Result<fs::path> knowledge_import_path(std::string_view path, const fs::path& home, const fs::path& workspace_root) {
    const fs::path requested{std::string(path)};
    struct stat info {};
    if (!requested.is_absolute() || ::lstat(requested.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(std::string(NOT_A_DIRECTORY));
    std::error_code error;
    const fs::path canonical = fs::canonical(requested, error);
    if (error) return fail("invalid_knowledge_import: path is unavailable");
    const fs::path canonical_home = fs::canonical(home, error);
    if (error) return fail(std::string(KNOWLEDGE_IMPORT_UNAVAILABLE));
    const fs::path canonical_root = fs::canonical(workspace_root, error);
    if (error) return fail(std::string(KNOWLEDGE_IMPORT_UNAVAILABLE));
    if (canonical == canonical_home || !at_or_below(canonical_home, canonical) || at_or_below(canonical_root, canonical))
        return fail(std::string(OUTSIDE_HOME));
    return canonical;
}

std::string filtered_knowledge_import_error(std::string_view error) {
    for (std::string_view kept : {"invalid_knowledge_import:", "catalog_auth_required", "account_repair_required",
                                  "rate_limit_node_key", "transport_repair_required"})
        if (error.starts_with(kept)) return std::string(error);
    for (std::string_view forbidden : {"forbidden_node_scope", "local_publish_binding_required"})
        if (error.starts_with(forbidden)) return "catalog_auth_required: forbidden";
    for (std::string_view unknown : {"unauthorized_node_key", "account_authority_denied"})
        if (error.starts_with(unknown)) return "catalog_auth_required";
    if (error.starts_with("folder import exceeded")) return "invalid_knowledge_import: folder too large";
    return std::string(KNOWLEDGE_IMPORT_UNAVAILABLE);
}

Result<RouteReply> route_knowledge_import_request(std::string_view bind_host, const HttpRequest& request) {
    auto result = import_operation(bind_host, request);
    if (!result) return fail(filtered_knowledge_import_error(result.error()));
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["result"] = std::move(*result);
    return RouteReply{200, std::move(reply)};
}

}  // namespace talix::ondova::listener::node
