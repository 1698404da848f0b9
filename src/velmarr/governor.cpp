#include "velmarr/governor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>

namespace talix::velmarr {

namespace {

constexpr std::uint64_t MAX_BYTES = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > MAX_BYTES - b ? MAX_BYTES : a + b; }

std::string gib(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / double(GIB)); }

ResourceAdmission defer(std::string message) { return {ResourceAdmission::Verdict::Defer, std::move(message)}; }
ResourceAdmission warn(std::string message) { return {ResourceAdmission::Verdict::Warn, std::move(message)}; }

}  // namespace

std::uint64_t demand_reservation(ResourceDemand demand) {
    switch (demand) {
        case ResourceDemand::Run: return GIB;
        case ResourceDemand::RemoteJob: return GIB / 2;
        case ResourceDemand::ExistingTreeJob: return 4 * GIB;
        case ResourceDemand::LargerOperation: return 8 * GIB;
    }
    return 8 * GIB;
}

CapacitySource fixed_capacity_source() {
    return [] { return SystemCapacity{}; };
}

ResourceAdmission resource_admission(const SystemCapacity& capacity, std::uint64_t reserved, ResourceDemand demand) {
    const std::uint64_t protected_reserve = std::max(capacity.commit_total / 10, 8 * GIB);
    const std::uint64_t disk_floor = std::max(capacity.disk_total / 20, 50 * GIB);
    const bool larger = demand == ResourceDemand::LargerOperation;

    std::uint64_t disk_minimum = 5 * GIB;
    std::uint64_t commit_minimum = 2 * GIB;
    std::uint64_t extra = GIB;
    switch (demand) {
        case ResourceDemand::Run: break;
        case ResourceDemand::RemoteJob: extra = GIB / 2; break;
        case ResourceDemand::ExistingTreeJob:
            disk_minimum = 10 * GIB;
            commit_minimum = 4 * GIB;
            extra = 8 * GIB;
            break;
        case ResourceDemand::LargerOperation:
            disk_minimum = disk_floor;
            commit_minimum = protected_reserve;
            extra = 8 * GIB;
            break;
    }
    const std::uint64_t required = add_saturating(add_saturating(reserved, protected_reserve), extra);
    const std::uint64_t disk = capacity.disk_available;
    const std::uint64_t commit = capacity.commit_available;

    if (disk < disk_minimum) {
        return defer(fmt::format(
            "Velmarr will not start this work because the system volume has {} GiB free. Free at least {} GiB "
            "before trying again so TALIX can protect state and pagefile headroom.",
            gib(disk), gib(disk_minimum - disk)));
    }
    if (commit < commit_minimum) {
        return defer(fmt::format(
            "Velmarr will not start this work because only {} GiB of commit is available. Free at least {} GiB "
            "before trying again.",
            gib(commit), gib(commit_minimum - commit)));
    }
    if (disk < disk_floor) {
        if (larger) {
            return defer(fmt::format(
                "Velmarr will not start this larger operation yet. Free at least {} GiB on the system volume, "
                "then try again.",
                gib(disk_floor - disk)));
        }
        return warn(fmt::format(
            "Continuing with less disk headroom than usual: {} GiB is free, below the {} GiB TALIX prefers to "
            "keep. Existing-tree work will continue; larger operations may wait.",
            gib(disk), gib(disk_floor)));
    }
    if (commit < required) {
        if (larger) {
            return defer(fmt::format(
                "Velmarr will not start this larger operation yet. Free at least {} GiB of commit, then try again.",
                gib(required - commit)));
        }
        return warn(fmt::format(
            "Continuing with less headroom than usual: {} GiB of commit is available, below the {} GiB TALIX "
            "prefers for its protected reserve and process budget. Existing-tree work will continue; larger "
            "operations may wait.",
            gib(commit), gib(required)));
    }
    return {};
}

bool command_dispatches_remotely(std::string_view command) {
    constexpr std::string_view SPACE = " \t\n\v\f\r";
    const auto begin = command.find_first_not_of(SPACE);
    if (begin == std::string_view::npos) return false;
    command.remove_prefix(begin);
    std::string_view word = command.substr(0, command.find_first_of(SPACE));
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
    const std::string stem = std::filesystem::path(std::string(word)).stem().string();
    if (stem.size() != 3) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(stem[0]) == 's' && lower(stem[1]) == 's' && lower(stem[2]) == 'h';
}

ResourceDemand resource_demand_for_job(const std::filesystem::path& cwd, std::string_view command) {
    if (command_dispatches_remotely(command)) return ResourceDemand::RemoteJob;
    std::error_code error;
    for (std::filesystem::path folder = cwd;; folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / ".git", error)) return ResourceDemand::ExistingTreeJob;
        if (folder == folder.parent_path() || folder.empty()) break;
    }
    return ResourceDemand::LargerOperation;
}

std::string resource_reason_key(std::string_view message) {
    std::string key;
    key.reserve(message.size());
    for (std::size_t i = 0; i < message.size();) {
        if (message[i] >= '0' && message[i] <= '9') {
            while (i < message.size() && ((message[i] >= '0' && message[i] <= '9') || message[i] == '.')) ++i;
            key.push_back('#');
        } else {
            key.push_back(message[i++]);
        }
    }
    return key;
}

std::string remote_headroom_command(std::string_view remote_folder) {
    std::string quoted = "'";
    for (char c : remote_folder) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return "mem=$(awk '/^MemAvailable:/{print $2}' /proc/meminfo 2>/dev/null); disk=$(df -kP " + quoted +
           " 2>/dev/null | awk 'NR==2{print $4}'); printf '%s %s' \"${mem:-}\" \"${disk:-}\"";
}

