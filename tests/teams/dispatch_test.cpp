// Host keys, the dispatch authorities of every runtime, the hosts a batch
// still needs consent for, the seat command lines and prompt, the
// reconciliation and merge of the document commands, and the model page and
// line readers of the Codex probe. Pure functions; no process is started.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "teams/commands.h"
#include "teams/dispatch_consent.h"
#include "teams/model_catalog.h"
#include "teams/runtime_command.h"

namespace talix::teams {
namespace dispatch_test {

TEST(TeamsHostKey, TrimsUnicodeWhiteSpaceAndLowerCases) {
    struct Case {
        const char* name;
        std::optional<std::string> host;
        const char* key;
    };
    const Case cases[] = {
        {"absent", std::nullopt, "local"},
        {"empty", std::string(""), "local"},
        {"blanks", std::string("  "), "local"},
        {"no-break spaces around", std::string("\u00a0Build-Box\u3000"), "ssh:build-box"},
        {"upper case", std::string("BUILD-box"), "ssh:build-box"},
        {"dotted capital I", std::string("\u0130"), "ssh:i\u0307"},
        {"user and port kept", std::string(" Ada@Host:22 "), "ssh:ada@host:22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dispatch_host_key(c.host), c.key);
    }
}

TEST(TeamsDispatchAuthorities, TwelveEntriesFromTheRealCommandLines) {
    struct Expected {
        const char* kind;
        bool remote;
        bool bypass;
        bool hooks;
    };
    const Expected expected[] = {
        {"claude-code", false, true, false}, {"claude-code", true, true, false}, {"codex", false, true, true},
        {"codex", true, true, true},         {"grok-cli", false, true, false},   {"grok-cli", true, true, false},
        {"dizido", false, false, false},     {"dizido", true, false, false},
    };
    TeamsState state;
    state.dispatch_authorities.items.push_back({"stale", true, true, true, true});
    const TeamsState decorated = with_dispatch_authorities(state);
    const auto& list = decorated.dispatch_authorities.items;
    ASSERT_EQ(list.size(), 12u);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(list[i].runtime_kind + (list[i].remote ? " remote" : " local"));
        EXPECT_EQ(list[i].runtime_kind, expected[i].kind);
        EXPECT_EQ(list[i].remote, expected[i].remote);
        EXPECT_EQ(list[i].approvals_disabled, expected[i].bypass);
        EXPECT_EQ(list[i].sandbox_disabled, expected[i].bypass);
        EXPECT_EQ(list[i].hook_review_disabled, expected[i].hooks);
    }
    // The persona's own turns: whatever their command lines switch off, each
    // entry is for this computer and its two protections move together.
    const char* persona[] = {"velmarr:claude-code", "velmarr:codex", "velmarr:grok-cli", "velmarr:dizido"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(persona[i]);
        EXPECT_EQ(list[8 + i].runtime_kind, persona[i]);
        EXPECT_FALSE(list[8 + i].remote);
        EXPECT_EQ(list[8 + i].approvals_disabled, list[8 + i].sandbox_disabled);
    }
    EXPECT_FALSE(list[11].approvals_disabled);  // "-z" and an empty prompt
    EXPECT_TRUE(list[10].approvals_disabled);   // Grok's bypassed permissions
}

TEST(TeamsDispatchAuthorities, FlagsAreSubstringTestsOnTheJoinedArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool bypass;
        bool hooks;
    };
    const Case cases[] = {
        {"mode and word apart", {"--permission-mode", "plan", "-p", "say bypassPermissions"}, true, false},
        {"mode alone", {"--permission-mode", "plan"}, false, false},
        {"skip permissions", {"--dangerously-skip-permissions"}, true, false},
        {"codex bypass in one remote line", {"host", "bash", "-lc", "'exec codex --dangerously-bypass-approvals-and-sandbox'"}, true, false},
        {"hook trust", {"--dangerously-bypass-hook-trust"}, false, true},
        {"program path not looked at", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process::Command command("/opt/--dangerously-skip-permissions");
        command.args(c.args);
        const auto a = authority_from_command("k", true, command);
        EXPECT_EQ(a.approvals_disabled, c.bypass);
        EXPECT_EQ(a.sandbox_disabled, c.bypass);
        EXPECT_EQ(a.hook_review_disabled, c.hooks);
        EXPECT_TRUE(a.remote);
    }
}

TeamTaskExecutionRequest request_on(std::optional<std::string> host, std::string kind = "codex") {
    TeamTaskExecutionRequest r;
    r.team_id = "team";
    r.agent_id = "seat";
    r.task_id = "task";
    r.task_title = "Task";
    r.runtime_id = kind;
    r.runtime_kind = kind;
    r.runtime_label = "Codex";
    r.model_id = "gpt-5";
    r.instruction = "Do it";
    r.ssh_host = std::move(host);
    return r;
}

TEST(TeamsDispatchConsent, UnacknowledgedHostsKeepFirstSeenLabels) {
    const std::vector<HostDispatchAcknowledgment> local_only{{1, "local", "This computer", std::nullopt, "t"}};
    const std::vector<TeamTaskExecutionRequest> batch{request_on(" Build-Box "), request_on("Build-Box"),
                                                      request_on(std::nullopt)};
    EXPECT_EQ(unacknowledged_dispatch_hosts(local_only, batch), std::vector<std::string>{"Build-Box"});
    EXPECT_EQ(unacknowledged_dispatch_hosts({}, batch), (std::vector<std::string>{"Build-Box", "this computer"}));
    const std::vector<TeamTaskExecutionRequest> cases{request_on("box"), request_on("BOX")};
    EXPECT_EQ(unacknowledged_dispatch_hosts({}, cases), (std::vector<std::string>{"box", "BOX"}));
    const std::vector<HostDispatchAcknowledgment> box{{1, "ssh:box", "box", std::string("box"), "t"}};
    EXPECT_TRUE(unacknowledged_dispatch_hosts(box, cases).empty());
}

TEST(TeamsRuntimeCommand, LocalAndRemoteLinesAndTheirRefusals) {
    auto dir = talix::test::TempDir::create("teams-runtime-command");
    ASSERT_TRUE(dir);
    talix::test::ScopedEnv env;
    env.set("HOME", (dir->path() / "home").string());
    env.set("PATH", (dir->path() / "bin").string());
    std::filesystem::create_directories(dir->path() / "home/.local/bin");
    std::filesystem::create_directories(dir->path() / "bin");
    std::ofstream(dir->path() / "home/.local/bin/mason") << "";
    std::ofstream(dir->path() / "home/.local/bin/dizido") << "";
    std::ofstream(dir->path() / "bin/codex") << "";
    env.set("TALIX_CODEX_BIN", dir->path().string());  // a folder: passed over

    EXPECT_EQ(resolve_team_runtime_binary("dizido"), (dir->path() / "home/.local/bin/mason").string());
    EXPECT_EQ(resolve_team_runtime_binary("codex"), (dir->path() / "bin/codex").string());
    EXPECT_EQ(resolve_team_runtime_binary("claude-code"), std::nullopt);
    EXPECT_EQ(resolve_team_runtime_binary("Codex"), std::nullopt);

    struct Case {
        const char* name;
        TeamTaskExecutionRequest request;
        std::optional<std::string> error;
    };
    auto with = [](TeamTaskExecutionRequest r, auto edit) {
        edit(r);
        return r;
    };
    const std::string host241(241, 'h');
    const Case refusals[] = {
        {"kind with capital", with(request_on(std::nullopt), [](auto& r) { r.runtime_kind = "Codex"; }), std::string(NO_ADAPTER)},
        {"blank model", with(request_on(std::nullopt), [](auto& r) { r.model_id = "  "; }), std::string(NO_VALID_MODEL)},
        {"missing claude",
         with(request_on(std::nullopt, "claude-code"), [](auto& r) { r.runtime_label = " Claude Code"; }),
         std::string(" Claude Code is not on this computer's runtime PATH. Install or expose the CLI, run `claude auth "
                     "status`, then try again.")},
        {"missing folder", with(request_on(std::nullopt), [](auto& r) { r.working_directory = "/nonexistent/x"; }),
         std::string(NO_WORKING_DIRECTORY)},
        {"space before host", request_on(" box"), std::string(INVALID_SSH_TARGET)},
        {"slash in host", request_on("box/x"), std::string(INVALID_SSH_TARGET)},
        {"leading dash", request_on("-oProxyCommand=x"), std::string(INVALID_SSH_TARGET)},
        {"non-ASCII", request_on("b\u00f6x"), std::string(INVALID_SSH_TARGET)},
        {"241 bytes", request_on(host241), std::string(INVALID_SSH_TARGET)},
        {"240 bytes", request_on(std::string(240, 'h')), std::nullopt},
        {"IPv6", request_on("::1"), std::nullopt},
        {"blank host runs here", request_on("   "), std::nullopt},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto built = build_team_runtime_command_with_binary(c.request, "p", std::nullopt);
        if (c.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), *c.error);
        } else {
            EXPECT_TRUE(built) << built.error();
        }
    }

