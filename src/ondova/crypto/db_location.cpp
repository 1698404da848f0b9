#include "ondova/crypto/db_location.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <sqlite3.h>

#include "base/unicode.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto {

std::optional<ContinuityDbLocation> continuity_db_location(storage::Connection& db) {
    const char* reported = sqlite3_db_filename(db.handle(), "main");
    if (reported == nullptr || *reported == '\0') return std::nullopt;
    const std::string name(reported);
    if (!unicode::is_valid_utf8(name)) return std::nullopt;

    ContinuityDbLocation location;
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(name, error);
    location.path = error ? name : canonical.string();

    struct stat info {};
    if (::stat(location.path.c_str(), &info) == 0) {
        location.identity = FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                         static_cast<std::uint64_t>(info.st_ino)};
    }
    return location;
}

}  // namespace talix::ondova::crypto
