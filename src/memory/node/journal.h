// Session journals that outside agents write for one of the owner's
// projects: the rules for an entry's text, the escaping of lines markdown
// would read as structure, and the journal memory record filed for an
// accepted entry. An entry the agent marks sensitive keeps its text only in
// the record's sealed fields; everything shown in the clear holds the
// held-back placeholder. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/types/record.h"

namespace talix::memory::node {

inline constexpr std::string_view JOURNAL_ENTRY_ERROR =
    "journal entry must be 1-8000 characters (16000 bytes), with no control characters other than line breaks and "
    "tabs";
inline constexpr std::string_view JOURNAL_FOLDER_ERROR = "journal project folder must be one plain folder name";
inline constexpr std::string_view JOURNAL_SENSITIVE_REASON = "marked sensitive by the agent";
// What stands in the clear for a sensitive entry.
inline constexpr std::string_view JOURNAL_HELD_BACK_TEXT =
    "[held on the desktop as sensitive: marked sensitive by the agent]";

// One journal write as the node-agent route hands it over; the texts are
// borrowed from the caller for the call.
struct AgentJournalInput {
    std::string_view account_ref;     // "account.<decimal id>"
    std::string_view device_id;       // this installation's device id
    std::string_view agent;           // the node key's agent, as the route knows it
    std::string_view project_id;
    std::string_view project_name;
    std::string_view project_folder;  // one folder name under the workspace's "Projects"
    std::string_view entry;           // as the agent sent it
    std::string_view occurred_at;     // RFC 3339 UTC
    bool sensitive = false;
};

// The route's view of a screened entry: the validated entry, the text that
// may be shown and written to the project's journal file, and why it is
// held back when it is.
struct ScreenedJournalEntry {
    std::string entry;
    std::string stored_text;
    std::optional<std::string> held_back_reason;
};

// The entry with line breaks unified, trimmed and its risky lines escaped,
// or JOURNAL_ENTRY_ERROR.
[[nodiscard]] Result<std::string> validate_journal_entry(std::string_view entry);
// Every line that markdown would read as a heading, a rule or markup gets a
// backslash after its indentation.
[[nodiscard]] std::string escape_journal_headings(std::string_view text);
// validate_journal_entry, and the held-back text in place of a sensitive
// entry.
[[nodiscard]] Result<ScreenedJournalEntry> screen_journal_entry(std::string_view entry, bool sensitive);
// Whether `folder` names one folder inside another: not empty, not "." or
// "..", no separator, no control character, valid UTF-8, at most 255 bytes.
[[nodiscard]] bool is_plain_folder_name(std::string_view folder);

// The journal record of an accepted entry (classified sensitive for a
// sensitive entry, whose text it then carries for the sealed write only),
// or the entry or folder error. Reads no store.
[[nodiscard]] Result<types::MemoryRecord> agent_journal_record(const AgentJournalInput& input);

}  // namespace talix::memory::node
