// The catalog error vocabulary: every rule of the ordered table, the order
// where two rules could hold, and what falls through to
// catalog_unavailable; each result's status as the reply writer gives it.
#include <gtest/gtest.h>

#include "ondova/listener/http_reply.h"
#include "ondova/listener/node/catalog_errors.h"

namespace talix::ondova::listener::node {
namespace catalog_errors_test {

TEST(CatalogErrorReshaping, EachRuleInOrderWithItsStatus) {
    const std::string bad = "invalid_catalog_request: ";
    struct Case {
        std::string error;
        std::string reshaped;
        int status;
    };
    const std::vector<Case> cases = {
        {"skill_sensitivity_conflict: x",
         "skill_sensitivity_conflict: this exact skill is already in the catalog unmarked; ask the owner to withdraw "
         "it before sending it as sensitive",
         409},
        {"skill_not_found: /home/u/secret/path", "skill_not_found: skill is not available", 404},
        {"rule_not_found", "rule_not_found: rule is not available", 404},
        {"method_not_allowed: GET", "method_not_allowed: catalog route or method is unsupported", 405},
        {"immutable_version: 1.0.0", "catalog_conflict: version or review state has changed", 409},
        {"review_target_not_pending", "catalog_conflict: version or review state has changed", 409},
        {"unauthorized_node_key: invalid bearer key", "catalog_auth_required", 401},
        {"account_authority_denied: x", "catalog_auth_required", 401},
        {"forbidden_node_scope", "catalog_auth_required: forbidden", 403},
        {"local_publish_binding_required: x", "catalog_auth_required: forbidden", 403},
        {"account_authority_changed: retry under the current account", "account_repair_required", 409},
        {"rate_limit_node_key: per-key request limit exceeded", "rate_limit_node_key", 429},
        {"transport_repair_required: paired brain access requires", "transport_repair_required", 503},
        {"transport_repair_required", "transport_repair_required", 503},
        {"skill id required", bad + "id is required", 422},
        {"SKILL.md required and id required", bad + "id is required", 422},
        {"runtime required", bad + "runtime is required", 422},
        {"manifest is required", bad + "manifest is required", 422},
        {"manifest name cannot form an id", bad + "manifest name cannot form a valid skill id", 422},
        {"manifest string must contain", bad + "manifest string must contain a JSON object", 422},
        {"manifest must be an object", bad + "manifest must be an object or JSON string", 422},
        {"manifest name is required", bad + "manifest name is required", 422},
        {"manifest description is required", bad + "manifest description is required", 422},
        {"targetRuntimes has unsupported runtime", bad + "targetRuntimes contains an unsupported runtime", 422},
        {"targetRuntimes[2] is 5", bad + "targetRuntimes must be an array of strings", 422},
        {"claimed author bad", bad + "claimed author is invalid", 422},
        {"files must be an array", bad + "files must be an array of path and content objects", 422},
        {"/etc/x is absolute, hidden or traversal", bad + "skill path is absolute, hidden or traverses directories", 422},
        {"executable install hook", bad + "skill path names an install hook", 422},
        {"a.md file exceeds 256 KiB", bad + "skill file exceeds 256 KiB", 422},
        {"package exceeds 2 MiB", bad + "skill package exceeds 2 MiB", 422},
        {"duplicate or misplaced", bad + "skill file paths collide", 422},
        {"YAML front matter", bad + "YAML front matter is unsupported or incomplete", 422},
        {"SKILL.md required", bad + "SKILL.md is required", 422},
        {"hash mismatch", bad + "skill file hash is invalid", 422},
        {"content digest mismatch", bad + "skill content digest is invalid", 422},
        {"metadata too large", bad + "skill metadata is too large", 422},
        {"canonical skill package", bad + "canonical skill package is invalid", 422},
        {"github source url is not https",
         bad + "GitHub URL must be an HTTPS github.com repository, commit or tree", 422},
        {"unsupported_runtime: vim", bad + "runtime is unsupported", 422},
        {"semantic version already names other bytes", bad + "skill version is already used for different bytes", 422},
        {"sensitive must be true or false", bad + "sensitive must be true or false", 422},
        {"invalid_rule: request is too large", bad + "rule request is invalid", 422},
        {"invalid_skill_manifest: name", bad + "skill manifest has invalid fields or limits", 422},
        {"the request is too large", bad + "catalog request is too large", 422},
        {"invalid_catalog_request: /srv/path leaked", bad + "catalog request is invalid", 422},
        {"github returned 500", "catalog_unavailable", 500},
        {"catalog_conflict: lower layer", "catalog_unavailable", 500},
        {"local_owner_required: x", "catalog_unavailable", 500},
        {"SQLITE_BUSY: database is locked at /home/u/.talix", "catalog_unavailable", 500},
        {"", "catalog_unavailable", 500},
        {"Skill_not_found", "catalog_unavailable", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string reshaped = reshape_catalog_error(c.error);
        EXPECT_EQ(reshaped, c.reshaped);
        EXPECT_EQ(continuity_error_status(reshaped), c.status);
    }
}

}  // namespace catalog_errors_test
}  // namespace talix::ondova::listener::node
