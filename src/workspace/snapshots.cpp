#include "workspace/snapshots.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/worker_pool.h"
#include "base/json.h"
#include "accounts/account_state.h"
#include "common/ids.h"
#include "ondova/sync/defaults.h"
#include "ondova/sync/records.h"
#include "workspace/app_state.h"

namespace talix::workspace {
namespace {

namespace fs = std::filesystem;

constexpr mode_t SNAPSHOT_FILE_MODE = 0600;
constexpr std::string_view STAGING_PREFIX = ".snapshot-staging-";

// One per workspace root (absolute, lexically normal form): its mutex, so
// two commands never write the same set at once, and the number of writes of
// the set begun under it, so a write asked for later learns whether another
// overtook it. Entries live for the process; there are only ever a handful
// of roots.
struct RootSlot {
    std::mutex lock;
    std::uint64_t writes = 0;  // guarded by lock
};

struct RootRegistry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<RootSlot>> slots;
};

RootRegistry& root_registry() {
    static RootRegistry registry;
    return registry;
}

RootSlot& root_slot(const fs::path& root) {
    RootRegistry& registry = root_registry();
    std::error_code ec;
    fs::path key = fs::absolute(root, ec);
    if (ec) key = root;
    const std::lock_guard guard(registry.mutex);
    auto& slot = registry.slots[key.lexically_normal().native()];
    if (!slot) slot = std::make_unique<RootSlot>();
    return *slot;
}

std::mutex& root_lock(const fs::path& root) { return root_slot(root).lock; }

// The one thread that writes the sets asked for with
// write_snapshot_files_later, in the order asked. The root registry is made
// first, so it outlives the writer, which drains its queue when the process
// ends.
WorkerPool& snapshot_writer() {
    static WorkerPool& writer = []() -> WorkerPool& {
        (void)root_registry();
        static WorkerPool pool("snapshot-writer", 1);
        return pool;
    }();
    return writer;
}

// Every file-system failure of the snapshot writer reads as the system's
// description and number alone.
std::string os_error_text(int error) { return files::describe_os_error(error); }

template <class T>
Result<std::string> pretty_array(const std::vector<T>& items) {
    json::Ordered out = json::Ordered::array();
    for (const auto& item : items) {
        json::Ordered element;
        to_json(element, item);
        out.push_back(std::move(element));
    }
    return json::write_pretty(out);
}

template <class T>
Result<std::string> pretty_record(const T& record) {
    json::Ordered out;
    to_json(out, record);
    return json::write_pretty(out);
}

// The pretty text of file `index` of SNAPSHOT_FILES.
Result<std::string> snapshot_text(std::size_t index, const AppState& state) {
    switch (index) {
        case 0: return pretty_record(state.account);
        case 1: return json::write_pretty(state.provider);
        case 2: return json::write_pretty(state.memory_vault);
        case 3: return json::write_pretty(state.memory_notes);
        case 4: return json::write_pretty(state.memory_links);
        case 5: return json::write_pretty(state.ondova_sync);
        case 6: return pretty_array(state.machines);
        case 7: return pretty_array(state.agents);
        case 8: return json::write_pretty(state.dashboards);
        case 9: return pretty_array(state.projects);
        case 10: return pretty_array(state.actions);
        case 11: return pretty_array(state.receipts);
        default: return app_state_pretty_json(state);
    }
}
static_assert(SNAPSHOT_FILES.size() == 13);

// The snapshot file at `path` as a JSON object, when it is a plain file of
// at most `limit` bytes that reads as one.
std::optional<json::Ordered> stored_object(const fs::path& path, std::size_t limit) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
    auto bytes = files::read_file_trusted(path, limit);
    if (!bytes) return std::nullopt;
    auto stored = json::Ordered::parse(*bytes, nullptr, false);
    if (stored.is_discarded() || !stored.is_object()) return std::nullopt;
    return stored;
}

