#include "ondova/export/export.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "common/receipt.h"
#include "common/redaction.h"
#include "ondova/projection/projection.h"
#include "ondova/sync/ledger/store.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"

namespace talix::ondova::communications {

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ reading the state

const json::Value& member(const json::Value& object, std::string_view name) {
    static const json::Value NONE;
    if (!object.is_object()) return NONE;
    const auto found = object.find(name);
    return found == object.end() ? NONE : *found;
}

std::string text_of(const json::Value& object, std::string_view name) {
    const json::Value& value = member(object, name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

json::Value optional_text_of(const json::Value& object, std::string_view name) {
    const json::Value& value = member(object, name);
    return value.is_string() ? value : json::Value(nullptr);
}

const json::Value& list_of(const json::Value& object, std::string_view name) {
    static const json::Value EMPTY = json::Value::array();
    const json::Value& value = member(object, name);
    return value.is_array() ? value : EMPTY;
}

// ------------------------------------------------------------ redaction

// Short texts the phone wrote (names, labels, titles): whole, as the
// project's redaction screens them.
std::string clean_text(std::string_view text) { return sanitize_text_value(text); }

// Markdown the phone wrote: line by line, so one line holding a credential
// does not take the whole document with it.
std::string clean_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        const std::string_view trimmed = unicode::trim_whitespace(line);
        out += sanitize_text_value(trimmed) == trimmed ? line : REDACTED_TEXT;
        if (end == std::string_view::npos) break;
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

json::Value clean_json(const json::Value& value) { return sanitize_json_value(value); }

bool has_non_space(std::string_view text) { return !unicode::trim_whitespace(text).empty(); }

// ------------------------------------------------------------ file writing

std::string errno_text() { return std::strerror(errno); }


Result<void> ensure_parent_dir(const fs::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    return {};
}

Result<void> write_file(const fs::path& path, std::string_view bytes, std::ios::openmode mode) {
    TRY(ensure_parent_dir(path));
    std::ofstream out(path, std::ios::binary | mode);
    if (!out) return fail(errno_text());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail(errno_text());
    return {};
}

struct Writer {
    fs::path root;
    std::vector<fs::path> written;

    template <class J>
    Result<void> write_json(const fs::path& relative, const J& value) {
        std::string text = TRY(json::write_pretty(value));
        text.push_back('\n');
        return text_file(relative, text);
    }
    Result<void> jsonl(const fs::path& relative, const std::vector<json::Ordered>& records) {
        std::string text;
        for (const auto& record : records) {
            text += TRY(json::write_compact(record));
            text.push_back('\n');
        }
        return text_file(relative, text);
    }
    Result<void> text_file(const fs::path& relative, std::string_view text) {
        const fs::path path = root / relative;
        TRY(write_file(path, text, std::ios::trunc));
        written.push_back(path);
        return {};
    }
};

std::string relative_export_path(const fs::path& root, const fs::path& path) {
    const std::string r = root.string();
    const std::string p = path.string();
    if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') {
        const fs::path rel(p.substr(r.size() + 1));
        return path_text(rel);
    }
    return path_text(path);
}

// ------------------------------------------------------------ documents

json::Value state_document(const json::Value& sync, std::int64_t agent_count) {
    const json::Value& memory = member(sync, "talixNodeMemory");
    json::Value devices = json::Value::array();
    for (const json::Value& device : list_of(sync, "pairedDevices")) {
        json::Value d = json::Value::object();
        d["ownerAccountRef"] = text_of(device, "ownerAccountRef");
        d["id"] = text_of(device, "id");
        d["label"] = clean_text(text_of(device, "label"));
        d["platform"] = text_of(device, "platform");
        d["deviceFingerprintHash"] = optional_text_of(device, "deviceFingerprintHash");
        d["status"] = text_of(device, "status");
        d["pairedAt"] = optional_text_of(device, "pairedAt");
        d["lastSeenAt"] = optional_text_of(device, "lastSeenAt");
        d["metadata"] = clean_json(member(device, "metadata"));
        devices.push_back(std::move(d));
    }
    json::Value doc = json::Value::object();
    doc["agentCount"] = agent_count;
    doc["companionRoute"] = text_of(sync, "companionRoute");
    doc["contractId"] = text_of(sync, "contractId");
    doc["enabled"] = member(sync, "enabled").is_boolean() && member(sync, "enabled").get<bool>();
    doc["lastSyncAt"] = optional_text_of(sync, "lastSyncAt");
    doc["memoryEdgeCount"] = list_of(memory, "edges").size();
    doc["memoryEventCount"] = list_of(memory, "events").size();
    doc["memoryNodeCount"] = list_of(memory, "nodes").size();
    doc["networkServiceEnabled"] = true;
    doc["pairedDevices"] = std::move(devices);
    doc["pairingStatus"] = text_of(sync, "pairingStatus");
    doc["redactionPolicy"] = std::string(ondova_redaction_policy());
    doc["status"] = text_of(sync, "status");
    doc["syncMode"] = text_of(sync, "syncMode");
    const json::Value& conversations = member(sync, "syncedConversationCount");
    doc["syncedConversationCount"] = conversations.is_number_integer() ? conversations : json::Value(0);
    const json::Value& receipts = member(sync, "syncedReceiptCount");
    doc["syncedReceiptCount"] = receipts.is_number_integer() ? receipts : json::Value(0);
    doc["updatedAt"] = text_of(sync, "updatedAt");
    return doc;
}

json::Ordered domains_document(const json::Value& sync) {
    json::Ordered list = json::Ordered::array();
    for (const json::Value& domain : list_of(sync, "domains")) {
        json::Ordered d = json::Ordered::object();
        for (const std::string_view name : {"id", "label", "direction", "status", "description"})
            d[std::string(name)] = text_of(domain, name);
        list.push_back(std::move(d));
    }
    return list;
}

std::string context_markdown(const json::Value& agent) {
    const std::string body = text_of(agent, "contextMd");
    return fmt::format("# {}\n\nRuntime: {}\nRole: {}\nUpdated: {}\n\n{}\n", clean_text(text_of(agent, "name")),
                       clean_text(text_of(agent, "runtime")), clean_text(text_of(agent, "role")),
                       text_of(agent, "updatedAt"),
                       has_non_space(body) ? clean_markdown(body) : "No imported context summary is available yet.");
}

std::string personality_markdown(const json::Value& agent) {
    const std::string body = text_of(agent, "personalityMd");
    return fmt::format("# {} Personality\n\nRedaction policy: {}\n\n{}\n", clean_text(text_of(agent, "name")),
                       ondova_redaction_policy(),
                       has_non_space(body) ? clean_markdown(body)
                                           : "No exported personality summary is available yet. Hidden prompts and "
                                             "setup material are not exported.");
}

json::Value profile_document(const json::Value& agent) {
    json::Value doc = json::Value::object();
    doc["id"] = text_of(agent, "id");
    doc["name"] = clean_text(text_of(agent, "name"));
    doc["profile"] = clean_json(member(agent, "profile"));
    doc["role"] = clean_text(text_of(agent, "role"));
    doc["runtime"] = clean_text(text_of(agent, "runtime"));
    doc["slug"] = clean_text(text_of(agent, "slug"));
    doc["sourceDeviceId"] = optional_text_of(agent, "sourceDeviceId");
    doc["updatedAt"] = text_of(agent, "updatedAt");
    return doc;
}

json::Value runtime_document(const json::Value& agent) {
    json::Value doc = json::Value::object();
    doc["redactionPolicy"] = std::string(ondova_redaction_policy());
    doc["role"] = clean_text(text_of(agent, "role"));
    doc["runtime"] = clean_text(text_of(agent, "runtime"));
    doc["state"] = clean_json(member(agent, "runtimeState"));
    doc["updatedAt"] = text_of(agent, "updatedAt");
    return doc;
}

// One record in the member order given; stored JSON values keep byte order.
json::Ordered record_line(const json::Value& source, std::initializer_list<std::string_view> members) {
    json::Ordered out = json::Ordered::object();
    for (const std::string_view name : members) {
        const std::string key(name);
        if (name == "metadata") {
            out[key] = json::Ordered(clean_json(member(source, name)));
        } else if (name == "title" || name == "label") {
            out[key] = clean_text(text_of(source, name));
        } else if (name == "bodyMd") {
            out[key] = clean_markdown(text_of(source, name));
        } else {
            out[key] = text_of(source, name);
        }
    }
    return out;
}

std::vector<json::Ordered> record_lines(const json::Value& list, std::initializer_list<std::string_view> members) {
    std::vector<json::Ordered> lines;
    for (const json::Value& record : list) lines.push_back(record_line(record, members));
    return lines;
}

Result<void> remove_agents_folder(const fs::path& agents) {
    std::error_code ec;
    const auto status = fs::symlink_status(agents, ec);
    if (ec || !fs::exists(status)) return {};
    // remove_all removes a link, and every link inside a folder, as the link
    // itself: nothing behind a link is touched.
    fs::remove_all(agents, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

std::string path_text(const fs::path& path) {
    const std::string raw = path.string();
    if (unicode::is_valid_utf8(raw)) return raw;
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t length = 1;
        while (length <= 4 && i + length <= raw.size() &&
               !unicode::is_valid_utf8(std::string_view(raw).substr(i, length)))
            ++length;
        if (length <= 4 && i + length <= raw.size()) {
            out.append(raw, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

fs::path export_root_of(const fs::path& workspace_root) { return workspace_root / EXPORT_FOLDER_NAME; }

std::vector<std::string> agent_folder_names(const json::Value& agents) {
    std::vector<std::string> names;
    std::set<std::string> used;
    for (const json::Value& agent : agents) {
        const std::string slug = clean_text(text_of(agent, "slug"));
        std::string base = stable_slug(has_non_space(slug) ? slug : clean_text(text_of(agent, "name")));
        if (base.empty()) base = "agent";
        std::string name = base;
        if (used.contains(name)) {
            const std::string id_slug = stable_slug(text_of(agent, "id"));
            const std::string suffixed = base + "-" + (id_slug.empty() ? std::string("agent") : id_slug);
            name = suffixed;
            for (int n = 2; used.contains(name); ++n) name = suffixed + "-" + std::to_string(n);
        }
        used.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

std::string talix_node_summary_markdown(const json::Value& node_memory) {
    const std::string summary = text_of(node_memory, "summaryMd");
    const std::string updated = text_of(node_memory, "updatedAt");
    if (has_non_space(summary))
        return fmt::format("# TALIX Node Memory\n\nUpdated: {}\n\n{}\n", updated, clean_markdown(summary));
    return fmt::format("# TALIX Node Memory\n\nNo imported memory summary is available yet.\n\nUpdated: {}\n", updated);
}

Result<OndovaExportReceipt> export_ondova_context(storage::Connection& db, const fs::path& workspace_root,
                                                  const workspace::AppState& state) {
    const json::Value sync(state.ondova_sync);
    const fs::path root = export_root_of(workspace_root);
    for (const char* folder : {"agents", "memory/talix-node"}) {
        std::error_code ec;
        fs::create_directories(root / folder, ec);
        if (ec) return fail(ec.message());
    }

    const json::Value& agents = list_of(sync, "importedAgents");
    const json::Value& memory = member(sync, "talixNodeMemory");
    const auto agent_count = static_cast<std::int64_t>(agents.size());
    Writer writer{root, {}};
    TRY(writer.write_json("state.json", state_document(sync, agent_count)));
    TRY(writer.write_json("domains.json", domains_document(sync)));

    const std::vector<std::string> folders = agent_folder_names(agents);
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const json::Value& agent = agents[i];
        const fs::path folder = fs::path("agents") / folders[i];
        std::error_code ec;
        fs::create_directories(root / folder, ec);
        if (ec) return fail(ec.message());
        TRY(writer.write_json(folder / "profile.json", profile_document(agent)));
        TRY(writer.text_file(folder / "context.md", context_markdown(agent)));
        TRY(writer.text_file(folder / "personality.md", personality_markdown(agent)));
        TRY(writer.write_json(folder / "runtime.json", runtime_document(agent)));
        std::vector<json::Ordered> receipts;
        for (const json::Value& receipt : list_of(agent, "receipts")) receipts.emplace_back(clean_json(receipt));
        TRY(writer.jsonl(folder / "receipts.jsonl", receipts));
    }

    const fs::path node = "memory/talix-node";
    TRY(writer.text_file(node / "summary.md", talix_node_summary_markdown(memory)));
    TRY(writer.write_json(node / "detailed.json", clean_json(member(memory, "detailed"))));
    const json::Value& events = list_of(memory, "events");
    TRY(writer.jsonl(node / "events.jsonl",
                     record_lines(events, {"id", "occurredAt", "eventType", "title", "bodyMd", "metadata"})));
    TRY(writer.jsonl(node / "nodes.jsonl",
                     record_lines(list_of(memory, "nodes"), {"id", "label", "kind", "metadata", "updatedAt"})));
    TRY(writer.jsonl(node / "edges.jsonl", record_lines(list_of(memory, "edges"),
                                                        {"id", "sourceId", "targetId", "relation", "metadata",
                                                         "updatedAt"})));

    OndovaExportReceipt receipt;
    receipt.file_count = static_cast<std::int64_t>(writer.written.size()) + 1;
    receipt.created_at = now_rfc3339();
    receipt.agent_count = agent_count;
    receipt.memory_event_count = static_cast<std::int64_t>(events.size());
    json::Value files = json::Value::array();
    for (const fs::path& path : writer.written) files.push_back(relative_export_path(root, path));
    receipt.manifest = json::Value::object();
    receipt.manifest["agentCount"] = agent_count;
    receipt.manifest["files"] = std::move(files);
    receipt.manifest["memoryEventCount"] = receipt.memory_event_count;
    receipt.manifest["networkServiceEnabled"] = true;
    receipt.manifest["receiptPath"] = std::string(EXPORT_RECEIPTS_FILE);
    receipt.id = next_id("ondova-export");
    receipt.export_root = path_text(root);
    receipt.redaction_policy = std::string(ondova_redaction_policy());

    json::Ordered line;
    to_json(line, receipt);
    std::string text = TRY(json::write_compact(line));
    text.push_back('\n');
    TRY(write_file(root / EXPORT_RECEIPTS_FILE, text, std::ios::app));

    TRY(ledger::insert_ondova_export_receipt(db, receipt));

    Receipt action;
    action.id = next_id("receipt");
    action.timestamp = receipt.created_at;
    action.action = "Export Ondova Sync Folders";
    action.target = receipt.export_root;
    action.result = fmt::format("exported {} files", receipt.file_count);
    action.proof = fmt::format(
        "path={}\nagent_count={}\nmemory_event_count={}\nredaction_policy={}\nnetwork_service_enabled=true",
        receipt.export_root, receipt.agent_count, receipt.memory_event_count, receipt.redaction_policy);
    TRY(insert_receipt(db, action));
    return receipt;
}

Result<OndovaExportReceipt> export_ondova_context_scoped(storage::Connection& db, const fs::path& workspace_root,
                                                         workspace::AppState state,
                                                         const OndovaMemberExportSelection& selection) {
    const std::set<std::string> included(selection.included_member_ids.begin(), selection.included_member_ids.end());
    if (state.ondova_sync.is_object()) {
        auto found = state.ondova_sync.find("importedAgents");
        if (found != state.ondova_sync.end() && found->is_array()) {
            json::Ordered kept = json::Ordered::array();
            for (const auto& agent : *found) {
                const auto id = agent.is_object() ? agent.find("id") : agent.end();
                if (agent.is_object() && id != agent.end() && id->is_string() &&
                    included.contains(id->get<std::string>()))
                    kept.push_back(agent);
            }
            *found = std::move(kept);
        }
    }
    TRY(remove_agents_folder(export_root_of(workspace_root) / "agents"));
    return export_ondova_context(db, workspace_root, state);
}

std::int64_t count_files_under(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec)) || ec) return 0;
    std::int64_t count = 0;
    std::vector<fs::path> pending{path};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code entry_ec;
            const auto status = it->symlink_status(entry_ec);
            if (entry_ec) continue;
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
            } else if (fs::is_regular_file(status)) {
                ++count;
            }
        }
    }
    return count;
}

Result<std::optional<OndovaExportReceipt>> latest_ondova_export_receipt(storage::Connection& db) {
    auto receipts = TRY(ledger::load_ondova_export_receipts(db));
    if (receipts.empty()) return std::optional<OndovaExportReceipt>();
    return std::optional<OndovaExportReceipt>(std::move(receipts.front()));
}

Result<OndovaExportStatus> ondova_export_status(storage::Connection& db, const fs::path& workspace_root) {
    OndovaExportStatus status;
    const fs::path root = export_root_of(workspace_root);
    status.latest_receipt = TRY(latest_ondova_export_receipt(db));
    status.file_count = status.latest_receipt ? status.latest_receipt->file_count : count_files_under(root);
    status.export_root = path_text(root);
    std::error_code ec;
    status.exists = fs::exists(fs::symlink_status(root, ec)) && !ec;
    status.redaction_policy = std::string(ondova_redaction_policy());
    status.updated_at = now_rfc3339();
    return status;
}

}  // namespace talix::ondova::communications
