// The skills and rules catalog routes of the node-agent API: the
// agent-visible catalog (approved, current, not sensitive), single skills
// and rules, install plans, proposals and local publishing, and the GitHub
// import of a proposed skill, which runs with the account-authority
// transition lock released and proves the account and the key unchanged
// afterwards. Errors leave through the catalog vocabulary. On the
// connection's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "skills_catalog/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::listener::node {

inline constexpr std::string_view SKILLS_PREFIX = "/v1/skills";
inline constexpr std::string_view RULES_PREFIX = "/v1/rules";
inline constexpr std::size_t CATALOG_BODY_LIMIT = 16777216;

// The skill for an agent: a skill marked sensitive reads as missing.
[[nodiscard]] Result<json::Value> agent_read_skill(storage::Connection& db, std::string_view owner,
                                                   std::string_view skill_id, const std::optional<std::string>& digest);

// Every element of a "threeWay" array keeps only its "path", at any depth.
void sanitize_agent_installations(json::Value& value);

// What the propose route calls for a GitHub address; the catalog's
// quarantine import unless a test put another in its place (null restores).
using GithubImporter = std::function<Result<skills_catalog::SkillSubmission>(std::string_view address)>;
void set_catalog_github_importer(GithubImporter importer);

// The catalog route's own result or error, before the vocabulary rewrite.
[[nodiscard]] Result<RouteReply> route_catalog_request(std::string_view bind_host, const HttpRequest& request,
                                                       std::string_view method, std::string_view path);

}  // namespace talix::ondova::listener::node
