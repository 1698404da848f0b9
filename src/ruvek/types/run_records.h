// The records of one turn through the store: what a user's turn asks for,
// what preparing it gives back, and the run engine's account of each tool
// call a provider reply requested. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "ruvek/types/provider_chat.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::types {

// A file the user attached: the path the file dialog chose, the name and
// base64 bytes a drop handed the window, or a paste the core read from the
// desktop's clipboard itself (`clipboard` to read it, then `pasted`: the key
// its read is kept under, so the window never holds a long paste);
// `read_id` names its chip's read, so the chip's removal can stop it.
struct RuvekAttachmentSource {
    std::optional<std::string> path;
    std::optional<std::string> name;
    std::optional<std::string> data;
    std::optional<std::string> read_id;
    // The conversation the file is attached in (absent: a new one), whose
    // model decides whether it is sent whole.
    std::optional<std::string> conversation_id;
    std::optional<bool> clipboard;
    std::optional<std::string> pasted;
};

struct RuvekTurnInput {
    std::string content;
    std::optional<std::string> conversation_id;
    std::optional<std::string> request_id;
    // Absent means the run may read the user's memory.
    std::optional<bool> allow_memory_read;
    // Read again when the turn is sent; none may fail. With one at least,
    // the content may be empty.
    std::vector<RuvekAttachmentSource> attachments;
    // The title of the conversation the turn starts, when it names none.
    std::optional<std::string> title;
};

// A run the caller must start ('queued'): newly queued, or a repeated
// request whose run was never claimed.
struct QueuedRun {
    RuvekRun run;
};

// A repeated request whose run has already left 'queued'; nothing written.
struct ExistingOutcome {
    RuvekRunOutcome outcome;
};

using RuvekTurnPreparation = std::variant<QueuedRun, ExistingOutcome>;

// One requested tool call after the engine executed, refused or staged it.
struct RuvekToolExchangeRecord {
    ProviderToolCall call;
    // "completed", "failed", "cancelled" or "blocked".
    std::string status;
    std::string summary;
    std::optional<std::string> error_message;
    json::Value output;
    // What the provider sees as the call's result.
    json::Value provider_result;
    json::Value proof;
    // Present when the call waits for the user's approval.
    std::optional<json::Value> approval_preview;
};

}  // namespace talix::ruvek::types
