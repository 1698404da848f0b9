#include "velmarr/governor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace talix::velmarr {
namespace governor_test {

using Verdict = ResourceAdmission::Verdict;

SystemCapacity capacity(std::uint64_t commit_total, std::uint64_t commit_available, std::uint64_t disk_total,
                        std::uint64_t disk_available) {
    return SystemCapacity{commit_total, commit_available, disk_total, disk_available};
}

TEST(ResourceAdmissionTest, RuleDecidesByTheFirstFloorThatFails) {
    const std::uint64_t big = 1000 * GIB;  // protected reserve 100 GiB, disk floor 50 GiB
    struct Case {
        const char* name;
        SystemCapacity capacity;
        std::uint64_t reserved;
        ResourceDemand demand;
        Verdict verdict;
        std::string message;
    };
    const Case cases[] = {
        {"fixed sample admits a run", SystemCapacity{}, 0, ResourceDemand::Run, Verdict::Admit, ""},
        {"fixed sample admits a larger operation", SystemCapacity{}, 0, ResourceDemand::LargerOperation,
         Verdict::Admit, ""},
        {"disk below the run minimum", capacity(big, big, big, 4 * GIB), 0, ResourceDemand::Run, Verdict::Defer,
         "Velmarr will not start this work because the system volume has 4.0 GiB free. Free at least 1.0 GiB "
         "before trying again so TALIX can protect state and pagefile headroom."},
        {"disk below the existing-tree minimum", capacity(big, big, big, 7 * GIB), 0, ResourceDemand::ExistingTreeJob,
         Verdict::Defer,
         "Velmarr will not start this work because the system volume has 7.0 GiB free. Free at least 3.0 GiB "
         "before trying again so TALIX can protect state and pagefile headroom."},
        {"commit below the run minimum", capacity(big, GIB + GIB / 2, big, big), 0, ResourceDemand::Run,
         Verdict::Defer,
         "Velmarr will not start this work because only 1.5 GiB of commit is available. Free at least 0.5 GiB "
         "before trying again."},
        {"disk under the floor warns a run", capacity(big, big, big, 20 * GIB), 0, ResourceDemand::Run, Verdict::Warn,
         "Continuing with less disk headroom than usual: 20.0 GiB is free, below the 50.0 GiB TALIX prefers to "
         "keep. Existing-tree work will continue; larger operations may wait."},
        {"disk under the floor defers a larger operation", capacity(big, big, 2000 * GIB, 60 * GIB), 0,
         ResourceDemand::LargerOperation, Verdict::Defer,
         "Velmarr will not start this work because the system volume has 60.0 GiB free. Free at least 40.0 GiB "
         "before trying again so TALIX can protect state and pagefile headroom."},
        {"commit under the budget warns a remote job", capacity(big, 100 * GIB, big, big), 0,
         ResourceDemand::RemoteJob, Verdict::Warn,
         "Continuing with less headroom than usual: 100.0 GiB of commit is available, below the 100.5 GiB TALIX "
         "prefers for its protected reserve and process budget. Existing-tree work will continue; larger "
         "operations may wait."},
        {"reserved bytes push a larger operation over the budget", capacity(big, 120 * GIB, big, big), 16 * GIB,
         ResourceDemand::LargerOperation, Verdict::Defer,
         "Velmarr will not start this larger operation yet. Free at least 4.0 GiB of commit, then try again."},
        {"the largest reserved total saturates", SystemCapacity{}, ~std::uint64_t{0}, ResourceDemand::ExistingTreeJob,
         Verdict::Warn, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = resource_admission(c.capacity, c.reserved, c.demand);
        EXPECT_EQ(verdict.verdict, c.verdict);
        if (!c.message.empty()) EXPECT_EQ(verdict.message, c.message);
    }
}

TEST(ResourceGovernorTest, LeasesAddToTheTotalAndGiveItBackWhenDropped) {
    auto governor = std::make_shared<ResourceGovernor>();
    {
        auto run = governor->reserve(ResourceDemand::Run);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(governor->reserved_bytes(), GIB);
        auto job = governor->reserve(ResourceDemand::ExistingTreeJob);
        ASSERT_TRUE(job);
        EXPECT_EQ(governor->reserved_bytes(), 5 * GIB);
        ResourceLease moved = std::move(*job);
        EXPECT_EQ(governor->reserved_bytes(), 5 * GIB);
    }
    EXPECT_EQ(governor->reserved_bytes(), 0u);
    // A lease larger than the total stops at 0.
    auto run = governor->reserve(ResourceDemand::Run);
    { ResourceLease oversized(governor, 10 * GIB); }
    EXPECT_EQ(governor->reserved_bytes(), 0u);
}

TEST(ResourceGovernorTest, DeferralCarriesTheMachineReadablePrefix) {
    auto governor = std::make_shared<ResourceGovernor>(
        [] { return capacity(1000 * GIB, 3 * GIB, 1000 * GIB, 1000 * GIB); });
    auto lease = governor->reserve(ResourceDemand::LargerOperation);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(),
              "resource_pressure:Velmarr will not start this work because only 3.0 GiB of commit is available. Free "
              "at least 97.0 GiB before trying again.");
    EXPECT_EQ(governor->reserved_bytes(), 0u);
    // A warning still reserves.
    auto run = governor->reserve(ResourceDemand::Run);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(governor->reserved_bytes(), GIB);
}

TEST(ResourceGovernorTest, PoisonedGovernorWarnsRunsAndRefusesReservations) {
    auto governor = std::make_shared<ResourceGovernor>();
    auto lease = governor->reserve(ResourceDemand::Run);
    ASSERT_TRUE(lease);
    governor->poison_for_test();
    const auto run = governor->admission(ResourceDemand::Run);
    EXPECT_EQ(run.verdict, Verdict::Warn);
    EXPECT_TRUE(run.message.starts_with("Continuing with less headroom than usual:")) << run.message;
    EXPECT_EQ(governor->admission(ResourceDemand::LargerOperation).verdict, Verdict::Defer);
    auto refused = governor->reserve(ResourceDemand::Run);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TALIX resource governor was poisoned.");
}

TEST(ResourceGovernorTest, HeadroomReportOfAnIdleComputer) {
    ResourceGovernor governor;
    const auto report = system_headroom_json(system_headroom(governor));
    EXPECT_EQ(report.dump(),
              R"({"ok":true,"strained":false,"detail":"This computer has the headroom Velmarr reserves for a run.",)"
              R"("diskAvailableGib":4294967296.0,"diskRequiredGib":214748364.8,"commitAvailableGib":4294967296.0,)"
              R"("commitRequiredGib":429496737.6})");
}

TEST(ResourceDemandTest, JobClassFollowsCommandAndWorkTree) {
    auto dir = talix::test::TempDir::create("talix-velmarr-demand");
    ASSERT_TRUE(dir) << dir.error();
    const auto repo = dir->path() / "repo";
    const auto deep = repo / "a" / "b";
    const auto plain = dir->path() / "plain";
    std::filesystem::create_directories(deep);
    std::filesystem::create_directories(plain);
    std::ofstream(repo / ".git") << "gitdir: elsewhere\n";
    struct Case {
        std::filesystem::path cwd;
        const char* command;
        ResourceDemand demand;
    };
    const Case cases[] = {
        {plain, "ssh host make", ResourceDemand::RemoteJob},
        {plain, "  '/usr/bin/SSH' host", ResourceDemand::RemoteJob},
        {plain, "\"ssh.exe\" host", ResourceDemand::RemoteJob},
        {deep, "sshpass -p x ssh host", ResourceDemand::ExistingTreeJob},
        {deep, "scp a b", ResourceDemand::ExistingTreeJob},
        {plain, "make test", ResourceDemand::LargerOperation},
        {plain, "", ResourceDemand::LargerOperation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(resource_demand_for_job(c.cwd, c.command), c.demand);
    }
}

TEST(ResourceReasonKeyTest, NumbersCollapseToOneMark) {
    const std::pair<const char*, const char*> cases[] = {
        {"only 3.5 GiB of 12.0 GiB", "only # GiB of # GiB"},
        {"version 1.2.3.", "version #"},
        {"no numbers — ünïcode", "no numbers — ünïcode"},
        {".5 left", ".# left"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(resource_reason_key(in), out);
    }
    EXPECT_EQ(resource_reason_key("has 4.1 GiB free, Free 0.9 GiB"), resource_reason_key("has 3.0 GiB free, Free 2 GiB"));
}

TEST(RemoteHeadroomTest, MeasurementsAgainstTheFloors) {
    struct Case {
        const char* output;
        std::optional<std::string> deferral;  // "-": the output does not parse
    };
    const Case cases[] = {
        {"8000000 4300000",
         "Velmarr will not start this work on build-box yet: that computer has 4.1 GiB of disk free, below the 5.0 "
         "GiB floor. Free space on build-box, then try again."},
        {"1500000 6000000",
         "Velmarr will not start this work on build-box yet: that computer has 1.4 GiB of memory available, below "
         "the 2.0 GiB floor. Free memory on build-box, then try again."},
        {"3000000 6000000", std::nullopt},
        {"+3000000\t+6000000", std::nullopt},
        {"3000000", "-"},
        {"3000000 ", "-"},
        {"3000000 6000000 7", "-"},
        {"-3000000 6000000", "-"},
        {"3.5 6000000", "-"},
        {"99999999999999999999 6000000", "-"},
        {"", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto headroom = parse_remote_headroom(c.output);
        if (c.deferral == "-") {
            EXPECT_FALSE(headroom);
            continue;
        }
        ASSERT_TRUE(headroom);
        EXPECT_EQ(remote_headroom_deferral("build-box", *headroom), c.deferral);
    }
    EXPECT_EQ(remote_headroom_command("/srv/it's"),
              "mem=$(awk '/^MemAvailable:/{print $2}' /proc/meminfo 2>/dev/null); disk=$(df -kP '/srv/it'\\''s' "
              "2>/dev/null | awk 'NR==2{print $4}'); printf '%s %s' \"${mem:-}\" \"${disk:-}\"");
}

}  // namespace governor_test
}  // namespace talix::velmarr
