// Naming the hosts a scan found: the SSH configuration reader with its
// quirks, the known-name list, the getent reader, the name choice and
// map_parallel; then the whole naming run in a child process with its own
// mount namespace, where a test /etc/hosts stands in for mDNS and reverse
// DNS.
#include "machines/network_scan/lan_naming.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "machines/network_scan/parallel_map.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::machines::network_scan {
namespace lan_naming_test {

std::string describe(const std::vector<SshConfigHost>& hosts) {
    std::string out;
    for (const auto& host : hosts) {
        out += "[";
        for (std::size_t i = 0; i < host.aliases.size(); ++i) out += (i ? "|" : "") + host.aliases[i];
        out += " -> " + host.hostname.value_or("-") + "]";
    }
    return out;
}

TEST(SshConfigReader, KeepsTheQuirksOfItsLineRules) {
    struct Case {
        std::string name;
        std::string text;
        std::string blocks;
    };
    const std::vector<Case> cases = {
        {"plain", "Host nas backup\n  HostName 10.0.0.20\n", "[nas|backup -> 10.0.0.20]"},
        {"crlf and comments", "# c\r\nHost a\r\n  # HostName x\r\n  HostName b.lan\r\n", "[a -> b.lan]"},
        {"keyword with trailing equals", "host= web\nhostname= 10.0.0.2", "[web -> 10.0.0.2]"},
        {"keyword glued to its value", "Host=web\nHostName 10.0.0.2\n", ""},
        {"hostname glued with equals", "Host web\nHostName=10.0.0.2\n", "[web -> -]"},
        {"value after equals word", "Host web\nHostName =10.0.0.2\n", "[web -> 10.0.0.2]"},
        {"lone equals on HostName", "Host web\nHostName = 10.0.0.2\nHostName 10.0.0.3\n", "[web -> 10.0.0.3]"},
        {"lone equals on Host", "Host = web\n", "[web -> -]"},
        {"two HostName lines", "Host a\nHostName 10.0.0.1\nHostName 10.0.0.2\n", "[a -> 10.0.0.1]"},
        {"wildcard-only block takes the HostName", "Host a\nHost * !b ?c\nHostName 10.0.0.9\n", "[a -> -]"},
        {"wildcards dropped among names", "Host a* b\n", "[b -> -]"},
        {"quoted alias with a space", "Host \"my nas\"\n", "[my|nas -> -]"},
        {"comment after the names", "Host nas # old\n", "[nas|#|old -> -]"},
        {"Match block counts for the block before", "Host a\nMatch host a\n  HostName 10.0.0.7\n", "[a -> 10.0.0.7]"},
        {"HostName before any Host", "HostName 10.0.0.1\nHost a\n", "[a -> -]"},
        {"empty quoted alias", "Host \"\" x\n", "[x -> -]"},
        {"quoted host name", "Host a\nHostName \"10.0.0.4\"\n", "[a -> 10.0.0.4]"},
        {"HostName without a value", "Host a\nHostName\nHostName 10.0.0.5\n", "[a -> 10.0.0.5]"},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(parse_ssh_config_hosts(c.text)), c.blocks);
    }
}

TEST(KnownNames, AreTrimmedUniqueInAnyCaseWithoutAddressesAndAtMost48) {
    const auto hosts = parse_ssh_config_hosts("Host nas backup\nHostName 10.0.0.20\nHost web\nHostName web.lan\n");
    EXPECT_EQ(known_machine_names(hosts, {" NAS ", "", "10.0.0.30", "admin@box", "Web.LAN"}),
              (std::vector<std::string>{"nas", "backup", "web", "web.lan", "admin@box"}));

    std::string many;
    for (int i = 0; i < 60; ++i) many += "Host host" + std::to_string(i) + "\n";
    const auto names = known_machine_names(parse_ssh_config_hosts(many), {"late"});
    ASSERT_EQ(names.size(), 48u);
    EXPECT_EQ(names.front(), "host0");
    EXPECT_EQ(names.back(), "host47");
}

