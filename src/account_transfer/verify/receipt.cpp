#include "account_transfer/verify/receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "account_transfer/files.h"
#include "base/unique_fd.h"

namespace talix::account_transfer::verify {

namespace {

// Far above any real receipt (a few dozen tables and the id moves of one
// transfer), low enough that a planted file cannot exhaust memory.
constexpr std::size_t MAX_RECEIPT_BYTES = 64u << 20;

std::optional<std::string> read_bounded(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > MAX_RECEIPT_BYTES) return std::nullopt;
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > MAX_RECEIPT_BYTES) return std::nullopt;
    }
    return text;
}

// Readers of one member; false for a missing member or another type.
bool text_member(const json::Value& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

bool bool_member(const json::Value& object, const char* key, bool& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return false;
    out = found->get<bool>();
    return true;
}

bool i64_member(const json::Value& object, const char* key, std::int64_t& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return false;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(value);
        return true;
    }
    out = found->get<std::int64_t>();
    return true;
}

const json::Value* array_member(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return nullptr;
    return &*found;
}

bool read_table(const json::Value& value, TableReceipt& line) {
    return value.is_object() && text_member(value, "table", line.table) &&
           i64_member(value, "sourceRows", line.source_rows) &&
           i64_member(value, "verifiedRows", line.verified_rows) && i64_member(value, "rekeyed", line.rekeyed) &&
           i64_member(value, "deferred", line.deferred);
}

bool read_category(const json::Value& value, CategoryReceipt& line) {
    return value.is_object() && text_member(value, "category", line.category) &&
           i64_member(value, "sourceRows", line.source_rows) &&
           i64_member(value, "verifiedRows", line.verified_rows) && i64_member(value, "inserted", line.inserted) &&
           i64_member(value, "rekeyed", line.rekeyed) && i64_member(value, "deferred", line.deferred) &&
           i64_member(value, "resealedVerified", line.resealed_verified) &&
           text_member(value, "sourceHash", line.source_hash) &&
           text_member(value, "destinationHash", line.destination_hash);
}

bool read_move(const json::Value& value, migrate::IdMove& move) {
    return value.is_object() && text_member(value, "domain", move.domain) &&
           text_member(value, "sourceId", move.source_id) && text_member(value, "destinationId", move.destination_id);
}

template <class T, class Reader>
bool read_lines(const json::Value& object, const char* key, std::vector<T>& out, Reader reader) {
    const json::Value* lines = array_member(object, key);
    if (!lines) return false;
    out.clear();
    out.reserve(lines->size());
    for (const auto& element : *lines) {
        T line;
        if (!reader(element, line)) return false;
        out.push_back(std::move(line));
    }
    return true;
}

}  // namespace

json::Ordered to_json(const TableReceipt& line) {
    json::Ordered out = json::Ordered::object();
    out["table"] = line.table;
    out["sourceRows"] = line.source_rows;
    out["verifiedRows"] = line.verified_rows;
    out["rekeyed"] = line.rekeyed;
    out["deferred"] = line.deferred;
    return out;
}

json::Ordered to_json(const CategoryReceipt& line) {
    json::Ordered out = json::Ordered::object();
    out["category"] = line.category;
    out["sourceRows"] = line.source_rows;
    out["verifiedRows"] = line.verified_rows;
    out["inserted"] = line.inserted;
    out["rekeyed"] = line.rekeyed;
    out["deferred"] = line.deferred;
    out["resealedVerified"] = line.resealed_verified;
    out["sourceHash"] = line.source_hash;
    out["destinationHash"] = line.destination_hash;
    return out;
}

json::Ordered to_json(const std::vector<TableReceipt>& lines) {
    json::Ordered out = json::Ordered::array();
    for (const auto& line : lines) out.push_back(to_json(line));
    return out;
}

json::Ordered to_json(const std::vector<CategoryReceipt>& lines) {
    json::Ordered out = json::Ordered::array();
    for (const auto& line : lines) out.push_back(to_json(line));
    return out;
}

json::Ordered to_json(const Receipt& receipt) {
    json::Ordered moves = json::Ordered::array();
    for (const auto& move : receipt.id_moves) moves.push_back(migrate::to_json(move));
    json::Ordered out = json::Ordered::object();
    out["receiptVersion"] = receipt.receipt_version;
    out["transferId"] = receipt.transfer_id;
    out["phase"] = receipt.phase;
    out["source"] = receipt.source;
    out["destination"] = receipt.destination;
    out["previewHash"] = receipt.preview_hash;
    out["snapshotId"] = receipt.snapshot_id;
    out["verifiedAt"] = receipt.verified_at;
    out["retainedUntil"] = receipt.retained_until;
    out["sourceRetained"] = receipt.source_retained;
    out["phaseTwoUntouched"] = receipt.phase_two_untouched;
    out["categories"] = to_json(receipt.categories);
    out["tables"] = to_json(receipt.tables);
    out["idMoves"] = std::move(moves);
    out["receiptHash"] = receipt.receipt_hash;
    return out;
}

Result<std::string> canonical_text(const Receipt& receipt) {
    Receipt copy = receipt;
    copy.receipt_hash.clear();
    std::string text;
    if (auto written = json::append_json(text, to_json(copy), json::WriteOptions{}); !written)
        return fail(json::describe(written.error()));
    return text;
}

Result<std::string> Receipt::compute_hash() const {
    const std::string text = TRY(canonical_text(*this));
    return sha256_hex(text);
}

Result<Receipt> parse_receipt(std::string_view text) {
    const auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return fail(std::string(RECEIPT_INVALID));
    const json::Value& value = *parsed;
    Receipt receipt;
    const auto version = value.find("receiptVersion");
    if (version == value.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() > 255)
        return fail(std::string(RECEIPT_INVALID));
    receipt.receipt_version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
    const bool ok =
        text_member(value, "transferId", receipt.transfer_id) && text_member(value, "phase", receipt.phase) &&
        text_member(value, "source", receipt.source) && text_member(value, "destination", receipt.destination) &&
        text_member(value, "previewHash", receipt.preview_hash) &&
        text_member(value, "snapshotId", receipt.snapshot_id) &&
        text_member(value, "verifiedAt", receipt.verified_at) &&
        text_member(value, "retainedUntil", receipt.retained_until) &&
        bool_member(value, "sourceRetained", receipt.source_retained) &&
        bool_member(value, "phaseTwoUntouched", receipt.phase_two_untouched) &&
        read_lines(value, "categories", receipt.categories, read_category) &&
        read_lines(value, "tables", receipt.tables, read_table) &&
        read_lines(value, "idMoves", receipt.id_moves, read_move) &&
        text_member(value, "receiptHash", receipt.receipt_hash);
    if (!ok) return fail(std::string(RECEIPT_INVALID));
    return receipt;
}

Result<void> write_receipt(const std::filesystem::path& folder, const Receipt& receipt) {
    TRY(private_directory(folder));
    return write_private_json(folder / (receipt.transfer_id + ".json"), to_json(receipt));
}

Result<Receipt> read_receipt(const std::filesystem::path& folder, std::string_view transfer_id) {
    const auto text = read_bounded(folder / (std::string(transfer_id) + ".json"));
    if (!text) return fail(std::string(RECEIPT_NOT_FOUND));
    auto receipt = TRY(parse_receipt(*text));
    const auto hash = receipt.compute_hash();
    if (!hash || *hash != receipt.receipt_hash) return fail(std::string(RECEIPT_TAMPERED));
    return receipt;
}

}  // namespace talix::account_transfer::verify
