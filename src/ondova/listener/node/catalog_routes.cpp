#include "ondova/listener/node/catalog_routes.h"

#include <mutex>

#include "accounts/account_authority.h"
#include "dispatcher/record_codec.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/listener/node/node_bodies.h"
#include "skills_catalog/github/github.h"
#include "skills_catalog/marks.h"
#include "skills_catalog/materialize.h"
#include "skills_catalog/proposal.h"
#include "skills_catalog/reading.h"
#include "skills_catalog/schema.h"
#include "skills_catalog/sensitivity.h"
#include "skills_catalog/submission.h"
#include "storage/sqlite.h"
#include "vault/node_key_auth.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener::node {

namespace authority = accounts::authority;

namespace {

enum class CatalogRoute { skills_list, skills_read, install_plan, skills_propose, skills_publish, rules_list,
                          rules_read, rules_propose };

struct CatalogRow {
    std::string_view method;
    std::string_view path;
    std::string_view scope;
    CatalogRoute route;
};

constexpr CatalogRow CATALOG_ROWS[] = {
    {"GET", "/v1/skills", scope::SKILLS_LIST, CatalogRoute::skills_list},
    {"POST", "/v1/skills/read", scope::SKILLS_READ, CatalogRoute::skills_read},
    {"POST", "/v1/skills/install-plan", scope::SKILLS_LIST, CatalogRoute::install_plan},
    {"POST", "/v1/skills/propose", scope::SKILLS_PROPOSE, CatalogRoute::skills_propose},
    {"POST", "/v1/skills/publish", scope::SKILLS_PUBLISH, CatalogRoute::skills_publish},
    {"POST", "/v1/rules/list", scope::RULES_READ, CatalogRoute::rules_list},
    {"POST", "/v1/rules/read", scope::RULES_READ, CatalogRoute::rules_read},
    {"POST", "/v1/rules/propose", scope::RULES_PROPOSE, CatalogRoute::rules_propose},
};

std::mutex& importer_mutex() {
    static std::mutex mutex;
    return mutex;
}

GithubImporter& importer_cell() {
    static GithubImporter importer;
    return importer;
}

Result<skills_catalog::SkillSubmission> import_from_github(std::string_view address) {
    GithubImporter importer;
    {
        std::lock_guard lock(importer_mutex());
        importer = importer_cell();
    }
    if (importer) return importer(address);
    return skills_catalog::github::quarantine_github(address);
}

const json::Value* catalog_member(const json::Value& body, std::string_view name) {
    if (!body.is_object()) return nullptr;
    const auto found = body.find(std::string(name));
    return found == body.end() ? nullptr : &*found;
}

json::Value member_or_null(const json::Value& value, std::string_view name) {
    const json::Value* found = catalog_member(value, name);
    return found ? *found : json::Value(nullptr);
}

bool visible_skill(const json::Value& entry) {
    return member_or_null(entry, "state") == "approved" &&
           member_or_null(entry, "digest") == member_or_null(entry, "activeDigest") &&
           member_or_null(entry, "sensitive") != true;
}

bool visible_rule(const json::Value& entry) {
    return member_or_null(entry, "state") == "approved" &&
           member_or_null(entry, "digest") == member_or_null(entry, "activeDigest") &&
           member_or_null(entry, "scope") == "global" && member_or_null(entry, "classification") == "standard";
}

json::Value kept(const json::Value& entries, bool (*visible)(const json::Value&)) {
    json::Value out = json::Value::array();
    if (!entries.is_array()) return out;
    for (const json::Value& entry : entries)
        if (visible(entry)) out.push_back(entry);
    return out;
}

Result<std::string> required_text(const json::Value& body, std::string_view name, std::string_view error) {
    const json::Value* member = catalog_member(body, name);
    if (!member || !member->is_string()) return fail(std::string(error));
    return member->get<std::string>();
}

// Runs `work` with the transition lock released, then takes it again into
// `guard`; a lock that cannot be taken again drops the work's outcome.
template <class T>
Result<T> with_catalog_transition_released(std::optional<PoisonableMutex::Guard>& guard,
                                           const std::function<Result<T>()>& work) {
    guard.reset();
    auto outcome = work();
    auto retaken = authority::transition();
    if (!retaken) return fail(retaken.error());
    guard.emplace(std::move(*retaken));
    return outcome;
}

Result<std::string> statement_text(storage::Connection& db, const std::string& sql, std::string_view owner,
                                   std::string_view skill_id, std::string_view digest) {
    auto found = TRY(db.query_one(sql, [](const storage::Statement& row) { return row.column_text(0); },
                                  std::string(owner), std::string(skill_id), std::string(digest)));
    return found ? *found : std::string();
}

Result<json::Value> skill_submission_record(storage::Connection& db, std::string_view owner,
                                            const skills_catalog::SkillSubmission& submission, std::string_view digest,
                                            bool publish) {
    const std::string& id = submission.manifest.id;
    const std::string state = TRY(statement_text(
        db, "SELECT state FROM skill_versions WHERE owner_account_ref=?1 AND skill_id=?2 AND digest=?3", owner, id,
        digest));
    auto active = TRY(db.query_one(
        "SELECT EXISTS(SELECT 1 FROM skill_packages WHERE owner_account_ref=?1 AND skill_id=?2 AND active_digest=?3 "
        "AND trust_state='approved')",
        [](const storage::Statement& row) { return row.column_int64(0); }, std::string(owner), id,
        std::string(digest)));
    json::Value installations = json::Value::array();
    if (publish && state == "approved" && active && *active != 0)
        installations = TRY(skills_catalog::materialize_connected(db, owner, id));
    sanitize_agent_installations(installations);
    const std::string manifest = TRY(statement_text(
        db, "SELECT manifest_json FROM skill_versions WHERE owner_account_ref=?1 AND skill_id=?2 AND digest=?3", owner,
        id, digest));
    bool sensitive = false;
    if (auto parsed = json::parse_strict(manifest)) {
        const json::Value evidence = member_or_null(*parsed, "reviewEvidence");
        sensitive = member_or_null(evidence, "sensitive") == true;
    }
    json::Value out = json::Value::object();
    out["id"] = id;
    out["digest"] = std::string(digest);
    out["state"] = state;
    out["sensitive"] = sensitive;
    out["installations"] = std::move(installations);
    return out;
}

}  // namespace

