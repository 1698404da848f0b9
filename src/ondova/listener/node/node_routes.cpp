#include "ondova/listener/node/node_routes.h"

#include <algorithm>
#include <mutex>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "crypto/sha256.h"
#include "dispatcher/record_codec.h"
#include "memory/commands/authority.h"
#include "memory/node/text_safety.h"
#include "native_lanes/tier2_drain.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/node_frame.h"

namespace talix::ondova::listener::node {

namespace {

std::mutex& drain_starter_mutex() {
    static std::mutex mutex;
    return mutex;
}

Tier2DrainStarter& drain_starter_cell() {
    static Tier2DrainStarter starter;
    return starter;
}

void start_tier2_drain(std::string_view owner) {
    Tier2DrainStarter starter;
    {
        std::lock_guard lock(drain_starter_mutex());
        starter = drain_starter_cell();
    }
    if (starter)
        starter(owner);
    else
        native_lanes::spawn_account_node_tier2_drain(owner);
}

}  // namespace

void set_node_tier2_drain_starter(Tier2DrainStarter starter) {
    std::lock_guard lock(drain_starter_mutex());
    drain_starter_cell() = std::move(starter);
}

std::string derived_node_message_ref(std::string_view conversation_ref, std::size_t position,
                                     std::string_view stored_text) {
    const std::string material =
        std::string(conversation_ref) + ":" + std::to_string(position) + ":" + std::string(stored_text);
    return "external-message-" + talix::crypto::sha256_hex(material).substr(0, 24);
}

std::string node_tier2_message_id(std::string_view key_id, std::string_view conversation_ref,
                                  std::string_view message_ref) {
    const std::string material =
        std::string(key_id) + ":" + std::string(conversation_ref) + ":" + std::string(message_ref);
    return "external-activity-" + memory::node::stable_id(material).substr(0, 24);
}

Result<RouteReply> route_node_context_request(const HttpRequest& request) {
    auto reply = TRY(run_node_route_frame(
        request.headers, {scope::NODE_WRITE, true}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            const ValidatedNodeContext context = TRY(read_node_context_body(request.body));
            std::size_t immediate = 0;
            for (std::size_t position = 0; position < context.messages.size(); ++position) {
                const ValidatedNodeContextMessage& message = context.messages[position];
                const std::string stored = memory::node::stored_memory_text(message.text, MAX_CONTEXT_MESSAGE_CHARS);
                const std::string message_ref = message.message_ref
                                                    ? *message.message_ref
                                                    : derived_node_message_ref(context.conversation_ref, position,
                                                                               stored);
                const auto captured = TRY(memory::commands::capture_external_node_under_authority(
                    *frame.memory, frame.authority.owner_account_ref, frame.key.agent_id, context.conversation_ref,
                    message_ref, context.project_id, stored));
                if (captured.status == memory::node::NodeCaptureStatus::Captured) ++immediate;
                memory::node::Tier2Message tier2;
                tier2.activity_id = node_tier2_message_id(frame.key.key_id, context.conversation_ref, message_ref);
                tier2.role = "agent";
                tier2.project_id = context.project_id.value_or("");
                tier2.agent_id = frame.key.agent_id;
                tier2.conversation_id = context.conversation_ref;
                tier2.content = stored;
                tier2.source_message_id = message_ref;
                TRY(memory::commands::enqueue_tier2_under_authority(*frame.memory, frame.authority.owner_account_ref,
                                                                    tier2));
            }
            // The drain starts after the authority re-check and before the
            // receipt; the frame re-checks after this operation, so the
            // check is made here first.
            TRY(accounts::authority::assert_unchanged(frame.db, frame.authority));
            start_tier2_drain(frame.authority.owner_account_ref);
            NodeOperationOutcome out{202, json::Value::object(), "node.context", "accepted",
                                     "node_context_validated_and_queued"};
            out.reply["acceptedCount"] = context.messages.size();
            out.reply["immediateCandidateCount"] = immediate;
            out.reply["queuedCount"] = context.messages.size();
            out.reply["rejectedCount"] = 0;
            return out;
        }));
    return reply;
}

Result<RouteReply> route_node_card_request(const HeaderMap& headers, const QueryMap& query) {
    const std::string q = TRY(read_node_card_query(query));
    return run_node_route_frame(
        headers, {scope::NODE_READ, true}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            memory::node::ContextCardRequest card;
            card.agent_id = frame.key.agent_id;
            card.agent_name = frame.key.label;
            card.runtime_kind = "external_agent_key";
            card.conversation_id = "external-card:" + frame.key.agent_id;
            card.query = memory::node::safe_memory_text(q, MAX_CARD_QUERY_CHARS);
            card.provider_source = "local_talix_node";
            card.provider_compute_status = "local_only";
            card.provider_compute_model = "";
            card.occurred_at = now_rfc3339();
            card.max_facts = CARD_FACT_LIMIT;
            card.max_chars = CARD_CHAR_BUDGET;
            card.provider_compute_attempted = false;
            auto built = TRY(memory::commands::build_context_card_under_authority(
                *frame.memory, frame.authority.owner_account_ref, card));
            NodeOperationOutcome out{200, json::Value::object(), "node.card", "read",
                                     "node_card_bounded_and_redacted"};
            out.reply["card"] = built.card;
            out.reply["factCount"] = std::min(built.selected.size(), CARD_FACT_LIMIT);
            return out;
        });
}

Result<RouteReply> route_node_health_request(const HeaderMap& headers) {
    return run_node_route_frame(
        headers, {scope::NODE_HEALTH, true}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            auto counts =
                TRY(memory::commands::node_counts_under_authority(*frame.memory, frame.authority.owner_account_ref));
            NodeOperationOutcome out{200, json::Value::object(), "node.health", "read", "node_health_counts_read"};
            out.reply["keyValid"] = true;
            out.reply["agentId"] = frame.key.agent_id;
            out.reply["counts"] = dispatcher::to_plain(counts);
            return out;
        });
}

}  // namespace talix::ondova::listener::node
