#include "knowledge/watch/folder_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace talix::knowledge::watch {

namespace {

bool below(std::string_view path, std::string_view directory) {
    if (directory.empty()) return true;
    return path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/';
}

std::filesystem::path absolute_in(const std::filesystem::path& root, const std::string& relative) {
    return relative.empty() ? root : root / relative;
}

}  // namespace

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return file_stamp(status);
}

bool excluded_file(const Exclude& exclude, std::string_view relative_path) {
    if (!exclude) return false;
    for (std::size_t slash = relative_path.find('/'); slash != std::string_view::npos;
         slash = relative_path.find('/', slash + 1))
        if (exclude(relative_path.substr(0, slash), true)) return true;
    return exclude(relative_path, false);
}

std::string child_path(std::string_view directory, std::string_view name) {
    std::string out;
    out.reserve(directory.size() + name.size() + 1);
    out.append(directory);
    if (!directory.empty()) out.push_back('/');
    out.append(name);
    return out;
}

FolderSweep::FolderSweep(std::string folder_id, std::filesystem::path root, Exclude exclude)
    : m_folder_id(std::move(folder_id)), m_root(std::move(root)), m_exclude(std::move(exclude)) {}

void FolderSweep::walk(std::string directory, bool urgent, bool compare) {
    Job job;
    job.walk = true;
    job.compare = compare;
    job.stack.push_back(directory);
    job.base = std::move(directory);
    if (urgent)
        m_jobs.push_front(std::move(job));
    else
        m_jobs.push_back(std::move(job));
}

void FolderSweep::prune(std::string directory, bool urgent) {
    Job job;
    job.walk = false;
    // Rows below "dir" sort after "dir/" and before "dir0".
    if (!directory.empty()) job.after = directory + "/";
    job.base = std::move(directory);
    if (urgent)
        m_jobs.push_front(std::move(job));
    else
        m_jobs.push_back(std::move(job));
}

void FolderSweep::full_pass() {
    // A whole pass queued and not yet begun will see all a second one would.
    if (m_jobs.size() >= 2) {
        const Job& walk_job = m_jobs[m_jobs.size() - 2];
        const Job& prune_job = m_jobs.back();
        if (walk_job.walk && walk_job.compare && walk_job.base.empty() && !walk_job.open &&
            walk_job.stack.size() == 1 && walk_job.stack.front().empty() && !prune_job.walk &&
            prune_job.base.empty() && prune_job.after.empty())
            return;
    }
    walk("");
    prune("");
}

void FolderSweep::clear() { m_jobs.clear(); }

std::size_t FolderSweep::step(IndexedFiles& index, std::size_t budget, const EnterDirectory& enter,
                              std::vector<std::string>& found) {
    std::size_t used = 0;
    while (used < budget && !m_jobs.empty()) {
        Job& job = m_jobs.front();
        const std::size_t left = budget - used;
        const std::size_t done = job.walk ? step_walk(job, index, left, enter, found) : step_prune(job, index, left, found);
        used += done;
        // A job that could not use its whole share is over.
        if (done < left) m_jobs.pop_front();
    }
    return used;
}

std::size_t FolderSweep::step_walk(Job& job, IndexedFiles& index, std::size_t budget, const EnterDirectory& enter,
                                   std::vector<std::string>& found) {
    std::size_t used = 0;
    while (used < budget) {
        if (!job.open) {
            if (job.stack.empty()) return used;
            job.open_relative = std::move(job.stack.back());
            job.stack.pop_back();
            if (enter) enter(job.open_relative);
            // O_NOFOLLOW: a directory swapped for a link since it was listed
            // is not entered.
            const int fd = ::open(absolute_in(m_root, job.open_relative).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            job.open.reset(::fdopendir(fd));
            if (!job.open) {
                ::close(fd);
                continue;
            }
        }
        const dirent* entry = ::readdir(job.open.get());
        if (entry == nullptr) {
            job.open.reset();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++used;
        std::string relative = child_path(job.open_relative, name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(job.open.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if (!m_exclude || !m_exclude(relative, true)) job.stack.push_back(std::move(relative));
            continue;
        }
        if (type != DT_REG || !job.compare || (m_exclude && m_exclude(relative, false))) continue;
        const auto on_disk = regular_file_stamp(m_root / relative);
        if (!on_disk) continue;
        auto held = index.stamp_of(m_folder_id, relative);
        // An index that cannot answer gets the file to look at: reading it
        // again costs less than missing it.
        if (!held || !*held || **held != *on_disk) found.push_back(std::move(relative));
    }
    return used;
}

std::size_t FolderSweep::step_prune(Job& job, IndexedFiles& index, std::size_t budget,
                                    std::vector<std::string>& found) {
    std::size_t used = 0;
    while (used < budget) {
        auto page = index.files_after(m_folder_id, job.after, budget - used);
        if (!page || page->empty()) return used;
        for (IndexedFile& file : *page) {
            ++used;
            if (!below(file.relative_path, job.base)) return used - 1;
            job.after = file.relative_path;
            if (excluded_file(m_exclude, file.relative_path) || !regular_file_stamp(m_root / file.relative_path))
                found.push_back(std::move(file.relative_path));
        }
    }
    return used;
}

}  // namespace talix::knowledge::watch
