#include "ondova/listener/node/brain_routes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "background/runtime_usage.h"
#include "common/ids.h"
#include "dispatcher/record_codec.h"
#include "memory/commands/authority.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/node/node_auth.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/node_frame.h"

namespace talix::ondova::listener::node {

namespace {

std::mutex& usage_source_mutex() {
    static std::mutex mutex;
    return mutex;
}

UsageSource& usage_source_cell() {
    static UsageSource source;
    return source;
}

UsageSource current_usage_source() {
    std::lock_guard lock(usage_source_mutex());
    if (usage_source_cell()) return usage_source_cell();
    return [] { return runtime_usage::run(false); };
}

std::string provenance_word(const memory::brain::ValidatedBrainContribution& c) {
    return c.agent_inferred ? "agent_inferred" : "owner_stated";
}

json::Value brain_reply(const vault::AuthenticatedNodeAgentKey& key) {
    json::Value reply = json::Value::object();
    reply["agentId"] = key.agent_id;
    reply["sensitivePolicy"] = std::string(SENSITIVE_POLICY);
    return reply;
}

}  // namespace

void set_brain_usage_source(UsageSource source) {
    std::lock_guard lock(usage_source_mutex());
    usage_source_cell() = std::move(source);
}

json::Value usage_within(const UsageSource& source, std::chrono::milliseconds deadline) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<json::Value> report;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, source] {
            std::optional<json::Value> report;
            try {
                auto answered = source();
                if (answered) report = std::move(*answered);
            } catch (...) {
                // A collector that throws counts as one that failed.
            }
            std::lock_guard lock(shared->mutex);
            shared->report = std::move(report);
            shared->finished = true;
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, deadline, [&] { return shared->finished; })) return nullptr;
    if (!shared->report) return nullptr;
    return std::move(*shared->report);
}

Result<void> PairedBrainContributeSink::queue(const second_brain::review::ReviewTurn& turn,
                                              const second_brain::review::ReviewClaim&) {
    memory::node::Tier2Message message;
    message.activity_id = turn.message_id;
    message.role = turn.role;
    message.agent_id = m_agent_id;
    message.conversation_id = turn.conversation_id;
    message.content = turn.text;
    message.occurred_at = turn.occurred_at;
    message.source_message_id = turn.message_id;
    TRY(memory::commands::enqueue_tier2_under_authority(m_memory, m_owner_account_ref, message));
    return {};
}

Result<RouteReply> route_brain_read_request(std::string_view bind_host, const HttpRequest& request) {
    TRY(check_brain_loopback(bind_host));
    return run_node_route_frame(
        request.headers, {scope::BRAIN_READ, true}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            const std::string memory_id = TRY(read_brain_read_body(request.body));
            auto read = TRY(memory::commands::brain_read_under_authority(
                *frame.memory, frame.authority.owner_account_ref, memory_id));
            NodeOperationOutcome out{200, brain_reply(frame.key), "brain.read", "read", {}};
            const bool found = read.record.has_value();
            const bool withheld = !found && read.withheld_sensitive;
            out.reply["memoryId"] = read.memory_id;
            out.reply["found"] = found;
            out.reply["record"] = found ? dispatcher::to_plain(*read.record) : json::Value(nullptr);
            out.reply["withheldSensitiveCount"] = withheld ? 1 : 0;
            out.reply["heldOnDesktop"] = withheld;
            out.detail = found      ? "brain_read_standard_record_returned"
                         : withheld ? "brain_read_withheld_sensitive"
                                    : "brain_read_not_found";
            return out;
        });
}

Result<RouteReply> route_brain_search_request(std::string_view bind_host, const HttpRequest& request) {
    TRY(check_brain_loopback(bind_host));
    return run_node_route_frame(
        request.headers, {scope::BRAIN_SEARCH, true}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            const BrainSearchBody body = TRY(read_brain_search_body(request.body));
            auto found = TRY(memory::commands::brain_search_under_authority(
                *frame.memory, frame.authority.owner_account_ref, body.query, body.limit));
            NodeOperationOutcome out{200, brain_reply(frame.key), "brain.search", "read", {}};
            json::Value matches = json::Value::array();
            for (const auto& match : found.matches) matches.push_back(dispatcher::to_plain(match));
            out.reply["matches"] = std::move(matches);
            out.reply["matchCount"] = found.matches.size();
            out.reply["totalStandardMatches"] = found.total_standard_matches;
            out.reply["withheldSensitiveCount"] = found.withheld_sensitive_count;
            out.detail = "brain_search_matches_" + std::to_string(found.matches.size()) + "_withheld_" +
                         std::to_string(found.withheld_sensitive_count);
            return out;
        });
}