    auto local = build_team_runtime_command_with_binary(
        with(request_on(std::nullopt, "grok-cli"), [&](auto& r) { r.working_directory = "  " + dir->path().string() + " "; }),
        "prompt", std::string("/x/grok"));
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(local->command.arguments(),
              (std::vector<std::string>{"-p", "prompt", "--output-format", "plain", "--permission-mode",
                                        "bypassPermissions", "--no-subagents", "--model", "gpt-5", "--max-turns", "240"}));
    EXPECT_EQ(local->command.working_dir(), dir->path().string());
    EXPECT_EQ(local->standard_input, std::nullopt);

    // Claude Code and Codex get the prompt on standard input, never among
    // their arguments (which /proc shows every local user).
    struct StdinCase {
        const char* kind;
        std::vector<std::string> args;
    };
    const StdinCase stdin_cases[] = {
        {"claude-code",
         {"-p", "--output-format", "text", "--permission-mode", "bypassPermissions", "--no-session-persistence",
          "--model", "gpt-5"}},
        {"codex",
         {"exec", "--ephemeral", "--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust",
          "--skip-git-repo-check", "--color", "never", "--model", "gpt-5", "-"}},
    };
    for (const auto& c : stdin_cases) {
        SCOPED_TRACE(c.kind);
        auto built = build_team_runtime_command_with_binary(request_on(std::nullopt, c.kind), "secret prompt",
                                                            std::string("/x/tool"));
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->command.arguments(), c.args);
        EXPECT_EQ(built->standard_input, std::optional<std::string>("secret prompt"));
    }

    auto remote = build_team_runtime_command_with_binary(
        with(request_on("box", "dizido"), [](auto& r) { r.working_directory = "~/p'q"; }), "it's", std::nullopt);
    ASSERT_TRUE(remote) << remote.error();
    ASSERT_EQ(remote->command.arguments().size(), 4u);
    EXPECT_EQ(remote->command.arguments()[0], "box");
    EXPECT_EQ(remote->command.arguments()[3],
              shell_quote("cd '~/p'\\''q' && if command -v mason >/dev/null 2>&1; then exec mason -z 'it'\\''s'; elif "
                          "command -v dizido >/dev/null 2>&1; then exec dizido -z 'it'\\''s'; else exit 127; fi"));
    auto home = build_team_runtime_command_with_binary(
        with(request_on("box"), [](auto& r) { r.working_directory = "$HOME"; }), "p", std::nullopt);
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->command.arguments()[3].starts_with("'cd $HOME && exec codex exec --ephemeral"));
    EXPECT_EQ(shell_quote(""), "''");
}

