#include "linux_updates/state.h"

#include <array>

namespace talix::linux_updates {

namespace {
constexpr std::array<std::string_view, 2> KIND_TEXTS = {"deb", "appimage"};
}  // namespace

const dispatcher::EnumTable& enum_table(const Kind*) {
    static constexpr dispatcher::EnumTable TABLE{"Kind", KIND_TEXTS};
    return TABLE;
}

std::string_view kind_text(Kind kind) { return kind == Kind::deb ? "deb" : "appimage"; }

std::optional<Kind> kind_from_text(std::string_view text) {
    if (text == "deb") return Kind::deb;
    if (text == "appimage") return Kind::appimage;
    return std::nullopt;
}

json::Ordered to_json(const Download& download) {
    json::Ordered out = json::Ordered::object();
    out["downloadId"] = download.download_id;
    out["kind"] = std::string(kind_text(download.kind));
    out["version"] = download.version;
    out["fileName"] = download.file_name;
    out["size"] = download.size;
    out["sha256"] = download.sha256;
    return out;
}

json::Ordered to_json(const Progress& progress) {
    json::Ordered out = json::Ordered::object();
    out["phase"] = progress.phase;
    out["received"] = progress.received;
    out["total"] = progress.total;
    out["download"] = progress.download ? to_json(*progress.download) : json::Ordered(nullptr);
    out["message"] = json::or_null(progress.message);
    return out;
}

json::Ordered to_json(const Installed& installed) {
    json::Ordered out = json::Ordered::object();
    out["version"] = installed.version;
    out["restartRequired"] = installed.restart_required;
    out["message"] = installed.message;
    return out;
}

PoisonableMutex& state_mutex() {
    static PoisonableMutex mutex;
    return mutex;
}

State& state_unlocked() {
    static State state;
    return state;
}

PoisonableMutex& operation_mutex() {
    static PoisonableMutex mutex;
    return mutex;
}

Result<PoisonableMutex::Guard> take_operation() {
    auto taken = operation_mutex().try_lock(OPERATION_BUSY);
    // A guard left poisoned by an operation that ended abnormally counts as busy.
    if (!taken || !taken->has_value()) return fail(std::string(OPERATION_BUSY));
    return std::move(taken->value());
}

void update(Kind kind, std::string_view phase, std::uint64_t received, std::uint64_t total,
            std::optional<Download> download, std::optional<std::string> message) {
    auto guard = state_mutex().lock(STATE_UNAVAILABLE);
    if (!guard) return;
    state_unlocked().progress_by_kind[kind] =
        Progress{std::string(phase), received, total, std::move(download), std::move(message)};
}

Result<Cached> cached(std::string_view download_id) {
    auto guard = TRY(state_mutex().lock(STATE_UNAVAILABLE));
    const auto& downloads = state_unlocked().downloads;
    auto found = downloads.find(download_id);
    if (found == downloads.end()) return fail("Download and verify the package first.");
    return found->second;
}

Result<void> record_download(const Cached& entry) {
    auto guard = TRY(state_mutex().lock(STATE_UNAVAILABLE));
    state_unlocked().downloads[entry.download.download_id] = entry;
    return {};
}

Result<void> record_installed_version(std::string version) {
    auto guard = TRY(state_mutex().lock(STATE_UNAVAILABLE));
    state_unlocked().installed_version = std::move(version);
    return {};
}

Result<Progress> read_linux_update_progress(Kind kind) {
    auto guard = TRY(state_mutex().lock(STATE_UNAVAILABLE));
    const auto& progress = state_unlocked().progress_by_kind;
    auto found = progress.find(kind);
    return found == progress.end() ? Progress{} : found->second;
}

Result<void> reveal_linux_update_package(std::string_view download_id,
                                         const std::function<Result<void>(const std::filesystem::path&)>& reveal) {
    auto entry = TRY(cached(download_id));
    if (!reveal(entry.path)) return fail("Unable to open the downloads folder.");
    return {};
}

Result<void> restart_after_linux_update(const std::filesystem::path& installed_program,
                                        const std::filesystem::path& running_program,
                                        const std::function<void()>& restart) {
    {
        auto guard = TRY(state_mutex().lock(STATE_UNAVAILABLE));
        if (!state_unlocked().installed_version) return fail("No newly installed update has been verified.");
    }
    const char* open_it = "Open the updated TALIX application from your application launcher.";
    std::error_code error;
    auto system = std::filesystem::canonical(installed_program, error);
    if (error) return fail(open_it);
    auto running = std::filesystem::canonical(running_program, error);
    if (error) return fail(open_it);
    if (system != running)
        return fail(
            "The system application was updated. Open TALIX from your application launcher, then close this portable "
            "or development copy.");
    restart();
    return {};
}

}  // namespace talix::linux_updates
