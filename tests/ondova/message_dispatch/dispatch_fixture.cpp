#include "dispatch_fixture.h"

#include "ondova/messages/outbox.h"

namespace talix::ondova::message_dispatch::testing {

messages::OndovaMessagesOutboxItem DispatchFixture::user_message(std::string key, std::string text,
                                                                 std::vector<std::string> attachments) {
    auto input = reply(std::move(key), std::move(text));
    input.attachment_ids = std::move(attachments);
    auto item = queue(std::move(input));
    EXPECT_TRUE(item) << item.error();
    return item ? *item : messages::OndovaMessagesOutboxItem{};
}

std::string DispatchFixture::dispatch_of(std::string_view request_id) {
    return text("SELECT state || '|' || detail || '|' || coalesce(owner_device_id, '-') || '|' || "
                "coalesce(session_id, '-') || '|' || coalesce(runtime_id, '-') || '|' || coalesce(model_id, '-') "
                "FROM ondova_message_dispatch WHERE request_id = '" +
                std::string(request_id) + "'")
        .value_or("none");
}

void DispatchFixture::as_submitted(std::string_view request_id, std::string_view state) {
    ASSERT_TRUE(db().execute("UPDATE ondova_message_dispatch SET state = ?2, owner_device_id = ?3, session_id = ?4, "
                             "runtime_id = ?5, model_id = ?6 WHERE request_id = ?1",
                             request_id, state, m_signing->identity.device_id, SESSION, SEAT_RUNTIME, SEAT_MODEL));
}

velmarr::VelmarrTerminalResult DispatchFixture::result_for(std::string request_id, std::string outcome,
                                                           std::optional<std::string> final_text) {
    velmarr::VelmarrTerminalResult result;
    result.request_id = std::move(request_id);
    result.session_id = std::string(SESSION);
    result.runtime_id = std::string(SEAT_RUNTIME);
    result.model_id = std::string(SEAT_MODEL);
    result.outcome = std::move(outcome);
    result.summary = "Turn complete";
    result.final_text = std::move(final_text);
    return result;
}

std::int64_t DispatchFixture::replies_to(std::string_view request_id) {
    auto items = messages::load_ondova_messages_outbox_under_authority(db(), *m_keys, authority(), std::nullopt);
    EXPECT_TRUE(items) << items.error();
    std::int64_t n = 0;
    if (!items) return n;
    for (const auto& item : *items) {
        const auto& data = item.event.payload.data;
        const auto sender = data.find("senderAgentId");
        if (data.value("requestId", "") == request_id && sender != data.end() && *sender == "velmarr") ++n;
    }
    return n;
}

}  // namespace talix::ondova::message_dispatch::testing