Result<RouteReply> route_brain_status_request(std::string_view bind_host, const HeaderMap& headers) {
    TRY(check_brain_loopback(bind_host));
    auto reply = TRY(run_node_route_frame(
        headers, {scope::BRAIN_READ, true}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            auto status =
                TRY(memory::commands::brain_status_under_authority(*frame.memory, frame.authority.owner_account_ref));
            NodeOperationOutcome out{200, brain_reply(frame.key), "brain.status", "read", {}};
            out.reply["scopes"] = frame.key.scopes;
            out.reply["readableRecordCount"] = status.readable_record_count;
            out.reply["withheldSensitiveCount"] = status.withheld_sensitive_count;
            out.reply["counts"] = dispatcher::to_plain(status.node_counts);
            out.reply["surface"] = "read_only";
            out.detail = "brain_status_readable_" + std::to_string(status.readable_record_count) + "_withheld_" +
                         std::to_string(status.withheld_sensitive_count);
            return out;
        }));
    // The collector is a child process: it runs only once the frame has
    // released the transition lock, so a slow or stuck collector cannot
    // hold up sign-in and sign-out.
    reply.value["usage"] = usage_within(current_usage_source(), USAGE_DEADLINE);
    return reply;
}

Result<NodeOperationOutcome> held_sensitive_contribution(NodeFrameContext& frame,
                                                         const memory::brain::ValidatedBrainContribution& contribution) {
    // Held on the desktop, sealed, and never shown to a model.
    identity::OsOndovaSigningKeyStore signing_keys;
    const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(frame.db, signing_keys));
    const auto record = memory::brain::agent_sensitive_contribution_record(
        frame.authority.owner_account_ref, installation.device_id, frame.key.agent_id, contribution, now_rfc3339());
    TRY(memory::commands::write_sensitive_record_under_authority(*frame.memory, frame.authority.owner_account_ref,
                                                                 record));
    const std::string provenance = provenance_word(contribution);
    NodeOperationOutcome out{202, brain_reply(frame.key), "brain.contribute", "held",
                             "brain_contribute_held_sensitive_" + provenance};
    out.reply["provenance"] = provenance;
    out.reply["queued"] = false;
    out.reply["landed"] = true;
    out.reply["sensitive"] = true;
    out.reply["heldOnDesktop"] = true;
    out.reply["memoryId"] = record.memory_id;
    return out;
}

Result<RouteReply> route_brain_contribute_request(std::string_view bind_host, const HttpRequest& request) {
    TRY(check_brain_loopback(bind_host));
    return run_node_route_frame(
        request.headers, {scope::BRAIN_PROPOSE, true}, [&](NodeFrameContext& frame) -> Result<NodeOperationOutcome> {
            // Read once the key is known, as every node route reads its body.
            const auto contribution = TRY(read_brain_contribute_body(request.body));
            const std::string provenance = provenance_word(contribution);
            if (contribution.sensitive) return held_sensitive_contribution(frame, contribution);
            NodeOperationOutcome out{202, brain_reply(frame.key), "brain.contribute", "queued", {}};
            out.reply["provenance"] = provenance;
            PairedBrainContributeSink sink(*frame.memory, frame.authority.owner_account_ref, frame.key.agent_id);
            const second_brain::review::BrainContribution plain{contribution.claim, contribution.quote,
                                                                contribution.agent_inferred};
            TRY(second_brain::review::queue_paired_brain_contribute(sink, frame.key.agent_id, plain, now_rfc3339()));
            out.reply["queued"] = true;
            out.reply["landed"] = false;
            out.detail = "brain_contribute_queued_" + provenance;
            return out;
        });
}

}  // namespace talix::ondova::listener::node
