// The conversation bindings of phone turns: which phone conversation a
// desktop Velmarr session answers. One row per conversation of an account
// in velmarr_thread_bindings; the phone describes its threads there, the
// desktop fills in the session. The write runs inside the caller's open
// transaction (it neither begins nor commits) and re-asserts the account
// authority before and after. Any thread, with the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::accounts::authority {
struct ActiveAccountAuthority;
}

namespace talix::ondova::velmarr_bridge {

inline constexpr std::string_view BINDING_MOVE_REFUSED =
    "This phone conversation has a queued or running turn. Let it finish or interrupt it before moving the "
    "connection.";
inline constexpr std::size_t BINDING_TITLE_LIMIT = 120;

// A conversation's binding row as stored.
struct VelmarrThreadBinding {
    std::string binding_id;
    std::string conversation_id;
    std::optional<std::string> talix_session_id;
    std::string title;
    std::string origin;
    std::optional<std::string> bound_at;
    std::optional<std::string> source_device_id;
    std::int64_t account_generation = 0;
    std::int64_t revision = 0;
    bool archived = false;
    std::string updated_at;
    friend bool operator==(const VelmarrThreadBinding&, const VelmarrThreadBinding&) = default;
};

// "binding.velmarr." and the first 24 hex digits of SHA-256 of
// "<account ref>:<conversation id>", shared by the phone's and the
// desktop's rows of one conversation.
[[nodiscard]] std::string velmarr_binding_id(std::string_view account_ref, std::string_view conversation_id);

// Connects `session_id` to the conversation, inserting its row or updating
// the existing one while no remote turn of the conversation is queued or
// running (a phone-described row keeps its title and provenance); the
// binding id, or an error sentence when the row does not name the session
// afterwards.
[[nodiscard]] Result<std::string> bind_velmarr_thread_session_for_authority(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view conversation_id, std::string_view session_id, std::string_view title);

// Moves the account's phone-described conversations whose device trust is
// still live at `now` to the authority's generation, so that a sign-in of
// the same account does not end them; the number of rows moved. Inside the
// caller's transaction, if any.
[[nodiscard]] Result<std::int64_t> carry_velmarr_bindings_forward(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view now);

// The account's binding of the conversation; none when it has no row.
[[nodiscard]] Result<std::optional<VelmarrThreadBinding>> load_velmarr_thread_binding(
    storage::Connection& database, std::string_view owner_account_ref, std::string_view conversation_id);

}  // namespace talix::ondova::velmarr_bridge
