#include "ruvek/model_catalog/provider_model.h"

#include <algorithm>

namespace talix::ruvek::model_catalog {

ProviderModel ProviderModel::discovered(std::string model_id, std::string label,
                                        std::string auth_mode) {
    ProviderModel m;
    m.model_id = std::move(model_id);
    m.label = std::move(label);
    m.supported_auth_modes = {std::move(auth_mode)};
    m.is_default = false;
    m.selectable = true;
    m.execution_ready = false;
    m.source = SOURCE_NETWORK;
    return m;
}

bool ProviderModel::supports(std::string_view auth_mode) const {
    return std::find(supported_auth_modes.begin(), supported_auth_modes.end(), auth_mode) !=
           supported_auth_modes.end();
}

void to_json(json::Ordered& out, const ProviderModel& m) {
    out = json::Ordered::object();
    out["modelId"] = m.model_id;
    out["label"] = m.label;
    out["supportedAuthModes"] = m.supported_auth_modes;
    out["isDefault"] = m.is_default;
    out["selectable"] = m.selectable;
    out["executionReady"] = m.execution_ready;
    out["source"] = m.source;
    if (m.discovered_at) out["discoveredAt"] = *m.discovered_at;
    if (m.origin) out["origin"] = *m.origin;
}

namespace {

Result<std::string> text_member(const json::Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return fail(std::string("ProviderModel is missing `") + key + "`");
    if (!it->is_string()) return fail(std::string("ProviderModel `") + key + "` must be a string");
    return it->get<std::string>();
}

Result<bool> bool_member(const json::Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return fail(std::string("ProviderModel is missing `") + key + "`");
    if (!it->is_boolean()) return fail(std::string("ProviderModel `") + key + "` must be a boolean");
    return it->get<bool>();
}

Result<std::optional<std::string>> optional_text(const json::Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(std::string("ProviderModel `") + key + "` must be a string or null");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<ProviderModel> provider_model_from_json(const json::Value& v) {
    if (!v.is_object()) return fail("ProviderModel must be a JSON object");
    ProviderModel m;
    m.model_id = TRY(text_member(v, "modelId"));
    m.label = TRY(text_member(v, "label"));
    auto modes = v.find("supportedAuthModes");
    if (modes == v.end()) return fail("ProviderModel is missing `supportedAuthModes`");
    if (!modes->is_array()) return fail("ProviderModel `supportedAuthModes` must be a list of strings");
    for (const auto& mode : *modes) {
        if (!mode.is_string()) return fail("ProviderModel `supportedAuthModes` must be a list of strings");
        m.supported_auth_modes.push_back(mode.get<std::string>());
    }
    m.is_default = TRY(bool_member(v, "isDefault"));
    m.selectable = TRY(bool_member(v, "selectable"));
    m.execution_ready = TRY(bool_member(v, "executionReady"));
    m.source = TRY(text_member(v, "source"));
    if (m.source != SOURCE_STATIC && m.source != SOURCE_NETWORK && m.source != SOURCE_CACHE)
        return fail("ProviderModel `source` must be \"static\", \"network\" or \"cache\"");
    m.discovered_at = TRY(optional_text(v, "discoveredAt"));
    m.origin = TRY(optional_text(v, "origin"));
    return m;
}

}  // namespace talix::ruvek::model_catalog
