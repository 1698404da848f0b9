#include "ondova/listener/node/project_routes.h"

#include <filesystem>

#include "background/companion.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/node_frame.h"

namespace talix::ondova::listener::node {

namespace {

Result<std::string> project_device_id(NodeFrameContext& frame) {
    identity::OsOndovaSigningKeyStore signing_keys;
    const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(frame.db, signing_keys));
    return installation.device_id;
}

}  // namespace

json::Value workspace_project_json(const workspace::WorkspaceProject& project) {
    json::Value out = json::Value::object();
    out["id"] = project.id;
    out["name"] = project.name;
    out["folder"] = project.folder ? json::Value(*project.folder) : json::Value(nullptr);
    out["status"] = project.status;
    out["sourcePath"] = project.source_path ? json::Value(*project.source_path) : json::Value(nullptr);
    return out;
}

Result<RouteReply> route_project_list_request(std::string_view bind_host, const HeaderMap& headers) {
    TRY(check_brain_loopback(bind_host));
    const std::filesystem::path home = TRY(workspace_home());
    bool discovered = false;
    auto reply = run_node_route_frame(headers, {scope::BRAIN_READ, false},
                                [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
                                    const std::string device = TRY(project_device_id(frame));
                                    auto listing = workspace::list_projects(
                                        frame.db, home, frame.authority.owner_account_ref, device);
                                    if (!listing) return fail(safe_workspace_error(listing.error()));
                                    discovered = listing->registered > 0;
                                    json::Value projects = json::Value::array();
                                    for (const auto& p : listing->projects) projects.push_back(workspace_project_json(p));
                                    NodeOperationOutcome out{
                                        200, json::Value::object(), "projects.list", "read",
                                        "projects_listed_" + std::to_string(listing->projects.size()) +
                                            "_discovered_" + std::to_string(listing->registered)};
                                    out.reply["agentId"] = frame.key.agent_id;
                                    out.reply["projectCount"] = listing->projects.size();
                                    out.reply["discoveredCount"] = listing->registered;
                                    out.reply["projects"] = std::move(projects);
                                    return out;
                                });
    // Told once the frame has committed, so the window reads the new rows.
    if (reply && reply->status == 200 && discovered) background::notify_workspace_changed_debounced("projects-discovered");
    return reply;
}

Result<RouteReply> route_project_create_request(std::string_view bind_host, const HttpRequest& request) {
    TRY(check_brain_loopback(bind_host));
    const std::filesystem::path home = TRY(workspace_home());
    bool changed = false;
    auto reply = run_node_route_frame(
        request.headers, {scope::BRAIN_PROPOSE, false}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            const ProjectCreateRequest body = TRY(read_project_create_body(request.body));
            const std::string device = TRY(project_device_id(frame));
            std::optional<std::string_view> goal;
            if (body.goal) goal = *body.goal;
            auto made =
                workspace::create_project(frame.db, home, frame.authority.owner_account_ref, device, body.name, goal);
            if (!made) return fail(safe_workspace_error(made.error()));
            changed = true;
            const bool created = made->folder_created;
            NodeOperationOutcome out{200, json::Value::object(), "projects.create", created ? "created" : "existing",
                                     created ? "project_created_from_template" : "project_already_registered"};
            out.reply["agentId"] = frame.key.agent_id;
            out.reply["created"] = created;
            out.reply["project"] = workspace_project_json(made->project);
            return out;
        });
    if (reply && reply->status == 200 && changed) background::notify_workspace_changed_debounced("project-created");
    return reply;
}

}  // namespace talix::ondova::listener::node
