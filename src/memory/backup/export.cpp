#include "memory/backup/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "memory/backup/codec.h"
#include "memory/node/text_safety.h"
#include "memory/ledger/reads.h"

namespace talix::memory::backup {

namespace {

std::string_view kind_node_type(types::MemoryKind kind) {
    switch (kind) {
        case types::MemoryKind::fact: return "ProfileFact";
        case types::MemoryKind::preference: return "Preference";
        case types::MemoryKind::entity: return "ReferenceAsset";
        case types::MemoryKind::relationship: return "Person";
        case types::MemoryKind::project: return "Project";
        case types::MemoryKind::thread: return "Conversation";
        case types::MemoryKind::journal: return "Document";
        case types::MemoryKind::task: return "Task";
        case types::MemoryKind::decision: return "Decision";
        case types::MemoryKind::blocker: return "Blocker";
        case types::MemoryKind::asset: return "Asset";
    }
    return "Document";
}

std::string trimmed_text_member(const json::Value& payload, const char* name) {
    if (!payload.is_object()) return {};
    const auto found = payload.find(name);
    if (found == payload.end() || !found->is_string()) return {};
    return std::string(unicode::trim_whitespace(found->get_ref<const std::string&>()));
}

std::optional<PortablePinnedIdentity> pinned_identity(const std::vector<PortableBackupNode>& nodes) {
    for (const auto& node : nodes) {
        if (node.node_type != PROFILE_FACT_NODE_TYPE) continue;
        if (trimmed_text_member(node.payload, "key") != PINNED_IDENTITY_KEY) continue;
        std::string value = trimmed_text_member(node.payload, "value");
        if (value.empty()) continue;
        return PortablePinnedIdentity{node.node_id,
                                      std::string(PINNED_IDENTITY_KEY),
                                      std::move(value),
                                      trimmed_text_member(node.payload, "scope"),
                                      trimmed_text_member(node.payload, "sourceAgent"),
                                      trimmed_text_member(node.payload, "provenance"),
                                      trimmed_text_member(node.payload, "confidence"),
                                      node.updated_at};
    }
    return std::nullopt;
}

struct EdgeRow {
    std::string edge_id;
    std::string edge_type;
    std::string from_node_id;
    std::string to_node_id;
    json::Value payload;
    std::string created_at;
    std::string updated_at;
    std::int64_t schema_version = 0;
};

EdgeRow edge_row(const storage::Statement& row) {
    EdgeRow edge;
    edge.edge_id = row.column_text(0);
    edge.edge_type = row.column_text(1);
    edge.from_node_id = row.column_text(2);
    edge.to_node_id = row.column_text(3);
    // A payload that does not parse is carried as the empty object, as the
    // graph browse reads it.
    auto payload = json::parse_strict(row.column_text(4));
    edge.payload = payload ? std::move(*payload) : json::Value::object();
    edge.created_at = row.column_text(5);
    edge.updated_at = row.column_text(6);
    edge.schema_version = row.column_int64(7);
    return edge;
}

// One page of edges after the keyset position (newest first, then edge id),
// over the page index of the edge table.
Result<std::vector<EdgeRow>> edge_page(storage::Connection& db, const std::optional<EdgeRow>& after) {
    constexpr std::string_view COLUMNS =
        "SELECT edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, updated_at,"
        " schema_version FROM memory_node_edges ";
    if (!after) {
        return db.query_all(std::string(COLUMNS) + "ORDER BY updated_at DESC, edge_id ASC LIMIT ?1", edge_row,
                            static_cast<std::int64_t>(EDGE_PAGE_ROWS));
    }
    return db.query_all(std::string(COLUMNS) +
                            "WHERE updated_at < ?1 OR (updated_at = ?1 AND edge_id > ?2)"
                            " ORDER BY updated_at DESC, edge_id ASC LIMIT ?3",
                        edge_row, after->updated_at, after->edge_id, static_cast<std::int64_t>(EDGE_PAGE_ROWS));
}

std::string os_error(int error) { return std::strerror(error); }

// Removes the staged file on every path that does not publish it.
struct StagedFileRemover {
    std::string path;
    ~StagedFileRemover() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Writes the bytes beside `path` and syncs them; the staged file's path.
// The previous file stays whole.
Result<std::string> stage_file(const std::string& path, std::string_view bytes) {
    std::string staging = path + ".XXXXXX";
    const int fd = ::mkstemp(staging.data());
    if (fd < 0) return fail(os_error(errno));
    const auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(staging.c_str());
        return fail(os_error(error));
    };
    if (::fchmod(fd, 0600) != 0) return abandon(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    TALIX_FAILPOINT("backup.export.staged");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(staging.c_str());
        return fail(os_error(error));
    }
    return staging;
}

// Renames the staged file over `path` and syncs the folder.
Result<void> publish_staged_file(const std::string& staging, const std::string& path) {
    if (::rename(staging.c_str(), path.c_str()) != 0) return fail(os_error(errno));
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        static_cast<void>(::fsync(dir));
        ::close(dir);
    }
    return {};
}

}  // namespace

