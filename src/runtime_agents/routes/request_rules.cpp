#include "runtime_agents/routes/request_rules.h"

#include "runtime_agents/store.h"

namespace talix::runtime_agents::routes {

namespace {

ApiError missing_member(std::string_view name) {
    return ApiError::invalid("The request is missing " + std::string(name) + ".");
}

bool wire_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

const json::Value* string_member(const json::Value& body, std::string_view name) {
    if (!body.is_object()) return nullptr;
    const auto found = body.find(name);
    if (found == body.end() || !found->is_string()) return nullptr;
    return &*found;
}

}  // namespace

ApiError storage(std::string_view) { return ApiError::busy(STORAGE_MESSAGE); }

ApiResult<std::string> wire_id(const json::Value& body, std::string_view name) {
    const json::Value* member = string_member(body, name);
    if (member == nullptr) return std::unexpected(missing_member(name));
    const std::string& text = member->get_ref<const std::string&>();
    bool valid = !text.empty() && text.size() <= WIRE_ID_LIMIT;
    for (const char c : text) valid = valid && wire_id_byte(c);
    if (!valid) return std::unexpected(ApiError::invalid("The request's " + std::string(name) + " is not valid."));
    return text;
}

ApiResult<std::string> body_str(const json::Value& body, std::string_view name) {
    const json::Value* member = string_member(body, name);
    if (member == nullptr) return std::unexpected(missing_member(name));
    return member->get<std::string>();
}

ApiResult<std::string> agent_id(const json::Value& body) {
    auto id = body_str(body, "agentId");
    if (!id) return id;
    if (!store::valid_agent_id(*id)) return std::unexpected(ApiError::make(404, "agent_not_found", NO_SUCH_AGENT));
    return id;
}

}  // namespace talix::runtime_agents::routes
