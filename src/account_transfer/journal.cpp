#include "account_transfer/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "account_transfer/files.h"
#include "account_transfer/memory_transfer.h"
#include "account_transfer/plan.h"
#include "account_transfer/tables.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/account_ref.h"
#include "crypto/sha256.h"
#include "dispatcher/record_codec.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"

namespace talix::account_transfer::migrate {

namespace {

std::string os_error(int error) { return std::system_category().message(error); }

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; });
}

Result<std::string> read_whole(const std::filesystem::path& path, bool& missing) {
    missing = false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) missing = true;
        return fail(ec.message());
    }
    if (size > MAX_JOURNAL_BYTES) return fail("Transfer journal is too large");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_error(errno));
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (!unicode::is_valid_utf8(text)) return fail("Transfer journal is not valid UTF-8");
    return text;
}

}  // namespace

Result<std::vector<json::Value>> parse_journal_lines(std::string_view text) {
    std::vector<json::Value> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!blank(line)) {
            auto parsed = json::parse_strict(line);
            if (!parsed) return fail(std::string(JOURNAL_CORRUPT));
            out.push_back(std::move(*parsed));
        }
        if (last) break;
        start = end + 1;
    }
    return out;
}

Result<JournalText> read_journal(const std::filesystem::path& path) {
    JournalText out;
    auto text = read_whole(path, out.missing);
    if (!text) {
        if (out.missing) return out;
        return Error(text.error());
    }
    out.records = TRY(parse_journal_lines(*text));
    return out;
}

Result<void> Journal::append(const std::filesystem::path& path, json::Value record) {
    std::vector<json::Value> one;
    one.push_back(std::move(record));
    return append_all(path, std::move(one));
}

namespace {

Result<void> write_lines(const std::filesystem::path& path, const std::vector<json::Value>& records, bool sync) {
    std::string lines;
    for (const auto& record : records) {
        lines += TRY(json::write_compact(record));
        lines.push_back('\n');
    }
    if (lines.empty()) return {};
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error(errno));
    const ssize_t written = ::write(fd, lines.data(), lines.size());
    int error = errno;
    if (written < 0 || static_cast<std::size_t>(written) != lines.size()) {
        ::close(fd);
        return fail(written < 0 ? os_error(error) : std::string("short write to the transfer journal"));
    }
    if (sync && (TALIX_FAILPOINT_FAILS("account_transfer.journal_sync") || ::fdatasync(fd) != 0)) {
        error = errno;
        ::close(fd);
        return fail(os_error(error));
    }
    if (::fchmod(fd, 0600) != 0) {
        error = errno;
        ::close(fd);
        return fail(os_error(error));
    }
    if (::close(fd) != 0) return fail(os_error(errno));
    return {};
}

}  // namespace

Result<void> Journal::append_all(const std::filesystem::path& path, std::vector<json::Value> records) {
    return write_lines(path, records, true);
}

Result<void> Journal::append_unsynced(json::Value record) const {
    std::vector<json::Value> one;
    one.push_back(std::move(record));
    return write_lines(m_path, one, false);
}

Result<Journal> Journal::open(const std::filesystem::path& path, std::string_view transfer_id, const Ctx& ctx,
                              std::string_view fingerprint) {
    const JournalText text = TRY(read_journal(path));
    if (text.missing) {
        TRY(append(path, json::Value{{"kind", "start"},
                                     {"transferId", std::string(transfer_id)},
                                     {"source", ctx.source},
                                     {"destination", ctx.destination},
                                     {"fingerprint", std::string(fingerprint)}}));
        return Journal(path);
    }
    std::optional<std::string> remembered;
    for (const auto& record : text.records) {
        if (!record.is_object()) continue;
        const auto kind = record.find("kind");
        if (kind == record.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "start") continue;
        const auto found = record.find("fingerprint");
        remembered = (found != record.end() && found->is_string()) ? std::optional(found->get<std::string>())
                                                                     : std::nullopt;
    }
    if (!remembered || *remembered != fingerprint) return fail(std::string(SOURCE_CHANGED));
    return Journal(path);
}

