#include "velmarr/launch_records.h"

#include "process/leftover.h"

namespace talix::velmarr {

namespace {

constexpr std::string_view LAUNCH_RECORD_PREFIX = "launch-";

}  // namespace

std::filesystem::path launch_record_folder(const std::filesystem::path& runtime_dir) {
    return runtime_dir / "launches";
}

Result<LaunchRecord> LaunchRecord::write(const std::filesystem::path& runtime_dir, std::string_view kind,
                                         std::string_view key, pid_t pid) {
    json::Ordered extra = json::Ordered::object();
    extra["kind"] = std::string(kind);
    extra["key"] = std::string(key);
    auto path = process::write_identity_record(launch_record_folder(runtime_dir), LAUNCH_RECORD_PREFIX, pid, extra);
    if (!path) return fail("Velmarr could not record the process it started: " + path.error());
    return LaunchRecord(std::move(*path));
}

LaunchRecord::LaunchRecord(LaunchRecord&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }

LaunchRecord& LaunchRecord::operator=(LaunchRecord&& other) noexcept {
    if (this != &other) {
        if (!m_path.empty()) process::remove_identity_record(m_path);
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

LaunchRecord::~LaunchRecord() {
    if (!m_path.empty()) process::remove_identity_record(m_path);
}

std::size_t stop_leftover_launches(const std::filesystem::path& runtime_dir, std::chrono::milliseconds grace) {
    std::vector<process::ProcessIdentity> leaders;
    std::vector<std::filesystem::path> records;
    for (auto& record : process::take_leftover_records(launch_record_folder(runtime_dir), LAUNCH_RECORD_PREFIX)) {
        leaders.push_back(record.identity);
        records.push_back(std::move(record.path));
    }
    if (leaders.empty()) return 0;
    // All at once: each tree has its grace in parallel, so a start waits for
    // one grace however many launches a crash left.
    (void)process::stop_process_trees(leaders, grace);
    for (const auto& path : records) process::remove_identity_record(path);
    return leaders.size();
}

}  // namespace talix::velmarr