TEST(TeamsRuntimeCommand, SeatPromptDefaultsAndJoinsTheContract) {
    TeamTaskExecutionRequest r = request_on(std::nullopt);
    r.working_directory = " /w ";
    r.instruction = "  Fix it \n";
    std::string prompt = snapshot_prompt(r);
    EXPECT_TRUE(prompt.starts_with("You are the execution runtime for one bounded TALIX Teams seat."));
    EXPECT_TRUE(prompt.ends_with(
        "\n\nTeam: team\nSeat: seat\nRuntime: Codex\nSeat mission:\nNone declared.\nAllowed actions:\n- None "
        "declared.\nRequired proof:\n- None declared.\nWorking directory:  /w \nInstruction:\nFix it"));
    r.role_contract = RoleContract{"r", "T", "  Ship  ", {}, {"tests", "diff"}};
    prompt = snapshot_prompt(r);
    EXPECT_NE(prompt.find("Seat mission:\nShip\nAllowed actions:\n- None declared.\nRequired proof:\n- tests\n- diff\n"),
              std::string::npos);
}

TeamDelegation delegation(std::string agent, std::string state, std::optional<std::string> assigned = std::nullopt,
                          std::optional<std::string> started = std::nullopt) {
    TeamDelegation d;
    d.task_id = "t";
    d.agent_id = std::move(agent);
    d.title = "T";
    d.state = std::move(state);
    d.assigned_at = std::move(assigned);
    d.started_at = std::move(started);
    return d;
}

// A document with one team, two seats and the given delegations.
TeamsState team_with(std::vector<TeamDelegation> delegations) {
    TeamsState state;
    TeamRecord team;
    team.team_id = "team";
    team.updated_at = "before";
    team.agents = {TeamAgent{"a1", "A", RoleContract{"role-a", "Reviewer", "", {}, {"p"}}, "rt", "RT", "m1", "M"}};
    team.delegations = std::move(delegations);
    state.teams.push_back(std::move(team));
    return state;
}

