#include "velmarr/state/journal.h"
#include "velmarr/state/write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/sha256.h"
#include "velmarr/state/state_store.h"

namespace talix::velmarr {

namespace {

constexpr std::size_t READ_BUFFER = 8 * 1024;


using state_io::FILE_MODE;
using state_io::os_error;
using state_io::write_all;

// Appends one journal line to the session's record when it belongs there.
void fold_line(std::string_view line, SessionRecord& record) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = json::parse_strict(line);
    if (!value) return;
    const std::uint64_t seq = event_seq(*value).value_or(0);
    const json::Value* session_id = nullptr;
    if (value->is_object()) {
        if (const auto found = value->find("sessionId"); found != value->end()) session_id = &*found;
    }
    if (session_id == nullptr || !session_id->is_string()) return;
    if (session_id->get_ref<const std::string&>() != record.session.id || seq <= record.next_seq) return;
    record.next_seq = seq;
    record.events.push_back(std::move(*value));
}

Result<void> fold_journal(const std::filesystem::path& path, SessionRecord& record) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("Velmarr could not read its stream journal: " + os_error(errno));
    StreamJournalFold fold(record);
    char buffer[READ_BUFFER];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("Velmarr could not read stream progress: " + os_error(errno));
        }
        if (got == 0) break;
        TRY(fold.feed(std::string_view(buffer, static_cast<std::size_t>(got))));
    }
    // What the fold still holds has no line feed: the last line of a writer
    // that stopped mid-line. It may end inside a character; like a partial
    // JSON line, it is skipped, so one torn write cannot stop every later
    // start.
    return {};
}

}  // namespace

Result<void> StreamJournalFold::feed(std::string_view bytes) {
    m_partial.append(bytes);
    std::size_t start = 0;
    for (std::size_t newline; (newline = m_partial.find('\n', start)) != std::string::npos; start = newline + 1) {
        const std::string_view line(m_partial.data() + start, newline - start);
        if (!unicode::is_valid_utf8(line)) {
            m_partial.erase(0, newline + 1);
            return fail("Velmarr could not read stream progress: stream did not contain valid UTF-8");
        }
        fold_line(line, m_record);
    }
    m_partial.erase(0, start);
    return {};
}

std::filesystem::path stream_journal_path(const std::filesystem::path& runtime_dir, std::string_view session_id) {
    std::string input = "velmarr-stream:";
    input.append(session_id);
    return runtime_dir / "stream-journal" / (crypto::sha256_hex(input).substr(0, 24) + ".jsonl");
}

Result<void> append_stream_journal(const std::filesystem::path& runtime_dir, std::string_view session_id,
                                   const std::vector<json::Value>& events) {
    const auto path = stream_journal_path(runtime_dir, session_id);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FILE_MODE));
    if (!fd) return fail("Velmarr could not open its stream journal: " + os_error(errno));
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto line = dispatcher::write_text(events[i]);
        if (!line) return fail("Velmarr could not encode stream progress: " + line.error());
        line->push_back('\n');
        std::string_view bytes = *line;
        if (i + 1 == events.size()) {
            // Crash tests stop here to leave a torn last line.
            const std::size_t half = bytes.size() / 2;
            if (const int error = write_all(fd.get(), bytes.substr(0, half)); error != 0) {
                return fail("Velmarr could not write stream progress: " + os_error(error));
            }
            TALIX_FAILPOINT("velmarr_journal.last_line_torn");
            bytes.remove_prefix(half);
        }
        if (const int error = write_all(fd.get(), bytes); error != 0) {
            return fail("Velmarr could not write stream progress: " + os_error(error));
        }
    }
    if (::fdatasync(fd.get()) != 0) return fail("Velmarr could not sync stream progress: " + os_error(errno));
    return {};
}

Result<void> recover_stream_journals(const std::filesystem::path& runtime_dir,
                                     std::map<std::string, SessionRecord>& sessions) {
    for (auto& [id, record] : sessions) {
        const auto path = stream_journal_path(runtime_dir, id);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        TRY(fold_journal(path, record));
    }
    return {};
}

void clear_stream_journal(const std::filesystem::path& runtime_dir, std::string_view session_id) {
    const auto path = stream_journal_path(runtime_dir, session_id);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "V.E.L.M.A.R.R. could not clear stream journal: %s\n", os_error(errno).c_str());
    }
}

Result<void> clear_recovered_stream_journals(const std::filesystem::path& runtime_dir, StateStore& state) {
    auto ids = state.with_locked([](VelmarrStore& store) {
        std::vector<std::string> out;
        out.reserve(store.sessions.size());
        for (const auto& [id, record] : store.sessions) out.push_back(id);
        return out;
    });
    if (!ids) return fail(std::move(ids).error());
    for (const auto& id : *ids) clear_stream_journal(runtime_dir, id);
    return {};
}

}  // namespace talix::velmarr
