#include "memory/vault/vault_commands.h"

#include <algorithm>
#include <system_error>

#include "background/local_files.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "dispatcher/record_codec.h"
#include "machines/ssh.h"
#include "memory/default_vault.h"
#include "memory/notes.h"
#include "memory/vault/manifest.h"
#include "memory/vault/note_index.h"
#include "memory/vault/note_parsing.h"
#include "memory/vault/vault_files.h"
#include "storage/sqlite.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/machines.h"
#include "workspace/workspace_layout.h"

namespace talix::memory::vault {

namespace fs = std::filesystem;

// ------------------------------------------------------------ records

// The interface sends these as objects or as arrays of every value; unknown
// keys are skipped.
using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const MemoryVaultInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&MemoryVaultInput::id>("id", Presence::optional),
        field<&MemoryVaultInput::name>("name", Presence::optional),
        field<&MemoryVaultInput::connector_kind>("connectorKind", Presence::optional),
        field<&MemoryVaultInput::machine_id>("machineId", Presence::optional),
        field<&MemoryVaultInput::root_path>("rootPath", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryVaultInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const MemoryFileSaveInput*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&MemoryFileSaveInput::path>("path", Presence::required),
        field<&MemoryFileSaveInput::content>("content", Presence::required),
        field<&MemoryFileSaveInput::previous_hash>("previousHash", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryFileSaveInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, MemoryVaultInput& out) {
    out = dispatcher::read_or_throw<MemoryVaultInput>(value);
}

void from_json(const json::Value& value, MemoryFileSaveInput& out) {
    out = dispatcher::read_or_throw<MemoryFileSaveInput>(value);
}

void to_json(json::Ordered& out, const MemoryFileResult& v) {
    out = json::Ordered::object();
    out["path"] = v.path;
    out["relativePath"] = v.relative_path;
    out["content"] = v.content;
    out["hash"] = v.hash;
    out["tags"] = v.tags;
    out["links"] = v.links;
    out["backlinks"] = v.backlinks;
    out["frontmatter"] = v.frontmatter;
    out["source"] = v.source;
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const MemoryFileSaveResult& v) {
    out = json::Ordered::object();
    workspace::to_json(out["state"], v.state);
    to_json(out["file"], v.file);
}

// ------------------------------------------------------------ helpers

namespace {

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) { return clean_optional(text); }

bool has_segment(std::string_view path, std::string_view segment) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == segment)
            return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// The workspace as every vault command starts: initialised, its database
// open and its state loaded.
struct Workspace {
    fs::path root;
    storage::Connection db;
    workspace::AppState state;
};

Result<Workspace> open_workspace(workspace::WorkspaceUse use = workspace::WorkspaceUse::writing) {
    fs::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root, use));
    workspace::AppState state = TRY(workspace::load_state(db, root));
    return Workspace{std::move(root), std::move(db), std::move(state)};
}

Result<workspace::AppState> reload_and_write_snapshots(Workspace& ws) {
    workspace::AppState state = TRY(workspace::load_state(ws.db, ws.root));
    TRY(write_snapshots(ws.root, state));
    return state;
}

std::vector<std::string> indexed_backlinks(const std::vector<MemoryNote>& notes, const std::string& path) {
    const auto found = std::ranges::find(notes, path, &MemoryNote::path);
    return found == notes.end() ? std::vector<std::string>{} : found->backlinks;
}

// Where a local note really lies, inside the vault folder's real path.
Result<fs::path> local_note_location(const MemoryVaultState& vault, const std::string& path) {
    const fs::path real_root = TRY(real_vault_root(vault.root_path));
    return confined_note_path(real_root, path);
}

struct NoteText {
    std::string content;
    std::string source;
};

