// Stream journals: while a turn runs, each batch of events appended to a
// session in memory is also appended, one compact JSON object per line, to
// that session's journal and flushed, so streamed progress survives a crash
// before the turn's outcome reaches state.json. Start-up folds what is left
// back into the sessions; a journal is deleted only once the store holding
// its events has been written. Journals are the owner's alone (0600).
//
// The writer runs after the state lock is released; recovery runs before the
// store is shared; clearing takes the state lock only to copy session ids.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

class StateStore;

// <runtime_dir>/stream-journal/<first 24 hex digits of SHA-256 of
// "velmarr-stream:" + session id>.jsonl
[[nodiscard]] std::filesystem::path stream_journal_path(const std::filesystem::path& runtime_dir,
                                                        std::string_view session_id);

// Appends the events (as stored, keys in byte order) to the session's
// journal, one line each, and flushes the file's data after the last line.
// The first failure ends the batch with its sentence.
[[nodiscard]] Result<void> append_stream_journal(const std::filesystem::path& runtime_dir,
                                                 std::string_view session_id, const std::vector<json::Value>& events);

// Folds the bytes of one session's journal, given in pieces of any size, into
// its record: each complete line as recovery does; the bytes after the last
// line feed wait for the next piece and are dropped at the end.
class StreamJournalFold {
public:
    explicit StreamJournalFold(SessionRecord& record) : m_record(record) {}
    // Fails with the read sentence for a complete line that is not UTF-8.
    [[nodiscard]] Result<void> feed(std::string_view bytes);

private:
    SessionRecord& m_record;
    std::string m_partial;
};

// Folds every session's journal into its record: lines of that session whose
// `seq` is above the record's `nextSeq` are appended as they stand (not
// restamped) and move `nextSeq` up. Unparsable lines, and a last line that a
// crash cut short, are skipped; a complete line that is not UTF-8 stops
// recovery. Journals of sessions not in the store are left alone.
[[nodiscard]] Result<void> recover_stream_journals(const std::filesystem::path& runtime_dir,
                                                   std::map<std::string, SessionRecord>& sessions);

// Deletes one journal; a missing one is fine, other failures are printed to
// standard error and ignored.
void clear_stream_journal(const std::filesystem::path& runtime_dir, std::string_view session_id);

// Deletes the journal of every session in the store (after the start-up
// write); fails only when the state lock is poisoned.
[[nodiscard]] Result<void> clear_recovered_stream_journals(const std::filesystem::path& runtime_dir,
                                                           StateStore& state);

}  // namespace talix::velmarr
