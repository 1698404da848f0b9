// The screens of neighbouring modules that the continuity gate calls. Six
// are whole here: the credential-shaped key screen of the sync routes, the
// inbound Velmarr screen, the Velmarr member validator (velmarr_events.h),
// the agents domain's rule and the vault metadata screens (vault/sync). The
// member validator of the work-event domain arrives with its bridge; until
// then it refuses every event of its domain with one sentence, so nothing of
// that domain is stored unchecked (the bridge re-applies stored events once
// it exists). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::routes {

inline constexpr std::string_view CREDENTIAL_SHAPED_KEYS = "invalid_wire_payload: credential-shaped keys are forbidden";

// Walks `value`: an object whose "domain" is the string "vault.metadata" goes
// to the vault metadata screen; in any other object each member name, reduced
// to its ASCII letters and digits and lower-cased, is refused when it looks
// like a credential; then its value is walked in turn. Scalars pass.
[[nodiscard]] Result<void> reject_credential_shaped_wire_keys(const json::Value& value);

}  // namespace talix::ondova::routes

namespace talix::ondova::velmarr_bridge {

// Envelopes of other domains pass. A "velmarr" envelope must come from the
// phone ("ondova") with one of the four phone-authored event types, and a
// thread upsert may not name a desktop session.
[[nodiscard]] Result<void> validate_inbound_velmarr_event(const ledger::ContinuityEventEnvelope& envelope);

// The member rules of the seven Velmarr event types (velmarr_events.h);
// other domains pass.
[[nodiscard]] Result<void> validate_velmarr_continuity_event(const ledger::ContinuityEventEnvelope& envelope);

}  // namespace talix::ondova::velmarr_bridge

namespace talix::ondova::zurirorer_bridge {

// The event-level rule of one "work.event.appended" envelope, its twelve
// checks in order (zurirorer_events.cpp); the first that fails gives its
// sentence.
[[nodiscard]] Result<void> validate_zurirorer_continuity_event(const ledger::ContinuityEventEnvelope& envelope);

}  // namespace talix::ondova::zurirorer_bridge

namespace talix::ondova::agents_bridge {

inline constexpr std::string_view AGENTS_DOMAIN = "contacts.agents";
inline constexpr std::string_view AGENT_UPSERTED = "agent.upserted";
inline constexpr std::string_view AGENT_CUSTOMIZED = "agent.customized";
inline constexpr std::string_view AGENT_DELETED = "agent.deleted";

// "agent." followed by the agent id; an id that already begins with
// "agent." is its own entity id.
[[nodiscard]] std::string agent_entity_id(std::string_view agent_id);

// The member's trimmed text when `data` is an object whose member is a
// string with something besides white space; none otherwise.
[[nodiscard]] std::optional<std::string> optional_data_string(const json::Value* data, std::string_view member);
// As optional_data_string, or "continuity agent requires payload.data.{member}".
[[nodiscard]] Result<std::string> required_data_string(const json::Value& data, std::string_view member);

// The agents domain's rule for one envelope, every check in a fixed order;
// the first that fails gives its sentence. The push gate calls it for every
// "contacts.agents" envelope whose event type begins with "agent.", and
// the bridge's ingestion again.
[[nodiscard]] Result<void> validate_agent_continuity_event(const ledger::ContinuityEventEnvelope& envelope);

}  // namespace talix::ondova::agents_bridge

namespace talix::vault {

// "vault_sync_event_domain_invalid" for another domain; a vault event is
// converted for the pushing account and device and its projection checked
// (a vault index event passes once its payload does).
[[nodiscard]] Result<void> validate_vault_continuity_event_for_append(const ondova::ledger::ContinuityEventEnvelope& envelope,
                                                                      std::string_view account_ref,
                                                                      std::string_view trusted_device_id);
// The vault metadata wire-payload screen (vault/sync/events.h).
[[nodiscard]] Result<void> validate_vault_wire_payload(const json::Value& object);

}  // namespace talix::vault
