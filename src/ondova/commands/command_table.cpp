#include "ondova/commands/command_table.h"

#include "dispatcher/lanes.h"
#include "ondova/artifacts/commands.h"
#include "ondova/communications/pairing_commands.h"
#include "ondova/communications/sync_commands.h"
#include "ondova/export/commands.h"
#include "ondova/listener/serve_setup.h"
#include "ondova/messages/outbox.h"
#include "ondova/messages/queue.h"
#include "ondova/pairing/peer_error.h"
#include "ondova/pairing/revocation.h"

namespace talix::ondova::commands {

dispatcher::CommandTable command_table() {
    using namespace dispatcher;
    namespace link = communications;
    return {
        command<&link::create_ondova_pairing_session>("create_ondova_pairing_session", on_lane(PAIRING_LANE)),
        command<&link::create_ondova_pairing_session>("refresh_ondova_pairing_session", on_lane(PAIRING_LANE)),
        command<&link::read_ondova_pairing_session>("read_ondova_pairing_session", on_lane(LISTENER_LANE)),
        command<&link::read_ondova_pairing_device_state>("read_ondova_pairing_device_state", on_lane(LISTENER_LANE)),
        command<&link::force_repair_ondova_pairing>("force_repair_ondova_pairing", on_lane(PAIRING_LANE),
                                                    arg<pairing::ForceRepairOndovaPairingInput>("input")),
        command<&link::pair_ondova_member>("pair_ondova_member", on_blocking_pool, arg<std::string>("memberId")),
        command<&link::unpair_ondova_member>("unpair_ondova_member", on_blocking_pool, arg<std::string>("memberId")),
        command<&link::read_ondova_sync_readiness>("read_ondova_sync_readiness", on_lane(LISTENER_LANE)),
        command<&link::read_ondova_sync_state_summary>("read_ondova_sync_state_summary", on_blocking_pool),
        command<&link::trigger_ondova_sync_now>("trigger_ondova_sync_now", on_lane(DOORBELL_LANE)),
        command<&link::read_ondova_sync_events>("read_ondova_sync_events", on_blocking_pool),
        command<&link::import_ondova_sync_payload>("import_ondova_sync_payload", on_blocking_pool,
                                                   arg<identity::OndovaSyncImportPayload>("payload")),
        command<&link::export_ondova_agent_context_folders>("export_ondova_agent_context_folders",
                                                            on_lane(EXPORT_LANE)),
        command<&link::read_ondova_export_status>("read_ondova_export_status", on_blocking_pool),
        command<&link::read_ondova_member_export_selection>("read_ondova_member_export_selection", on_blocking_pool),
        command<&listener::configure_ondova_tailscale_serve>("configure_ondova_tailscale_serve",
                                                             on_lane(TRANSPORT_LANE)),
        command<&pairing::revoke_ondova_trusted_device>("revoke_ondova_trusted_device", on_lane(PAIRING_LANE),
                                                        arg<std::string>("deviceId")),
        command<&pairing::clear_ondova_peer_error>("clear_ondova_peer_error"),
        command<&messages::read_ondova_messages_snapshot>("read_ondova_messages_snapshot", on_blocking_pool),
        command<&messages::read_ondova_messages_conversation>("read_ondova_messages_conversation", on_blocking_pool,
                                                              arg<std::string>("conversationId")),
        command<&messages::create_ondova_messages_conversation>(
            "create_ondova_messages_conversation", on_lane(MESSAGES_LANE), arg<std::string>("agentId"),
            optional_arg<std::string>("title"), arg<std::string>("idempotencyKey"),
            arg<std::string>("expectedAccountRef")),
        command<&messages::queue_ondova_messages_outbound>("queue_ondova_messages_outbound", on_lane(MESSAGES_LANE),
                                                           arg<messages::OndovaOutboundMessageInput>("input")),
        command<&messages::retry_ondova_messages_outbox>("retry_ondova_messages_outbox", on_lane(MESSAGES_LANE),
                                                         arg<std::string>("eventId")),
        command<&messages::retry_ondova_message_execution>("retry_ondova_message_execution", on_lane(MESSAGES_LANE),
                                                           arg<std::string>("eventId")),
        command<&link::reset_ondova_continuity_stream_baseline>(
            "reset_ondova_continuity_stream_baseline", on_lane(CONTINUITY_LEDGER_LANE),
            arg<ledger::ResetOndovaContinuityStreamBaselineInput>("input")),
        // Read from memory alone, so the page can ask while the reset runs.
        command<&link::read_ondova_stream_reset_progress>("read_ondova_stream_reset_progress"),
        command<&artifacts::mutate_artifact_record_command>("mutate_artifact_record", on_lane(lanes::ARTIFACTS),
                                                            arg<talix::artifacts::ArtifactWriteRequest>("request")),
        command<&artifacts::tombstone_artifact_and_queue_command>(
            "tombstone_artifact_and_queue", on_lane(lanes::ARTIFACTS), arg<std::string>("artifactId"),
            arg<std::int64_t>("expectedRevision")),
        command<&artifacts::resolve_artifact_conflict_command>(
            "resolve_artifact_conflict", on_lane(lanes::ARTIFACTS),
            arg<artifacts::ArtifactConflictResolutionInput>("input")),
        command<&artifacts::write_artifact_record_command>("write_artifact_record", on_lane(lanes::ARTIFACTS),
                                                           arg<talix::artifacts::ArtifactWriteRequest>("request")),
        command<&artifacts::tombstone_artifact_record_command>(
            "tombstone_artifact_record", on_lane(lanes::ARTIFACTS), arg<std::string>("artifactId"),
            arg<std::int64_t>("expectedRevision")),
    };
}

}  // namespace talix::ondova::commands
