#include "ondova/message_dispatch/terminal.h"

#include <optional>
#include <vector>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/agents_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/message_dispatch/dispatch.h"
#include "ondova/messages/conversation.h"
#include "ondova/messages/outbox.h"
#include "ondova/messages/queue.h"
#include "ondova/messages/reads.h"
#include "ondova/messages/records.h"
#include "ondova/outbound.h"
#include "storage/sqlite.h"
#include "velmarr/backends/commands/commands.h"
#include "velmarr/backends/native_messages.h"
#include "velmarr/fences.h"

namespace talix::ondova::message_dispatch {

namespace {

// A text member of the message's payload data, none when absent or not text.
std::optional<std::string> payload_text(const json::Value& data, std::string_view name) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(std::string(name));
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The reply input of the result's final text, in the member order of the
// outbound reader.
json::Value reply_input(const messages::OndovaMessagesOutboxItem& item, std::string_view request_id,
                        const std::string& text) {
    const json::Value& data = item.event.payload.data;
    json::Value input = json::Value::object();
    input["conversationId"] = data.is_object() && data.contains("conversationId") ? data["conversationId"] : json::Value();
    input["streamId"] = item.event.stream_id;
    input["text"] = text;
    input["idempotencyKey"] = dispatch_reply_key(request_id);
    input["messageId"] = dispatch_reply_message_id(request_id);
    input["requestId"] = std::string(request_id);
    if (const auto reply_to = payload_text(data, "messageId")) input["replyToMessageId"] = *reply_to;
    input["senderAgentId"] = "velmarr";
    input["format"] = "markdown";
    input["attachmentIds"] = json::Value::array();
    return input;
}

// What the outbox item and the recording need, found before the
// transaction: the user message's event id, none when no dispatch matches.
Result<std::optional<std::string>> matching_dispatch_event(storage::Connection& db, std::string_view account_ref,
                                                           const velmarr::VelmarrTerminalResult& result) {
    return db.query_one_cached(
        "SELECT message_event_id FROM ondova_message_dispatch WHERE owner_account_ref = ?1 AND request_id = ?2 "
        "AND session_id = ?3 AND runtime_id = ?4 AND model_id = ?5 AND state IN ('assigned', 'accepted')",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, result.request_id,
        result.session_id, result.runtime_id, result.model_id);
}

// Steps 4 to 8 of the recording inside the open transaction.
Result<void> record_in_transaction(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                   const accounts::authority::ActiveAccountAuthority& authority,
                                   const identity::OndovaInstallationIdentity& installation,
                                   const identity::OndovaSigningKey& signing_key,
                                   const velmarr::VelmarrTerminalResult& result,
                                   const messages::OndovaMessagesOutboxItem& item) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    std::string_view state = "failed";
    std::string_view detail = DETAIL_VELMARR_FAILED;
    if (result.outcome == "ok" && result.final_text && !unicode::is_blank(*result.final_text)) {
        auto input = TRY(messages::read_outbound_input(reply_input(item, result.request_id, *result.final_text)));
        auto queued = messages::queue_ondova_messages_outbound_under_authority_with_status(
            db, keys, std::move(input), installation, signing_key, authority, "complete", false);
        if (queued) {
            state = "completed";
            detail = DETAIL_VELMARR_REPLIED;
        } else if (!queue_refused_by_its_rules(queued.error())) {
            return fail(std::move(queued).error());
        }
        // A reply the queue refuses by its rules would be refused on every
        // pass and hold up every later dispatch: the dispatch fails instead,
        // and the answer stays in the Velmarr session.
    }
    TRY(db.execute_cached(
        "UPDATE ondova_message_dispatch SET state = ?3, detail = ?4, updated_at = ?5 "
        "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state IN ('assigned', 'accepted')",
        authority.owner_account_ref, result.request_id, state, detail, now_rfc3339()));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return {};
}

std::vector<velmarr::VelmarrNativeMessage> provider_history(const std::vector<messages::OndovaMessageRecord>& messages,
                                                            std::size_t through) {
    std::vector<velmarr::VelmarrNativeMessage> history;
    for (std::size_t i = 0; i <= through && i < messages.size(); ++i) {
        const auto& message = messages[i];
        if (!message.role || !message.text) continue;
        if (*message.role != "user" && *message.role != "assistant") continue;
        history.push_back(velmarr::VelmarrNativeMessage{*message.role, *message.text});
    }
    return history;
}

}  // namespace

std::string dispatch_reply_key(std::string_view request_id) {
    return std::string(REPLY_KEY_PREFIX) + ledger::continuity_hash(request_id);
}

std::string dispatch_reply_message_id(std::string_view request_id) {
    return "message." + ledger::continuity_hash("dispatch.reply:" + std::string(request_id));
}

bool queue_refused_by_its_rules(std::string_view error) {
    static const std::string OUTBOUND_LIMIT = messages::text_limit_sentence(messages::MAX_OUTBOUND_TEXT_BYTES);
    static const std::string TRANSFER_LIMIT = messages::text_limit_sentence(messages::MAX_TRANSFER_TEXT_BYTES);
    constexpr std::string_view IDENTIFIER_TAIL = " is not a continuity contract identifier";
    for (const std::string_view rule :
         {std::string_view(OUTBOUND_LIMIT), std::string_view(TRANSFER_LIMIT), messages::TRANSFER_AS_AGENT,
          messages::KEY_REUSED, messages::NOT_A_CONVERSATION, messages::NONCANONICAL_BINDING,
          messages::NO_SOURCE_IDENTITY, messages::STREAM_NOT_MEMBER, messages::REPLY_NOT_MEMBER})
        if (error == rule) return true;
    return error.ends_with(IDENTIFIER_TAIL);
}