Result<NoteText> read_note(const Workspace& ws, const MemoryVaultState& vault, const std::string& path) {
    if (!is_attached_machine(vault)) {
        const fs::path real = TRY(local_note_location(vault, path));
        const auto unreadable = [&](std::string_view reason) {
            return fail("Unable to read memory file at " + path + ": " + std::string(reason));
        };
        auto content = read_regular_file(real);
        if (!content) return unreadable(content.error());
        if (!unicode::is_valid_utf8(*content)) return unreadable("stream did not contain valid UTF-8");
        return NoteText{std::move(*content), "local filesystem"};
    }
    const SshTarget target = TRY(vault_ssh_target(vault, ws.state.machines));
    const machines::CommandOutput output =
        TRY(machines::ssh_command_raw(target.checked, "cat -- " + machines::sh_quote(path)));
    if (!output.success) return fail("Unable to read remote memory file: " + output.stderr_text);
    return NoteText{output.stdout_text, target.stored};
}

// Writes the note and answers the proof text of its receipt.
Result<std::string> write_note(const Workspace& ws, const MemoryVaultState& vault, const std::string& path,
                               const std::string& content) {
    const std::string hash = sha256_hex(content);
    if (!is_attached_machine(vault)) {
        const fs::path real = TRY(local_note_location(vault, path));
        TRY(save_note_file(real, path, content));
        return "path=" + path + "\nmode=local memory write\nsudo=false\nhash=" + hash;
    }
    const SshTarget target = TRY(vault_ssh_target(vault, ws.state.machines));
    const std::string command = "mkdir -p " + machines::sh_quote(machines::remote_parent_path(path)) +
                                " && cat > " + machines::sh_quote(path);
    const machines::CommandOutput output = TRY(machines::ssh_command_with_stdin(target.checked, command, content));
    if (!output.success) return fail("Unable to save remote memory file: " + output.stderr_text);
    return "target=" + target.stored + "\npath=" + path + "\nmode=remote memory write\nsudo=false\nhash=" + hash;
}

}  // namespace

Result<std::string> validate_memory_file_path(std::string_view root, std::string_view path) {
    const std::string trimmed(unicode::trim_whitespace(path));
    if (trimmed.empty()) return fail("Choose a memory file to load.");
    const std::string lower = unicode::to_lower_full(trimmed);
    if (!lower.ends_with(".md") && !lower.ends_with(".markdown"))
        return fail("Memory editor only writes Markdown files.");
    if (!workspace::path_is_under_root(trimmed, root) || trimmed.find('\\') != std::string::npos ||
        has_segment(trimmed, ".."))
        return fail(std::string(OUTSIDE_ROOT));
    return trimmed;
}

MemoryFileResult memory_file_from_content(std::string path, std::string relative_path, std::string content,
                                          std::vector<std::string> backlinks, std::string source) {
    MemoryFileResult out;
    out.hash = sha256_hex(content);
    out.tags = extract_markdown_tags(content);
    out.links = extract_wiki_links(content);
    out.frontmatter = extract_frontmatter_lines(content);
    out.path = std::move(path);
    out.relative_path = std::move(relative_path);
    out.content = std::move(content);
    out.backlinks = std::move(backlinks);
    out.source = std::move(source);
    out.updated_at = now_rfc3339();
    return out;
}

// ------------------------------------------------------------ configuration and sync

