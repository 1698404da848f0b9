#include "ruvek/attachments/chip_reads.h"

#include "crypto/sha256.h"

namespace talix::ruvek::attachments {

ChipReads& ChipReads::shared() {
    // Used by threads that may outlive static destruction.
    static auto* reads = new ChipReads();
    return *reads;
}

std::shared_ptr<std::atomic<bool>> ChipReads::begin(const std::string& read_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (read_id.empty()) return flag;
    std::lock_guard lock(m_mutex);
    if (m_early.erase(read_id) > 0) {
        m_early_order.remove(read_id);
        flag->store(true);
    }
    m_reads[read_id] = flag;
    return flag;
}

void ChipReads::end(const std::string& read_id, const std::shared_ptr<std::atomic<bool>>& flag) {
    if (read_id.empty()) return;
    std::lock_guard lock(m_mutex);
    // A later read of the same chip keeps its own flag.
    if (auto at = m_reads.find(read_id); at != m_reads.end() && at->second == flag) m_reads.erase(at);
}

void ChipReads::stop(const std::string& read_id) {
    if (read_id.empty()) return;
    std::lock_guard lock(m_mutex);
    if (auto at = m_reads.find(read_id); at != m_reads.end()) {
        at->second->store(true);
        return;
    }
    if (!m_early.insert(read_id).second) return;
    m_early_order.push_back(read_id);
    if (m_early_order.size() > EARLY_STOPS) {
        m_early.erase(m_early_order.front());
        m_early_order.pop_front();
    }
}

void ChipReads::keep(const std::string& key, const ReadAttachment& read) {
    const std::size_t bytes = key.size() + read.text.size() + read.image.size() + read.name.size();
    if (key.empty() || bytes > KEPT_BYTES) return;
    std::lock_guard lock(m_mutex);
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        if (it->key != key) continue;
        m_kept_bytes -= it->bytes;
        m_kept.erase(it);
        break;
    }
    m_kept.push_front(Kept{key, read, bytes});
    m_kept_bytes += bytes;
    while (m_kept.size() > KEPT_READS || m_kept_bytes > KEPT_BYTES) {
        m_kept_bytes -= m_kept.back().bytes;
        m_kept.pop_back();
    }
}

std::optional<ReadAttachment> ChipReads::kept(const std::string& key) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        if (it->key != key) continue;
        m_kept.splice(m_kept.begin(), m_kept, it);
        return m_kept.front().read;
    }
    return std::nullopt;
}

std::string bytes_read_key(std::string_view name, std::string_view bytes) {
    return "bytes\n" + crypto::sha256_hex(bytes) + "\n" + std::string(name);
}

std::string file_read_key(std::string_view path, std::string_view identity) {
    if (identity.empty()) return {};
    return "file\n" + std::string(identity) + "\n" + std::string(path);
}

}  // namespace talix::ruvek::attachments