Result<void> persist_message_dispatch_terminal(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                               const accounts::authority::ActiveAccountAuthority& authority,
                                               const identity::OndovaInstallationIdentity& installation,
                                               const identity::OndovaSigningKey& signing_key,
                                               const velmarr::VelmarrTerminalResult& result) {
    const auto event_id = TRY(matching_dispatch_event(db, authority.owner_account_ref, result));
    if (!event_id) return {};
    const auto outbox = TRY(messages::load_ondova_messages_outbox_under_authority(db, keys, authority, std::nullopt));
    const messages::OndovaMessagesOutboxItem* item = nullptr;
    for (const auto& candidate : outbox)
        if (candidate.event.event_id == *event_id) {
            item = &candidate;
            break;
        }
    if (item == nullptr) return fail(std::string(DISPATCH_MESSAGE_UNAVAILABLE));
    TRY(db.exec("BEGIN IMMEDIATE"));
    auto recorded = record_in_transaction(db, keys, authority, installation, signing_key, result, *item);
    if (!recorded) {
        static_cast<void>(db.exec("ROLLBACK"));
        return recorded;
    }
    if (auto committed = db.exec("COMMIT"); !committed) {
        static_cast<void>(db.exec("ROLLBACK"));
        return committed;
    }
    return {};
}

Result<void> persist_message_dispatch_terminal(storage::Connection& db,
                                               const accounts::authority::ActiveAccountAuthority& authority,
                                               const identity::OndovaInstallationIdentity& installation,
                                               const identity::OndovaSigningKey& signing_key,
                                               const velmarr::VelmarrTerminalResult& result) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return persist_message_dispatch_terminal(db, keys, authority, installation, signing_key, result);
}

Result<void> execute_provider_dispatch(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                       const accounts::authority::ActiveAccountAuthority& authority,
                                       const identity::OndovaInstallationIdentity& installation,
                                       velmarr::VelmarrRuntime& runtime, ruvek::integration::RuvekCommandState* ruvek,
                                       const messages::OndovaMessagesOutboxItem& item,
                                       const velmarr::VelmarrExecutionSelection& selection) {
    if (ruvek == nullptr) return {};
    const json::Value& data = item.event.payload.data;
    const auto request_id = payload_text(data, "requestId");
    if (!request_id) return fail(std::string(DISPATCH_REQUEST_MISSING));
    const auto conversation_id = payload_text(data, "conversationId");
    if (!conversation_id) return fail(std::string(DISPATCH_CONVERSATION_MISSING));
    const auto conversation =
        TRY(messages::read_ondova_messages_conversation_under_authority(db, keys, authority, *conversation_id));
    const auto message_id = payload_text(data, "messageId");
    if (!message_id) return fail(std::string(DISPATCH_MESSAGE_MISSING));
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < conversation.messages.size(); ++i)
        if (conversation.messages[i].message_id == *message_id) {
            found = i;
            break;
        }
    if (!found) return fail(std::string(DISPATCH_MESSAGE_NOT_IN_CONVERSATION));
    const auto history = provider_history(conversation.messages, *found);

    identity::OsOndovaSigningKeyStore signing_keys;
    const identity::OndovaSigningKey signing_key = TRY(identity::ondova_signing_key(installation, signing_keys));
    if (!TRY(claim_provider_dispatch(db, authority, installation, *request_id, *conversation_id, selection))) return {};
    TALIX_FAILPOINT("message_dispatch.provider_claimed");

    const auto answer =
        velmarr::execute_selected_provider_message(runtime, *ruvek, authority, *conversation_id, selection, history);
    velmarr::VelmarrTerminalResult result;
    result.request_id = *request_id;
    result.session_id = *conversation_id;
    result.runtime_id = "provider";
    result.model_id = selection.model_id;
    result.outcome = answer ? "ok" : "failed";
    if (answer) result.final_text = *answer;
    {
        const auto guard = TRY(accounts::authority::transition());
        TRY(persist_message_dispatch_terminal(db, keys, authority, installation, signing_key, result));
        if (!answer) {
            // The transition lock is held here, so the guarded update (which
            // takes it) is not used. The detail is the route's own sentence,
            // never the provider's reply.
            TRY(db.execute_cached(
                "UPDATE ondova_message_dispatch SET detail = ?3 "
                "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'failed'",
                authority.owner_account_ref, *request_id, answer.error()));
        }
    }
    outbound::notify_peer_outbox_enqueued(dispatch_reply_key(*request_id));
    return {};
}

Result<void> execute_provider_dispatch(storage::Connection& db,
                                       const accounts::authority::ActiveAccountAuthority& authority,
                                       const identity::OndovaInstallationIdentity& installation,
                                       velmarr::VelmarrRuntime& runtime, const messages::OndovaMessagesOutboxItem& item,
                                       const velmarr::VelmarrExecutionSelection& selection) {
    const auto ruvek = agents_bridge::installed_ruvek_continuity_state();
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return execute_provider_dispatch(db, keys, authority, installation, runtime, ruvek.get(), item, selection);
}

}  // namespace talix::ondova::message_dispatch
