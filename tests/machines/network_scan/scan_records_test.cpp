// The scan's records and bookkeeping without a network: the id rule, the
// candidate order, the JSON forms with their key order and nulls, the three
// proof texts and the registry of running scans.
#include "machines/network_scan/scan_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talix::machines::network_scan {
namespace scan_records_test {

LocalNetworkCandidate candidate(std::string address, std::optional<std::string> hostname = std::nullopt,
                                std::optional<std::string> source = std::nullopt) {
    LocalNetworkCandidate out;
    out.address = std::move(address);
    out.hostname = std::move(hostname);
    out.hostname_source = std::move(source);
    return out;
}

bool is_fresh_id(const std::string& id) {
    if (id.size() != 45 || !id.starts_with("network-scan-")) return false;
    for (const char c : id.substr(13))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(NetworkScanId, UsableIdsAreTrimmedAndOthersReplacedByAFreshOne) {
    struct Case {
        std::string input;
        std::string kept;  // empty: a fresh id is expected
    };
    const std::vector<Case> cases = {
        {" scan-1 ", "scan-1"},
        {"\tlan-1\n", "lan-1"},
        {"a.B_9-z", "a.B_9-z"},
        {std::string(100, 'x'), std::string(100, 'x')},
        {"scan 1", ""},
        {"", ""},
        {"   ", ""},
        {std::string(101, 'x'), ""},
        {"sc\xC3\xA4n", ""},
        {"scan/1", ""},
        {"../scan", ""},
        {"scan;rm", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string id = normalized_network_scan_id(c.input);
        if (c.kept.empty()) {
            EXPECT_TRUE(is_fresh_id(id)) << id;
        } else {
            EXPECT_EQ(id, c.kept);
        }
    }
    EXPECT_NE(normalized_network_scan_id(""), normalized_network_scan_id(""));
}

TEST(NetworkScanAddresses, DottedQuadsParseStrictly) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> value;
    };
    const std::vector<Case> cases = {
        {"10.0.0.9", 0x0A000009u}, {"255.255.255.255", 0xFFFFFFFFu}, {"0.0.0.0", 0u},
        {"256.0.0.1", std::nullopt}, {"10.0.0", std::nullopt},       {"10.0.0.1.", std::nullopt},
        {" 10.0.0.1", std::nullopt}, {"10.0.0.1x", std::nullopt},    {"fe80::1", std::nullopt},
        {"", std::nullopt},          {"1..2.3", std::nullopt},       {"0001.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_ipv4(c.text), c.value);
        if (c.value) {
            EXPECT_EQ(format_ipv4(*c.value), c.text);
        }
    }
}

TEST(NetworkScanOrder, CandidatesSortByAddressNumberWithUnreadableOnesLast) {
    std::vector<LocalNetworkCandidate> candidates;
    for (const char* address : {"not-an-address", "10.0.0.10", "10.0.0.100", "10.0.0.9", "10.0.0.3", "fe80::1"})
        candidates.push_back(candidate(address));
    sort_candidates(candidates);
    std::vector<std::string> order;
    for (const auto& candidate : candidates) order.push_back(candidate.address);
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.3", "10.0.0.9", "10.0.0.10", "10.0.0.100", "fe80::1",
                                               "not-an-address"}));
}