std::optional<std::string> stored_time(const json::Ordered& record) {
    if (!record.is_object()) return std::nullopt;
    const auto time = record.find("updatedAt");
    if (time == record.end() || !time->is_string()) return std::nullopt;
    return time->get<std::string>();
}

json::Ordered seats_json(const std::vector<AgentSeat>& seats) {
    json::Ordered out = json::Ordered::array();
    for (const AgentSeat& seat : seats) {
        json::Ordered one;
        to_json(one, seat);
        out.push_back(std::move(one));
    }
    return out;
}

// The signed-out account record that stands in for a missing account row,
// whatever its time and authority revision.
bool is_default_account(const accounts::AccountState& account) {
    accounts::AccountState standing_in = accounts::default_account_state();
    standing_in.updated_at = account.updated_at;
    standing_in.authority_revision = account.authority_revision;
    return account == standing_in;
}

// The built-in link summary (no account signed in), with `summary`'s own
// time and node-memory time: true when `summary` is that record.
bool is_default_link_summary(const json::Ordered& summary) {
    const auto time = stored_time(summary);
    const auto memory = summary.find("talixNodeMemory");
    if (!time || memory == summary.end()) return false;
    const auto memory_time = stored_time(*memory);
    if (!memory_time) return false;
    json::Ordered standing_in;
    to_json(standing_in, ondova::identity::default_ondova_sync_state());
    standing_in["updatedAt"] = *time;
    standing_in["talixNodeMemory"]["updatedAt"] = *memory_time;
    return standing_in == summary;
}

// Five sections are made afresh at each load and stamped with its time: a
// provider set-up that was never stored (revision 0), the signed-out account
// record of a workspace with no account row, the built-in link summary while
// no account is signed in, the built-in agent seats while nobody changed
// them and the empty productivity section. Where the files already hold the
// same section under an earlier time, that time is kept, so reading the
// state again rewrites no file for a time stamp alone; any other difference
// is written with the new time.
void keep_fresh_section_times(const fs::path& root, AppState& state) {
    constexpr std::size_t PROVIDER_LIMIT = 64 * 1024;
    constexpr std::size_t ACCOUNT_LIMIT = 64 * 1024;
    constexpr std::size_t LINK_LIMIT = 1024 * 1024;
    constexpr std::size_t DOCUMENT_LIMIT = 16 * 1024 * 1024;
    if (is_default_account(state.account)) {
        if (const auto stored = stored_object(root / SNAPSHOT_FILES[0], ACCOUNT_LIMIT)) {
            if (const auto time = stored_time(*stored)) {
                accounts::AccountState kept = state.account;
                kept.updated_at = *time;
                json::Ordered rendered;
                to_json(rendered, kept);
                if (rendered == *stored) state.account = std::move(kept);
            }
        }
    }
    if (is_default_link_summary(state.ondova_sync)) {
        if (const auto stored = stored_object(root / SNAPSHOT_FILES[5], LINK_LIMIT)) {
            const auto memory = stored->find("talixNodeMemory");
            const auto time = stored_time(*stored);
            const auto memory_time = memory != stored->end() ? stored_time(*memory) : std::nullopt;
            if (time && memory_time) {
                json::Ordered kept = state.ondova_sync;
                kept["updatedAt"] = *time;
                kept["talixNodeMemory"]["updatedAt"] = *memory_time;
                if (kept == *stored) state.ondova_sync = std::move(kept);
            }
        }
    }
    const auto revision = state.provider.is_object() ? state.provider.find("stateRevision") : state.provider.end();
    if (revision != state.provider.end() && revision->is_number_integer() && revision->get<std::int64_t>() == 0 &&
        state.provider.contains("updatedAt")) {
        if (const auto stored = stored_object(root / SNAPSHOT_FILES[1], PROVIDER_LIMIT)) {
            if (const auto time = stored_time(*stored)) {
                json::Ordered kept = state.provider;
                kept["updatedAt"] = *time;
                if (kept == *stored) state.provider = std::move(kept);
            }
        }
    }

    const auto document = stored_object(root / SNAPSHOT_FILES.back(), DOCUMENT_LIMIT);
    if (!document) return;
    if (const auto section = document->find("productivity"); section != document->end()) {
        if (const auto time = stored_time(*section)) {
            ProductivityState kept = state.productivity;
            kept.updated_at = *time;
            json::Ordered rendered;
            to_json(rendered, kept);
            if (rendered == *section) state.productivity = std::move(kept);
        }
    }
    const bool default_seats =
        !state.agent_seats.empty() &&
        seats_json(state.agent_seats) == seats_json(default_agent_seats(state.agent_seats.front().updated_at));
    if (const auto section = document->find("agentSeats");
        default_seats && section != document->end() && section->is_array() && !section->empty()) {
        if (const auto time = stored_time(section->front())) {
            auto kept = default_agent_seats(*time);
            if (seats_json(kept) == *section) state.agent_seats = std::move(kept);
        }
    }
}

