// The knowledge a conversation answers from: "My notes" on or off and the
// knowledge folders it uses, per conversation and as the account's default
// that a new conversation takes when it is made. Off until the user turns
// it on. On the store's connection and thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::store {

// The most folders one conversation uses, and the longest folder id.
inline constexpr std::size_t KNOWLEDGE_FOLDERS_MAX = 64;
inline constexpr std::size_t KNOWLEDGE_FOLDER_ID_MAX_BYTES = 200;
inline constexpr std::string_view KNOWLEDGE_FOLDER_ID_INVALID = "Choose a knowledge folder from the list.";
inline constexpr std::string_view KNOWLEDGE_TOO_MANY_FOLDERS =
    "A conversation can use at most 64 knowledge folders; leave some out.";

struct KnowledgeSettings {
    bool notes = false;
    std::vector<std::string> folder_ids;  // in the order chosen, each once

    friend bool operator==(const KnowledgeSettings&, const KnowledgeSettings&) = default;
};

// The ids trimmed, each once in the order given; refused when one is blank,
// too long or holds a control character, or when there are too many.
[[nodiscard]] Result<std::vector<std::string>> checked_folder_ids(const std::vector<std::string>& folder_ids);

// The account's default written as the new conversation's own, inside the
// caller's transaction that made the conversation.
[[nodiscard]] Result<void> take_default_knowledge(storage::Connection& db, std::string_view owner_account_ref,
                                                  std::string_view conversation_id);

}  // namespace talix::ruvek::store
