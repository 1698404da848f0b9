// The live update of a running Codex parent thread: the process-wide slot of
// a transport to a Codex app-server, the "thread/settings/update" request a
// Codex change becomes, and the read-back of its answer. Nothing in the
// program registers a transport, so the slot stays empty and no running
// thread is ever changed; the rest is ready for one. Any thread; the request
// runs on the caller's thread outside the slot's lock.
//
// Lock order: the slot's mutex is a leaf (nothing is called under it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "runtime_permissions/change.h"
#include "runtime_permissions/service.h"

namespace talix::runtime_permissions {

class CodexLiveControlTransport {
public:
    virtual ~CodexLiveControlTransport() = default;
    // Sends one JSON-RPC request and returns the whole response message.
    [[nodiscard]] virtual Result<json::Value> request(std::string_view method, json::Value params) = 0;
};

// The slot's content, or none.
std::shared_ptr<CodexLiveControlTransport> codex_live_transport();
void set_codex_live_control_transport(std::shared_ptr<CodexLiveControlTransport> transport);

// approvalPolicy, approvalsReviewer, sandboxPolicy {type}, threadId; none for
// a Claude Code change.
std::optional<json::Value> codex_live_request_payload(std::string_view thread_id,
                                                      const RuntimePermissionChange& change);

// Sends the payload and compares what the thread reports back with what was
// asked; a transport error is returned unchanged.
[[nodiscard]] Result<CodexLiveControlAudit> apply_codex_live_thread_settings(CodexLiveControlTransport& transport,
                                                                            std::string_view thread_id,
                                                                            const RuntimePermissionChange& change);

}  // namespace talix::runtime_permissions
