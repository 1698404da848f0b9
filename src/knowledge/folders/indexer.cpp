#include "knowledge/folders/indexer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <utility>

#include "base/unicode.h"
#include "base/worker_pool.h"
#include "common/redaction.h"
#include "crypto/sha256.h"
#include "knowledge/folders/excludes.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/text_decode.h"
#include "storage/unsynced_commits.h"

namespace talix::knowledge::folders {
namespace {

namespace attachments = ruvek::attachments;

// Kinds no reader takes, known by their extension: the walk passes them by
// instead of reading megabytes to find they are not text.
constexpr std::array<std::string_view, 44> BINARY_EXTENSIONS = {
    "png",  "jpg",  "jpeg", "gif",   "webp", "bmp", "ico", "tif",  "tiff",  "heic", "mp3",
    "wav",  "flac", "ogg",  "m4a",   "mp4",  "mov", "mkv", "avi",  "webm",  "zip",  "gz",
    "tgz",  "bz2",  "xz",   "7z",    "rar",  "tar", "jar", "exe",  "dll",   "so",   "dylib",
    "o",    "a",    "class", "pyc",  "woff", "woff2", "ttf", "otf", "iso", "sqlite", "db"};

constexpr std::array<std::string_view, 3> MARKDOWN_EXTENSIONS = {"md", "markdown", "mdx"};

// A pass commits its files in batches of at most this many, or this long.
constexpr std::size_t BATCH_FILES = 64;
constexpr std::chrono::milliseconds BATCH_TIME{250};

std::string lower_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string out(name.substr(dot + 1));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool stopped(const IndexControl& control) {
    return control.stop != nullptr && control.stop->load(std::memory_order_relaxed);
}

struct WalkedFile {
    std::string relative_path;
    FileStamp stamp;
};

struct Walk {
    std::vector<WalkedFile> files;
    bool truncated = false;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Opens a folder below `parent` without following a link put in its place.
int open_folder_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void walk_folder(int fd, const std::string& prefix, std::size_t depth, const std::vector<std::string>& exclude,
                 Walk& walk) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links are never followed: what one points to inside the folder is
        // indexed at its own place, and nothing outside is reached.
        if (S_ISDIR(st.st_mode)) {
            entries.emplace_back(std::string(name), true);
        } else if (S_ISREG(st.st_mode)) {
            entries.emplace_back(std::string(name), false);
        }
    }
    std::ranges::sort(entries);
    for (const auto& [name, folder] : entries) {
        if (walk.truncated) return;
        if (!unicode::is_valid_utf8(name)) continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        if (excluded_by_default(name, folder) || matches_exclude(exclude, relative, folder)) continue;
        if (folder) {
            if (depth + 1 >= WALK_DEPTH_LIMIT) continue;
            const int child = open_folder_at(::dirfd(dir.get()), name.c_str());
            if (child >= 0) walk_folder(child, relative, depth + 1, exclude, walk);
            continue;
        }
        if (std::ranges::find(BINARY_EXTENSIONS, lower_extension(name)) != BINARY_EXTENSIONS.end()) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (walk.files.size() >= WALK_FILE_LIMIT) {
            walk.truncated = true;
            return;
        }
        walk.files.push_back(WalkedFile{relative, file_stamp(st)});
    }
}

// Whether a file too long to read as text begins as text does: its first
// few KiB, cut back to a whole character, decode.
bool starts_as_text(std::string_view bytes) {
    std::string_view start = bytes.substr(0, 4096);
    for (int back = 0; back < 4 && !start.empty(); ++back) {
        if (attachments::decode_text(start)) return true;
        start.remove_suffix(1);
    }
    return false;
}

// The text of a file and where its pages start, credentials redacted page
// by page so the page starts stay exact.
struct ReadText {
    std::string text;
    std::vector<std::size_t> page_starts;
    bool markdown = false;
    std::string digest;
};

enum class ReadEnd { read, refused, changed, stopped };

struct ReadOutcome {
    ReadEnd end = ReadEnd::read;
    ReadText read;
    std::string sentence;
};

// `before_slow_read` runs before a read that may take long (a PDF's, in
// its child), so that nothing waits on the index for it.
ReadOutcome read_file(const std::string& absolute, std::string_view relative, const FileStamp& stamp,
                      const IndexControl& control, const std::function<Result<void>()>& before_slow_read) {
    ReadOutcome out;
    auto file = attachments::read_file_bytes(absolute);
    if (!file) {
        out.end = ReadEnd::refused;
        out.sentence = file.error();
        return out;
    }
    // Read while it changed, or not the file the walk saw (a link put in its
    // place): what was read is not the file's.
    struct stat after {};
    if (file->identity.empty() || ::lstat(absolute.c_str(), &after) != 0 || !S_ISREG(after.st_mode) ||
        file_stamp(after) != stamp || file->bytes.size() != stamp.size) {
        out.end = ReadEnd::changed;
        out.sentence = std::string(FILE_CHANGED_WHILE_READ);
        return out;
    }
    out.read.digest = crypto::sha256_hex(file->bytes);
    const std::string_view bytes = file->bytes;
    if (bytes.starts_with("%PDF-")) {
        if (bytes.size() > attachments::PDF_LIMIT) {
            out.end = ReadEnd::refused;
            out.sentence = "The file is larger than the 10 MiB a PDF may be";
            return out;
        }
        if (auto ready = before_slow_read(); !ready) {
            out.end = ReadEnd::refused;
            out.sentence = ready.error();
            return out;
        }
        auto pages = attachments::pdf_pages_in_child(
            bytes, attachments::TEXT_LIMIT,
            attachments::ReadControl{.pdf_time_limit = control.pdf_time_limit, .cancel = control.stop});
        if (!pages) {
            out.end = pages.error() == attachments::READ_STOPPED ? ReadEnd::stopped : ReadEnd::refused;
            out.sentence = pages.error();
            return out;
        }
        std::string_view rest = *pages;
        while (true) {
            const std::size_t feed = rest.find('\f');
            out.read.page_starts.push_back(out.read.text.size());
            out.read.text += redact_credentials_in_text(rest.substr(0, feed));
            if (feed == std::string_view::npos) break;
            out.read.text += '\f';
            rest.remove_prefix(feed + 1);
        }
        return out;
    }
    // Decoded once: the decoding is what tells text from everything else.
    if (bytes.size() <= attachments::TEXT_LIMIT) {
        if (auto decoded = attachments::decode_text(bytes)) {
            out.read.text = redact_credentials_in_text(decoded->utf8);
            out.read.markdown = std::ranges::find(MARKDOWN_EXTENSIONS, lower_extension(relative)) !=
                                MARKDOWN_EXTENSIONS.end();
            return out;
        }
    }
    out.end = ReadEnd::refused;
    out.sentence = bytes.size() > attachments::TEXT_LIMIT && starts_as_text(bytes)
                       ? "The file is larger than the 1 MiB a text may be"
                       : std::string(NOT_TEXT_OR_PDF);
    return out;
}

std::vector<StoredPassage> passages_of(const ReadText& read) {
    std::vector<StoredPassage> out;
    for (PassageSpan& span : split_passages(read.text, read.page_starts, read.markdown)) {
        std::string text = read.text.substr(span.offset, span.length);
        out.push_back(StoredPassage{std::move(span), std::move(text)});
    }
    return out;
}

enum class FileEnd { done, stopped };

// What a file's read leaves for the writer: the outcome, and when it was
// read, its passages already cut.
struct Prepared {
    ReadOutcome outcome;
    std::string title;
    std::vector<StoredPassage> passages;
};

Prepared prepare(const Folder& folder, const WalkedFile& walked, const IndexControl& control,
                 const std::function<Result<void>()>& before_slow_read) {
    Prepared out;
    out.outcome = read_file(folder.root + "/" + walked.relative_path, walked.relative_path, walked.stamp, control,
                            before_slow_read);
    if (out.outcome.end == ReadEnd::read) {
        out.title = text_title(out.outcome.read.text, out.outcome.read.markdown);
        out.passages = passages_of(out.outcome.read);
    }
    return out;
}

// Whether the stored file is the one walked: then it is left as it is.
bool unchanged(const std::optional<FileRow>& existing, const WalkedFile& walked) {
    return existing && existing->stamp == walked.stamp && existing->stamp != FileStamp{};
}

// Writes one read file in a savepoint of the batch's transaction.
Result<FileEnd> write_prepared(FileBatch& batch, const Folder& folder, const WalkedFile& walked,
                               const std::optional<FileRow>& existing, Prepared prepared) {
    ReadOutcome& outcome = prepared.outcome;
    switch (outcome.end) {
    case ReadEnd::stopped:
        return FileEnd::stopped;
    case ReadEnd::changed:
        // Read again on the next pass: its stored stamp can never match.
        TRY(batch.put_skipped_file(folder.folder_id, walked.relative_path, FileStamp{}, outcome.sentence));
        return FileEnd::done;
    case ReadEnd::refused:
        TRY(batch.put_skipped_file(folder.folder_id, walked.relative_path, walked.stamp, outcome.sentence));
        return FileEnd::done;
    case ReadEnd::read:
        break;
    }
    if (existing && existing->state == FILE_INDEXED && existing->digest == outcome.read.digest) {
        TRY(batch.restamp_file(folder.folder_id, walked.relative_path, walked.stamp));
        return FileEnd::done;
    }
    TRY(batch.put_indexed_file(folder.folder_id, walked.relative_path, walked.stamp, outcome.read.digest,
                               prepared.title, std::move(prepared.passages)));
    return FileEnd::done;
}

// One file of a folder, read on this thread: left as it is when unchanged,
// else read and written.
Result<FileEnd> index_one(FolderStore& store, FileBatch& batch, const Folder& folder, const WalkedFile& walked,
                          const IndexControl& control) {
    const auto existing = TRY(store.file(folder.folder_id, walked.relative_path));
    if (unchanged(existing, walked)) return FileEnd::done;
    return write_prepared(batch, folder, walked, existing,
                          prepare(folder, walked, control, [&] { return batch.commit(); }));
}

// Readers of a pass: the reading, decoding, screening and cutting of files
// is most of a pass's time, so a few threads do it while the pass's own
// thread writes; one core is left to the writer where there are few.
std::size_t reader_count() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int allowed = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(allowed - 1, 1)), 2, 4);
}

