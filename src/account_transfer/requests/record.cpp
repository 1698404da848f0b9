#include "account_transfer/requests/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "account_transfer/consent/consent.h"
#include "account_transfer/files.h"
#include "account_transfer/state_folder.h"
#include "account_transfer/verify/receipt.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "common/ids.h"

namespace talix::account_transfer::requests {

namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t MAX_RECORD_BYTES = 1 << 20;

std::filesystem::path record_path(const std::filesystem::path& state_folder, std::string_view transfer_id) {
    return state_folder / REQUESTS_FOLDER / (std::string(transfer_id) + ".json");
}

bool required_text(const json::Value& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

bool optional_text(const json::Value& object, const char* key, std::optional<std::string>& out) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        out.reset();
        return true;
    }
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

}  // namespace

json::Ordered to_json(const TransferRecord& record) {
    json::Ordered out = json::Ordered::object();
    out["transferId"] = record.transfer_id;
    out["source"] = record.source;
    out["destination"] = record.destination;
    out["sourceName"] = record.source_name;
    out["previewHash"] = record.preview_hash;
    out["status"] = record.status;
    out["expiresAt"] = record.expires_at;
    out["createdAt"] = record.created_at;
    out["updatedAt"] = record.updated_at;
    out["snapshotId"] = json::or_null(record.snapshot_id);
    out["receiptHash"] = json::or_null(record.receipt_hash);
    out["retainedUntil"] = json::or_null(record.retained_until);
    out["error"] = json::or_null(record.error);
    out["appliedAt"] = json::or_null(record.applied_at);
    out["startedAt"] = json::or_null(record.started_at);
    return out;
}

json::Value to_value(const TransferRecord& record) {
    const json::Ordered stored = to_json(record);
    json::Value out = json::Value::object();
    for (const auto& [key, value] : stored.items())
        out[key] = value.is_null() ? json::Value(nullptr) : json::Value(value.get<std::string>());
    return out;
}

Result<TransferRecord> read_record(std::string_view text) {
    const auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return ::talix::fail(std::string(RECORD_UNREADABLE));
    const json::Value& value = *parsed;
    TransferRecord record;
    const bool ok = required_text(value, "transferId", record.transfer_id) &&
                    required_text(value, "source", record.source) &&
                    required_text(value, "destination", record.destination) &&
                    required_text(value, "sourceName", record.source_name) &&
                    required_text(value, "previewHash", record.preview_hash) &&
                    required_text(value, "status", record.status) &&
                    required_text(value, "expiresAt", record.expires_at) &&
                    required_text(value, "createdAt", record.created_at) &&
                    required_text(value, "updatedAt", record.updated_at) &&
                    optional_text(value, "snapshotId", record.snapshot_id) &&
                    optional_text(value, "receiptHash", record.receipt_hash) &&
                    optional_text(value, "retainedUntil", record.retained_until) &&
                    optional_text(value, "error", record.error) &&
                    optional_text(value, "appliedAt", record.applied_at) &&
                    optional_text(value, "startedAt", record.started_at);
    if (!ok) return ::talix::fail(std::string(RECORD_UNREADABLE));
    return record;
}

std::string stamp(std::chrono::system_clock::time_point instant) { return ::talix::rfc3339_from(instant); }

