// The transfer journal: one JSON object per line, appended in place and
// made durable by a data sync before the step it records commits (a page's
// begin record by its commit record's), never rewritten. It proves on resume that
// the source is unchanged (the start record's fingerprint) and is the only
// list of what a rollback removes. One writer at a time (the transfer flow
// runs one step at a time); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer::migrate {

struct Ctx;

inline constexpr std::string_view JOURNAL_CORRUPT = "Transfer journal is corrupt";
inline constexpr std::string_view SOURCE_CHANGED =
    "The source data changed since the interrupted transfer began. Roll back to the snapshot or start a new "
    "transfer.";
// Bound on a journal file read back (open, rollback): far above any real
// transfer's journal, low enough that a stray huge file is refused.
inline constexpr std::uintmax_t MAX_JOURNAL_BYTES = std::uintmax_t{1} << 30;

class Journal {
public:
    // Creates the journal with its start record, or checks an existing one's
    // last start fingerprint against `fingerprint`.
    [[nodiscard]] static Result<Journal> open(const std::filesystem::path& path, std::string_view transfer_id,
                                              const Ctx& ctx, std::string_view fingerprint);
    // One compact line, one write on an O_APPEND descriptor, fdatasync, 0600.
    [[nodiscard]] static Result<void> append(const std::filesystem::path& path, json::Value record);
    [[nodiscard]] Result<void> append(json::Value record) const { return append(m_path, std::move(record)); }
    // One compact line written in place without a data sync of its own, for
    // a record nobody reads back: the next synced append makes it durable
    // with its own lines.
    [[nodiscard]] Result<void> append_unsynced(json::Value record) const;
    // Several records, one line each in order, made durable together: one
    // write and one fdatasync. Nothing is written for an empty list.
    [[nodiscard]] static Result<void> append_all(const std::filesystem::path& path, std::vector<json::Value> records);
    [[nodiscard]] Result<void> append_all(std::vector<json::Value> records) const {
        return append_all(m_path, std::move(records));
    }

    [[nodiscard]] Result<void> append_memory_intent(std::string_view memory_id, bool sensitive,
                                                    std::string_view marker, std::string_view source_memory_id) const;
    [[nodiscard]] Result<void> append_memory_insert(std::string_view memory_id, bool sensitive,
                                                    std::string_view marker, std::string_view source_memory_id) const;
    [[nodiscard]] Result<void> append_memory_revision(std::string_view memory_id, std::int64_t revision) const;

    const std::filesystem::path& path() const { return m_path; }

    // The three memory records as the writers above build them.
    [[nodiscard]] static json::Value memory_intent(std::string_view memory_id, bool sensitive, std::string_view marker,
                                                   std::string_view source_memory_id);
    [[nodiscard]] static json::Value memory_insert(std::string_view memory_id, bool sensitive, std::string_view marker,
                                                   std::string_view source_memory_id);
    [[nodiscard]] static json::Value memory_revision(std::string_view memory_id, std::int64_t revision);

private:
    explicit Journal(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// The journal's records: CRLF read as LF, blank lines skipped, a line that
// is not JSON is "Transfer journal is corrupt". `read_error_prefix` goes in
// front of a read failure's text; a missing file is reported as `missing`
// when set.
struct JournalText {
    bool missing = false;
    std::vector<json::Value> records;
};
[[nodiscard]] Result<JournalText> read_journal(const std::filesystem::path& path);
// The line reader alone, over text already read (the fuzz target's door).
[[nodiscard]] Result<std::vector<json::Value>> parse_journal_lines(std::string_view text);

// SHA-256 over the source's plan-table rows, memory records and edges.
[[nodiscard]] Result<std::string> source_fingerprint(const Ctx& ctx);

}  // namespace talix::account_transfer::migrate
