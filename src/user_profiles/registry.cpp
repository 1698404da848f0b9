#include "user_profiles/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <limits>
#include <system_error>
#include <utility>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::user_profiles {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view USERS_FOLDER = "users";
constexpr std::size_t PROFILE_ID_MAX = 64;

constexpr std::string_view READ_FAILED = "Unable to read the user profile registry: ";
constexpr std::string_view PARSE_FAILED = "Unable to parse the user profile registry: ";
constexpr std::string_view USERS_FOLDER_FAILED = "Unable to create the users folder: ";
constexpr std::string_view ENCODE_FAILED = "Unable to encode the user profile registry: ";
constexpr std::string_view STAGE_FAILED = "Unable to stage the user profile registry: ";
constexpr std::string_view COMMIT_FAILED = "Unable to commit the user profile registry: ";
constexpr std::string_view DEFAULT_FOLDER_FAILED = "Unable to create the default user workspace: ";
constexpr std::string_view INSPECT_FAILED = "Unable to inspect the TALIX OS install folder: ";

Error os_failure(std::string_view prefix, int error) {
    return fail(std::string(prefix) + files::describe_os_error(error));
}

fs::path users_dir(const fs::path& install_root) { return install_root / USERS_FOLDER; }

}  // namespace

std::error_code make_private_folders(const fs::path& install_root, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ec;
    const fs::path top = install_root.has_parent_path() ? install_root.parent_path() : install_root;
    const fs::path below = folder.lexically_relative(top);
    if (below.empty() || *below.begin() == "..") return {};
    fs::path at = top;
    auto tighten = [](const fs::path& path) -> std::error_code {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return {errno, std::generic_category()};
        // A link on the way is followed as mkdir -p follows it, never changed.
        if (!S_ISDIR(info.st_mode)) return {};
        const mode_t tightened = info.st_mode & 0700;
        if ((info.st_mode & 07777) != tightened && ::chmod(path.c_str(), tightened) != 0)
            return {errno, std::generic_category()};
        return {};
    };
    if (auto failed = tighten(at)) return failed;
    for (const auto& part : below) {
        if (part == ".") continue;
        at /= part;
        if (auto failed = tighten(at)) return failed;
    }
    return {};
}