Result<workspace::AppState> configure_memory_vault(const MemoryVaultInput& input) {
    Workspace ws = TRY(open_workspace());
    const std::optional<std::string> machine_id = non_blank_trimmed(input.machine_id);
    const std::string kind = non_blank_trimmed(input.connector_kind)
                                 .value_or(machine_id ? std::string(ATTACHED_MACHINE) : std::string("local_folder"));
    const std::string root(unicode::trim_whitespace(input.root_path));
    if (root.empty()) return fail("Choose an Obsidian vault path.");

    std::string root_path;
    if (kind == ATTACHED_MACHINE) {
        if (!machine_id) return fail("Choose a paired machine for this vault connector.");
        const workspace::Machine machine = TRY(workspace::find_machine(ws.state.machines, *machine_id));
        if (!machine.ssh_host || unicode::trim_whitespace(*machine.ssh_host).empty())
            return fail("Attached-machine vaults require an SSH target.");
        const SshTarget target = TRY(checked_ssh_target(*machine.ssh_host));
        const machines::CommandOutput output =
            TRY(machines::ssh_command(target.checked, "test -d " + machines::sh_quote(root) + " && printf ok"));
        if (!output.success || output.stdout_text.find("ok") == std::string::npos)
            return fail("Remote vault path is not readable: " + root);
        root_path = root;
    } else {
        const fs::path expanded = TRY(background::expand_user_path(root));
        // A relative path would resolve against whatever folder the program
        // was started from, and the vault, its index and its reports would
        // land there.
        if (!expanded.is_absolute()) return fail(std::string(VAULT_PATH_NOT_ABSOLUTE));
        std::error_code ec;
        fs::create_directories(expanded, ec);
        if (ec) return fail("Unable to create memory vault at " + expanded.string() + ": " + ec.message());
        TRY(ensure_obsidian_vault_files(expanded));
        root_path = expanded.string();
    }

    MemoryVaultState record;
    record.id = input.id.value_or("default");
    if (const auto name = non_blank_trimmed(input.name)) {
        record.name = *name;
    } else {
        const auto machine = machine_id ? std::ranges::find(ws.state.machines, *machine_id, &workspace::Machine::id)
                                        : ws.state.machines.end();
        record.name = machine != ws.state.machines.end() ? machine->name + " Vault" : "TALIX Vault";
    }
    record.connector_kind = kind;
    record.machine_id = machine_id;
    record.root_path = std::move(root_path);
    record.status = "ready";
    record.manifest_path = memory_manifest_path(ws.root);
    record.updated_at = now_rfc3339();
    TRY(upsert_memory_vault(ws.db, record));
    TRY(sync_memory_index(ws.db, ws.root, record));
    return reload_and_write_snapshots(ws);
}

Result<workspace::AppState> sync_memory_vault() {
    Workspace ws = TRY(open_workspace());
    const MemoryVaultState vault = TRY(load_memory_vault(ws.db, ws.root));
    TRY(sync_memory_index(ws.db, ws.root, vault));
    TRY(insert_receipt(ws.db, Receipt{.id = next_id("receipt"),
                                      .timestamp = now_rfc3339(),
                                      .action = "Sync Memory Vault",
                                      .target = vault.root_path,
                                      .result = "indexed",
                                      .proof = "mode=read-only markdown scan\n"
                                               "outputs=memory/context-manifest.json, memory/notes.json"}));
    return reload_and_write_snapshots(ws);
}

// ------------------------------------------------------------ notes

Result<MemoryFileResult> read_memory_file(const std::string& requested) {
    Workspace ws = TRY(open_workspace(workspace::WorkspaceUse::reading));
    const MemoryVaultState vault = TRY(load_memory_vault(ws.db, ws.root));
    const std::string path = TRY(validate_memory_file_path(vault.root_path, requested));
    const std::vector<MemoryNote> notes = TRY(load_memory_notes(ws.db));
    NoteText note = TRY(read_note(ws, vault, path));
    std::string relative = relative_memory_path(path, vault.root_path);
    return memory_file_from_content(path, std::move(relative), std::move(note.content), indexed_backlinks(notes, path),
                                    std::move(note.source));
}