void set_catalog_github_importer(GithubImporter importer) {
    std::lock_guard lock(importer_mutex());
    importer_cell() = std::move(importer);
}

void sanitize_agent_installations(json::Value& value) {
    if (value.is_array()) {
        for (json::Value& element : value) sanitize_agent_installations(element);
        return;
    }
    if (!value.is_object()) return;
    const auto three_way = value.find("threeWay");
    if (three_way != value.end() && three_way->is_array()) {
        for (json::Value& element : *three_way) {
            if (!element.is_object()) continue;
            json::Value only = json::Value::object();
            if (const auto path = element.find("path"); path != element.end()) only["path"] = *path;
            element = std::move(only);
        }
    }
    for (auto it = value.begin(); it != value.end(); ++it) sanitize_agent_installations(*it);
}

Result<json::Value> agent_read_skill(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                     const std::optional<std::string>& digest) {
    json::Value skill = TRY(skills_catalog::read_skill(db, owner, skill_id, digest));
    const json::Value read_digest = member_or_null(skill, "digest");
    const std::string digest_text = read_digest.is_string() ? read_digest.get<std::string>() : std::string();
    if (TRY(skills_catalog::is_sensitive(db, owner, skill_id, digest_text, member_or_null(skill, "manifest"))))
        return fail("skill_not_found");
    return skill;
}