namespace {

// A registry lists a handful of profiles; a file past this is not one, and
// is refused before it is held in memory.
constexpr std::size_t REGISTRY_MAX_BYTES = 1024 * 1024;

// The whole file, or the errno that stopped the read (EFBIG past the limit).
std::expected<std::string, int> read_all(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(errno);
    std::string out;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) return out;
        if (out.size() + static_cast<std::size_t>(got) > REGISTRY_MAX_BYTES) return std::unexpected(EFBIG);
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Writes every byte, retrying short writes; 0 or the errno.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// ---- reading rules: the causes after PARSE_FAILED

Result<std::string> required_text(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return fail(fmt::format("field `{}` is not a string", key));
    return found->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return fail(fmt::format("field `{}` is not a string or null", key));
    return std::optional<std::string>(found->get<std::string>());
}

// A signed 64-bit integer: JSON integers only, not 1.0 or 2^63.
std::optional<std::int64_t> as_int64(const json::Value& value) {
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

Result<std::int64_t> required_integer(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    const auto value = as_int64(*found);
    if (!value) return fail(fmt::format("field `{}` is not a 64-bit integer", key));
    return *value;
}

Result<std::optional<std::int64_t>> optional_integer(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::int64_t>();
    const auto value = as_int64(*found);
    if (!value) return fail(fmt::format("field `{}` is not a 64-bit integer or null", key));
    return std::optional<std::int64_t>(*value);
}

Result<UserProfile> read_profile(const json::Value& value) {
    if (!value.is_object()) return fail("a profile is not an object");
    UserProfile profile;
    profile.id = TRY(required_text(value, "id"));
    profile.account_ref = TRY(optional_text(value, "accountRef"));
    profile.account_id = TRY(optional_integer(value, "accountId"));
    profile.label = TRY(optional_text(value, "label"));
    profile.created_at = TRY(required_text(value, "createdAt"));
    profile.last_active_at = TRY(required_text(value, "lastActiveAt"));
    return profile;
}

Result<ProfileRegistry> parse_registry(std::string_view text) {
    const json::Value value = TRY(json::parse_strict(text));
    if (!value.is_object()) return fail("the registry is not an object");
    ProfileRegistry registry;
    registry.schema_version = TRY(required_integer(value, "schemaVersion"));
    registry.active_profile_id = TRY(required_text(value, "activeProfileId"));
    const auto profiles = value.find("profiles");
    if (profiles == value.end()) return fail("missing field `profiles`");
    if (!profiles->is_array()) return fail("field `profiles` is not an array");
    for (const auto& element : *profiles) registry.profiles.push_back(TRY(read_profile(element)));
    return registry;
}

json::Ordered registry_json(const ProfileRegistry& registry) {
    json::Ordered out = json::Ordered::object();
    // Every write stores the current schema version.
    out["schemaVersion"] = 1;
    out["activeProfileId"] = registry.active_profile_id;
    json::Ordered profiles = json::Ordered::array();
    for (const UserProfile& p : registry.profiles) {
        json::Ordered profile = json::Ordered::object();
        profile["id"] = p.id;
        profile["accountRef"] = json::or_null(p.account_ref);
        profile["accountId"] = json::or_null(p.account_id);
        profile["label"] = json::or_null(p.label);
        profile["createdAt"] = p.created_at;
        profile["lastActiveAt"] = p.last_active_at;
        profiles.push_back(std::move(profile));
    }
    out["profiles"] = std::move(profiles);
    return out;
}

// A file name as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string display_name(const fs::path& name) {
    const std::string& bytes = name.native();
    std::string out;
    unicode::for_each_scalar(bytes, [&](char32_t scalar, std::size_t offset, std::size_t length) {
        if (scalar == U'\uFFFD')
            unicode::append_utf8(out, scalar);
        else
            out.append(bytes, offset, length);
    });
    return out;
}

// Moves every entry of the install root except "users" into "users/default",
// in listing order. On a failed move the entries moved so far go back, the
// last first (failures of those moves are ignored). The listing is read
// whole before anything moves, so a listing that fails part-way moves
// nothing.
Result<void> adopt_legacy_workspace(const fs::path& install_root, const fs::path& default_dir) {
    std::vector<fs::path> names;
    std::error_code ec;
    fs::directory_iterator entries(install_root, ec);
    if (ec) return os_failure(INSPECT_FAILED, ec.value());
    for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) return os_failure(INSPECT_FAILED, ec.value());
        const fs::path name = entries->path().filename();
        if (name != USERS_FOLDER) names.push_back(name);
    }
    if (ec) return os_failure(INSPECT_FAILED, ec.value());

    std::vector<std::pair<fs::path, fs::path>> moved;
    for (const fs::path& name : names) {
        const fs::path from = install_root / name;
        const fs::path to = default_dir / name;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            const int error = errno;
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)::rename(it->second.c_str(), it->first.c_str());
            return fail(fmt::format("Unable to move {} into the default user workspace: {}", display_name(name),
                                    files::describe_os_error(error)));
        }
        moved.emplace_back(from, to);
    }
    return {};
}

// Names the adopted profile after the account its database knows. Any
// failure leaves the profile without account and label.
void bind_to_legacy_account(UserProfile& profile, const fs::path& database) {
    std::error_code ec;
    if (!fs::is_regular_file(database, ec)) return;
    auto db = storage::Connection::open(database.string(),
                                        storage::OpenOptions{.mode = storage::OpenMode::ReadWrite, .uri = false});
    if (!db) return;
    struct Row {
        std::optional<std::int64_t> account_id;
        std::optional<std::string> email;
        std::optional<std::string> display_name;
    };
    auto row = db->query_one("SELECT account_id, email, display_name FROM account_state WHERE id = 'default'",
                             [](const storage::Statement& r) {
                                 return Row{r.column_optional_int64(0), r.column_optional_text(1),
                                            r.column_optional_text(2)};
                             });
    if (!row || !*row) return;
    const Row& found = **row;
    const std::optional<std::string>& chosen = found.email ? found.email : found.display_name;
    if (chosen && !chosen->empty()) profile.label = *chosen;
    if (found.account_id && *found.account_id > 0) {
        profile.account_id = *found.account_id;
        profile.account_ref = "account." + std::to_string(*found.account_id);
    }
}

}  // namespace

fs::path registry_path(const fs::path& install_root) { return users_dir(install_root) / "registry.json"; }

fs::path profile_dir(const fs::path& install_root, std::string_view id) { return users_dir(install_root) / id; }

Result<void> validate_profile_id(std::string_view id) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    if (id.empty() || id.size() > PROFILE_ID_MAX || id == "." || id == ".." ||
        !std::all_of(id.begin(), id.end(), allowed))
        return fail(std::string(PROFILE_ID_NOT_CANONICAL));
    return {};
}

