// The records of a local network scan (a host that answered, a progress
// event, the scan's result) with their JSON forms, the scan id rule, the
// candidate order, the proof texts and LOCAL_NETWORK_SCANS, the process-wide
// registry of running scans' cancel flags. Any thread.
//
// Lock order: the registry's lock is a leaf; it is held for one insert,
// lookup or removal and never while anything else is taken or waited on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::machines::network_scan {

struct LocalNetworkCandidate {
    std::string address;
    std::optional<std::string> hostname;
    std::optional<std::string> hostname_source;
    std::vector<std::uint16_t> open_ports;
    std::vector<std::string> evidence;
};

struct LocalNetworkScanProgress {
    std::string scan_id;
    std::string status;
    std::uint64_t scanned_hosts = 0;
    std::uint64_t total_hosts = 0;
    std::uint64_t candidate_count = 0;
};

struct LocalNetworkScanResult {
    std::string scan_id;
    std::string local_address;
    std::string subnet;
    std::string status;
    std::uint64_t scanned_hosts = 0;
    std::uint64_t total_hosts = 0;
    std::vector<LocalNetworkCandidate> candidates;
    std::string proof;
    std::string timestamp;
};

void to_json(json::Ordered& out, const LocalNetworkCandidate& value);
void to_json(json::Ordered& out, const LocalNetworkScanProgress& value);
void to_json(json::Ordered& out, const LocalNetworkScanResult& value);

inline constexpr std::string_view PROGRESS_EVENT = "local-network-scan-progress";
inline constexpr std::string_view REGISTRY_UNAVAILABLE = "Local network scan registry is unavailable.";

// The trimmed id when it is 1 to 100 bytes of ASCII letters, digits, ".",
// "-" and "_"; otherwise a fresh "network-scan-<32 hex digits>".
[[nodiscard]] std::string normalized_network_scan_id(std::string_view scan_id);

// Dotted-quad IPv4 text as a number, first octet most significant; absent
// for anything else (four decimal octets of 0 to 255, nothing around them).
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4(std::string_view text);
[[nodiscard]] std::string format_ipv4(std::uint32_t address);

// Stable sort by address as a number (unreadable addresses last), equal
// keys by the address text byte by byte.
void sort_candidates(std::vector<LocalNetworkCandidate>& candidates);

// The ten lines of a finished scan.
[[nodiscard]] std::string finished_scan_proof(const std::string& subnet, std::uint64_t scanned, std::uint64_t total,
                                              const std::vector<LocalNetworkCandidate>& candidates, bool cancelled);
// The five lines of a scan that found no LAN address.
[[nodiscard]] std::string unavailable_scan_proof(std::string_view error);
// The five lines of a cancellation request.
[[nodiscard]] std::string cancellation_proof(std::string_view scan_id, bool requested);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The running scans by normalised id. An entry goes in just before a host
// scan starts and comes out when it ends, on every path.
class ScanRegistry {
public:
    // Registers `flag` under `scan_id`, replacing an earlier scan's flag.
    [[nodiscard]] Result<void> insert(const std::string& scan_id, CancelFlag flag);
    // Removes the id's entry; a poisoned lock only skips the removal.
    void remove(const std::string& scan_id);
    // Raises the flag of the id's entry; true when there was one.
    [[nodiscard]] Result<bool> request_cancel(const std::string& scan_id);
    // Whether an entry is held under the id (for tests).
    [[nodiscard]] bool holds(const std::string& scan_id);
    // The program is ending: every running scan is cancelled (its lookups
    // abandoned), and one that registers later starts cancelled.
    void cancel_all_for_exit();

    // For tests of the unavailable registry: leaves its lock poisoned.
    void poison_for_test();
    void clear_poison_for_test() { m_scans.clear_poison(); }

private:
    Poisonable<std::map<std::string, CancelFlag>> m_scans;
    std::atomic<bool> m_closed{false};
};

// LOCAL_NETWORK_SCANS: one per process, made on first use.
ScanRegistry& local_network_scans();

}  // namespace talix::machines::network_scan