std::string portable_node_type(const types::MemoryRecord& record) {
    if (record.data.is_object()) {
        const auto found = record.data.find("type");
        if (found != record.data.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
            const std::string lowered = unicode::ascii_lower(found->get_ref<const std::string&>());
            if (lowered == "doc" || lowered == "document") return "Document";
            if (lowered == "toolrun" || lowered == "tool_run") return "ToolRun";
            if (lowered == "workorder" || lowered == "work_order") return "WorkOrder";
            if (lowered == "profilefact" || lowered == "profile_fact") return "ProfileFact";
            if (lowered == "credentialref" || lowered == "credential_ref") return "CredentialRef";
            if (lowered == "referenceasset" || lowered == "reference_asset") return "ReferenceAsset";
            std::string named = lowered;
            if (named[0] >= 'a' && named[0] <= 'z') named[0] = static_cast<char>(named[0] - 'a' + 'A');
            return named;
        }
    }
    return std::string(kind_node_type(record.kind));
}

Result<PortableBackupEnvelope> export_portable_backup(ledger::MemoryStore& store, std::string_view app_version,
                                                      std::int64_t exported_at) {
    auto& db = store.connection();
    const auto records = TRY(ledger::list(db, false));

    std::vector<PortableBackupNode> nodes;
    std::unordered_set<std::string> left_out;
    std::uint64_t left_out_count = 0;
    for (const auto& record : records) {
        std::string node_type = portable_node_type(record);
        if (record.field_classification != types::MemoryFieldClassification::standard) {
            left_out.insert(record.memory_id);
            ++left_out_count;
            continue;
        }
        auto created = timestamp_millis(record.created_at);
        auto updated = timestamp_millis(record.updated_at);
        if (!created || !updated) return fail(std::string(EXPORT_INVALID_TIMESTAMP));
        nodes.push_back(PortableBackupNode{record.memory_id, std::move(node_type), node::safe_memory_text(record.title, 160),
                                           record.data, *created, *updated, EXPORTED_NODE_SCHEMA_VERSION,
                                           record.markdown, record.tags, record.links});
    }
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const auto& a, const auto& b) { return a.node_id < b.node_id; });

    // Every edge, page by page; a backup that silently lost the older edges
    // would not be one.
    std::vector<PortableBackupEdge> edges;
    std::optional<EdgeRow> last;
    while (true) {
        auto page = TRY(edge_page(db, last));
        for (auto& row : page) {
            if (left_out.contains(row.from_node_id) || left_out.contains(row.to_node_id)) {
                ++left_out_count;
                continue;
            }
            auto created = timestamp_millis(row.created_at);
            auto updated = timestamp_millis(row.updated_at);
            if (!created || !updated) return fail(std::string(EXPORT_INVALID_TIMESTAMP));
            edges.push_back(PortableBackupEdge{row.edge_id, row.edge_type, row.from_node_id, row.to_node_id,
                                               row.payload, *created, *updated, row.schema_version});
        }
        if (page.size() < EDGE_PAGE_ROWS) break;
        last = std::move(page.back());
    }
    std::stable_sort(edges.begin(), edges.end(),
                     [](const auto& a, const auto& b) { return a.edge_id < b.edge_id; });

    PortableBackupEnvelope envelope;
    envelope.schema = std::string(BACKUP_SCHEMA_ID);
    envelope.format_version = BACKUP_FORMAT_VERSION;
    envelope.app_version = std::string(unicode::trim_whitespace(app_version));
    envelope.exported_at = exported_at;
    envelope.payload.pinned_identity = pinned_identity(nodes);
    envelope.counts.fact_count = static_cast<std::uint64_t>(std::count_if(
        nodes.begin(), nodes.end(), [](const auto& node) { return node.node_type == PROFILE_FACT_NODE_TYPE; }));
    envelope.counts.node_count = nodes.size();
    envelope.counts.edge_count = edges.size();
    envelope.counts.sensitive_skipped_count = left_out_count;
    envelope.payload.nodes = std::move(nodes);
    envelope.payload.edges = std::move(edges);
    TRY(validate_portable_backup(envelope));
    return envelope;
}