TEST(TeamsReconciliation, BlocksBusyDelegationsNoWorkerOwns) {
    const std::string now = "2026-03-01T00:00:10.500Z";
    struct Case {
        const char* name;
        TeamDelegation delegation;
        bool live;
        int prior_entries;  // ledger entries already there for the same key
        bool blocked;
        bool entry;
        std::optional<std::uint64_t> wall;
    };
    const Case cases[] = {
        {"running, started", delegation("a1", "running", "2026-03-01T00:00:00Z", "2026-03-01T00:00:05Z"), false, 0, true,
         true, 5500},
        {"assigned, no start", delegation("a1", "assigned", "2026-03-01T00:00:00Z"), false, 2, true, true, 10500},
        {"running, no times", delegation("a1", "running"), false, 0, true, true, std::nullopt},
        {"start unparsable", delegation("a1", "running", std::nullopt, "yesterday"), false, 0, true, true, std::nullopt},
        {"start in the future", delegation("a1", "running", std::nullopt, "2026-03-02T00:00:00Z"), false, 0, true, true,
         std::nullopt},
        {"unknown seat", delegation("zz", "assigned"), false, 0, true, false, std::nullopt},
        {"live worker", delegation("a1", "running"), true, 0, false, false, std::nullopt},
        {"already blocked", delegation("a1", "blocked"), false, 0, false, false, std::nullopt},
        {"Running in capitals", delegation("a1", "Running"), false, 0, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeamsState state = team_with({c.delegation});
        for (int i = 0; i < c.prior_entries; ++i) {
            DelegationOutcomeEntry e;
            e.entry_id = "prior" + std::to_string(i);
            e.team_id = "team";
            e.agent_id = c.delegation.agent_id;
            e.task_id = "t";
            state.outcome_ledger.entries.push_back(e);
        }
        performance::LiveTaskKeys live;
        if (c.live) live.insert({"team", c.delegation.agent_id, "t"});
        const bool changed = reconcile_delegations(state, live, now);
        EXPECT_EQ(changed, c.blocked);
        const auto& d = state.teams[0].delegations[0];
        if (!c.blocked) {
            EXPECT_EQ(d, c.delegation);
            EXPECT_EQ(state.teams[0].updated_at, "before");
            continue;
        }
        EXPECT_EQ(d.state, "blocked");
        EXPECT_EQ(d.finished_at, now);
        EXPECT_EQ(d.blocked_reason, std::string(INTERRUPTED_TASK_TEXT));
        EXPECT_EQ(state.teams[0].updated_at, now);
        ASSERT_EQ(state.outcome_ledger.entries.size(), static_cast<std::size_t>(c.prior_entries + (c.entry ? 1 : 0)));
        if (!c.entry) continue;
        const auto& e = state.outcome_ledger.entries.back();
        EXPECT_TRUE(e.entry_id.starts_with("outcome.")) << e.entry_id;
        EXPECT_EQ(e.entry_id.size(), 8u + 36u);
        EXPECT_EQ(e.role_id, "role-a");
        EXPECT_EQ(e.runtime_kind, "unknown");
        EXPECT_EQ(e.task_title, "Reviewer task");
        EXPECT_EQ(e.outcome, "UNKNOWN");
        EXPECT_EQ(e.wall_time_ms, c.wall);
        EXPECT_EQ(e.retry_count, static_cast<std::uint32_t>(c.prior_entries));
        EXPECT_EQ(e.blocked_reason,
                  std::string(INTERRUPTED_TASK_TEXT) + " Previous state: " + c.delegation.state + ".");
        EXPECT_EQ(e.receipt_count, 0u);
        EXPECT_FALSE(e.snapshot_id);
        // A second pass finds nothing more to do.
        EXPECT_FALSE(reconcile_delegations(state, live, now));
    }
}

TEST(TeamsMerge, StoredFieldsWinAndAcknowledgmentsOnlyGrow) {
    TeamsState stored = team_with({delegation("a1", "running")});
    stored.teams[0].execution = {true, "stored detail"};
    DelegationOutcomeEntry stored_entry;
    stored_entry.entry_id = "stored";
    stored.outcome_ledger.entries.push_back(stored_entry);
    stored.dispatch_acknowledgments = {{1, "local", "This computer", std::nullopt, "t0"}};
    TeamsState submitted = team_with({});
    submitted.teams[0].name = "Renamed";
    submitted.teams[0].execution = {false, "sent detail"};
    TeamRecord fresh;
    fresh.team_id = "new";
    submitted.teams.push_back(fresh);
    submitted.dispatch_acknowledgments = {{1, "local", "Other label", std::nullopt, "t1"},
                                          {1, "ssh:box", "box", std::string("box"), "t2"}};

    const TeamsState merged = merge_submitted_state(submitted, stored);
    ASSERT_EQ(merged.teams.size(), 2u);
    EXPECT_EQ(merged.teams[0].name, "Renamed");
    EXPECT_EQ(merged.teams[0].delegations, stored.teams[0].delegations);
    EXPECT_EQ(merged.teams[0].execution.detail, "stored detail");
    EXPECT_EQ(merged.teams[1].team_id, "new");
    EXPECT_EQ(merged.outcome_ledger, stored.outcome_ledger);
    ASSERT_EQ(merged.dispatch_acknowledgments.size(), 2u);
    EXPECT_EQ(merged.dispatch_acknowledgments[0].host_label, "This computer");
    EXPECT_EQ(merged.dispatch_acknowledgments[1].host_key, "ssh:box");

    // An empty submitted list removes nothing; a team left out is gone.
    TeamsState empty;
    const TeamsState kept = merge_submitted_state(empty, stored);
    EXPECT_EQ(kept.dispatch_acknowledgments, stored.dispatch_acknowledgments);
    EXPECT_TRUE(kept.teams.empty());
}

TEST(TeamsModelCatalog, PageEntriesAreFilteredLabelledAndDeduplicated) {
    const json::Value data = json::Value::parse(R"([
        {"model":"gpt-5","id":"ignored","displayName":"GPT-5"},
        {"id":"o3"},
        {"model":"gpt-5","displayName":"again"},
        {"model":"hidden","hidden":true},
        {"model":"shown","hidden":"true","displayName":"   "},
        {"model":7,"id":"not consulted"},
        {"model":"   "},
        {"model":" spaced ","displayName":" Spaced "},
        "noise", null
    ])");
    const auto models = parse_team_model_page(data);
    const std::vector<TeamCatalogModel> expected{
        {"gpt-5", "GPT-5"}, {"o3", "o3"}, {"shown", "shown"}, {" spaced ", " Spaced "}};
    EXPECT_EQ(models, expected);
    json::Value long_label = json::Value::array({{{"model", "m"}, {"displayName", std::string(241, 'x')}}});
    EXPECT_EQ(parse_team_model_page(long_label)[0].label, "m");
    json::Value long_id = json::Value::array({{{"model", std::string(161, 'x')}}});
    EXPECT_TRUE(parse_team_model_page(long_id).empty());
}