TEST(KnownNames, SshAddressesMapToTheFirstAliasAndTheLaterBlockWins) {
    const auto hosts = parse_ssh_config_hosts(
        "Host nas backup\nHostName 192.168.1.20\nHost web\nHostName web.lan\nHost other\nHostName 192.168.1.20\n"
        "Host box\n");
    const auto names = ssh_config_address_names(hosts);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.at(*parse_ipv4("192.168.1.20")), "other");
    EXPECT_EQ(ssh_config_address_names(parse_ssh_config_hosts("Host nas\nHostName 192.168.1.20\n"))
                  .at(*parse_ipv4("192.168.1.20")),
              "nas");
}

TEST(KnownNames, MdnsWinsOverADirectAddressAndTheLaterLocalNameWins) {
    const std::uint32_t a = *parse_ipv4("10.0.0.5");
    const std::uint32_t b = *parse_ipv4("10.0.0.6");
    const auto map = build_name_map({{"first", {a}, {}}, {"second", {a}, {b}}, {"third", {}, {a, b}}});
    EXPECT_EQ(map.at(a).name, "third");
    EXPECT_EQ(map.at(a).source, "mDNS");
    EXPECT_EQ(map.at(b).name, "third");
    const auto direct = build_name_map({{"first", {a}, {}}, {"second", {a}, {}}});
    EXPECT_EQ(direct.at(a).name, "first");
    EXPECT_EQ(direct.at(a).source, "known host");
}

TEST(GetentReader, TakesTheSecondWordUnlessItIsAnAddress) {
    struct Case {
        std::string output;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"10.0.0.5        nas.example.lan. nas\n", "nas.example.lan."},
        {"10.0.0.5 10.0.0.6\n", std::nullopt},
        {"10.0.0.5 fe80::1\n", std::nullopt},
        {"", std::nullopt},
        {"10.0.0.5\n", std::nullopt},
        {"10.0.0.5\tbox\n", "box"},
        {"10.0.0.5 b\xFFx\n", "b\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(parse_getent_hosts_output(c.output), c.name);
    }
}

TEST(GetentReader, ShortNamesAreTheFirstLabel) {
    struct Case {
        std::string name, short_name;
    };
    const std::vector<Case> cases = {
        {"nas.example.lan.", "nas"}, {" Nas.Local ", "Nas"}, {"box", "box"}, {"box...", "box"}, {".hidden", ".hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(short_host_name(c.name), c.short_name);
    }
}

TEST(ParallelMap, OutputsComeBackInInputOrderAndAFailedItemLeavesOnlyItsSlotEmpty) {
    auto square = std::make_shared<const std::function<int(int&)>>([](int& v) {
        if (v == 3) throw std::runtime_error("item three");
        return v * v;
    });
    std::vector<int> items;
    for (int i = 0; i < 40; ++i) items.push_back(i);
    const auto slots = map_parallel(items, square);
    ASSERT_EQ(slots.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        if (i == 3) {
            EXPECT_FALSE(slots[i]);
        } else {
            ASSERT_TRUE(slots[i]);
            EXPECT_EQ(*slots[i], i * i);
        }
    }
    auto threads = std::make_shared<const std::function<std::thread::id(int&)>>(
        [](int&) { return std::this_thread::get_id(); });
    const auto one = map_parallel(std::vector<int>{7}, threads);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0]);
}

