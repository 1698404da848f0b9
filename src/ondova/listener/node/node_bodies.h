// The request checks of the node routes that need no database: the loopback
// test of the listener's bound address, the strict body readers of the
// brain read, search and contribute routes and of the node context route,
// the reference check, and the card route's q. A body is one JSON document
// (an empty body is an empty object); an object may carry only the members
// a record lists, each once and of its type, and a JSON array gives them by
// position instead. Every failure is the final text the route returns.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "memory/brain/brain.h"
#include "ondova/listener/http_request.h"

namespace talix::ondova::listener::node {

inline constexpr std::string_view TRANSPORT_REPAIR =
    "transport_repair_required: paired brain access requires the loopback continuity listener reached over "
    "Tailscale Serve. Unset TALIX_CONTINUITY_BIND_HOST and restart TALIX OS.";
inline constexpr std::string_view SENSITIVE_POLICY =
    "Sensitive records are held on the desktop and never sent over the wire. No scope unlocks them; ask the owner.";

inline constexpr std::size_t BRAIN_BODY_LIMIT = 8192;
inline constexpr std::size_t CONTRIBUTE_BODY_LIMIT = 65536;
inline constexpr std::size_t CONTEXT_BODY_LIMIT = 65536;
inline constexpr std::size_t MAX_CONVERSATION_REF_CHARS = 160;
inline constexpr std::size_t MAX_PROJECT_ID_CHARS = 120;
inline constexpr std::size_t MAX_MESSAGE_REF_CHARS = 160;
inline constexpr std::size_t MAX_CONTEXT_MESSAGES = 32;
inline constexpr std::size_t MAX_CONTEXT_MESSAGE_CHARS = 1200;
inline constexpr std::size_t MAX_CONTEXT_TOTAL_CHARS = 16000;
inline constexpr std::size_t MAX_CARD_QUERY_CHARS = 1200;
inline constexpr std::string_view CONTRIBUTE_CONVERSATION_PREFIX = "paired-brain-contribute:";

// Passes for an IPv4 address 127.x.y.z or exactly ::1; TRANSPORT_REPAIR
// for anything else, IPv4-mapped forms included.
[[nodiscard]] Result<void> check_brain_loopback(std::string_view bind_host);

// The trimmed memory id of a read body.
[[nodiscard]] Result<std::string> read_brain_read_body(std::string_view body);

struct BrainSearchBody {
    std::string query;  // trimmed
    std::uint64_t limit = 8;
};
[[nodiscard]] Result<BrainSearchBody> read_brain_search_body(std::string_view body);

[[nodiscard]] Result<memory::brain::ValidatedBrainContribution> read_brain_contribute_body(std::string_view body);

// The trimmed value, or "invalid_node_context: <name> is invalid" when it
// is blank, longer than `max_chars` characters or holds a control character.
[[nodiscard]] Result<std::string> validate_node_reference(std::string_view name, std::string_view value,
                                                          std::size_t max_chars);

struct ValidatedNodeContextMessage {
    std::string text;  // as sent
    std::optional<std::string> message_ref;
};
struct ValidatedNodeContext {
    std::string conversation_ref;
    std::optional<std::string> project_id;
    std::vector<ValidatedNodeContextMessage> messages;
};
[[nodiscard]] Result<ValidatedNodeContext> read_node_context_body(std::string_view body);

inline constexpr std::size_t JOURNAL_BODY_LIMIT = 65536;
inline constexpr std::size_t MAX_JOURNAL_PROJECT_CHARS = 200;

// The journal body as sent: project and entry not yet checked.
struct JournalRequest {
    std::string project;
    std::string entry;
    bool sensitive = false;
};
[[nodiscard]] Result<JournalRequest> read_journal_body(std::string_view body);

// The trimmed project text of a journal request: 1 to 200 characters with
// no control character.
[[nodiscard]] Result<std::string> validate_journal_project(std::string_view project);

inline constexpr std::size_t PROJECT_BODY_LIMIT = 16384;

// The project creation body as sent; the workspace checks name and goal.
struct ProjectCreateRequest {
    std::string name;
    std::optional<std::string> goal;
};
[[nodiscard]] Result<ProjectCreateRequest> read_project_create_body(std::string_view body);

inline constexpr std::size_t KNOWLEDGE_IMPORT_BODY_LIMIT = 16384;
inline constexpr std::size_t MAX_KNOWLEDGE_LABEL_CHARS = 160;

// The knowledge import body, mode and label checked; the path as sent.
struct KnowledgeImportRequest {
    std::string path;
    bool sync = false;
    std::optional<std::string> label;
};
[[nodiscard]] Result<KnowledgeImportRequest> read_knowledge_import_body(std::string_view body);

// The card route's q as received; checked before any key or database work.
[[nodiscard]] Result<std::string> read_node_card_query(const QueryMap& query);

}  // namespace talix::ondova::listener::node
