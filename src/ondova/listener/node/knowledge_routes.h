// The knowledge import route of the node-agent API: a folder below the
// user's home, outside the application's data, imported into the account's
// knowledge and then hidden from native runtime turns. Only keys bound as
// local publishers may ask, and only a fixed vocabulary of error codes
// reaches the agent. On the connection's thread, under the
// account-authority transition lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"

namespace talix::ondova::listener::node {

inline constexpr std::string_view KNOWLEDGE_IMPORT_PATH = "/v1/knowledge/import";
inline constexpr std::string_view KNOWLEDGE_IMPORT_UNAVAILABLE = "knowledge_import_unavailable";

// The canonical folder to import: `path` absolute, existing and itself a
// directory (not a link), canonically below `home` and not at or below
// `workspace_root`.
[[nodiscard]] Result<std::filesystem::path> knowledge_import_path(std::string_view path,
                                                                  const std::filesystem::path& home,
                                                                  const std::filesystem::path& workspace_root);

// What the agent may read of a failure: the route's own codes as they are,
// key and scope refusals as the catalog's, anything else unavailable.
[[nodiscard]] std::string filtered_knowledge_import_error(std::string_view error);

[[nodiscard]] Result<RouteReply> route_knowledge_import_request(std::string_view bind_host,
                                                                const HttpRequest& request);

}  // namespace talix::ondova::listener::node