std::string status_words(std::string_view status) {
    if (status == STATUS_EXECUTING) return "being executed";
    if (status == STATUS_ROLLED_BACK) return "rolled back";
    std::string out(status);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

// The id names the file, and later the receipt and the retention note, so a
// record whose own id differs from its file name is refused rather than let
// one transfer's file speak for another.
Result<TransferRecord> load(const std::filesystem::path& state_folder, std::string_view transfer_id) {
    if (!consent::valid_transfer_id(transfer_id)) return ::talix::fail(std::string(INVALID_TRANSFER_ID));
    const auto text = read_bounded_file(record_path(state_folder, transfer_id), MAX_RECORD_BYTES);
    if (!text) return ::talix::fail(std::string(RECORD_NOT_FOUND));
    auto record = TRY(read_record(*text));
    if (record.transfer_id != transfer_id) return ::talix::fail(std::string(RECORD_UNREADABLE));
    return record;
}

Result<void> save(const std::filesystem::path& state_folder, const TransferRecord& record) {
    if (!consent::valid_transfer_id(record.transfer_id)) return ::talix::fail(std::string(INVALID_TRANSFER_ID));
    TRY(private_directory(state_folder / REQUESTS_FOLDER));
    return write_private_json(record_path(state_folder, record.transfer_id), to_json(record));
}

Result<TransferRecord> latest(const std::filesystem::path& state_folder) {
    const std::filesystem::path folder = state_folder / REQUESTS_FOLDER;
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return ::talix::fail(std::string(NO_TRANSFER_STARTED));
        return ::talix::fail(files::describe_os_error(ec.value()));
    }
    std::optional<TransferRecord> best;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) break;
        const std::filesystem::path& path = entries->path();
        const std::string name = path.filename().string();
        if (!name.ends_with(".json")) continue;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
        if (!consent::valid_transfer_id(stem)) continue;
        const auto text = read_bounded_file(path, MAX_RECORD_BYTES);
        if (!text) continue;
        auto record = read_record(*text);
        if (!record || record->transfer_id != stem) continue;
        if (!best || record->updated_at > best->updated_at) best = std::move(*record);
    }
    if (ec) return ::talix::fail(files::describe_os_error(ec.value()));
    if (!best) return ::talix::fail(std::string(NO_TRANSFER_STARTED));
    return std::move(*best);
}

std::vector<std::string> recorded_snapshot_ids(const std::filesystem::path& state_folder) {
    std::vector<std::string> ids;
    std::error_code ec;
    std::filesystem::directory_iterator entries(state_folder / REQUESTS_FOLDER, ec);
    for (const std::filesystem::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
        const std::string name = entries->path().filename().string();
        if (!name.ends_with(".json")) continue;
        const auto text = read_bounded_file(entries->path(), MAX_RECORD_BYTES);
        if (!text) continue;
        auto record = read_record(*text);
        if (record && record->snapshot_id) ids.push_back(*record->snapshot_id);
    }
    return ids;
}

void fail(const TransferContext& context, TransferRecord& record, std::string_view status, std::string_view error) {
    record.status = std::string(status);
    record.error = std::string(error);
    record.updated_at = stamp(context.now);
    // The caller reports its own error; a record that cannot be saved keeps
    // the change in memory only.
    (void)save(context.state_folder, record);
}

// Keys are added in ascending byte order, the order the note is written in.
json::Ordered retention_note(const verify::Receipt& receipt) {
    json::Ordered tables = json::Ordered::array();
    for (const auto& line : receipt.tables) {
        json::Ordered entry = json::Ordered::object();
        entry["deferred"] = line.deferred;
        entry["rekeyed"] = line.rekeyed;
        entry["sourceRows"] = line.source_rows;
        entry["table"] = line.table;
        entry["verifiedRows"] = line.verified_rows;
        tables.push_back(std::move(entry));
    }
    json::Ordered note = json::Ordered::object();
    note["destination"] = receipt.destination;
    note["note"] = RETENTION_NOTE;
    note["retainedUntil"] = receipt.retained_until;
    note["retentionDays"] = RETENTION_DAYS;
    note["source"] = receipt.source;
    note["tables"] = std::move(tables);
    note["transferId"] = receipt.transfer_id;
    return note;
}

Result<void> write_retained(const std::filesystem::path& state_folder, const verify::Receipt& receipt) {
    if (!consent::valid_transfer_id(receipt.transfer_id)) return ::talix::fail(std::string(INVALID_TRANSFER_ID));
    const std::filesystem::path folder = state_folder / RETAINED_FOLDER;
    TRY(private_directory(folder));
    return write_private_json(folder / (receipt.transfer_id + ".json"), retention_note(receipt));
}

}  // namespace talix::account_transfer::requests
