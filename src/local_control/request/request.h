// The control channel's request format (version 1) and its strict reader:
// one JSON object of fourteen known keys, turned into one Action holding only
// validated arguments, or refused with one sentence. Pure: reads no files and
// no state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account_transfer/requests/params.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"

namespace talix::local_control {

inline constexpr std::string_view INVALID_REQUEST = "Invalid local control request";
inline constexpr std::string_view UNSUPPORTED_VERSION = "Unsupported local control version";
inline constexpr std::string_view UNSUPPORTED_SESSION_FIELDS = "Unsupported session control fields";
// The same sentence as the session actions give for a name they do not know.
inline constexpr std::string_view UNKNOWN_SESSION_ACTION = "Unsupported session control action";
inline constexpr std::string_view UNSUPPORTED_ACTION = "Unsupported local control action or runtimes";
inline constexpr std::string_view MISSING_SOURCE_ACCOUNT = "Missing source account";
inline constexpr std::string_view DESTINATION_IS_SIGNED_IN = "Destination is the signed-in account";
inline constexpr std::string_view SOURCE_LOGIN_REQUIRED = "A source sign-in name is required";
inline constexpr std::string_view DESTINATION_EMAIL_REQUIRED = "A destination email is required";
inline constexpr std::string_view SOURCE_NAME_INVALID = "The source name must be 1 to 64 printable characters";
inline constexpr std::string_view TRANSFER_ID_REQUIRED = "A valid transfer id is required";
inline constexpr std::string_view DESTINATION_LOGIN_REQUIRED = "The destination sign-in name is required";

// Deepest nesting of arrays and objects a request may hold.
inline constexpr std::size_t MAX_REQUEST_DEPTH = 128;

// The fields of an account-transfer step, as sent (absent when null).
struct TransferFields {
    std::optional<std::string> source_login;
    std::optional<std::string> source_name;
    std::optional<std::string> destination_email;
    std::optional<std::string> transfer_id;
    std::optional<std::string> snapshot_id;
    std::optional<SecretString> password;
    std::optional<bool> remote;
};

// The request object as read; null members are absent.
struct Request {
    std::uint8_t version = 0;
    std::string action;
    std::vector<std::string> runtimes;
    std::optional<std::string> runtime;
    std::optional<std::string> model;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<SecretString> api_key;
    std::optional<std::string> name;
    std::optional<std::string> cwd;
    std::optional<std::string> agent_id;
    std::optional<std::string> item_id;
    std::optional<TransferFields> transfer;
    std::optional<json::Value> session;
};

// The validated actions, one record per family. Texts are passed on exactly
// as sent.
struct KeldaConnect {
    std::vector<std::string> runtimes;
};
struct KeldaStatus {};
struct CoreStatus {};
struct CoreUse {
    std::string runtime;  // "codex" or "claude"
    std::optional<std::string> model;
};
struct TransferPreview {
    std::string source;
};
struct TransferPrepare {
    account_transfer::requests::PrepareParams params;
};
enum class TransferStep { execute, rollback, complete };
struct TransferWithLogin {
    TransferStep step = TransferStep::execute;
    account_transfer::requests::ExecuteParams params;
};
struct TransferStatus {
    account_transfer::requests::StatusParams params;
};
struct ReflexStatus {};
struct ReflexEnabled {
    bool enabled = false;
};
struct ReflexTest {};
struct ReflexSetKey {
    SecretString key;
};
struct OndovaRuntimes {};
struct OndovaAgentsList {};
struct OndovaAgentsConnect {
    std::string runtime;
    std::optional<std::string> name;
    std::optional<std::string> cwd;
};
struct OndovaAgentsDisconnect {
    std::string agent_id;
};
struct OndovaAgentsEnabled {
    bool enabled = false;
};
struct OndovaPairCreate {};
struct OndovaPairStatus {};
struct MemorySensitiveList {};
struct MemorySensitiveMark {
    std::string item_id;
};
struct MemorySensitiveUnseal {
    std::string item_id;
};
struct SkillsWithdraw {
    std::string item_id;
};
struct SkillsMarkSensitive {
    std::string item_id;
};
struct SkillsUnmarkSensitive {
    std::string item_id;
};
struct Sessions {
    std::string action;
    json::Value arguments;  // an empty object when the request had none
};

using Action = std::variant<KeldaConnect, KeldaStatus, CoreStatus, CoreUse, TransferPreview, TransferPrepare,
                            TransferWithLogin, TransferStatus, ReflexStatus, ReflexEnabled, ReflexTest, ReflexSetKey,
                            OndovaRuntimes, OndovaAgentsList, OndovaAgentsConnect, OndovaAgentsDisconnect,
                            OndovaAgentsEnabled, OndovaPairCreate, OndovaPairStatus, MemorySensitiveList,
                            MemorySensitiveMark, MemorySensitiveUnseal, SkillsWithdraw, SkillsMarkSensitive,
                            SkillsUnmarkSensitive, Sessions>;

// The request text as an Action, or the first refusal's sentence.
[[nodiscard]] Result<Action> parse_request(std::string_view text);

// The name of every action the format knows, in the order of the table.
[[nodiscard]] const std::vector<std::string_view>& action_names();

// Field checks.
// 1 to 128 bytes of ASCII letters, digits, '-', '.', ':' and '_'.
[[nodiscard]] bool valid_item_id(std::string_view id);
// Trimmed: 1 to 64 characters, no leading '-', no control character.
[[nodiscard]] bool safe_agent_name(std::string_view name);
// 1 to 4096 bytes, beginning with '/', no control character.
[[nodiscard]] bool safe_cwd(std::string_view cwd);
// 1 to 200 bytes, no leading '-', no white space or control character.
[[nodiscard]] bool valid_model(std::string_view model);
// 1 to 4 entries, each "grok", "codex", "claude" or "cursor".
[[nodiscard]] bool valid_runtimes(const std::vector<std::string>& runtimes);
// No "api_key", "from", "to", "runtime", "model", "name", "cwd", "agent_id",
// "item_id" or "session", and no runtimes.
[[nodiscard]] bool no_extra_fields(const Request& request);

}  // namespace talix::local_control
