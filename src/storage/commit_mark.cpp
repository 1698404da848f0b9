#include "storage/commit_mark.h"

#include <sys/stat.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace talix::storage {
namespace {

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// One count per file ever committed to; a leaf lock, taken inside a commit.
struct CommitCounts {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> by_file;
};
CommitCounts& commit_counts() {
    static auto* counts = new CommitCounts();
    return *counts;
}

}  // namespace

std::uint64_t commits_counted(const std::string& file) {
    CommitCounts& counts = commit_counts();
    const std::lock_guard guard(counts.mutex);
    const auto found = counts.by_file.find(std::string_view(file));
    return found != counts.by_file.end() ? found->second : 0;
}

CommitMark commit_mark(const std::string& file) {
    CommitMark mark;
    mark.commits = commits_counted(file);
    struct stat log {};
    if (!file.empty() && ::stat((file + "-wal").c_str(), &log) == 0) {
        mark.log_present = true;
        mark.log_device = log.st_dev;
        mark.log_inode = log.st_ino;
        mark.log_size = log.st_size;
        mark.log_modified_ns = static_cast<std::int64_t>(log.st_mtim.tv_sec) * 1'000'000'000 + log.st_mtim.tv_nsec;
    }
    return mark;
}

void CommitWatch::take(std::string file, const CommitMark& mark) {
    m_file = std::move(file);
    m_mark = mark;
    m_unread = 0;
    m_taken = true;
}

bool CommitWatch::unchanged() {
    if (!m_taken || m_unread >= m_limit || commit_mark(m_file) != m_mark) return false;
    ++m_unread;
    return true;
}

namespace detail {

void count_commit(const char* file) {
    if (file == nullptr || *file == '\0') return;
    CommitCounts& counts = commit_counts();
    const std::lock_guard guard(counts.mutex);
    const auto found = counts.by_file.find(std::string_view(file));
    if (found != counts.by_file.end()) ++found->second;
    else counts.by_file.emplace(file, 1);
}

}  // namespace detail
}  // namespace talix::storage
