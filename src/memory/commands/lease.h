// The memory account lease: a piece of a caller's work run while the
// account cannot change and no other memory operation can run, with the
// bound session in hand. The lease takes the transition lock and the memory
// session lock (active-session access) for the whole closure; the closure
// may take its own lock after them, and must not call back into the state
// (it uses the lease instead). A lease exists only while its closure runs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "memory/commands/session.h"
#include "memory/commands/state.h"
#include "memory/node/capture.h"
#include "memory/types/writes.h"

namespace talix::memory::commands {

// The text with white space removed from both ends; "ruvek" when nothing is
// left.
[[nodiscard]] std::string normalized_agent_id(std::string_view agent_id);

// The node capture input of one message for the bound session: the
// account, the owner's device and runtime ids, the normalized agent id and
// the capture time.
[[nodiscard]] node::NodeCaptureInput node_capture_input(const MemoryCommandSession& session,
                                                        std::string_view agent_id, std::string conversation_id,
                                                        std::optional<std::string> message_id,
                                                        std::optional<std::string> project_id,
                                                        std::string source_kind, std::string text,
                                                        std::vector<std::string> tags, std::string captured_at);

class MemoryAccountLease {
public:
    MemoryAccountLease(const MemoryAccountLease&) = delete;
    MemoryAccountLease& operator=(const MemoryAccountLease&) = delete;

    MemoryCommandSession& session() const noexcept { return m_session; }
    const std::optional<std::filesystem::path>& artifact_workspace_root() const noexcept {
        return m_artifact_workspace_root;
    }

    // Tier-1 capture of one message into the leased account's memory.
    [[nodiscard]] Result<node::NodeCaptureResult> capture_node(std::string_view agent_id, std::string conversation_id,
                                                               std::optional<std::string> message_id,
                                                               std::optional<std::string> project_id,
                                                               std::string source_kind, std::string text,
                                                               std::vector<std::string> tags) const;
    // The record write of the interface, on the leased session.
    [[nodiscard]] Result<types::MemoryWriteOutcome> write_record(const types::MemoryRecordMutation& mutation) const;

private:
    template <class F>
    friend auto with_account_lease(MemoryCommandState& state, F&& closure)
        -> std::invoke_result_t<F&, MemoryAccountLease&>;

    MemoryAccountLease(MemoryCommandSession& session, const std::optional<std::filesystem::path>& root) noexcept
        : m_session(session), m_artifact_workspace_root(root) {}

    MemoryCommandSession& m_session;
    const std::optional<std::filesystem::path>& m_artifact_workspace_root;
};

// Runs `closure(lease)` (returning a Result) under active-session access and
// returns its result unchanged; the closure is not called when the access is
// refused. Nothing is checked again after it, nor undone when it fails.
template <class F>
auto with_account_lease(MemoryCommandState& state, F&& closure) -> std::invoke_result_t<F&, MemoryAccountLease&> {
    return state.with_active_session([&](MemoryCommandSession& session) {
        MemoryAccountLease lease(session, state.artifact_workspace_root());
        return std::invoke(closure, lease);
    });
}

}  // namespace talix::memory::commands
