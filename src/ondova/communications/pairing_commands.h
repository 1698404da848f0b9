// The phone-link commands that pair: a new pairing session (its setup code
// and QR), the current session and the device state, the forced repair of a
// broken pairing, and pairing or unpairing an imported agent for the export.
// Each begins with the workspace prologue; all but the member commands make
// sure the continuity listener runs first, which on first use can take many
// seconds, so the command table keeps them off the main thread. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ondova/export/selection.h"
#include "ondova/pairing/force_repair.h"
#include "ondova/sync/replies.h"

namespace talix::ondova::communications {

inline constexpr std::string_view MEMBER_ID_INVALID =
    "Ondova member id must be a non-empty identifier of at most 128 characters";
inline constexpr std::size_t MAX_MEMBER_ID_BYTES = 128;

// The answer of read_ondova_pairing_session, members in this order.
struct OndovaPairingSessionResponse {
    std::optional<json::Ordered> session;            // OndovaPairingSession
    json::Ordered server = json::Ordered::object();  // OndovaPairingServerPublic
    std::string pairing_status;
    std::vector<identity::OndovaPairedDevice> paired_devices;
    std::string updated_at;
};
void to_json(json::Ordered& out, const OndovaPairingSessionResponse& reply);

// A new single-use bootstrap for the signed-in account, as the session a QR
// shows; the snapshot files are rewritten after it. Also the answer of
// refresh_ondova_pairing_session.
[[nodiscard]] Result<json::Ordered> create_ondova_pairing_session();
[[nodiscard]] Result<OndovaPairingSessionResponse> read_ondova_pairing_session();
[[nodiscard]] Result<identity::OndovaDeviceState> read_ondova_pairing_device_state();
// Revokes the phone (typed RESET) and answers the ten-member receipt with the
// new session; the snapshot files are rewritten after it.
[[nodiscard]] Result<json::Ordered> force_repair_ondova_pairing(const pairing::ForceRepairOndovaPairingInput& input);

// Trimmed of Unicode white space, 1 to 128 bytes, no C0, DEL or C1 control.
[[nodiscard]] Result<std::string> validate_ondova_member_id(std::string_view member_id);

// Add or remove one member of the export selection. The stored selection is
// read and the new one written in one BEGIN IMMEDIATE transaction, so two
// overlapping calls never lose each other's change. With nothing stored,
// pairing starts from no member and unpairing from every imported agent.
[[nodiscard]] Result<OndovaMemberExportSelection> pair_ondova_member(const std::string& member_id);
[[nodiscard]] Result<OndovaMemberExportSelection> unpair_ondova_member(const std::string& member_id);

}  // namespace talix::ondova::communications