Result<RouteReply> route_catalog_request(std::string_view bind_host, const HttpRequest& request,
                                         std::string_view method, std::string_view path) {
    TRY(check_brain_loopback(bind_host));
    const CatalogRow* row = nullptr;
    for (const CatalogRow& candidate : CATALOG_ROWS)
        if (candidate.method == method && candidate.path == path) row = &candidate;
    if (!row) return fail("method_not_allowed: unknown skills or rules route");

    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    std::optional<PoisonableMutex::Guard> guard;
    guard.emplace(TRY(authority::transition()));
    const auto account = TRY(authority::active(db));
    TRY(skills_catalog::initialize_schema(db));
    const auto key = TRY(authorize_node_request(db, account.owner_account_ref, request.headers, row->scope));
    // The body is looked at once the key is known, as every node route does.
    if (request.body.size() > CATALOG_BODY_LIMIT) return fail("invalid_catalog_request: catalog request is too large");
    const std::string& owner = account.owner_account_ref;
    if (row->route == CatalogRoute::skills_publish && !TRY(skills_catalog::local_publish_authorized(db, owner, key.key_id)))
        return fail("local_publish_binding_required: owner must bind this key to a local runtime");

    json::Value body = json::Value::object();
    if (method == "POST") {
        auto parsed = json_body(request.body);
        if (!parsed) return fail("invalid_catalog_request: catalog request is invalid");
        body = std::move(*parsed);
    }

    std::optional<skills_catalog::SkillSubmission> imported;
    if (row->route == CatalogRoute::skills_propose) {
        if (const json::Value* address = catalog_member(body, "githubUrl")) {
            if (!address->is_string()) return fail("invalid_catalog_request: githubUrl");
            const std::string url = address->get<std::string>();
            imported = TRY(with_catalog_transition_released<skills_catalog::SkillSubmission>(
                guard, [&] { return import_from_github(url); }));
            const auto now = TRY(authority::active(db));
            if (now != account) return fail("account_authority_changed: retry under the current account");
            // The key is proved again, but this request was counted once.
            const std::string bearer = TRY(node_bearer(request.headers));
            const auto again =
                TRY(vault::authenticate_node_agent_key(db, now.owner_account_ref, bearer, scope::SKILLS_PROPOSE));
            if (again.key_id != key.key_id) return fail("unauthorized_node_key");
        }
    }

    bool sensitive = false;
    if (const json::Value* flag = catalog_member(body, "sensitive")) {
        if (!flag->is_boolean()) return fail("invalid_catalog_request: sensitive must be true or false");
        sensitive = flag->get<bool>();
    }

    json::Value result;
    switch (row->route) {
        case CatalogRoute::skills_list: {
            result = TRY(skills_catalog::list(db, owner));
            result["skills"] = kept(member_or_null(result, "skills"), visible_skill);
            for (const char* name : {"rules", "installations", "receipts"}) result[name] = json::Value::array();
            break;
        }
        case CatalogRoute::rules_list: {
            const json::Value snapshot = TRY(skills_catalog::list(db, owner));
            result = json::Value::object();
            const json::Value* rules = catalog_member(snapshot, "rules");
            result["rules"] = rules ? kept(*rules, visible_rule) : json::Value(nullptr);
            result["precedence"] = member_or_null(snapshot, "precedence");
            break;
        }
        case CatalogRoute::rules_read: {
            const std::string id = TRY(required_text(body, "id", "invalid_catalog_request: id required"));
            result = TRY(skills_catalog::read_rule(db, owner, id, std::nullopt));
            break;
        }
        case CatalogRoute::skills_read: {
            const std::string id = TRY(required_text(body, "id", "invalid_catalog_request: id required"));
            std::optional<std::string> digest;
            if (const json::Value* d = catalog_member(body, "digest"); d && d->is_string()) digest = d->get<std::string>();
            result = TRY(agent_read_skill(db, owner, id, digest));
            break;
        }
        case CatalogRoute::install_plan: {
            const std::string id = TRY(required_text(body, "id", "invalid_catalog_request: id required"));
            const std::string runtime =
                TRY(required_text(body, "runtime", "invalid_catalog_request: runtime required"));
            const auto target = TRY(skills_catalog::materialize::RuntimeTarget::discover(runtime));
            const json::Value skill = TRY(agent_read_skill(db, owner, id, std::nullopt));
            const json::Value targets = member_or_null(member_or_null(skill, "manifest"), "targetRuntimes");
            bool compatible = !targets.is_array() || targets.empty();
            if (targets.is_array())
                for (const json::Value& t : targets)
                    if (t == runtime) compatible = true;
            result = json::Value::object();
            result["id"] = id;
            result["digest"] = member_or_null(skill, "digest");
            result["runtime"] = runtime;
            result["compatibility"] = !compatible       ? "incompatible"
                                      : target.root     ? "native_projection_available"
                                                        : "mcp_only";
            result["approvalRequired"] = true;
            result["executes"] = false;
            break;
        }
        case CatalogRoute::rules_propose: {
            json::Value copy = body;
            if (copy.is_object()) copy.erase("sensitive");
            auto submission = dispatcher::read_value<skills_catalog::RuleSubmission>(copy);
            if (!submission) return fail("invalid_catalog_request: rule request is invalid");
            if (sensitive) submission->manifest.classification = "sensitive";
            const std::string digest = TRY(skills_catalog::submit_rule(db, owner, *submission, key.agent_id));
            result = json::Value::object();
            result["id"] = submission->manifest.id;
            result["digest"] = digest;
            result["state"] = "pending";
            result["classification"] = submission->manifest.classification;
            break;
        }
        case CatalogRoute::skills_propose:
        case CatalogRoute::skills_publish: {
            skills_catalog::SkillSubmission submission =
                imported ? std::move(*imported)
                         : TRY(skills_catalog::normalize_agent_proposal(body, key.agent_id, key.label));
            if (sensitive) skills_catalog::mark_sensitive(submission);
            const bool publish = row->route == CatalogRoute::skills_publish && !sensitive;
            const std::string digest = TRY(skills_catalog::submit_skill(db, owner, submission, key.agent_id, publish));
            result = TRY(skill_submission_record(db, owner, submission, digest, publish));
            break;
        }
    }
    TRY(authority::assert_unchanged(db, account));
    // The catalog's reply does not depend on the receipt.
    (void)vault::record_node_agent_key_http_receipt(db, key, path, "success", "catalog_request");
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["result"] = std::move(result);
    return RouteReply{200, std::move(reply)};
}

}  // namespace talix::ondova::listener::node
