#include "runtime_permissions/live_update.h"

#include <mutex>

namespace talix::runtime_permissions {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<CodexLiveControlTransport> transport;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

const json::Value* at_pointer(const json::Value& value, const char* pointer) {
    const json::Value::json_pointer p(pointer);
    return value.contains(p) ? &value.at(p) : nullptr;
}

}  // namespace

std::shared_ptr<CodexLiveControlTransport> codex_live_transport() {
    std::lock_guard lock(slot().mutex);
    return slot().transport;
}

void set_codex_live_control_transport(std::shared_ptr<CodexLiveControlTransport> transport) {
    std::lock_guard lock(slot().mutex);
    slot().transport = std::move(transport);
}

std::optional<json::Value> codex_live_request_payload(std::string_view thread_id,
                                                      const RuntimePermissionChange& change) {
    const auto* codex = std::get_if<CodexChange>(&change);
    if (!codex) return std::nullopt;
    json::Value params = json::Value::object();
    if (codex->approval_policy) params["approvalPolicy"] = *codex->approval_policy;
    if (codex->approvals_reviewer) params["approvalsReviewer"] = *codex->approvals_reviewer;
    if (codex->sandbox_mode) {
        const std::string& mode = *codex->sandbox_mode;
        const char* type = mode == "read-only"            ? "readOnly"
                           : mode == "workspace-write"    ? "workspaceWrite"
                           : mode == "danger-full-access" ? "dangerFullAccess"
                                                          : nullptr;
        if (type) params["sandboxPolicy"] = json::Value{{"type", type}};
    }
    params["threadId"] = std::string(thread_id);
    return params;
}

Result<CodexLiveControlAudit> apply_codex_live_thread_settings(CodexLiveControlTransport& transport,
                                                              std::string_view thread_id,
                                                              const RuntimePermissionChange& change) {
    auto params = codex_live_request_payload(thread_id, change);
    if (!params) return fail("The Codex live control request did not include any settings to apply.");
    auto answer = TRY(transport.request("thread/settings/update", *params));

    CodexLiveControlAudit audit;
    audit.thread_id = std::string(thread_id);
    audit.requested = *params;
    const json::Value* settings = at_pointer(answer, "/result/thread");
    if (!settings) settings = at_pointer(answer, "/result");
    bool matches = settings != nullptr;
    if (settings) {
        audit.readback = *settings;
        for (const char* key : {"approvalPolicy", "approvalsReviewer"}) {
            if (!params->contains(key)) continue;
            matches = matches && settings->is_object() && settings->contains(key) && (*settings)[key] == (*params)[key];
        }
        if (params->contains("sandboxPolicy")) {
            const json::Value* type = at_pointer(*settings, "/sandbox/type");
            if (!type) type = at_pointer(*settings, "/sandboxPolicy/type");
            matches = matches && type && type->is_string() && *type == (*params)["sandboxPolicy"]["type"];
        }
    }
    audit.matches = matches;
    audit.outcome = matches ? CodexLiveControlOutcome::applied_and_verified : CodexLiveControlOutcome::failed;
    audit.detail = matches ? "Codex thread/settings/update read back the requested parent settings."
                           : "Codex thread/settings/update completed but the parent settings did not match the request.";
    return audit;
}

}  // namespace talix::runtime_permissions