Result<void> write_all_unlocked(const fs::path& root, AppState state) {
    keep_fresh_section_times(root, state);
    for (std::size_t i = 0; i < SNAPSHOT_FILES.size(); ++i) {
        const auto text = TRY(snapshot_text(i, state));
        TRY(write_json_file(root / SNAPSHOT_FILES[i], text));
    }
    return {};
}

// A version-4 UUID in hyphenated lower-case form, from next_id's random hex.
std::string new_uuid() {
    const std::string id = next_id("s");
    const std::string hex = id.substr(id.size() - 32);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

// The form new_uuid() writes: 8-4-4-4-12 lower-case hexadecimal digits.
bool is_staging_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// True when `path` is already a regular file (not a link) of mode 0600
// holding exactly `bytes`: replacing it would change nothing but its time
// stamps and cost a flush of the file and of its folder.
bool holds_exactly(const fs::path& path, std::string_view bytes) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if ((info.st_mode & 07777) != SNAPSHOT_FILE_MODE) return false;
    if (static_cast<std::uint64_t>(info.st_size) != bytes.size()) return false;
    auto current = files::read_file_trusted(path, bytes.size());
    return current && *current == bytes;
}

void remove_quietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

Result<void> write_json_file(const fs::path& path, std::string_view pretty_json) {
    std::string bytes;
    bytes.reserve(pretty_json.size() + 1);
    bytes.append(pretty_json);
    bytes.push_back('\n');
    if (holds_exactly(path, bytes)) return {};
    auto replaced = files::atomic_replace(path, bytes, SNAPSHOT_FILE_MODE);
    if (!replaced) return Error(os_error_text(replaced.error().error));
    return {};
}

Result<void> write_snapshot_files(const fs::path& root, const AppState& state) {
    RootSlot& slot = root_slot(root);
    const std::lock_guard guard(slot.lock);
    ++slot.writes;
    return write_all_unlocked(root, state);
}

Result<void> write_snapshot_files_loaded(const fs::path& root,
                                         const std::function<Result<std::optional<AppState>>()>& load) {
    RootSlot& slot = root_slot(root);
    const std::lock_guard guard(slot.lock);
    std::optional<AppState> state = TRY(load());
    if (!state) return {};
    ++slot.writes;
    return write_all_unlocked(root, std::move(*state));
}

void write_snapshot_files_later(const fs::path& root, AppState state,
                                std::function<void(const std::string& error)> on_error) {
    RootSlot& slot = root_slot(root);
    std::uint64_t asked_after = 0;
    {
        const std::lock_guard guard(slot.lock);
        asked_after = slot.writes;
    }
    auto write = [&slot, root, state = std::move(state), on_error = std::move(on_error), asked_after] {
        const std::lock_guard guard(slot.lock);
        // A set written since holds a state read after this one.
        if (slot.writes != asked_after) return;
        ++slot.writes;
        if (auto written = write_all_unlocked(root, state); !written && on_error) on_error(written.error());
    };
    if (auto queued = snapshot_writer().submit(std::move(write)); !queued && on_error) on_error(queued.error());
}

