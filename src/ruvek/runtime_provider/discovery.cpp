#include "ruvek/runtime_provider/discovery.h"

#include <algorithm>
#include <cstdlib>

#include "base/unicode.h"
#include "crypto/sha256.h"
#include "ruvek/runtime_provider/agent_args.h"
#include "ruvek/runtime_provider/codex_discovery.h"
#include "ruvek/runtime_provider/failure_words.h"
#include "ruvek/runtime_provider/private_dirs.h"
#include "ruvek/runtime_provider/refusals.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "ruvek/runtime_provider/version_gate.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;

std::string principal_of(const json::Value& identity) {
    // json::Value holds members in byte order at every depth.
    return crypto::sha256_hex(json::write_compact(identity).value_or(std::string()));
}

Result<json::Value> claude_identity(std::string_view auth_output) {
    auto status = json::parse_strict(auth_output);
    if (!status) return fail("Claude authentication response is malformed");
    const json::Value& v = *status;
    auto logged_in = v.is_object() ? v.find("loggedIn") : v.end();
    auto method = v.is_object() ? v.find("authMethod") : v.end();
    if (!v.is_object() || logged_in == v.end() || *logged_in != json::Value(true) || method == v.end() ||
        !method->is_string() || method->get_ref<const std::string&>() != CLAUDE_SUBSCRIPTION_AUTH_METHOD)
        return fail(claude_sign_in_refusal(v));
    auto email = v.find("email");
    if (email == v.end() || !email->is_string() || email->get_ref<const std::string&>().empty())
        return fail("Claude did not identify the signed-in account");
    auto org = v.find("orgId");
    return json::Value{{"authMethod", *method}, {"email", *email}, {"orgId", org == v.end() ? json::Value(nullptr) : *org}};
}

Result<std::vector<model_catalog::ProviderModel>> claude_catalog(std::string_view output) {
    std::vector<model_catalog::ProviderModel> models;
    std::size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const std::string_view piece = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? output.size() + 1 : end + 1;
        if (piece.empty()) continue;
        auto line = json::parse_strict(piece);
        if (!line) return fail("Claude catalog response is malformed");
        if (!line->is_object() || line->value("type", json::Value()) != "control_response") continue;
        auto response = line->find("response");
        if (response == line->end() || !response->is_object() ||
            response->value("request_id", json::Value()) != "talix_discovery")
            continue;
        const json::Value* list = nullptr;
        if (auto inner = response->find("response"); inner != response->end() && inner->is_object())
            if (auto it = inner->find("models"); it != inner->end()) list = &*it;
        if (!list || !list->is_array()) return fail("Claude catalog is unavailable");
        for (const json::Value& entry : *list) {
            if (!entry.is_object()) continue;
            auto resolved = entry.find("resolvedModel");
            if (resolved == entry.end() || !resolved->is_string()) continue;
            const std::string id = resolved->get<std::string>();
            if (!valid_model(id)) continue;
            std::string label = id;
            if (auto name = entry.find("displayName"); name != entry.end() && name->is_string()) label = name->get<std::string>();
            models.push_back(model_catalog::ProviderModel::discovered(id, std::move(label), "runtime"));
        }
    }
    return models;
}

void sort_and_dedupe(std::vector<model_catalog::ProviderModel>& models) {
    std::stable_sort(models.begin(), models.end(),
                     [](const auto& a, const auto& b) { return a.model_id < b.model_id; });
    models.erase(std::unique(models.begin(), models.end(),
                             [](const auto& a, const auto& b) { return a.model_id == b.model_id; }),
                 models.end());
}

Result<CoreRuntimeProviderOption> discover_checked(std::string_view runtime_id, const Guard& guard) {
    if (guard) TRY(guard());
    if (runtime_id != CODEX && runtime_id != CLAUDE_CODE) return fail("Unsupported inference runtime");
    const PrivateDirectory dir = TRY(PrivateDirectory::create());
    // A tool that is not there is said to be missing, not to have failed
    // the isolation check the version gate would refuse it with.
    if (!resolve_executable(executable_name(runtime_id)))
        return fail(std::string(runtime_id == CODEX ? CODEX_NOT_INSTALLED : CLAUDE_NOT_INSTALLED));
    const fs::path executable =
        TRY(assert_supported_version_binary(runtime_id, executable_name(runtime_id), dir.path(), guard, PROBE_MODEL));

    json::Value identity;
    std::vector<model_catalog::ProviderModel> models;
    if (runtime_id == CODEX) {
        auto found = TRY(codex_discovery(executable, dir.path(), guard));
        identity = std::move(found.account);
        models = std::move(found.models);
    } else {
        if (!unicode::is_valid_utf8(executable.native())) return fail("Invalid runtime executable path");
        BoundedRun auth;
        auth.program = executable;
        auth.args = {"auth", "status", "--json"};
        auth.working_dir = dir.path();
        auth.time_limit = CLAUDE_DISCOVERY_LIMIT;
        auth.guard = guard;
        // Signed out, the tool says so in its JSON and exits with status 1:
        // that answer is the sign-in refusal, not a failed run.
        auth.explain_failure = [](std::string_view out) -> std::optional<std::string> {
            auto said = json::parse_strict(out);
            if (!said || !said->is_object() || !said->contains("loggedIn")) return std::nullopt;
            return claude_sign_in_refusal(*said);
        };
        auto status = bounded_process_inner(auth);
        // Signed out as TALIX Core runs it, the tool may still be signed in
        // by a key in the user's environment, as every other caller of it
        // finds it: asked again with that key, it names the sign-in it has.
        const bool has_key = std::any_of(CLAUDE_KEY_VARIABLES.begin(), CLAUDE_KEY_VARIABLES.end(),
                                         [](std::string_view name) { return std::getenv(std::string(name).c_str()); });
        if (!status && status.error() == CLAUDE_NOT_SIGNED_IN && has_key) {
            BoundedRun keyed = auth;
            keyed.passed_variables.assign(CLAUDE_KEY_VARIABLES.begin(), CLAUDE_KEY_VARIABLES.end());
            status = bounded_process_inner(keyed);
        }
        if (!status) return fail(std::move(status).error());
        identity = TRY(claude_identity(*status));
        BoundedRun catalog = auth;
        catalog.explain_failure = claude_failure_sentence;
        catalog.args = claude_args();
        for (const char* item : {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose"})
            catalog.args.emplace_back(item);
        catalog.input = std::string(CLAUDE_CATALOG_REQUEST);
        const std::string output = TRY(bounded_process_inner(catalog));
        models = TRY(claude_catalog(output));
    }
    sort_and_dedupe(models);
    if (models.empty()) return fail("Runtime returned no selectable models");

    CoreRuntimeProviderOption option;
    option.runtime_id = std::string(runtime_id);
    option.provider_id = TRY(provider_id(runtime_id));
    option.label = std::string(runtime_label(runtime_id));
    option.installed = true;
    option.authenticated = true;
    option.status = "available";
    option.message = std::string(DISCOVERED_MESSAGE);
    option.models = std::move(models);
    option.model_source = "runtime";
    option.checked_at = timestamp();
    option.principal = principal_of(identity);
    return option;
}

Result<std::vector<model_catalog::ProviderModel>> discovered_runtime_models(std::string_view runtime_id) {
    auto option = TRY(discover_checked(runtime_id, nullptr));
    return std::move(option.models);
}

}  // namespace talix::ruvek::runtime_provider