class NamingBounds : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-lan-naming-bounds");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }
    std::filesystem::path path() const { return m_dir->path(); }
    void write(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // A getent of the test's own first on PATH, for the bounds the real one
    // cannot be made to cross.
    void stand_in_getent(const std::string& script) {
        write(path() / "bin" / "getent", "#!/bin/sh\n" + script + "\n");
        std::filesystem::permissions(path() / "bin" / "getent", std::filesystem::perms::owner_all);
        m_env.set("PATH", (path() / "bin").string() + ":/usr/bin:/bin");
    }

    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(NamingBounds, TheSshConfigurationIsReadUpToOneMebibyteOfUtf8) {
    m_env.set("HOME", path().string());
    const std::string block = "Host nas\n";
    struct Case {
        std::string name;
        std::string bytes;
        bool kept;
    };
    std::string at_limit = block + std::string(MAX_SSH_CONFIG_BYTES - block.size(), '#');
    const std::vector<Case> cases = {
        {"plain", block, true},
        {"exactly 1 MiB", at_limit, true},
        {"one byte over", at_limit + "#", false},
        {"not UTF-8", block + "# \xFF\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(path() / ".ssh" / "config", c.bytes);
        EXPECT_EQ(read_user_ssh_config(), c.kept ? c.bytes : std::string());
    }
    std::filesystem::remove(path() / ".ssh" / "config");
    EXPECT_EQ(read_user_ssh_config(), "");
}

TEST_F(NamingBounds, AGetentPastItsDeadlineIsStoppedAndItsOutputIsCapped) {
    stand_in_getent("exec sleep 60");
    EXPECT_EQ(reverse_dns_name(*parse_ipv4("10.0.0.5")), std::nullopt);

    stand_in_getent("printf '10.0.0.5 '; head -c 200000 /dev/zero | tr '\\0' a");
    const auto name = reverse_dns_name(*parse_ipv4("10.0.0.5"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), MAX_GETENT_OUTPUT_BYTES - std::string("10.0.0.5 ").size());

    // the arguments are "hosts" and the address
    stand_in_getent("echo \"$2 seen-$1\"");
    EXPECT_EQ(reverse_dns_name(*parse_ipv4("10.0.0.5")), "seen-hosts");
}

// Regression: forward lookups went through getaddrinfo with no bound (6.4 s
// each where no resolver answers). They run as `getent ahostsv4` under the
// same deadline and cap as the reverse ones.
TEST_F(NamingBounds, AForwardLookupIsBoundedAsTheReverseOnesAre) {
    stand_in_getent("exec sleep 60");
    auto stalled = resolve_known_name_directory({"nas"});
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_TRUE(stalled[0].direct.empty());
    EXPECT_TRUE(stalled[0].local.empty());

    stand_in_getent("[ \"$1\" = ahostsv4 ] || exit 2\n"
                    "case \"$2\" in nas) printf '10.0.0.9 STREAM nas\\n10.0.0.9 DGRAM\\n10.0.0.8 RAW\\n';;"
                    " nas.local) printf '10.0.0.7 STREAM nas.local\\n';; *) exit 2;; esac");
    auto found = resolve_known_name_directory({"nas", "box.lan"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].direct, (std::vector<std::uint32_t>{*parse_ipv4("10.0.0.9"), *parse_ipv4("10.0.0.8")}));
    EXPECT_EQ(found[0].local, std::vector<std::uint32_t>{*parse_ipv4("10.0.0.7")});
    EXPECT_TRUE(found[1].direct.empty());
    EXPECT_TRUE(found[1].local.empty());  // a dotted name has no ".local" lookup
    // A name getent would take for an option is not looked up.
    EXPECT_TRUE(resolve_known_name_directory({"-s"})[0].direct.empty());
}

TEST(GetentReader, AhostsLinesGiveEachIpv4AddressOnce) {
    EXPECT_EQ(parse_getent_ahosts_output("10.1.1.1        STREAM nas\n10.1.1.1        DGRAM\n"
                                         "10.1.1.2 RAW\n\nnot-an-address x\nfe80::1 STREAM nas\n"),
              (std::vector<std::uint32_t>{*parse_ipv4("10.1.1.1"), *parse_ipv4("10.1.1.2")}));
    EXPECT_TRUE(parse_getent_ahosts_output("").empty());
}

// Regression: a cancel during the naming waited for every lookup (17 to 20 s
// with names that do not resolve). Once the cancel is set, the running
// lookups are stopped, no other starts, and the hosts stay unnamed.
TEST_F(NamingBounds, ACancelEndsTheNamingWithoutStartingMoreLookups) {
    const std::filesystem::path log = path() / "lookups.log";
    stand_in_getent("echo \"$1 $2\" >> '" + log.string() + "'\nexec sleep 60");
    std::string ssh_config;
    for (int i = 0; i < 40; ++i) ssh_config += "Host unresolved-" + std::to_string(i) + "\n";
    std::vector<LocalNetworkCandidate> candidates(3);
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].address = "10.0.0." + std::to_string(i + 2);
    const auto started = [&] {
        std::ifstream in(log);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    };

    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        // Cancelled once the first lookup is under way.
        while (started() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.store(true);
    });
    name_lan_candidates(candidates, ssh_config, {}, &cancel);
    canceller.join();
    for (const auto& candidate : candidates) EXPECT_FALSE(candidate.hostname) << candidate.address;
    // 80 forward lookups were asked for (each name and its ".local"); only
    // those already running on the 16 workers when the cancel came started.
    EXPECT_LE(started(), MAX_MAP_WORKERS);
    // A cancel given before the naming starts runs no lookup at all.
    std::filesystem::remove(log);
    name_lan_candidates(candidates, ssh_config, {}, &cancel);
    EXPECT_EQ(started(), 0u);
}

