// The memory state's continuity events as the owner-signed bridge frame
// publishes them: this installation's events only, each signed by the memory
// state for the place the frame gives it. Kept apart from memory_bridge.h so
// that the state's callers do not include the memory hooks. The caller's
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "memory/hooks/continuity_event.h"
#include "ondova/continuity_bridge.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::ondova::memory_bridge {

class MemoryEventDomain final : public bridge::OwnerSignedDomain {
public:
    // `events` in the memory store's order; the state and text references
    // outlive the domain. The signer's key is read at the first signing.
    // Only what publishing asks of an event is kept (the memory state signs
    // it by its id), so a domain over a long backlog stays small.
    MemoryEventDomain(memory::commands::MemoryCommandState& memory, bridge::BridgeSigner signing,
                      std::string account_ref, std::string stream_id,
                      std::vector<memory::hooks::MemoryContinuityEvent> events);

    std::size_t size() const override { return m_events.size(); }
    std::optional<std::string> event_id(std::size_t index) const override;
    Result<std::string> signed_envelope(std::size_t index, const bridge::OwnerSignedPlace& place) override;

    // The same candidates, signed by `signing` from then on: the rest of a
    // run that goes on past its caller (the re-publish of a backlog).
    [[nodiscard]] std::unique_ptr<MemoryEventDomain> continued(bridge::BridgeSigner signing) &&;

private:
    struct Candidate {
        std::string event_id;
        std::string entity_id;
        bool own = false;  // made by this installation
    };

    memory::commands::MemoryCommandState& m_memory;
    bridge::BridgeSigner m_signing;
    std::string m_account_ref;
    std::string m_stream_id;
    std::vector<Candidate> m_events;
};

}  // namespace talix::ondova::memory_bridge