// Files read ahead of the writer at most, per reader: bounds what a pass
// holds in memory (a text is at most 1 MiB) to a few files per reader.
constexpr std::size_t READ_AHEAD_PER_READER = 2;
// The writer waits this long for a file still being read before it commits
// what it holds, so that nothing waits on the index for a slow read (a PDF).
constexpr std::chrono::milliseconds READ_WAIT_BEFORE_COMMIT{50};

// A file of the pass in walk order, with its read when it needs one.
struct Ahead {
    const WalkedFile* walked = nullptr;
    std::optional<FileRow> existing;
    std::optional<std::future<Prepared>> read;
};

Result<Folder> folder_or_fail(FolderStore& store, std::string_view folder_id) {
    auto folder = TRY(store.folder(folder_id));
    if (!folder) return fail("The folder is no longer among the knowledge folders.");
    return std::move(*folder);
}

}  // namespace

bool walk_takes(const std::vector<std::string>& exclude, std::string_view relative_path, bool folder) {
    if (relative_path.empty() || !unicode::is_valid_utf8(relative_path)) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative_path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view name = relative_path.substr(start, last ? std::string_view::npos : slash - start);
        const bool is_folder = !last || folder;
        if (name.empty() || name == "." || name == "..") return false;
        const std::string_view prefix = relative_path.substr(0, last ? relative_path.size() : slash);
        if (excluded_by_default(name, is_folder) || matches_exclude(exclude, prefix, is_folder)) return false;
        if (last) {
            return folder ||
                   std::ranges::find(BINARY_EXTENSIONS, lower_extension(name)) == BINARY_EXTENSIONS.end();
        }
        start = slash + 1;
    }
}

