#include "ruvek/runtime_provider/records.h"

#include "base/unicode.h"

namespace talix::ruvek::runtime_provider {

namespace {

Result<std::string> text_at(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
    return it->get<std::string>();
}

Result<bool> bool_at(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_boolean()) return fail(std::string("invalid type for `") + key + "`, expected a boolean");
    return it->get<bool>();
}

Result<json::Value> parse_object(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail("invalid type, expected an object");
    return std::move(*value);
}

}  // namespace

Result<std::string> provider_id(std::string_view runtime_id) {
    if (runtime_id == CODEX) return std::string("codex-runtime");
    if (runtime_id == CLAUDE_CODE) return std::string("claude-code-runtime");
    return fail("Unsupported inference runtime");
}

std::optional<std::string> runtime_id_of(std::string_view provider) {
    if (provider == "codex-runtime") return std::string(CODEX);
    if (provider == "claude-code-runtime") return std::string(CLAUDE_CODE);
    return std::nullopt;
}

std::string_view executable_name(std::string_view runtime_id) {
    return runtime_id == CODEX ? std::string_view("codex") : std::string_view("claude");
}

bool valid_model(std::string_view model_id) {
    if (model_id.empty() || model_id.size() > 200 || model_id.front() == '-') return false;
    if (!unicode::is_valid_utf8(model_id)) return false;
    for (std::size_t pos = 0; pos < model_id.size();) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(model_id, pos, length);
        if (length == 0) return false;
        if (unicode::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        pos += length;
    }
    return true;
}

json::Ordered to_json(const CoreRuntimeProviderOption& option) {
    json::Ordered out = json::Ordered::object();
    out["runtimeId"] = option.runtime_id;
    out["providerId"] = option.provider_id;
    out["label"] = option.label;
    out["installed"] = option.installed;
    out["authenticated"] = option.authenticated;
    out["status"] = option.status;
    out["message"] = option.message;
    json::Ordered models = json::Ordered::array();
    for (const auto& model : option.models) {
        json::Ordered item;
        model_catalog::to_json(item, model);
        models.push_back(std::move(item));
    }
    out["models"] = std::move(models);
    out["modelSource"] = option.model_source;
    out["checkedAt"] = option.checked_at;
    return out;
}

json::Ordered to_json(const CoreRuntimeProviderBinding& binding) {
    json::Ordered out = json::Ordered::object();
    out["runtimeId"] = binding.runtime_id;
    out["modelId"] = binding.model_id;
    out["status"] = binding.status;
    out["verified"] = binding.verified;
    out["observedModel"] = binding.observed_model ? json::Ordered(*binding.observed_model) : json::Ordered(nullptr);
    out["checkedAt"] = binding.checked_at;
    return out;
}

json::Ordered to_json(const CoreRuntimeProviderCatalog& catalog) {
    json::Ordered out = json::Ordered::object();
    out["selected"] = catalog.selected ? to_json(*catalog.selected) : json::Ordered(nullptr);
    json::Ordered runtimes = json::Ordered::array();
    for (const auto& option : catalog.runtimes) runtimes.push_back(to_json(option));
    out["runtimes"] = std::move(runtimes);
    json::Ordered tests = json::Ordered::array();
    for (const auto& test : catalog.live_tests) tests.push_back(to_json(test));
    out["liveTests"] = std::move(tests);
    return out;
}

json::Ordered to_json(const RuntimeSnapshot& snapshot) {
    json::Ordered out = json::Ordered::object();
    out["account_ref"] = snapshot.account_ref;
    out["authority_revision"] = snapshot.authority_revision;
    out["runtime_id"] = snapshot.runtime_id;
    out["principal"] = snapshot.principal;
    out["binding_revision"] = snapshot.binding_revision;
    out["selection_required"] = snapshot.selection_required;
    if (snapshot.native_lane) {
        const auto& lane = *snapshot.native_lane;
        out["native_lane"] = json::Ordered::array({lane[0], lane[1], lane[2]});
    } else {
        out["native_lane"] = nullptr;
    }
    return out;
}