std::optional<RemoteHeadroom> parse_remote_headroom(std::string_view output) {
    std::uint64_t values[2] = {0, 0};
    std::size_t i = 0;
    for (int n = 0; n < 2; ++n) {
        while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
        if (i < output.size() && output[i] == '+') ++i;
        const std::size_t begin = i;
        std::uint64_t value = 0;
        bool overflow = false;
        while (i < output.size() && output[i] >= '0' && output[i] <= '9') {
            const auto digit = static_cast<std::uint64_t>(output[i] - '0');
            if (value > (MAX_BYTES - digit) / 10) overflow = true;
            value = overflow ? MAX_BYTES : value * 10 + digit;
            ++i;
        }
        if (i == begin || overflow) return std::nullopt;
        if (i < output.size() && !std::isspace(static_cast<unsigned char>(output[i]))) return std::nullopt;
        values[n] = value > MAX_BYTES / 1024 ? MAX_BYTES : value * 1024;
    }
    while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    if (i != output.size()) return std::nullopt;
    return RemoteHeadroom{values[0], values[1]};
}

std::optional<std::string> remote_headroom_deferral(std::string_view address, const RemoteHeadroom& headroom) {
    if (headroom.disk_free < 5 * GIB) {
        return fmt::format(
            "Velmarr will not start this work on {} yet: that computer has {} GiB of disk free, below the 5.0 GiB "
            "floor. Free space on {}, then try again.",
            address, gib(headroom.disk_free), address);
    }
    if (headroom.memory_available < 2 * GIB) {
        return fmt::format(
            "Velmarr will not start this work on {} yet: that computer has {} GiB of memory available, below the "
            "2.0 GiB floor. Free memory on {}, then try again.",
            address, gib(headroom.memory_available), address);
    }
    return std::nullopt;
}

ResourceLease& ResourceLease::operator=(ResourceLease&& other) noexcept {
    if (this != &other) {
        release();
        m_governor = std::move(other.m_governor);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void ResourceLease::release() noexcept {
    if (m_governor) std::exchange(m_governor, nullptr)->give_back(m_bytes);
}

ResourceAdmission ResourceGovernor::admission(ResourceDemand demand) {
    return resource_admission(m_capacity(), reserved_bytes(), demand);
}

std::uint64_t ResourceGovernor::reserved_bytes() {
    auto locked = m_reserved.lock(GOVERNOR_POISONED);
    return locked ? **locked : MAX_BYTES;
}

Result<ResourceLease> ResourceGovernor::reserve(ResourceDemand demand) {
    const SystemCapacity capacity = m_capacity();
    auto locked = m_reserved.lock(GOVERNOR_POISONED);
    if (!locked) return fail(std::string(GOVERNOR_POISONED));
    ResourceAdmission verdict = resource_admission(capacity, **locked, demand);
    if (verdict.verdict == ResourceAdmission::Verdict::Defer) {
        return fail(std::string(RESOURCE_PRESSURE_PREFIX) + verdict.message);
    }
    const std::uint64_t bytes = demand_reservation(demand);
    **locked = add_saturating(**locked, bytes);
    return ResourceLease(shared_from_this(), bytes);
}

void ResourceGovernor::give_back(std::uint64_t bytes) noexcept {
    auto locked = m_reserved.lock(GOVERNOR_POISONED);
    if (!locked) return;
    **locked = **locked > bytes ? **locked - bytes : 0;
}

void ResourceGovernor::poison_for_test() {
    auto locked = m_reserved.lock_ignoring_poison();
    locked.poison();
}

SystemHeadroom system_headroom(ResourceGovernor& governor) {
    const ResourceAdmission run = governor.admission(ResourceDemand::Run);
    const ResourceAdmission job = governor.admission(ResourceDemand::ExistingTreeJob);
    const SystemCapacity capacity = governor.capacity();
    SystemHeadroom out;
    out.ok = run.verdict != ResourceAdmission::Verdict::Defer;
    out.strained = job.verdict != ResourceAdmission::Verdict::Admit;
    if (run.verdict != ResourceAdmission::Verdict::Admit) {
        out.detail = run.message;
    } else if (job.verdict != ResourceAdmission::Verdict::Admit) {
        out.detail = job.message;
    } else {
        out.detail = "This computer has the headroom Velmarr reserves for a run.";
    }
    const double g = double(GIB);
    out.disk_available_gib = double(capacity.disk_available) / g;
    out.disk_required_gib = double(std::max(capacity.disk_total / 20, 50 * GIB)) / g;
    out.commit_available_gib = double(capacity.commit_available) / g;
    out.commit_required_gib = double(add_saturating(std::max(capacity.commit_total / 10, 8 * GIB), 8 * GIB)) / g;
    return out;
}

json::Ordered system_headroom_json(const SystemHeadroom& headroom) {
    json::Ordered out = json::Ordered::object();
    out["ok"] = headroom.ok;
    out["strained"] = headroom.strained;
    out["detail"] = headroom.detail;
    out["diskAvailableGib"] = headroom.disk_available_gib;
    out["diskRequiredGib"] = headroom.disk_required_gib;
    out["commitAvailableGib"] = headroom.commit_available_gib;
    out["commitRequiredGib"] = headroom.commit_required_gib;
    return out;
}

}  // namespace talix::velmarr