std::string user_name(const std::optional<std::string>& label, std::size_t index) {
    if (label) {
        const std::string_view trimmed = unicode::trim_whitespace(*label);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "User " + std::to_string(index + 1);
}

UserProfile new_profile(std::string id, std::string time) {
    UserProfile profile;
    profile.id = std::move(id);
    profile.created_at = time;
    profile.last_active_at = std::move(time);
    return profile;
}

Result<std::optional<ProfileRegistry>> read_registry(const fs::path& install_root) {
    const fs::path path = registry_path(install_root);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::optional<ProfileRegistry>();
    auto text = read_all(path);
    if (!text) return os_failure(READ_FAILED, text.error());
    if (!unicode::is_valid_utf8(*text))
        return fail(std::string(READ_FAILED) + "stream did not contain valid UTF-8");
    return std::optional<ProfileRegistry>(TRY(parse_registry_text(*text)));
}

Result<ProfileRegistry> parse_registry_text(std::string_view text) {
    auto registry = parse_registry(text);
    if (!registry) return fail(std::string(PARSE_FAILED) + registry.error());
    for (const UserProfile& profile : registry->profiles) TRY(validate_profile_id(profile.id));
    TRY(validate_profile_id(registry->active_profile_id));
    return std::move(*registry);
}

Result<std::string> encode_registry(const ProfileRegistry& registry) {
    auto text = json::write_pretty(registry_json(registry));
    if (!text) return fail(std::string(ENCODE_FAILED) + text.error());
    text->push_back('\n');
    return std::move(*text);
}

Result<void> write_registry(const fs::path& install_root, const ProfileRegistry& registry) {
    std::error_code ec;
    ec = make_private_folders(install_root, users_dir(install_root));
    if (ec) return os_failure(USERS_FOLDER_FAILED, ec.value());

    auto text = encode_registry(registry);
    if (!text) return fail(text.error());

    // The fixed staging name, replaced by a rename, so a reader sees the old
    // registry or the new one and never a part. The flush before the rename
    // keeps a crash from leaving an empty registry in place of the old one.
    const fs::path staging = users_dir(install_root) / "registry.json.tmp";
    UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return os_failure(STAGE_FAILED, errno);
    if (const int error = write_all(fd.get(), *text)) return os_failure(STAGE_FAILED, error);
    if (::fsync(fd.get()) != 0) return os_failure(STAGE_FAILED, errno);
    if (::close(fd.release()) != 0) return os_failure(STAGE_FAILED, errno);
    TALIX_FAILPOINT("user_profiles.registry_staged");
    if (::rename(staging.c_str(), registry_path(install_root).c_str()) != 0) return os_failure(COMMIT_FAILED, errno);
    TALIX_FAILPOINT("user_profiles.registry_renamed");
    // The rename is durable only once the folder's entry is on disk.
    UniqueFd folder(::open(users_dir(install_root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0) return os_failure(COMMIT_FAILED, errno);
    return {};
}

PoisonableMutex& registry_lock() {
    // Never destroyed: a command may still hold it on another thread at exit.
    static PoisonableMutex* const lock = new PoisonableMutex();
    return *lock;
}

bool legacy_workspace_present(const fs::path& install_root) {
    std::error_code ec;
    return fs::is_regular_file(install_root / "system" / "talix.db", ec);
}

Result<ProfileRegistry> bootstrap_registry(const fs::path& install_root, const std::string& now) {
    const fs::path default_dir = profile_dir(install_root, DEFAULT_PROFILE_ID);
    const bool adopt = legacy_workspace_present(install_root);
    std::error_code ec;
    if (adopt) {
        ec = make_private_folders(install_root, default_dir);
        if (ec) return os_failure(DEFAULT_FOLDER_FAILED, ec.value());
        TRY(adopt_legacy_workspace(install_root, default_dir));
    }
    ec = make_private_folders(install_root, default_dir);
    if (ec) return os_failure(DEFAULT_FOLDER_FAILED, ec.value());

    UserProfile profile = new_profile(std::string(DEFAULT_PROFILE_ID), now);
    if (adopt) bind_to_legacy_account(profile, default_dir / "system" / "talix.db");

    ProfileRegistry registry;
    registry.active_profile_id = std::string(DEFAULT_PROFILE_ID);
    registry.profiles.push_back(std::move(profile));
    TRY(write_registry(install_root, registry));
    return registry;
}

}  // namespace talix::user_profiles