std::string to_text(const json::Ordered& value) {
    auto text = json::write_compact(value);
    return text ? std::move(*text) : std::string();
}

Result<CoreRuntimeProviderOption> read_option(std::string_view text) {
    const json::Value v = TRY(parse_object(text));
    CoreRuntimeProviderOption o;
    o.runtime_id = TRY(text_at(v, "runtimeId"));
    o.provider_id = TRY(text_at(v, "providerId"));
    o.label = TRY(text_at(v, "label"));
    o.installed = TRY(bool_at(v, "installed"));
    o.authenticated = TRY(bool_at(v, "authenticated"));
    o.status = TRY(text_at(v, "status"));
    o.message = TRY(text_at(v, "message"));
    auto models = v.find("models");
    if (models == v.end()) return fail("missing field `models`");
    if (!models->is_array()) return fail("invalid type for `models`, expected a sequence");
    for (const auto& item : *models) o.models.push_back(TRY(model_catalog::provider_model_from_json(item)));
    o.model_source = TRY(text_at(v, "modelSource"));
    o.checked_at = TRY(text_at(v, "checkedAt"));
    return o;
}

Result<CoreRuntimeProviderBinding> read_binding(std::string_view text) {
    const json::Value v = TRY(parse_object(text));
    CoreRuntimeProviderBinding b;
    b.runtime_id = TRY(text_at(v, "runtimeId"));
    b.model_id = TRY(text_at(v, "modelId"));
    b.status = TRY(text_at(v, "status"));
    b.verified = TRY(bool_at(v, "verified"));
    if (auto it = v.find("observedModel"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return fail("invalid type for `observedModel`, expected a string");
        b.observed_model = it->get<std::string>();
    }
    b.checked_at = TRY(text_at(v, "checkedAt"));
    return b;
}

Result<RuntimeSnapshot> read_snapshot(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    json::Value v = std::move(*parsed);
    if (v.is_array()) {
        if (v.size() < 6 || v.size() > 7) return fail("invalid length, expected struct RuntimeSnapshot with 7 elements");
        json::Value object = {{"account_ref", v[0]},      {"authority_revision", v[1]}, {"runtime_id", v[2]},
                              {"principal", v[3]},        {"binding_revision", v[4]},   {"selection_required", v[5]}};
        if (v.size() == 7) object["native_lane"] = v[6];
        v = std::move(object);
    }
    if (!v.is_object()) return fail("invalid type, expected struct RuntimeSnapshot");
    RuntimeSnapshot s;
    s.account_ref = TRY(text_at(v, "account_ref"));
    auto revision = v.find("authority_revision");
    if (revision == v.end()) return fail("missing field `authority_revision`");
    if (revision->is_number_unsigned()) {
        if (revision->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return fail("invalid value for `authority_revision`, expected i64");
        s.authority_revision = static_cast<std::int64_t>(revision->get<std::uint64_t>());
    } else if (revision->is_number_integer()) {
        s.authority_revision = revision->get<std::int64_t>();
    } else {
        return fail("invalid type for `authority_revision`, expected i64");
    }
    s.runtime_id = TRY(text_at(v, "runtime_id"));
    s.principal = TRY(text_at(v, "principal"));
    s.binding_revision = TRY(text_at(v, "binding_revision"));
    s.selection_required = TRY(bool_at(v, "selection_required"));
    if (auto lane = v.find("native_lane"); lane != v.end() && !lane->is_null()) {
        if (!lane->is_array() || lane->size() != 3) return fail("invalid type for `native_lane`, expected three strings");
        std::array<std::string, 3> parts;
        for (std::size_t i = 0; i < 3; ++i) {
            if (!(*lane)[i].is_string()) return fail("invalid type for `native_lane`, expected three strings");
            parts[i] = (*lane)[i].get<std::string>();
        }
        s.native_lane = std::move(parts);
    }
    return s;
}

}  // namespace talix::ruvek::runtime_provider