Result<EncodedPortableBackup> encode_portable_backup_for_export(ledger::MemoryStore& store,
                                                               std::string_view app_version,
                                                               std::int64_t exported_at) {
    const auto envelope = TRY(export_portable_backup(store, app_version, exported_at));
    EncodedPortableBackup out;
    out.bytes = TRY(encode_portable_backup(envelope));
    out.counts = envelope.counts;
    out.exported_at = exported_at;
    return out;
}

Result<PortableBackupExportResult> write_portable_backup_file(const std::string& path,
                                                              const EncodedPortableBackup& encoded,
                                                              const std::function<Result<void>()>& before_publish) {
    if (path.empty()) return fail("Choose a destination for the TALIX Node backup.");
    // A backup the import would refuse is no backup: refuse it here, before
    // anything is written, rather than at the restore that needs it.
    if (encoded.bytes.size() > MAX_BACKUP_FILE_BYTES) {
        return fail(fmt::format("This TALIX Node backup would be {:.1f} MB, over the 50 MB a backup can hold, so it "
                                "was not written.",
                                static_cast<double>(encoded.bytes.size()) / (1024.0 * 1024.0)));
    }
    // The interface names the destination folder; the backup goes into it
    // under its fixed name. Renaming the staged file over the folder itself
    // would only fail with "Is a directory".
    std::string target = path;
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        target = (std::filesystem::path(path) / DEFAULT_BACKUP_FILE_NAME).string();
    StagedFileRemover staged{TRY(stage_file(target, encoded.bytes))};
    if (before_publish) TRY(before_publish());
    TRY(publish_staged_file(staged.path, target));
    staged.path.clear();

    const std::string last = std::filesystem::path(target).filename().string();
    PortableBackupExportResult result;
    result.path = target;
    result.file_name = !last.empty() && unicode::is_valid_utf8(last) ? last : std::string(DEFAULT_BACKUP_FILE_NAME);
    result.counts = encoded.counts;
    result.exported_at = encoded.exported_at;
    result.size_bytes = encoded.bytes.size();
    return result;
}

Result<PortableBackupExportResult> export_portable_backup_file(ledger::MemoryStore& store, const std::string& path,
                                                               std::string_view app_version,
                                                               std::int64_t exported_at) {
    if (path.empty()) return fail("Choose a destination for the TALIX Node backup.");
    const auto encoded = TRY(encode_portable_backup_for_export(store, app_version, exported_at));
    return write_portable_backup_file(path, encoded, {});
}

}  // namespace talix::memory::backup
