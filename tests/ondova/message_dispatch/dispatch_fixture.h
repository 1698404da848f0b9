// The dispatch tests' workspace: the messages tests' database (continuity
// schema, account 42 signed in, this installation's identity and key in a
// private gnome-keyring) with a phone conversation whose agent is chosen
// per test, and the readers a dispatch test asks of it. Main test thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "messages_fixture.h"  // tests/ondova/messages
#include "velmarr/fences.h"

namespace talix::ondova::message_dispatch::testing {

class DispatchFixture : public messages::testing::MessagesTest {
protected:
    // A user message queued into conversation.phone ("queued", so it gets
    // its dispatch when the conversation has an agent); its outbox item.
    messages::OndovaMessagesOutboxItem user_message(std::string key, std::string text = "What is on today?",
                                                    std::vector<std::string> attachments = {});
    // "state|detail|owner|session|runtime|model" of the dispatch.
    std::string dispatch_of(std::string_view request_id);
    // Puts the dispatch where a drain leaves a submitted Velmarr turn.
    void as_submitted(std::string_view request_id, std::string_view state = "accepted");
    // A terminal result matching as_submitted.
    static velmarr::VelmarrTerminalResult result_for(std::string request_id, std::string outcome,
                                                      std::optional<std::string> final_text);
    // The number of outbox items whose payload answers the request.
    std::int64_t replies_to(std::string_view request_id);
};

inline constexpr std::string_view SESSION = "session.velmarr";
inline constexpr std::string_view SEAT_RUNTIME = "runtime.velmarr.claude-code";
inline constexpr std::string_view SEAT_MODEL = "claude-fable-5";

}  // namespace talix::ondova::message_dispatch::testing