// The naming run in a child with its own mount namespace: /etc/hosts says
// "10.77.0.20 nas.local" (the ".local" lookup of the known name nas) and
// gives 10.77.0.30 a reverse name; /etc/resolv.conf points at a closed
// loopback port so no lookup waits on DNS.
void name_with_test_hosts(const std::string& folder) {
    if (::unshare(CLONE_NEWNS) != 0) std::_Exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) std::_Exit(3);
    if (::mount((folder + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) std::_Exit(4);
    if (::mount((folder + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) std::_Exit(5);
    std::vector<LocalNetworkCandidate> candidates;
    for (const char* address : {"10.77.0.20", "10.77.0.30", "10.77.0.40", "10.77.0.50", "fe80::1"}) {
        LocalNetworkCandidate candidate;
        candidate.address = address;
        candidates.push_back(candidate);
    }
    name_lan_candidates(candidates,
                        "Host nas\n  HostName nas-box\nHost backup\n  HostName 10.77.0.40\n", {"user@web"});
    for (const auto& candidate : candidates)
        std::fprintf(stderr, "%s=%s via %s;", candidate.address.c_str(), candidate.hostname.value_or("-").c_str(),
                     candidate.hostname_source.value_or("-").c_str());
    std::_Exit(0);
}

TEST(NamingDeathTest, FourSourcesNameTheHostsInTheirOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this case again from the start and takes the parent's
    // folder from the environment.
    constexpr const char* FOLDER_VARIABLE = "TALIX_LAN_NAMING_TEST_FOLDER";
    std::optional<test::TempDir> dir;
    std::string folder;
    if (const char* inherited = std::getenv(FOLDER_VARIABLE)) {
        folder = inherited;
    } else {
        auto made = test::TempDir::create("talix-lan-naming");
        ASSERT_TRUE(made) << made.error();
        dir.emplace(std::move(*made));
        folder = dir->path().string();
        ::setenv(FOLDER_VARIABLE, folder.c_str(), 1);
    }
    std::ofstream(folder + "/hosts") << "127.0.0.1 localhost\n10.77.0.20 nas.local\n"
                                        "10.77.0.30 files.example.lan. files\n10.77.0.50 web\n";
    std::ofstream(folder + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    EXPECT_EXIT(name_with_test_hosts(folder), ::testing::ExitedWithCode(0),
                "^10.77.0.20=nas via mDNS;10.77.0.30=files via reverse DNS;10.77.0.40=backup via SSH config;"
                "10.77.0.50=web via reverse DNS;fe80::1=- via -;$");
    if (dir) ::unsetenv(FOLDER_VARIABLE);
}

}  // namespace lan_naming_test
}  // namespace talix::machines::network_scan