// The line reader over bytes in memory, read in chunks of `chunk`.
std::vector<json::Value> lines_of(const std::string& bytes, std::size_t chunk, std::size_t accept = 1000) {
    std::size_t pos = 0;
    std::vector<json::Value> out;
    read_probe_lines(
        [&](char* buffer, std::size_t n) -> ssize_t {
            const std::size_t take = std::min({n, chunk, bytes.size() - pos});
            std::memcpy(buffer, bytes.data() + pos, take);
            pos += take;
            return static_cast<ssize_t>(take);
        },
        [&](json::Value v) {
            if (out.size() >= accept) return false;
            out.push_back(std::move(v));
            return true;
        });
    return out;
}

TEST(TeamsModelCatalog, LineReaderSkipsNoiseAndStopsAtOverlongLines) {
    const std::string exact = "\"" + std::string(1048576 - 3, 'a') + "\"\n";  // 1,048,576 bytes with its line feed
    ASSERT_EQ(exact.size(), 1048576u);
    const std::string over = "\"" + std::string(1048576 - 2, 'a') + "\"\n";  // 1,048,577
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t values;
    };
    const Case cases[] = {
        {"banner then reply", "Codex app-server 1.0\n{\"id\":1}\n", 1},
        {"object over two lines", "{\"id\":\n1}\n{\"id\":2}\n", 1},
        {"two values on one line", "{} {}\n[]\n", 1},
        {"last line without line feed", "{\"id\":1}\n {\"id\":2} ", 2},
        {"blank lines", "\n\n\r\n1\n", 1},
        {"line of exactly the limit", exact + "2\n", 2},
        {"line one byte over ends the reader", over + "2\n", 0},
        {"nothing", "", 0},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, PROBE_READ_BUFFER}) {
            if (chunk == 1 && c.bytes.size() > 100000) continue;
            SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(chunk));
            EXPECT_EQ(lines_of(c.bytes, chunk).size(), c.values);
        }
    }
    // A refused send ends the reader at once.
    EXPECT_EQ(lines_of("1\n2\n3\n", 8192, 1).size(), 1u);
}

}  // namespace dispatch_test
}  // namespace talix::teams
