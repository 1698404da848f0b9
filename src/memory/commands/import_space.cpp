#include "memory/commands/import_space.h"

#include <sys/statvfs.h>

#include <limits>
#include <string>

namespace talix::memory::commands {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_times(std::uint64_t a, std::uint64_t factor) {
    return a > std::numeric_limits<std::uint64_t>::max() / factor ? std::numeric_limits<std::uint64_t>::max()
                                                                   : a * factor;
}

}  // namespace

std::uint64_t expected_import_bytes(const folder_import::FolderScan& scan) {
    return saturating_add(saturating_add(saturating_times(scan.markdown_bytes, MARKDOWN_STORAGE_FACTOR),
                                         saturating_times(scan.asset_bytes, ASSET_STORAGE_FACTOR)),
                          IMPORT_SPACE_MARGIN);
}

Result<void> check_import_space(const folder_import::FolderScan& scan, std::uint64_t available) {
    const std::uint64_t needed = expected_import_bytes(scan);
    if (available >= needed) return {};
    return fail("Not enough free disk space to import this folder: it needs about " +
                folder_import::human_bytes(needed) + " and the disk that holds your TALIX OS workspace has " +
                folder_import::human_bytes(available) + " free. Free some space and try again; nothing was imported.");
}

Result<void> check_import_space_at(const folder_import::FolderScan& scan, const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return {};
    const std::uint64_t available = saturating_times(static_cast<std::uint64_t>(info.f_bavail),
                                                     static_cast<std::uint64_t>(info.f_frsize > 0 ? info.f_frsize : 1));
    return check_import_space(scan, available);
}

}  // namespace talix::memory::commands
