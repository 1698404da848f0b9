#include "memory/commands/brain_file_commands.h"

#include "base/unicode.h"
#include "memory/ledger/reads.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_layout.h"
#include "workspace/workspace_root.h"

namespace talix::memory::commands {

Result<brain_files::BrainFileMaterialization> materialize_brain_file(MemoryCommandState& state,
                                                                    const std::string& account_ref,
                                                                    const std::string& memory_id) {
    const auto root = TRY(workspace::workspace_root());
    return state.with_active_session(
        [&](MemoryCommandSession& session) -> Result<brain_files::BrainFileMaterialization> {
            if (session.account_ref != account_ref) return fail(std::string(BRAIN_FILE_ACCOUNT_CHANGED));
            auto record = TRY(ledger::read_raw(session.store.connection(), memory_id));
            if (!record) return fail("memory " + memory_id + " was not found");
            return brain_files::materialize_brain_file(session.store, root, session.account_ref, *record);
        });
}

Result<brain_files::BrainFileStatus> read_brain_file_status(const std::string& path) {
    const auto root = TRY(workspace::workspace_root());
    return brain_files::read_brain_file_status(root, std::string(unicode::trim_whitespace(path)));
}

Result<types::MemoryRecord> record_for_editor_open(MemoryCommandState& state, std::string_view memory_id) {
    return state.with_active_session([&](MemoryCommandSession& session) -> Result<types::MemoryRecord> {
        auto record = TRY(ledger::read_raw(session.store.connection(), memory_id));
        if (!record) return fail("memory " + std::string(memory_id) + " was not found");
        return std::move(*record);
    });
}

Result<brain_files::EditorOpenOutcome> open_in_editor_with_launcher(MemoryCommandState& state,
                                                                   const brain_files::EditorLauncher& launcher,
                                                                   const std::string& path,
                                                                   std::optional<std::uint32_t> line,
                                                                   const std::optional<std::string>& memory_id) {
    const auto root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(root));
    const auto canonical_root = TRY(workspace::workspace_root());
    auto inside = workspace::validate_workspace_path_under(canonical_root, path);
    if (inside) return brain_files::open_in_editor_with(launcher, *inside, line, brain_files::EditorSource::workspace);

    const std::string id = memory_id ? std::string(unicode::trim_whitespace(*memory_id)) : std::string();
    const std::string requested(unicode::trim_whitespace(path));
    if (id.empty()) return fail(inside.error());
    return state.with_active_session([&](MemoryCommandSession& session) -> Result<brain_files::EditorOpenOutcome> {
        auto record = TRY(ledger::read_raw(session.store.connection(), id));
        if (!record) return fail("memory " + id + " was not found");
        return brain_files::open_verified_original_with(launcher, session.store, session.account_ref, record,
                                                        requested, line, inside.error());
    });
}

Result<brain_files::EditorOpenOutcome> open_in_editor(MemoryCommandState& state, const std::string& path,
                                                     std::optional<std::uint32_t> line,
                                                     const std::optional<std::string>& memory_id) {
    const brain_files::DesktopEditorLauncher launcher;
    return open_in_editor_with_launcher(state, launcher, path, line, memory_id);
}

Result<void> rematerialize_brain_file_for_session(MemoryCommandSession& session, const types::MemoryRecord& record) {
    const auto root = TRY(workspace::workspace_root());
    TRY(brain_files::materialize_brain_file(session.store, root, session.account_ref, record));
    return {};
}

Result<void> rematerialize_brain_file_for_session(MemoryCommandSession& session, const types::MemoryRecord& record,
                                                  const types::MemoryRecord& earlier) {
    const auto root = TRY(workspace::workspace_root());
    const auto written = TRY(brain_files::materialize_brain_file(session.store, root, session.account_ref, record));
    TRY(brain_files::remove_brain_file(root, session.account_ref, earlier, written.path));
    return {};
}

}  // namespace talix::memory::commands
