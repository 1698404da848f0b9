#include "account_transfer/verify/verify.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "account_transfer/files.h"
#include "account_transfer/journal.h"
#include "account_transfer/memory_transfer.h"
#include "account_transfer/run.h"
#include "account_transfer/tables.h"
#include "account_transfer/transform.h"
#include "common/ids.h"
#include "dispatcher/record_codec.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/projection/projection.h"
#include "memory/types/sensitive.h"
#include "memory/wiki/store.h"

namespace talix::account_transfer::verify {

namespace {

using memory::types::MemoryFieldClassification;
using memory::types::MemorySensitiveFields;

constexpr std::string_view MEMORY_CATEGORY = "memory";
constexpr std::string_view MEMORY_DOMAIN = "Memory";
constexpr std::string_view WIKI_SOURCE_KIND = "default_wiki";

bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

Result<std::string> plaintext_digest(const MemorySensitiveFields& fields) {
    std::string text;
    if (!dispatcher::write_record(text, &fields, dispatcher::table_of<MemorySensitiveFields>()))
        return fail(json::describe(json::WriteError::string_not_utf8));
    return sha256_hex(text);
}

std::string joined_digest(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return sha256_hex(text);
}

struct CategoryLists {
    std::vector<std::string> source;
    std::vector<std::string> destination;
};

}  // namespace

Result<std::int64_t> verify_sensitive_memory(const migrate::Ctx& plan, const std::vector<migrate::IdMove>& id_moves) {
    const auto source_path = migrate::ledger_database(plan.workspace, plan.source);
    const auto destination_path = migrate::ledger_database(plan.workspace, plan.destination);
    if (!regular_file(source_path) || !regular_file(destination_path)) return 0;

    // Both stores close when this function returns, whatever the outcome.
    auto source = TRY(memory::ledger::MemoryStore::open(source_path.string()));
    auto destination = TRY(memory::ledger::MemoryStore::open(destination_path.string()));
    if (plan.ciphers == nullptr) return fail("memory field cipher key is not present for this account");
    const auto source_cipher = TRY(plan.ciphers->cipher(plan.source));
    const auto destination_cipher = TRY(plan.ciphers->cipher(plan.destination));
    const std::optional source_principal = migrate::owner_principal(plan.source);
    const std::optional destination_principal = migrate::owner_principal(plan.destination);

    const auto destination_records = TRY(memory::ledger::list_raw(destination.connection(), true));
    const auto source_records = TRY(memory::ledger::list_raw(source.connection(), false));

    std::int64_t verified = 0;
    for (const auto& record : source_records) {
        if (record.field_classification != MemoryFieldClassification::sensitive) continue;
        if (record.provenance.source_kind == WIKI_SOURCE_KIND) continue;
        const std::string marker = migrate::transfer_evidence_marker(plan.source, record.memory_id);
        const auto copy = std::find_if(destination_records.begin(), destination_records.end(), [&](const auto& r) {
            const auto& refs = r.provenance.evidence_refs;
            return std::find(refs.begin(), refs.end(), marker) != refs.end();
        });
        if (copy == destination_records.end())
            return fail(fmt::format("Verification failed: sensitive memory {} has no matching destination record",
                                    record.memory_id));
        auto source_fields = source.read_sensitive_fields(source_principal, record.memory_id, *source_cipher);
        if (!source_fields)
            return fail(fmt::format("Verification failed: source sealed memory {} cannot be opened: {}",
                                    record.memory_id, source_fields.error()));
        auto destination_fields =
            destination.read_sensitive_fields(destination_principal, copy->memory_id, *destination_cipher);
        if (!destination_fields)
            return fail(fmt::format(
                "Verification failed: destination sealed memory {} cannot be opened under the destination key: {}",
                copy->memory_id, destination_fields.error()));
        const bool rekeyed = std::any_of(id_moves.begin(), id_moves.end(), [&](const migrate::IdMove& move) {
            return move.domain == MEMORY_DOMAIN && move.source_id == record.memory_id;
        });
        if (rekeyed)
            source_fields->title = migrate::truncate_title(migrate::label(source_fields->title, plan.source_name));
        // A copy revised since the move no longer holds the moved plaintext.
        if (copy->revision == 1) {
            const std::string source_digest = TRY(plaintext_digest(*source_fields));
            const std::string destination_digest = TRY(plaintext_digest(*destination_fields));
            if (source_digest != destination_digest)
                return fail(fmt::format(
                    "Verification failed: sensitive memory {} does not match its source plaintext after transfer",
                    record.memory_id));
        }
        ++verified;
    }

    const auto wiki = TRY(memory::wiki::read_default_wiki(source, plan.source));
    for (const auto& item : wiki.items) {
        const std::string source_id = memory::projection::wiki_memory_id(plan.source, item.id);
        const auto projection = TRY(memory::ledger::read(source.connection(), source_id));
        if (!projection || projection->field_classification != MemoryFieldClassification::sensitive) continue;
        const std::string destination_id = memory::projection::wiki_memory_id(plan.destination, item.id);
        const auto source_fields = source.read_sensitive_fields(source_principal, source_id, *source_cipher);
        if (!source_fields)
            return fail(fmt::format("Verification failed: source sealed wiki page {} cannot be opened: {}", item.id,
                                    source_fields.error()));
        const auto destination_fields =
            destination.read_sensitive_fields(destination_principal, destination_id, *destination_cipher);
        if (!destination_fields)
            return fail(fmt::format(
                "Verification failed: destination sealed wiki page {} cannot be opened under the destination key: {}",
                item.id, destination_fields.error()));
        if (source_fields->title != destination_fields->title || source_fields->markdown != destination_fields->markdown)
            return fail(fmt::format(
                "Verification failed: sealed wiki page {} does not match its source plaintext after transfer", item.id));
        ++verified;
    }
    return verified;
}

Result<Receipt> verify(const migrate::Ctx& plan, std::string_view transfer_id, std::string_view preview_hash,
                       std::string_view snapshot_id, std::string_view expected_fingerprint,
                       std::chrono::system_clock::time_point now) {
    const migrate::MigrationReport report = TRY(migrate::run(plan, migrate::Mode::Check, nullptr));

    std::int64_t missing = 0;
    for (const auto& table : report.tables) missing += table.missing;
    if (missing != 0)
        return fail(fmt::format("Verification failed: {} row(s) are missing from the destination", missing));

    const std::string fingerprint = TRY(migrate::source_fingerprint(plan));
    if (fingerprint != expected_fingerprint)
        return fail("Verification failed: the retained source data no longer matches what was moved");

    const std::int64_t sealed_verified = TRY(verify_sensitive_memory(plan, report.id_moves));

    std::map<std::string, CategoryReceipt> categories;
    std::map<std::string, CategoryLists> lists;
    Receipt receipt;
    for (const auto& table : report.tables) {
        if (table.source_hash != table.dest_hash)
            return fail(fmt::format("Verification failed: {} differs between source and destination", table.table));
        auto [line, created] = categories.try_emplace(table.category);
        if (created) line->second.category = table.category;
        line->second.source_rows += table.source_rows;
        line->second.verified_rows += table.already_present;
        line->second.rekeyed += table.rekeyed;
        line->second.deferred += table.deferred;
        auto& category_lists = lists[table.category];
        category_lists.source.push_back(table.table + ":" + table.source_hash);
        category_lists.destination.push_back(table.table + ":" + table.dest_hash);
        receipt.tables.push_back(TableReceipt{table.table, table.source_rows, table.already_present, table.rekeyed,
                                              table.deferred});
    }
    for (auto& [name, line] : categories) {
        line.source_hash = joined_digest(lists[name].source);
        line.destination_hash = joined_digest(lists[name].destination);
        if (line.source_rows != line.verified_rows)
            return fail(fmt::format("Verification failed: {} verified {} of {} rows", name, line.verified_rows,
                                    line.source_rows));
        if (name == MEMORY_CATEGORY) line.resealed_verified = sealed_verified;
        receipt.categories.push_back(line);
    }

    receipt.receipt_version = 1;
    receipt.transfer_id = std::string(transfer_id);
    receipt.phase = std::string(RECEIPT_PHASE);
    receipt.source = plan.source;
    receipt.destination = plan.destination;
    receipt.preview_hash = std::string(preview_hash);
    receipt.snapshot_id = std::string(snapshot_id);
    receipt.verified_at = ::talix::rfc3339_from(now);
    receipt.retained_until = ::talix::rfc3339_from(now + std::chrono::seconds(RETENTION_SECONDS));
    receipt.source_retained = true;
    receipt.phase_two_untouched = report.phase_two_untouched;
    receipt.id_moves = report.id_moves;
    receipt.receipt_hash = TRY(receipt.compute_hash());
    return receipt;
}

}  // namespace talix::account_transfer::verify