json::Value Journal::memory_intent(std::string_view memory_id, bool sensitive, std::string_view marker,
                                   std::string_view source_memory_id) {
    return json::Value{{"kind", "memory-insert-intent"},
                       {"memoryId", std::string(memory_id)},
                       {"sensitive", sensitive},
                       {"marker", std::string(marker)},
                       {"sourceMemoryId", std::string(source_memory_id)}};
}

json::Value Journal::memory_insert(std::string_view memory_id, bool sensitive, std::string_view marker,
                                   std::string_view source_memory_id) {
    return json::Value{{"kind", "memory-insert"},
                       {"memoryId", std::string(memory_id)},
                       {"sensitive", sensitive},
                       {"marker", std::string(marker)},
                       {"sourceMemoryId", std::string(source_memory_id)}};
}

json::Value Journal::memory_revision(std::string_view memory_id, std::int64_t revision) {
    return json::Value{{"kind", "memory-revision"}, {"memoryId", std::string(memory_id)}, {"revision", revision}};
}

Result<void> Journal::append_memory_intent(std::string_view memory_id, bool sensitive, std::string_view marker,
                                           std::string_view source_memory_id) const {
    return append(memory_intent(memory_id, sensitive, marker, source_memory_id));
}

Result<void> Journal::append_memory_insert(std::string_view memory_id, bool sensitive, std::string_view marker,
                                           std::string_view source_memory_id) const {
    return append(memory_insert(memory_id, sensitive, marker, source_memory_id));
}

Result<void> Journal::append_memory_revision(std::string_view memory_id, std::int64_t revision) const {
    return append(memory_revision(memory_id, revision));
}

Result<std::string> source_fingerprint(const Ctx& ctx) {
    TRY(common::validate_account_ref(ctx.source));
    auto workspace = TRY(open_database(ctx.workspace / "system" / "talix.db", false));
    const auto ledger_path = ledger_database(ctx.workspace, ctx.source);
    std::error_code ec;
    const bool has_ledger = std::filesystem::is_regular_file(ledger_path, ec);
    std::optional<storage::Connection> ledger;
    if (has_ledger) ledger.emplace(TRY(open_database(ledger_path, false)));

    std::vector<RowDigest> groups;
    for (const auto& spec : specs()) {
        storage::Connection* db = spec.workspace ? &workspace : (ledger ? &*ledger : nullptr);
        if (!db || !TRY(table_exists(*db, spec.table))) continue;
        const auto columns = TRY(table_columns(*db, spec.table));
        std::vector<std::size_t> all(columns.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        crypto::Sha256 hash;
        hash.update(spec.table);
        auto reader = TRY(PageReader::prepare(*db, spec, columns));
        std::int64_t cursor = 0;
        for (;;) {
            const auto page = TRY(reader.next(ctx.source, cursor, 500));
            if (page.empty()) break;
            cursor = page.back().rowid;
            for (const auto& row : page) {
                const RowDigest digest = digest_row(row.values, all);
                hash.update(crypto::ByteView(digest.data(), digest.size()));
            }
        }
        groups.push_back(hash.finish());
    }
    if (has_ledger) {
        auto store = TRY(memory::ledger::MemoryStore::open(ledger_path.string()));
        auto records = TRY(memory::ledger::list_raw(store.connection(), true));
        std::stable_sort(records.begin(), records.end(),
                         [](const auto& a, const auto& b) { return a.memory_id < b.memory_id; });
        crypto::Sha256 memory_hash;
        memory_hash.update(std::string_view("memory_records"));
        for (const auto& record : records) memory_hash.update(std::string_view(TRY(dispatcher::write_text(record))));
        groups.push_back(memory_hash.finish());

        auto edges = TRY(read_edges(store, EDGE_READ_LIMIT));
        std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.edge_id < b.edge_id; });
        crypto::Sha256 edge_hash;
        edge_hash.update(std::string_view("memory_node_edges"));
        for (const auto& edge : edges) {
            edge_hash.update(std::string_view(edge.edge_id));
            edge_hash.update(std::string_view(edge.from_node_id));
            edge_hash.update(std::string_view(edge.to_node_id));
            edge_hash.update(std::string_view(TRY(json::write_compact(edge.payload))));
        }
        groups.push_back(edge_hash.finish());
    }
    return group_hash(std::move(groups));
}

}  // namespace talix::account_transfer::migrate