TEST(NetworkScanRecords, JsonFormsKeepTheirKeyOrderAndWriteNulls) {
    LocalNetworkCandidate found = candidate("10.77.0.20");
    found.open_ports = {22, 3001};
    found.evidence = {"tcp/22 SSH", "tcp/3001 OpenHands/dashboard"};
    EXPECT_EQ(json::Ordered(found).dump(),
              R"({"address":"10.77.0.20","hostname":null,"hostnameSource":null,"openPorts":[22,3001],)"
              R"("evidence":["tcp/22 SSH","tcp/3001 OpenHands/dashboard"]})");
    LocalNetworkScanProgress progress;
    progress.scan_id = "s";
    progress.status = "scanning";
    progress.scanned_hosts = 3;
    progress.total_hosts = 253;
    progress.candidate_count = 1;
    EXPECT_EQ(json::Ordered(progress).dump(),
              R"({"scanId":"s","status":"scanning","scannedHosts":3,"totalHosts":253,"candidateCount":1})");
    LocalNetworkScanResult result;
    result.scan_id = "s";
    result.status = "no systems found";
    result.timestamp = "t";
    EXPECT_EQ(json::Ordered(result).dump(),
              R"({"scanId":"s","localAddress":"","subnet":"","status":"no systems found","scannedHosts":0,)"
              R"("totalHosts":0,"candidates":[],"proof":"","timestamp":"t"})");
}

TEST(NetworkScanProofs, TheThreeFormsReadLineByLine) {
    std::vector<LocalNetworkCandidate> candidates = {
        candidate("10.0.0.3", "nas", "mDNS"),
        candidate("10.0.0.4"),
        candidate("10.0.0.5", "web"),  // named without a source
    };
    EXPECT_EQ(finished_scan_proof("10.0.0.0/24", 200, 253, candidates, true),
              "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\nsubnet=10.0.0.0/24\n"
              "scanned_hosts=200\ntotal_hosts=253\ncandidates=3\nnamed_candidates=2\n"
              "name_sources=10.0.0.3=nas via mDNS, 10.0.0.5=web via unknown\ncancelled=true");
    EXPECT_EQ(finished_scan_proof("10.0.0.0/24", 253, 253, {}, false),
              "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\nsubnet=10.0.0.0/24\n"
              "scanned_hosts=253\ntotal_hosts=253\ncandidates=0\nnamed_candidates=0\nname_sources=none\n"
              "cancelled=false");
    EXPECT_EQ(unavailable_scan_proof("The active address 8.8.8.8 is not a private LAN IPv4 route."),
              "mode=local /24 TCP discovery\nsudo=false\npassword_used=false\nresult=local network unavailable\n"
              "error=The active address 8.8.8.8 is not a private LAN IPv4 route.");
    EXPECT_EQ(cancellation_proof("lan-1", false),
              "mode=local /24 TCP discovery cancellation\nsudo=false\npassword_used=false\nscan_id=lan-1\n"
              "cancellation_requested=false");
}

TEST(NetworkScanRegistry, ALaterScanUnderTheSameIdReplacesTheEarlierFlag) {
    ScanRegistry registry;
    auto first = std::make_shared<std::atomic<bool>>(false);
    auto second = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(registry.insert("lan-1", first));
    ASSERT_TRUE(registry.insert("lan-1", second));
    auto cancelled = registry.request_cancel("lan-1");
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(*cancelled);
    EXPECT_FALSE(first->load());  // the earlier scan can no longer be reached
    EXPECT_TRUE(second->load());
    EXPECT_TRUE(*registry.request_cancel("lan-1"));  // twice: true both times, the flag stays set
    registry.remove("lan-1");
    EXPECT_FALSE(registry.holds("lan-1"));
    EXPECT_FALSE(*registry.request_cancel("lan-1"));
    EXPECT_FALSE(*registry.request_cancel("other"));
}

TEST(NetworkScanRegistry, APoisonedLockRefusesWithTheRegistrySentence) {
    ScanRegistry registry;
    ASSERT_TRUE(registry.insert("lan-1", std::make_shared<std::atomic<bool>>(false)));
    registry.poison_for_test();
    auto inserted = registry.insert("lan-2", std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "Local network scan registry is unavailable.");
    auto cancelled = registry.request_cancel("lan-1");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Local network scan registry is unavailable.");
    registry.remove("lan-1");  // a poisoned lock only skips the removal
    EXPECT_TRUE(registry.holds("lan-1"));
}

}  // namespace scan_records_test
}  // namespace talix::machines::network_scan
