// The projects routes of the node-agent API: list the account's projects
// (registering project folders found without a row) and create one from
// the template, or answer with the one already registered under that name.
// On the connection's thread, under the account-authority transition lock.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "workspace/project_registry.h"

namespace talix::ondova::listener::node {

inline constexpr std::string_view PROJECTS_PATH = "/v1/projects";

// A project as the node routes show it: "id", "name", "folder", "status"
// and "sourcePath", absent values as null.
[[nodiscard]] json::Value workspace_project_json(const workspace::WorkspaceProject& project);

[[nodiscard]] Result<RouteReply> route_project_list_request(std::string_view bind_host, const HeaderMap& headers);
[[nodiscard]] Result<RouteReply> route_project_create_request(std::string_view bind_host, const HttpRequest& request);

}  // namespace talix::ondova::listener::node