Result<MemoryFileSaveResult> save_memory_file(const MemoryFileSaveInput& input) {
    Workspace ws = TRY(open_workspace());
    const MemoryVaultState vault = TRY(load_memory_vault(ws.db, ws.root));
    const std::string path = TRY(validate_memory_file_path(vault.root_path, input.path));
    const bool remote = is_attached_machine(vault);

    if (input.previous_hash && !unicode::trim_whitespace(*input.previous_hash).empty()) {
        const NoteText current = TRY(read_note(ws, vault, path));
        if (sha256_hex(current.content) != *input.previous_hash) return fail(std::string(STALE_HASH));
    }

    const std::string proof = TRY(write_note(ws, vault, path, input.content));

    const std::string relative = relative_memory_path(path, vault.root_path);
    std::vector<MemoryNote> notes = TRY(load_all_memory_notes(ws.db));
    std::erase_if(notes, [&](const MemoryNote& note) { return note.path == path; });
    notes.push_back(memory_note_from_content(path, relative, input.content, remote ? "remote vault" : "vault"));
    compute_memory_backlinks(notes);
    MemoryVaultState record = indexed_vault_record(vault, notes, ws.root);
    record.manifest_path = vault.manifest_path;
    TRY(replace_index(ws.db, notes, record,
                      Receipt{.id = next_id("receipt"),
                              .timestamp = now_rfc3339(),
                              .action = "Save Memory File",
                              .target = relative,
                              .result = "saved",
                              .proof = proof}));

    workspace::AppState state = TRY(reload_and_write_snapshots(ws));
    const std::vector<MemoryNote> shown = TRY(load_memory_notes(ws.db));
    MemoryFileResult file = memory_file_from_content(path, relative_memory_path(path, vault.root_path), input.content,
                                                     indexed_backlinks(shown, path),
                                                     remote ? "remote vault" : "local filesystem");
    return MemoryFileSaveResult{std::move(state), std::move(file)};
}

// ------------------------------------------------------------ agents

Result<workspace::AppState> set_agent_memory_access(const std::string& agent_id, const std::string& access_mode,
                                                    const std::optional<std::vector<std::string>>& scopes) {
    Workspace ws = TRY(open_workspace());
    const auto agent = std::ranges::find(ws.state.agents, agent_id, &workspace::AgentProfile::id);
    if (agent == ws.state.agents.end()) return fail("Unknown agent id: " + agent_id);

    MemoryAgentLink link;
    link.agent_id = agent->id;
    link.access_mode = normalize_access_mode(access_mode);
    link.enabled = link.access_mode != "private";
    link.scopes = scopes.value_or(std::vector<std::string>{});
    link.updated_at = now_rfc3339();
    TRY(upsert_memory_link(ws.db, link));
    TRY(insert_receipt(ws.db, Receipt{.id = next_id("receipt"),
                                      .timestamp = now_rfc3339(),
                                      .action = "Set Agent Memory Access",
                                      .target = agent->name,
                                      .result = link.access_mode,
                                      .proof = "TALIX updated memory/context-manifest.json. Agent runtime mounting "
                                               "still requires a runtime-specific action."}));
    return reload_and_write_snapshots(ws);
}

Result<MemoryContextPackage> build_memory_context_package(const MemoryContextRequest& input) {
    Workspace ws = TRY(open_workspace());
    const std::vector<MemoryNote> notes = TRY(load_memory_notes(ws.db));
    const std::vector<MemoryAgentLink> links = TRY(load_memory_links(ws.db));
    return build_context_package(input, notes, links, ws.state.receipts, now_rfc3339());
}

// ------------------------------------------------------------ command table

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    using dispatcher::optional_arg;
    dispatcher::CommandTable table;
    table.push_back(command<&configure_memory_vault>("configure_memory_vault", on_lane(lanes::VAULT),
                                                     arg<MemoryVaultInput>("input")));
    table.push_back(command<&sync_memory_vault>("sync_memory_vault", on_lane(lanes::VAULT)));
    table.push_back(command<&read_memory_file>("read_memory_file", on_blocking_pool, arg<std::string>("path")));
    table.push_back(
        command<&save_memory_file>("save_memory_file", on_lane(lanes::VAULT), arg<MemoryFileSaveInput>("input")));
    table.push_back(command<&set_agent_memory_access>("set_agent_memory_access", on_lane(lanes::VAULT),
                                                      arg<std::string>("agentId"), arg<std::string>("accessMode"),
                                                      optional_arg<std::vector<std::string>>("scopes")));
    table.push_back(command<&build_memory_context_package>("build_memory_context_package", on_blocking_pool,
                                                           arg<MemoryContextRequest>("input")));
    return table;
}

}  // namespace talix::memory::vault
