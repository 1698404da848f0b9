// The host stage: the private-address rule, the /24 helpers, and real scans
// of a veth network inside the test's own network namespace, where local
// addresses with listeners are the hosts that answer.
#include "machines/network_scan/lan_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/thread_limit.h"
#include "support/veth_network.h"

namespace talix::machines::network_scan {
namespace lan_probe_test {

struct Call {
    std::uint64_t scanned, total, found;
    std::string status;
};

class Recorder {
public:
    ScanProgress callback(std::function<void(const Call&)> also = {}) {
        return [this, also](std::uint64_t scanned, std::uint64_t total, std::uint64_t found, std::string_view status) {
            Call call{scanned, total, found, std::string(status)};
            {
                std::lock_guard lock(m_mutex);
                m_calls.push_back(call);
            }
            if (also) also(call);
        };
    }
    std::vector<Call> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

TEST(LanAddress, OnlyPrivateRangesAreScanned) {
    struct Case {
        std::string address;
        bool accepted;
    };
    // 100.63/100.128 and public addresses are refused too: a computer on a
    // public address must not port-scan its neighbours' hosts.
    const std::vector<Case> cases = {
        {"127.0.0.1", false},   {"169.254.3.4", false}, {"100.100.1.1", false}, {"100.63.1.1", false},
        {"100.128.0.1", false}, {"8.8.8.8", false},     {"172.32.0.1", false},  {"172.15.255.1", false},
        {"192.169.0.1", false}, {"11.0.0.1", false},    {"10.0.5.7", true},     {"172.16.0.1", true},
        {"172.31.255.254", true}, {"192.168.1.20", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = parse_ipv4(c.address);
        ASSERT_TRUE(address);
        const auto checked = private_lan_address(*address);
        if (c.accepted) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, *address);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), "The active address " + c.address + " is not a private LAN IPv4 route.");
        }
    }
}

TEST(LanAddress, TheSlash24HoldsEveryOtherHostButNetworkAndBroadcast) {
    struct Case {
        std::string own;
        std::string cidr;
        std::size_t count;
        std::string first, last;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", "192.168.1.0/24", 253, "192.168.1.1", "192.168.1.254"},
        {"10.0.5.7", "10.0.5.0/24", 253, "10.0.5.1", "10.0.5.254"},
        {"10.0.5.1", "10.0.5.0/24", 253, "10.0.5.2", "10.0.5.254"},
        {"10.0.5.254", "10.0.5.0/24", 253, "10.0.5.1", "10.0.5.253"},
        {"10.0.5.0", "10.0.5.0/24", 254, "10.0.5.1", "10.0.5.254"},
        {"10.0.5.255", "10.0.5.0/24", 254, "10.0.5.1", "10.0.5.254"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own);
        const std::uint32_t own = *parse_ipv4(c.own);
        EXPECT_EQ(ipv4_24_cidr(own), c.cidr);
        const auto hosts = ipv4_24_hosts(own);
        ASSERT_EQ(hosts.size(), c.count);
        EXPECT_EQ(format_ipv4(hosts.front()), c.first);
        EXPECT_EQ(format_ipv4(hosts.back()), c.last);
        EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
        EXPECT_EQ(std::count(hosts.begin(), hosts.end(), own), 0);
    }
}

TEST(LanAddress, EvidenceNamesEachOpenPortInTableOrder) {
    const auto candidate = candidate_for(*parse_ipv4("10.77.0.20"), {22, 3001, 32080});
    EXPECT_EQ(candidate.address, "10.77.0.20");
    EXPECT_EQ(candidate.open_ports, (std::vector<std::uint16_t>{22, 3001, 32080}));
    EXPECT_EQ(candidate.evidence,
              (std::vector<std::string>{"tcp/22 SSH", "tcp/3001 OpenHands/dashboard", "tcp/32080 Agent Zero"}));
    EXPECT_FALSE(candidate.hostname);
    EXPECT_EQ(open_ports_from_probe_results({{22, false}, {80, true}, {443, false}, {3000, true}}),
              (std::vector<std::uint16_t>{80, 3000}));
}

class VethScan : public ::testing::Test {
protected:
    void SetUp() override {
        auto network = test::VethNetwork::enter({"10.77.0.20", "10.77.0.30", "10.77.0.40"});
        ASSERT_TRUE(network) << network.error();
        m_network = std::move(*network);
        for (const auto& [address, port] : std::vector<std::pair<std::string, std::uint16_t>>{
                 {"10.77.0.20", 22}, {"10.77.0.20", 3001}, {"10.77.0.30", 80}, {"10.77.0.40", 443}}) {
            auto listening = m_network->listen(address, port);
            ASSERT_TRUE(listening) << listening.error();
        }
        ASSERT_TRUE(test::VethNetwork::is_sealed()) << "the scan could leave its namespace";
    }
    void TearDown() override { m_network.reset(); }

