// The request record of one account transfer (requests/<transferId>.json in
// the transfer state folder), its status words, and the retention note that
// an executed transfer leaves in retained/. Functions over caller-owned paths;
// they take no lock (the steps that rewrite a record hold the step lock) and
// may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/requests/context.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer::service {
class Service;
class Session;
}  // namespace talix::account_transfer::service

namespace talix::account_transfer::verify {
struct Receipt;
}  // namespace talix::account_transfer::verify

namespace talix::account_transfer::requests {

inline constexpr std::string_view STATUS_PREPARED = "prepared";
inline constexpr std::string_view STATUS_EXECUTING = "executing";
inline constexpr std::string_view STATUS_APPLIED = "applied";
inline constexpr std::string_view STATUS_COMPLETED = "completed";
inline constexpr std::string_view STATUS_FAILED = "failed";
inline constexpr std::string_view STATUS_CANCELLED = "cancelled";
inline constexpr std::string_view STATUS_ROLLED_BACK = "rolled_back";
// An execution whose process ended before its step did; its error names the
// next step.
inline constexpr std::string_view STATUS_INTERRUPTED = "interrupted";

inline constexpr std::string_view INVALID_TRANSFER_ID = "Invalid transfer id";
inline constexpr std::string_view RECORD_NOT_FOUND = "That transfer was not found on this computer";
inline constexpr std::string_view RECORD_UNREADABLE = "The transfer record is unreadable";
inline constexpr std::string_view NO_TRANSFER_STARTED = "No account transfer has been started on this computer";
inline constexpr std::string_view RETENTION_NOTE =
    "Source rows are retained, not deleted. Ask the owner before any deletion after the retained-until date.";
inline constexpr int RETENTION_DAYS = 30;

// Times are RFC 3339 in UTC with whole seconds and "Z"; the six optional
// fields are written as null when absent.
struct TransferRecord {
    std::string transfer_id;
    std::string source;
    std::string destination;
    std::string source_name;
    std::string preview_hash;
    std::string status;
    std::string expires_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> receipt_hash;
    std::optional<std::string> retained_until;
    std::optional<std::string> error;
    std::optional<std::string> applied_at;
    std::optional<std::string> started_at;
    friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

// The stored form: the fifteen keys in declaration order.
[[nodiscard]] json::Ordered to_json(const TransferRecord& record);
// The same keys and values as a free-form object (keys in byte order), as
// the status answer carries it.
[[nodiscard]] json::Value to_value(const TransferRecord& record);
// One record from a file's text: unknown keys ignored; a missing required
// key, a repeated key, a wrong type or trailing text is "The transfer record
// is unreadable". The id rule is not applied here (see load).
[[nodiscard]] Result<TransferRecord> read_record(std::string_view text);

// "YYYY-MM-DDThh:mm:ssZ" of the instant, the form every stamp takes.
[[nodiscard]] std::string stamp(std::chrono::system_clock::time_point instant);
// A stored status as a sentence says it ("rolled back", "being executed");
// the stored value itself stays as it is.
[[nodiscard]] std::string status_words(std::string_view status);

// requests/<id>.json of the state folder. The id must pass the transfer id
// rule, and the record inside must carry that same id.
[[nodiscard]] Result<TransferRecord> load(const std::filesystem::path& state_folder, std::string_view transfer_id);
// Creates or replaces requests/<transferId>.json, durably.
[[nodiscard]] Result<void> save(const std::filesystem::path& state_folder, const TransferRecord& record);
// The record with the greatest updatedAt (bytes; the first read wins ties)
// among requests/*.json; files that cannot be read, do not parse, have a
// name that fails the id rule or hold another id are passed over.
[[nodiscard]] Result<TransferRecord> latest(const std::filesystem::path& state_folder);

// The snapshot ids every readable record of the state folder names.
[[nodiscard]] std::vector<std::string> recorded_snapshot_ids(const std::filesystem::path& state_folder);

// Sets status, error and updatedAt (the context's now) and saves as well as
// it can: a failed save is ignored, the record keeps the change in memory.
void fail(const TransferContext& context, TransferRecord& record, std::string_view status, std::string_view error);
// Asks the service to cancel the transfer (its answer ignored), then fails
// the record with "cancelled" and the error.
void abandon(const TransferContext& context, service::Service& service, const service::Session& session,
             TransferRecord& record, std::string_view error);

// The retention note retained/<transferId>.json built from the receipt; an
// earlier note of the same transfer is replaced. Keys in byte order.
[[nodiscard]] json::Ordered retention_note(const verify::Receipt& receipt);
[[nodiscard]] Result<void> write_retained(const std::filesystem::path& state_folder, const verify::Receipt& receipt);

}  // namespace talix::account_transfer::requests
