// What the composer's chips read, kept so that sending uses the chip's read
// of a file that has not changed instead of reading it again, and the reads
// in flight by their chip's id, so a chip removed stops its read. Bounded:
// the oldest reads kept go first (a send that finds none reads again or asks
// for the chip's read). Process-wide; any thread; one leaf lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ruvek/attachments/attachment.h"

namespace talix::ruvek::attachments {

class ChipReads {
public:
    static constexpr std::size_t KEPT_BYTES = 64 * 1024 * 1024;
    static constexpr std::size_t KEPT_READS = 32;
    // Chips removed before their read began, remembered this many.
    static constexpr std::size_t EARLY_STOPS = 64;

    static ChipReads& shared();

    // The stop flag of the read for chip `read_id` (an empty id: a flag no
    // one can set); set already when the chip went before its read began.
    [[nodiscard]] std::shared_ptr<std::atomic<bool>> begin(const std::string& read_id);
    // The read of `read_id` with this flag is over.
    void end(const std::string& read_id, const std::shared_ptr<std::atomic<bool>>& flag);
    // Stops the read of `read_id` (now, or as it begins).
    void stop(const std::string& read_id);

    // Keeps a read under the identity of what was read; a read larger than
    // the whole bound is not kept.
    void keep(const std::string& key, const ReadAttachment& read);
    [[nodiscard]] std::optional<ReadAttachment> kept(const std::string& key);

private:
    struct Kept {
        std::string key;
        ReadAttachment read;
        std::size_t bytes = 0;
    };
    std::mutex m_mutex;  // leaf
    std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> m_reads;
    std::list<std::string> m_early_order;
    std::set<std::string, std::less<>> m_early;
    std::list<Kept> m_kept;  // newest first
    std::size_t m_kept_bytes = 0;
};

// The identity a chip's read is kept under: the bytes' digest and the name
// for dropped bytes, the path and the file's identity for a chosen file.
[[nodiscard]] std::string bytes_read_key(std::string_view name, std::string_view bytes);
[[nodiscard]] std::string file_read_key(std::string_view path, std::string_view identity);

}  // namespace talix::ruvek::attachments