void wait_for_snapshot_writes() {
    auto marker = snapshot_writer().submit([] {});
    if (marker) marker->wait();
}

PreparedSnapshots::PreparedSnapshots(fs::path root, fs::path staging)
    : m_root(std::move(root)), m_staging(std::move(staging)) {}

PreparedSnapshots::PreparedSnapshots(PreparedSnapshots&& other) noexcept
    : m_root(std::move(other.m_root)), m_staging(std::exchange(other.m_staging, fs::path())) {}

PreparedSnapshots::~PreparedSnapshots() {
    if (!m_staging.empty()) remove_quietly(m_staging);
}

Result<void> PreparedSnapshots::publish() {
    RootSlot& slot = root_slot(m_root);
    const std::lock_guard guard(slot.lock);
    ++slot.writes;
    for (const auto relative : SNAPSHOT_FILES) {
        const fs::path from = m_staging / relative;
        const fs::path to = m_root / relative;
        if (std::rename(from.c_str(), to.c_str()) != 0) return Error(os_error_text(errno));
    }
    return {};
}

std::vector<fs::path> remove_stale_snapshot_temp_files(const fs::path& root) {
    // Writers hold the lock while their temporary files exist, so under it
    // every such file belongs to a writer that is gone.
    const std::lock_guard guard(root_lock(root));
    std::map<fs::path, std::vector<std::string>> targets_by_folder;
    for (const auto relative : SNAPSHOT_FILES) {
        const fs::path file(relative);
        targets_by_folder[file.parent_path()].push_back(file.filename().string());
    }
    std::vector<fs::path> removed;
    for (const auto& [folder, targets] : targets_by_folder) {
        std::error_code ec;
        fs::directory_iterator entries(root / folder, ec);
        if (ec) continue;
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            const bool temp_name = std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
                return files::is_atomic_write_temp_name(name, target);
            });
            // Only regular files: the writer never makes anything else.
            if (!temp_name || !fs::is_regular_file(entry.symlink_status(ec))) continue;
            if (fs::remove(entry.path(), ec)) removed.push_back(entry.path());
        }
    }
    return removed;
}

std::vector<fs::path> remove_stale_snapshot_staging_folders(const fs::path& root) {
    const std::lock_guard guard(root_lock(root));
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::directory_iterator entries(root, ec);
    if (ec) return removed;
    const uid_t user = ::geteuid();
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(STAGING_PREFIX) || !is_staging_uuid(std::string_view(name).substr(STAGING_PREFIX.size())))
            continue;
        // lstat: a link named like a staging folder is left, and so is
        // whatever it points at.
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user) continue;
        // remove_all does not follow links met inside the folder.
        if (fs::remove_all(entry.path(), ec) > 0 && !ec) removed.push_back(entry.path());
    }
    return removed;
}

Result<PreparedSnapshots> prepare_snapshots(const fs::path& root, const AppState& state) {
    const fs::path staging = root / (std::string(STAGING_PREFIX) + new_uuid());
    std::error_code ec;
    // One level only: a missing root fails here and nothing is created. A
    // folder that already exists is refused, so no two sets share one.
    if (!fs::create_directory(staging, ec)) {
        return Error(ec ? os_error_text(ec.value()) : os_error_text(EEXIST));
    }
    // The value owns the folder from here on: any early return removes it.
    PreparedSnapshots prepared(root, staging);
    for (const auto& folder : workspace_folder_names()) {
        fs::create_directories(staging / folder, ec);
        if (ec) return Error(os_error_text(ec.value()));
    }
    TRY(write_snapshot_files(staging, state));
    return prepared;
}

}  // namespace talix::workspace
