// The resource governor: one running total of the memory reserved by the
// runs and background jobs that are alive, the admission rule that decides
// whether a piece of work may start (admit, warn, defer), leases that add to
// the total and give it back when dropped, and the classification of a
// background job's demand. The governor's lock guards only the total and is
// never held while another lock is taken. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::velmarr {

inline constexpr std::string_view GOVERNOR_POISONED = "TALIX resource governor was poisoned.";
inline constexpr std::string_view RESOURCE_PRESSURE_PREFIX = "resource_pressure:";
inline constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
// What every caller passes for all four capacity measures on Linux.
inline constexpr std::uint64_t FIXED_CAPACITY_SAMPLE = (std::uint64_t{1} << 62) - 1;

enum class ResourceDemand { Run = 0, RemoteJob = 1, ExistingTreeJob = 2, LargerOperation = 3 };

// The bytes a piece of work of this class holds while alive.
[[nodiscard]] std::uint64_t demand_reservation(ResourceDemand demand);

struct SystemCapacity {
    std::uint64_t commit_total = FIXED_CAPACITY_SAMPLE;
    std::uint64_t commit_available = FIXED_CAPACITY_SAMPLE;
    std::uint64_t disk_total = FIXED_CAPACITY_SAMPLE;
    std::uint64_t disk_available = FIXED_CAPACITY_SAMPLE;
    friend bool operator==(const SystemCapacity&, const SystemCapacity&) = default;
};

// Where the governor's snapshot comes from: the fixed sample in production,
// another function in tests that need to reach a warning or a deferral.
using CapacitySource = std::function<SystemCapacity()>;
[[nodiscard]] CapacitySource fixed_capacity_source();

struct ResourceAdmission {
    enum class Verdict { Admit, Warn, Defer };
    Verdict verdict = Verdict::Admit;
    std::string message{};
    friend bool operator==(const ResourceAdmission&, const ResourceAdmission&) = default;
};

// The admission rule; every sum saturates at 2^64 - 1.
[[nodiscard]] ResourceAdmission resource_admission(const SystemCapacity& capacity, std::uint64_t reserved,
                                                   ResourceDemand demand);

// RemoteJob when the command's first word (quotes stripped) names ssh,
// ExistingTreeJob when `cwd` or a folder above it holds ".git", else
// LargerOperation.
[[nodiscard]] bool command_dispatches_remotely(std::string_view command);
[[nodiscard]] ResourceDemand resource_demand_for_job(const std::filesystem::path& cwd, std::string_view command);

// The message with every number replaced by "#", so that two reasons that
// differ only in their figures compare equal.
[[nodiscard]] std::string resource_reason_key(std::string_view message);

class ResourceGovernor;

// A share of the reserved total; gives it back when destroyed.
class ResourceLease {
public:
    ResourceLease(std::shared_ptr<ResourceGovernor> governor, std::uint64_t bytes) noexcept
        : m_governor(std::move(governor)), m_bytes(bytes) {}
    ResourceLease(ResourceLease&& other) noexcept = default;
    ResourceLease& operator=(ResourceLease&& other) noexcept;
    ResourceLease(const ResourceLease&) = delete;
    ResourceLease& operator=(const ResourceLease&) = delete;
    ~ResourceLease() { release(); }

    [[nodiscard]] std::uint64_t bytes() const noexcept { return m_bytes; }

private:
    void release() noexcept;
    std::shared_ptr<ResourceGovernor> m_governor;
    std::uint64_t m_bytes = 0;
};

class ResourceGovernor : public std::enable_shared_from_this<ResourceGovernor> {
public:
    explicit ResourceGovernor(CapacitySource capacity = fixed_capacity_source()) : m_capacity(std::move(capacity)) {}

    // The verdict for `demand` now; a poisoned lock counts as the largest
    // reserved total. Reserves nothing.
    [[nodiscard]] ResourceAdmission admission(ResourceDemand demand);
    // A lease for `demand`, or "resource_pressure:<message>" when deferred.
    [[nodiscard]] Result<ResourceLease> reserve(ResourceDemand demand);
    // The reserved total (the largest value when poisoned).
    [[nodiscard]] std::uint64_t reserved_bytes();
    [[nodiscard]] SystemCapacity capacity() const { return m_capacity(); }

    // For tests of the poisoned sentences.
    void poison_for_test();

private:
    friend class ResourceLease;
    void give_back(std::uint64_t bytes) noexcept;

    CapacitySource m_capacity;
    Poisonable<std::uint64_t> m_reserved{std::uint64_t{0}};
};

// A remote computer's available memory and free disk, in bytes.
struct RemoteHeadroom {
    std::uint64_t memory_available = 0;
    std::uint64_t disk_free = 0;
    friend bool operator==(const RemoteHeadroom&, const RemoteHeadroom&) = default;
};

// The shell line that measures a remote computer (memory, then the free
// disk of `remote_folder`, both in KiB).
[[nodiscard]] std::string remote_headroom_command(std::string_view remote_folder);
// Two white-space separated decimal KiB figures (a leading "+" allowed),
// in bytes; none for anything else.
[[nodiscard]] std::optional<RemoteHeadroom> parse_remote_headroom(std::string_view output);
// The deferral sentence for a measurement below the floors (5 GiB of disk,
// 2 GiB of memory), else none.
[[nodiscard]] std::optional<std::string> remote_headroom_deferral(std::string_view address,
                                                                  const RemoteHeadroom& headroom);

// The answer of the headroom report.
struct SystemHeadroom {
    bool ok = true;
    bool strained = false;
    std::string detail;
    double disk_available_gib = 0;
    double disk_required_gib = 0;
    double commit_available_gib = 0;
    double commit_required_gib = 0;
};

[[nodiscard]] SystemHeadroom system_headroom(ResourceGovernor& governor);

// {"ok","strained","detail","diskAvailableGib","diskRequiredGib",
// "commitAvailableGib","commitRequiredGib"} in that order.
[[nodiscard]] json::Ordered system_headroom_json(const SystemHeadroom& headroom);

}  // namespace talix::velmarr
