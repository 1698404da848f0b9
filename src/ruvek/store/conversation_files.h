// A conversation written to a file and read back: the Markdown a person
// reads and the JSON form (docs/ruvek-conversation-export.md) that imports
// into any account. An export streams the conversation page by page into a
// private temporary file beside the target and renames it over the target,
// so memory stays bounded at any length and the target is whole or
// untouched. An import reads at most IMPORT_FILE_LIMIT bytes, checks the
// whole file first and writes the conversation under new ids, sealed by this
// account's cipher, in bounded steps (import_steps.h). On the store's
// thread; the reader is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/store/store.h"
#include "ruvek/types/records.h"

namespace talix::ruvek::store {

inline constexpr std::string_view EXPORT_FORMAT_NAME = "talix-os.ruvek-conversation";
inline constexpr std::int64_t EXPORT_FORMAT_VERSION = 1;
inline constexpr std::size_t IMPORT_FILE_LIMIT = 64u * 1024u * 1024u;

inline constexpr std::string_view EXPORT_FORMAT_UNKNOWN = "Conversation export format must be markdown or json";
inline constexpr std::string_view EXPORT_PATH_INVALID = "Choose a file to export the conversation to";
inline constexpr std::string_view IMPORT_NOT_AN_EXPORT =
    "This file is not a TALIX OS conversation export, so nothing was imported";
inline constexpr std::string_view IMPORT_DAMAGED =
    "This conversation file is incomplete or damaged, so nothing was imported";
inline constexpr std::string_view IMPORT_TOO_LARGE =
    "This conversation file is larger than 64 MiB, so nothing was imported";
inline constexpr std::string_view IMPORT_NEWER =
    "This conversation file was written by a newer version of TALIX OS; update TALIX OS to import it. Nothing was "
    "imported";
inline constexpr std::string_view IMPORT_STOPPED = "Import stopped. Nothing was kept.";

enum class ExportFormat { markdown, json };

[[nodiscard]] Result<ExportFormat> export_format(std::string_view word);

// Called after each page written: messages written so far and in all.
using ExportProgress = std::function<void(std::int64_t written, std::int64_t total)>;
// Looked at between an import's steps (the read, each message written, the
// commit): true once the user pressed Stop.
using ImportStopped = std::function<bool()>;

struct ExportedConversation {
    std::string conversation_id;
    std::filesystem::path path;
    std::int64_t messages = 0;
    std::int64_t bytes = 0;
    // Credentials replaced by "[redacted]" in the file (0 when they were
    // written as typed).
    std::int64_t credentials_left_out = 0;
};

// An attachment of a message as the file carries it: what is kept of it (a
// text, or an image's bytes in base64) and what the window shows of it.
struct ExportedAttachment {
    std::string name;
    std::optional<std::string> kind;
    std::optional<std::int64_t> size;
    std::optional<std::string> content;
    std::optional<std::string> media_type;
    std::int64_t redactions = 0;
};

struct ExportedMessage {
    types::RuvekMessage message;
    // The message this one follows: none for a first message (a version of
    // the other first ones). A message that names no place in the file
    // follows the one before it, so a file written before versions existed
    // reads as one line.
    std::optional<std::string> parent_message_id;
    // On the line the conversation shows, and the version shown among its
    // siblings.
    bool on_path = true;
    bool shown = true;
    std::vector<ExportedAttachment> attachments;
    // The sources an assistant's answer was given, each as the conversation
    // view shows it; an entry that does not read as one is left out.
    std::vector<json::Value> sources;
};

// The JSON form as read: what an import writes.
struct ConversationExport {
    std::int64_t version = 0;
    types::RuvekConversationSummary conversation;
    std::vector<ExportedMessage> messages;
    std::vector<types::RuvekRun> runs;
    std::vector<types::RuvekToolCall> tool_calls;
};

// Writes the conversation in `format` to `path` (an absolute path; 0600).
// With `leave_out_credentials`, every text the file holds (the title,
// messages, attachments' texts, runs and tool calls) has what looks like a
// credential replaced by "[redacted]"; otherwise they are written as typed.
[[nodiscard]] Result<ExportedConversation> export_conversation(RuvekStore& store, std::string_view conversation_id,
                                                               ExportFormat format, const std::filesystem::path& path,
                                                               const ExportProgress& progress = {},
                                                               bool leave_out_credentials = false);

// Reads the JSON form: refuses, with one of the IMPORT_ sentences, text that
// is not JSON, not this form, of a newer version, or whose records do not
// hang together (a message of an unknown run, a run of an unknown message, a
// repeated id).
[[nodiscard]] Result<ConversationExport> read_conversation_export(std::string_view text);

// Reads and checks the file at `path` (at most IMPORT_FILE_LIMIT bytes) as
// read_conversation_export does; needs no store, so a long file is read
// before the import takes the account's store.
[[nodiscard]] Result<ConversationExport> read_import_file(const std::filesystem::path& path,
                                                          const ImportStopped& stopped = {});


// How much one step of an import writes: at most `messages` of the file's
// messages, and no more once their texts and attachments pass `bytes` (a
// step takes at least one message, and the messages whose runs its runs
// need). Each step is one immediate transaction, so the account's other
// reads and writes go between two of them.
struct ImportStepSize {
    std::size_t messages = 200;
    std::size_t bytes = 2u * 1024u * 1024u;
};

// One step of an import on a store of its account.
using ImportStep = std::function<Result<void>(RuvekStore& store)>;
// Runs a step on a store opened for it (under the account's fence, taken
// for that step alone); its error when it could not.
using ImportStoreRunner = std::function<Result<void>(const ImportStep& step)>;

// Writes `file` as a new conversation of the account in bounded steps; answers its
// summary. Nothing is written when any check fails. The conversation stays
// hidden (not listed, opened or searched) until the last step shows it
// whole, and a record of how far the import came is kept with it. `progress`
// hears the messages written so far and in all, from 0 once the checks
// passed and after each step; when `stopped` turns true the import ends with
// IMPORT_STOPPED, and when a step fails with its error: either way what was
// written is removed, in bounded steps too, and what a removal that could
// not end leaves, a later opening of the store removes (as it does what a
// process that ended during an import left).
[[nodiscard]] Result<types::RuvekConversationSummary> import_conversation_in_steps(
    const ImportStoreRunner& with_store, const ConversationExport& file, const ExportProgress& progress = {},
    const ImportStopped& stopped = {}, ImportStepSize size = {});
// The same, every step on `store`.
[[nodiscard]] Result<types::RuvekConversationSummary> import_conversation(RuvekStore& store,
                                                                          const ConversationExport& file,
                                                                          const ExportProgress& progress = {},
                                                                          const ImportStopped& stopped = {},
                                                                          ImportStepSize size = {});
// read_import_file, then import_conversation of what it read.
[[nodiscard]] Result<types::RuvekConversationSummary> import_conversation(RuvekStore& store,
                                                                          const std::filesystem::path& path,
                                                                          const ExportProgress& progress = {},
                                                                          const ImportStopped& stopped = {},
                                                                          ImportStepSize size = {});

// One bounded step of taking away the hidden conversation of an import of
// `owner`: the attachments of a few of its messages go and a batch of its
// messages and tool calls keep an empty sealed payload, until none holds
// more; then every row of it goes. True once nothing of it is left. In an
// immediate transaction of its own.
[[nodiscard]] Result<bool> remove_import_step(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                              const std::string& owner, std::string_view conversation_id);
// One step of remove_import_step for an import of `owner` that no thread of
// this process is writing (a process that ended left it); nothing when
// there is none.
[[nodiscard]] Result<void> remove_abandoned_import_step(storage::Connection& db,
                                                        const cipher::RuvekFieldCipher& cipher,
                                                        const std::string& owner);

// A stored time ("2025-01-31T09:05:07.123Z") in the local time zone's words,
// "31 Jan 2025, 10:05"; the text itself when it does not read as a time.
[[nodiscard]] std::string local_time_words(std::string_view stored);

}  // namespace talix::ruvek::store