Result<PassOutcome> index_folder(FolderStore& store, std::string_view folder_id, const IndexControl& control) {
    const Folder folder = TRY(folder_or_fail(store, folder_id));
    const int root = ::open(folder.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) {
        const bool denied = errno == EACCES || errno == EPERM;
        TRY(store.set_state(folder_id, denied ? STATE_UNREADABLE : STATE_MISSING,
                            std::string(denied ? FOLDER_UNREADABLE : FOLDER_GONE)));
        return denied ? PassOutcome::unreadable : PassOutcome::missing;
    }
    Walk walk;
    walk_folder(root, "", 0, folder.exclude, walk);
    // What a pass writes is made again from the files: a commit a power cut
    // takes is a file the next pass reads again, so no commit of a file
    // waits for the disk.
    storage::UnsyncedCommits unsynced(store.connection());

    IndexProgress progress{.folder_id = folder.folder_id, .done = 0, .total = walk.files.size()};
    if (control.progress) control.progress(progress);
    FileBatch batch(store);
    // Files are read ahead by the readers and written here in walk order,
    // each whole in its savepoint; what is read ahead and not yet written
    // when the pass stops or the process ends is read again next time.
    const std::size_t readers = reader_count();
    WorkerPool pool("knowledge-read", readers);
    // Declared after the pool: on any return the pool is shut down first (a
    // read still queued is dropped, one running ends), then these futures go.
    std::deque<Ahead> ahead;
    struct CancelOnExit {
        WorkerPool& pool;
        ~CancelOnExit() { pool.shutdown(WorkerPool::Shutdown::Cancel); }
    } cancel_on_exit{pool};
    std::size_t next = 0;
    const auto read_ahead = [&]() -> Result<void> {
        while (next < walk.files.size() && ahead.size() < readers * READ_AHEAD_PER_READER) {
            const WalkedFile& walked = walk.files[next++];
            Ahead entry{.walked = &walked, .existing = TRY(store.file(folder.folder_id, walked.relative_path)),
                        .read = std::nullopt};
            if (!unchanged(entry.existing, walked)) {
                entry.read = TRY(pool.submit([&folder, &walked, &control] {
                    return prepare(folder, walked, control, [] { return Result<void>(); });
                }));
            }
            ahead.push_back(std::move(entry));
        }
        return {};
    };
    for (;;) {
        if (stopped(control)) {
            TRY(batch.commit());
            return PassOutcome::stopped;
        }
        TRY(read_ahead());
        if (ahead.empty()) break;
        Ahead entry = std::move(ahead.front());
        ahead.pop_front();
        const WalkedFile& walked = *entry.walked;
        Result<FileEnd> done = FileEnd::done;
        if (entry.read) {
            if (entry.read->wait_for(READ_WAIT_BEFORE_COMMIT) != std::future_status::ready) TRY(batch.commit());
            done = write_prepared(batch, folder, walked, entry.existing, entry.read->get());
        }
        if (!done) {
            // What the batch holds is whole and stays; then, the folder went
            // while its file was written: the pass is over.
            (void)batch.commit();
            if (!TRY(store.folder(folder_id))) return PassOutcome::folder_gone;
            return fail(std::move(done).error());
        }
        if (*done == FileEnd::stopped) {
            TRY(batch.commit());
            return PassOutcome::stopped;
        }
        // Others wait on the index while a batch is open: a few files, or a
        // moment, at most.
        if (batch.pending() >= BATCH_FILES || std::chrono::steady_clock::now() - batch.began() >= BATCH_TIME)
            TRY(batch.commit());
        ++progress.done;
        if (control.progress) control.progress(progress);
    }
    TRY(batch.commit());
    if (stopped(control)) return PassOutcome::stopped;

    std::set<std::string_view> walked_paths;
    for (const WalkedFile& walked : walk.files) walked_paths.insert(walked.relative_path);
    for (const std::string& path : TRY(store.file_paths(folder_id))) {
        if (!walked_paths.contains(path)) TRY(store.remove_file(folder_id, path));
    }
    const std::optional<std::string> problem =
        walk.truncated ? std::optional<std::string>(std::string(TOO_MANY_FILES)) : std::nullopt;
    TRY(store.set_state(folder_id, STATE_READY, problem, STATE_INDEXING));
    return PassOutcome::finished;
}

