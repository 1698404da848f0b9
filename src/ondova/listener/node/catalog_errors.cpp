#include "ondova/listener/node/catalog_errors.h"

#include <array>
#include <initializer_list>

namespace talix::ondova::listener::node {

namespace {

enum class Test { starts, contains, contains_both, up_to_colon };

// One rule: how the text is tested, the words tested (any one of them, or
// all of them for contains_both) and the replacement.
struct ReshapeRule {
    Test test;
    std::initializer_list<std::string_view> words;
    std::string_view result;
};

// In the order they are tried; the first rule that holds wins.
const ReshapeRule RESHAPE_RULES[] = {
    {Test::starts, {"skill_sensitivity_conflict"},
     "skill_sensitivity_conflict: this exact skill is already in the catalog unmarked; ask the owner to withdraw it "
     "before sending it as sensitive"},
    {Test::starts, {"skill_not_found"}, "skill_not_found: skill is not available"},
    {Test::starts, {"rule_not_found"}, "rule_not_found: rule is not available"},
    {Test::starts, {"method_not_allowed"}, "method_not_allowed: catalog route or method is unsupported"},
    {Test::starts,
     {"immutable_version", "skill_collision", "rule_collision", "catalog_revision", "review_target_not_pending"},
     "catalog_conflict: version or review state has changed"},
    {Test::starts, {"unauthorized_node_key", "account_authority_denied"}, "catalog_auth_required"},
    {Test::starts, {"forbidden_node_scope", "local_publish_binding_required", "owner_review_required"},
     "catalog_auth_required: forbidden"},
    {Test::starts, {"account_authority_repair_required", "account_authority_changed"}, "account_repair_required"},
    {Test::up_to_colon, {"rate_limit_node_key", "transport_repair_required"}, {}},
    {Test::contains, {"id required"}, "invalid_catalog_request: id is required"},
    {Test::contains, {"runtime required"}, "invalid_catalog_request: runtime is required"},
    {Test::contains, {"manifest is required"}, "invalid_catalog_request: manifest is required"},
    {Test::contains, {"manifest name cannot form"}, "invalid_catalog_request: manifest name cannot form a valid skill id"},
    {Test::contains, {"manifest string must contain"},
     "invalid_catalog_request: manifest string must contain a JSON object"},
    {Test::contains, {"manifest must be an object"},
     "invalid_catalog_request: manifest must be an object or JSON string"},
    {Test::contains, {"manifest name is required"}, "invalid_catalog_request: manifest name is required"},
    {Test::contains, {"manifest description is required"}, "invalid_catalog_request: manifest description is required"},
    {Test::contains, {"unsupported runtime"},
     "invalid_catalog_request: targetRuntimes contains an unsupported runtime"},
    {Test::contains, {"targetRuntimes"}, "invalid_catalog_request: targetRuntimes must be an array of strings"},
    {Test::contains, {"claimed author"}, "invalid_catalog_request: claimed author is invalid"},
    {Test::contains, {"files must be an array"},
     "invalid_catalog_request: files must be an array of path and content objects"},
    {Test::contains, {"absolute, hidden or traversal"},
     "invalid_catalog_request: skill path is absolute, hidden or traverses directories"},
    {Test::contains, {"executable install hook"}, "invalid_catalog_request: skill path names an install hook"},
    {Test::contains, {"file exceeds 256 KiB"}, "invalid_catalog_request: skill file exceeds 256 KiB"},
    {Test::contains, {"package exceeds 2 MiB"}, "invalid_catalog_request: skill package exceeds 2 MiB"},
    {Test::contains, {"duplicate or misplaced"}, "invalid_catalog_request: skill file paths collide"},
    {Test::contains, {"YAML front matter"},
     "invalid_catalog_request: YAML front matter is unsupported or incomplete"},
    {Test::contains, {"SKILL.md required"}, "invalid_catalog_request: SKILL.md is required"},
    {Test::contains, {"hash mismatch"}, "invalid_catalog_request: skill file hash is invalid"},
    {Test::contains, {"content digest mismatch"}, "invalid_catalog_request: skill content digest is invalid"},
    {Test::contains, {"metadata too large"}, "invalid_catalog_request: skill metadata is too large"},
    {Test::contains, {"canonical skill package"}, "invalid_catalog_request: canonical skill package is invalid"},
    {Test::contains_both, {"github", "url"},
     "invalid_catalog_request: GitHub URL must be an HTTPS github.com repository, commit or tree"},
    {Test::contains, {"unsupported_runtime"}, "invalid_catalog_request: runtime is unsupported"},
    {Test::contains, {"semantic version already names"},
     "invalid_catalog_request: skill version is already used for different bytes"},
    {Test::contains, {"sensitive must be true or false"}, "invalid_catalog_request: sensitive must be true or false"},
    {Test::starts, {"invalid_rule"}, "invalid_catalog_request: rule request is invalid"},
    {Test::starts, {"invalid_skill_manifest"}, "invalid_catalog_request: skill manifest has invalid fields or limits"},
    {Test::contains, {"request is too large"}, "invalid_catalog_request: catalog request is too large"},
    {Test::starts, {"invalid_catalog_request"}, "invalid_catalog_request: catalog request is invalid"},
};

bool rule_holds(const ReshapeRule& rule, std::string_view error) {
    switch (rule.test) {
        case Test::starts:
        case Test::up_to_colon:
            for (std::string_view word : rule.words)
                if (error.starts_with(word)) return true;
            return false;
        case Test::contains:
            for (std::string_view word : rule.words)
                if (error.find(word) != std::string_view::npos) return true;
            return false;
        case Test::contains_both:
            for (std::string_view word : rule.words)
                if (error.find(word) == std::string_view::npos) return false;
            return true;
    }
    return false;
}

}  // namespace

std::string reshape_catalog_error(std::string_view error) {
    for (const ReshapeRule& rule : RESHAPE_RULES) {
        if (!rule_holds(rule, error)) continue;
        if (rule.test == Test::up_to_colon) return std::string(error.substr(0, error.find(':')));
        return std::string(rule.result);
    }
    return std::string(CATALOG_UNAVAILABLE);
}

}  // namespace talix::ondova::listener::node
