#include "sessions/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "base/unique_fd.h"

namespace talix::sessions {

namespace {

std::string retention_os_error(int err) { return files::describe_os_error(err); }

std::optional<std::filesystem::path> retention_home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return std::filesystem::path(home);
}

std::filesystem::path settings_path_under(const std::filesystem::path& home) {
    return home / ".claude" / "settings.json";
}

Result<std::string> read_whole(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(retention_os_error(errno));
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(retention_os_error(errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> write_all_and_sync(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(retention_os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return fail(retention_os_error(errno));
    return {};
}

std::string new_temp_name() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(".talix-settings-") + text + ".tmp";
}

// The protected value counts only as a JSON integer, never 36500.0.
bool is_protected_integer(const json::Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= PROTECTED_RETENTION_DAYS &&
                                             value.get<std::uint64_t>() <= 9223372036854775807ULL;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= PROTECTED_RETENTION_DAYS;
    return false;
}

bool is_exactly_protected(const json::Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == PROTECTED_RETENTION_DAYS;
    if (value.is_number_integer()) return value.get<std::int64_t>() == PROTECTED_RETENTION_DAYS;
    return false;
}

json::StrictOptions settings_read_options() {
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    options.keep_decimal_text = true;
    return options;
}

}  // namespace

Result<json::Value> parse_claude_settings(std::string_view bytes) {
    auto value = TRY(json::parse_strict(bytes, settings_read_options()));
    if (!value.is_object()) return fail(std::string(SETTINGS_NOT_OBJECT));
    return value;
}

namespace {

std::filesystem::path backup_path_of(const std::filesystem::path& path) {
    std::filesystem::path backup = path;
    backup.replace_extension("json.bak");
    return backup;
}

// The bytes of the settings file before the attach, when the backup holds
// them and the file differs from them only by the value the attach wrote:
// then the detach can put the file back exactly as the user had it.
std::optional<std::string> original_if_only_ours_changed(const std::filesystem::path& path,
                                                         const json::Value& current, const json::Value* recorded) {
    std::error_code ec;
    const std::filesystem::path backup = backup_path_of(path);
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(backup, ec))) return std::nullopt;
    auto bytes = read_whole(backup);
    if (!bytes) return std::nullopt;
    auto before = parse_claude_settings(*bytes);
    if (!before) return std::nullopt;
    // The backup must be of this attach: it held the recorded value.
    const auto held = before->find("cleanupPeriodDays");
    if (recorded == nullptr || recorded->is_null()) {
        if (held != before->end()) return std::nullopt;
    } else if (held == before->end() || *held != *recorded) {
        return std::nullopt;
    }
    json::Value ours = *before;
    ours["cleanupPeriodDays"] = PROTECTED_RETENTION_DAYS;
    if (ours != current) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

Result<void> atomic_json(const std::filesystem::path& path, const json::Value& value) {
    return atomic_settings_bytes(path, TRY(json::write_pretty(value)));
}

Result<void> atomic_settings_bytes(const std::filesystem::path& path, std::string_view text) {
    if (!path.has_parent_path()) return fail("settings has no parent");
    const std::filesystem::path folder = path.parent_path();
    std::string old_content;
    if (auto read = read_whole(path)) old_content = std::move(*read);
    std::error_code ec;
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    const std::filesystem::path backup = backup_path_of(path);
    if (exists && !std::filesystem::exists(std::filesystem::symlink_status(backup, ec))) {
        UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail(retention_os_error(errno));
        TRY(write_all_and_sync(fd.get(), old_content));
    }
    const std::filesystem::path temp = folder / new_temp_name();
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(retention_os_error(errno));
    auto finish = [&]() -> Result<void> {
        TRY(write_all_and_sync(fd.get(), text));
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(retention_os_error(errno));
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) return fail(retention_os_error(errno));
        return {};
    };
    auto done = finish();
    if (!done) {
        ::unlink(temp.c_str());
        return done;
    }
    return {};
}

Result<std::string> protect_claude_retention() {
    const auto home = retention_home();
    if (!home) return fail(std::string(HOME_UNAVAILABLE));
    const auto path = settings_path_under(*home);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (std::filesystem::is_symlink(status)) return fail(std::string(SETTINGS_SYMLINK));
    const bool existed = std::filesystem::exists(status);
    json::Value settings = json::Value::object();
    json::Value previous = nullptr;
    if (existed) {
        const std::string bytes = TRY(read_whole(path));
        settings = TRY(parse_claude_settings(bytes));
        if (auto it = settings.find("cleanupPeriodDays"); it != settings.end()) previous = *it;
    }
    if (!is_protected_integer(previous)) {
        settings["cleanupPeriodDays"] = PROTECTED_RETENTION_DAYS;
        TRY(atomic_json(path, settings));
    }
    // Ordered so the record reads {"fileExisted":…,"value":…}.
    json::Ordered record;
    record["fileExisted"] = existed;
    record["value"] = json::Ordered(previous);
    return json::write_compact(record);
}

Result<void> restore_claude_retention(std::string_view record_text) {
    const auto home = retention_home();
    if (!home) return fail(std::string(HOME_UNAVAILABLE));
    const auto path = settings_path_under(*home);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
    const std::string bytes = TRY(read_whole(path));
    json::Value settings = TRY(parse_claude_settings(bytes));
    const auto it = settings.find("cleanupPeriodDays");
    if (it == settings.end() || !is_exactly_protected(*it)) return {};
    const json::Value record = TRY(json::parse_strict(record_text, settings_read_options()));
    const json::Value* value = record.is_object() && record.contains("value") ? &record["value"] : nullptr;
    if (auto original = original_if_only_ours_changed(path, settings, value)) return atomic_settings_bytes(path, *original);
    if (value != nullptr && !value->is_null()) {
        settings["cleanupPeriodDays"] = *value;
    } else {
        settings.erase("cleanupPeriodDays");
    }
    const bool file_existed_false =
        record.is_object() && record.contains("fileExisted") && record["fileExisted"] == json::Value(false);
    if (file_existed_false && settings.empty()) {
        if (::unlink(path.c_str()) != 0) return fail(retention_os_error(errno));
        return {};
    }
    return atomic_json(path, settings);
}

}  // namespace talix::sessions
