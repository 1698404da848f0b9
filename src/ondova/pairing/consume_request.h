// The phone's pairing consume request: its wire record, the normalisation of
// a request body (the current form, the earlier wrapped form and the setup
// code in the query) and the checks run before any pairing row is read.
// Every check passes or returns one "<code>: <sentence>" text, none of which
// repeats the setup code. Pure; any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/identity/documents.h"
#include "ondova/listener/server_info.h"

namespace talix::ondova::pairing {

struct OndovaPairingSessionRecord;

// An Ed25519 device key that is off the curve, encoded non-canonically or of
// small order is refused at pairing: a proof under it shows no private key.
inline constexpr std::string_view WEAK_DEVICE_KEY =
    "invalid_device_metadata: public key is not a usable Ed25519 key";

struct OndovaPairingProof {
    std::string algorithm;
    std::string key_id;
    std::string challenge_id;
    std::string signature;
};
const dispatcher::RecordTable& record_table(const OndovaPairingProof*);

struct OndovaConsumeRequest {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string consume_id;
    std::string account_ref;
    std::string setup_code;
    std::string requested_at;
    identity::OndovaDeviceIdentity device;
    identity::OndovaRuntimeIdentity runtime;
    std::vector<std::string> requested_capabilities;
    std::optional<std::string> peer_callback_url;
    OndovaPairingProof proof;
};
const dispatcher::RecordTable& record_table(const OndovaConsumeRequest*);

using QueryParameters = std::map<std::string, std::string, std::less<>>;

// Normalises a copy of `body` and reads it strictly.
[[nodiscard]] Result<OndovaConsumeRequest> parse_ondova_consume_request(const json::Value& body,
                                                                         const QueryParameters& query);

// 3 to 128 bytes: a lower-case letter, then lower-case letters, digits and
// ".-:_".
[[nodiscard]] bool valid_contract_id(std::string_view text);

[[nodiscard]] Result<void> validate_device_identity(const identity::OndovaDeviceIdentity& device);
[[nodiscard]] Result<void> validate_runtime_identity(const identity::OndovaRuntimeIdentity& runtime);
[[nodiscard]] Result<void> validate_capabilities(const std::vector<std::string>& capabilities);
[[nodiscard]] bool valid_runtime_version(std::string_view version);

// The checks between the strict read and the proof signature, in order:
// protocol, version, message type, id formats, device, runtime, requested
// capabilities, their subset of the runtime's, and the proof's key binding.
[[nodiscard]] Result<void> check_consume_request(const OndovaConsumeRequest& request);

// The normalised callback base URL, none for no callback.
[[nodiscard]] Result<std::optional<std::string>> validate_peer_callback_url(
    const std::optional<std::string>& callback, const listener::OndovaPairingServerInfo& server);

// requestedAt within [created - 300 s, min(now + 300 s, expiry)], bounds
// inclusive, compared as instants.
[[nodiscard]] Result<void> validate_consume_request_time(std::string_view requested_at,
                                                         const OndovaPairingSessionRecord& bootstrap,
                                                         std::chrono::system_clock::time_point now);

// The object the phone signs for its proof of key possession.
[[nodiscard]] json::Value consume_proof_material(const OndovaConsumeRequest& request);

}  // namespace talix::ondova::pairing