    std::unique_ptr<test::VethNetwork> m_network;
};

TEST_F(VethScan, TheActiveAddressIsTheRouteSourceAndThreeHostsAnswer) {
    const auto own = local_lan_ipv4();
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(format_ipv4(*own), "10.77.0.1");

    const auto hosts = ipv4_24_hosts(*own);
    Recorder recorder;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto outcome = scan_local_network_hosts(hosts, flag, recorder.callback());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->scanned_hosts, 253u);
    sort_candidates(outcome->candidates);
    ASSERT_EQ(outcome->candidates.size(), 3u);
    EXPECT_EQ(outcome->candidates[0].address, "10.77.0.20");
    EXPECT_EQ(outcome->candidates[0].open_ports, (std::vector<std::uint16_t>{22, 3001}));
    EXPECT_EQ(outcome->candidates[0].evidence,
              (std::vector<std::string>{"tcp/22 SSH", "tcp/3001 OpenHands/dashboard"}));
    EXPECT_EQ(outcome->candidates[1].evidence, (std::vector<std::string>{"tcp/80 HTTP"}));
    EXPECT_EQ(outcome->candidates[2].evidence, (std::vector<std::string>{"tcp/443 HTTPS"}));

    const auto calls = recorder.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().status, "complete");
    EXPECT_EQ(calls.back().scanned, 253u);
    EXPECT_EQ(calls.back().found, 3u);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].status, "scanning");
        EXPECT_EQ(calls[i].total, 253u);
        EXPECT_GE(calls[i].scanned, previous);
        previous = calls[i].scanned;
    }
}

TEST_F(VethScan, ACancelStopsHandingOutHostsAndEndsWithOneCancelled) {
    const auto hosts = ipv4_24_hosts(*parse_ipv4("10.77.0.1"));
    Recorder recorder;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto outcome = scan_local_network_hosts(hosts, flag, recorder.callback([&](const Call& call) {
        if (call.scanned > 0) flag->store(true);
    }));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_LT(outcome->scanned_hosts, 253u);
    const auto calls = recorder.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().status, "cancelled");
    EXPECT_EQ(calls.back().scanned, outcome->scanned_hosts);
    bool cancelling = false;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        SCOPED_TRACE(i);
        if (calls[i].status == "cancelling") cancelling = true;
        EXPECT_EQ(calls[i].status, cancelling ? "cancelling" : "scanning");
    }
    // The workers were all busy with a host when the flag went up.
    EXPECT_TRUE(cancelling);
}

TEST(HostScan, AnEmptyHostListEndsAtOnceWithOneCompleteCall) {
    Recorder recorder;
    auto outcome = scan_local_network_hosts({}, std::make_shared<std::atomic<bool>>(false), recorder.callback());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->scanned_hosts, 0u);
    // The one worker may still be starting when the loop first looks, so a
    // "scanning" call can come first; the last call is the only final one.
    const auto calls = recorder.calls();
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].status, "scanning");
    EXPECT_EQ(calls.back().scanned, 0u);
    EXPECT_EQ(calls.back().total, 0u);
    EXPECT_EQ(calls.back().found, 0u);
    EXPECT_EQ(calls.back().status, "complete");
}

// A thread that cannot start used to end the process (std::terminate): now
// the scan fails with a sentence after joining what did start.
void scan_without_threads() {
    if (!test::forbid_new_threads()) std::_Exit(2);
    // loopback only: nothing could leave the machine if a thread did start
    const std::vector<std::uint32_t> hosts = {*parse_ipv4("127.0.0.2"), *parse_ipv4("127.0.0.3")};
    auto outcome = scan_local_network_hosts(hosts, std::make_shared<std::atomic<bool>>(false),
                                            [](std::uint64_t, std::uint64_t, std::uint64_t, std::string_view) {});
    if (outcome) std::_Exit(3);
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    std::_Exit(0);
}

TEST(HostScanDeathTest, AWorkerThatCannotStartFailsTheScanInsteadOfEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(scan_without_threads(), ::testing::ExitedWithCode(0), "could not start a scan worker: ");
}

}  // namespace lan_probe_test
}  // namespace talix::machines::network_scan