Result<void> reindex_file(FolderStore& store, std::string_view folder_id, std::string_view relative_path,
                          const IndexControl& control) {
    const Folder folder = TRY(folder_or_fail(store, folder_id));
    if (!walk_takes(folder.exclude, relative_path, false)) return remove_file(store, folder_id, relative_path);
    const std::string absolute = folder.root + "/" + std::string(relative_path);
    // Every part on the way must be a folder, not a link to elsewhere.
    for (std::size_t slash = relative_path.find('/'); slash != std::string_view::npos;
         slash = relative_path.find('/', slash + 1)) {
        struct stat st {};
        const std::string part = folder.root + "/" + std::string(relative_path.substr(0, slash));
        if (::lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return remove_file(store, folder_id, relative_path);
    }
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return remove_file(store, folder_id, relative_path);
    FileBatch batch(store);
    TRY(index_one(store, batch, folder, WalkedFile{std::string(relative_path), file_stamp(st)}, control));
    return batch.commit();
}

Result<void> remove_file(FolderStore& store, std::string_view folder_id, std::string_view relative_path) {
    TRY(store.remove_file(folder_id, relative_path));
    return {};
}

Result<void> mark_folder_missing(FolderStore& store, std::string_view folder_id, std::string_view sentence) {
    TRY(store.set_state(folder_id, STATE_MISSING, std::string(sentence)));
    return {};
}

Result<std::vector<FolderRoot>> folder_roots(FolderStore& store) {
    std::vector<FolderRoot> out;
    for (Folder& folder : TRY(store.folders()))
        out.push_back(FolderRoot{std::move(folder.folder_id), std::move(folder.root), std::move(folder.exclude)});
    return out;
}

}  // namespace talix::knowledge::folders
