#include "ruvek/types/provider_state.h"

namespace talix::ruvek::types {

bool is_verified_status(std::string_view status) {
    return status == "verified" || status == "oauth_connected" || status == "legacy_verified";
}

bool is_ready_for_execution(const RuvekProviderState& state) {
    return state.configured && state.assistant_available && is_verified_status(state.status);
}

void to_json(json::Ordered& out, const RuvekProviderState& v) {
    out = json::Ordered::object();
    out["configured"] = v.configured;
    out["provider"] = v.provider;
    out["method"] = v.method;
    out["status"] = v.status;
    out["assistantAvailable"] = v.assistant_available;
    out["model"] = v.model;
}

void to_display_json(json::Ordered& out, const RuvekProviderState& v) {
    to_json(out, v);
    out["keySource"] = v.key_source.empty() ? json::Ordered(nullptr) : json::Ordered(v.key_source);
    out["keyLabel"] = json::or_null(v.key_label);
    out["missingKey"] = json::or_null(v.missing_key);
    out["unverifiedKey"] = json::or_null(v.unverified_key);
    out["refusedKey"] = json::or_null(v.refused_key);
}

}  // namespace talix::ruvek::types
