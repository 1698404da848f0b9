// The gate before every ledger write, in its order of checks with its exact
// sentences, the share scopes and the principal checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "fixture.h"
#include "memory/ledger/normalize.h"

namespace talix::memory::ledger {
namespace normalize_test {

using testing_support::valid_record;
using types::MemoryRecord;

struct Case {
    std::string name;
    std::function<void(MemoryRecord&)> change;
    std::string error;  // empty: passes
};

void run_cases(const std::vector<Case>& cases, bool allow_sensitive = false) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRecord record = valid_record();
        c.change(record);
        auto normalized = normalize_record(std::move(record), allow_sensitive);
        if (c.error.empty()) {
            EXPECT_TRUE(normalized) << normalized.error();
        } else {
            ASSERT_FALSE(normalized);
            EXPECT_EQ(normalized.error(), c.error);
        }
    }
}

TEST(NormalizeRecord, TrimsCleansSortsAndCanonicalizes) {
    MemoryRecord record = valid_record();
    record.memory_id = " \u3000memory.fact.one\t";
    record.title = "  Prefers tea ";
    record.provenance.origin_device_id = " device.desk ";
    record.project_id = " \n ";
    record.thread_id = " thread.home ";
    record.provenance.source_id = "";
    record.tags = {"zeta", " ", "alpha ", "Beta"};
    record.links = {"memory.b", "memory.a"};
    record.provenance.evidence_refs = {" ev.2", "ev.1"};
    record.data = json::Value::parse(R"({"b":{"d":1,"c":2},"a":[3,1]})");
    auto normalized = normalize_record(record, false);
    ASSERT_TRUE(normalized) << normalized.error();
    EXPECT_EQ(normalized->memory_id, "memory.fact.one");
    EXPECT_EQ(normalized->title, "Prefers tea");
    EXPECT_EQ(normalized->provenance.origin_device_id, "device.desk");
    EXPECT_EQ(normalized->project_id, std::nullopt);
    EXPECT_EQ(normalized->thread_id, "thread.home");
    EXPECT_EQ(normalized->provenance.source_id, std::nullopt);
    EXPECT_EQ(normalized->tags, (std::vector<std::string>{"Beta", "alpha", "zeta"}));
    EXPECT_EQ(normalized->links, (std::vector<std::string>{"memory.a", "memory.b"}));
    EXPECT_EQ(normalized->provenance.evidence_refs, (std::vector<std::string>{"ev.1", "ev.2"}));
    EXPECT_EQ(normalized->data.dump(), R"({"a":[3,1],"b":{"c":2,"d":1}})");
    // Nothing is assigned by the gate.
    EXPECT_EQ(normalized->revision, record.revision);
    EXPECT_EQ(normalized->content_hash, record.content_hash);
    EXPECT_EQ(normalized->hlc, record.hlc);
}

TEST(NormalizeRecord, FirstFailingCheckNamesItself) {
    const std::string title_160(160, 't');
    std::string multibyte_161 = std::string(159, 't') + "\xc3\xa9";  // 161 bytes
    run_cases({
        {"blank id", [](auto& r) { r.memory_id = " \t "; }, "memoryId is required"},
        {"long id", [](auto& r) { r.memory_id = std::string(129, 'a'); }, "memoryId exceeds its maximum length"},
        {"blank event", [](auto& r) { r.event_id = ""; }, "eventId is required"},
        {"title 160", [&](auto& r) { r.title = title_160; }, ""},
        {"title 161 bytes", [&](auto& r) { r.title = multibyte_161; }, "title exceeds its maximum length"},
        {"blank device", [](auto& r) { r.origin_device_id = " "; }, "originDeviceId is required"},
        {"blank node", [](auto& r) { r.hlc.node_id = ""; }, "hlc.nodeId is required"},
        {"blank source kind", [](auto& r) { r.provenance.source_kind = ""; }, "provenance.sourceKind is required"},
        {"long source kind", [](auto& r) { r.provenance.source_kind = std::string(101, 'k'); },
         "provenance.sourceKind exceeds its maximum length"},
        {"blank provenance device", [](auto& r) { r.provenance.origin_device_id = " "; },
         "provenance.originDeviceId is required"},
        {"upper-case id", [](auto& r) { r.memory_id = "Memory.one"; },
         "continuity memoryId is not a valid v1 identifier"},
        {"bad event id", [](auto& r) { r.event_id = "event one"; }, "continuity eventId is not a valid v1 identifier"},
        {"bad device", [](auto& r) { r.origin_device_id = "Device"; },
         "continuity originDeviceId is not a valid v1 identifier"},
        {"blank project", [](auto& r) { r.project_id = "  "; }, ""},
        {"short project", [](auto& r) { r.project_id = "pr"; }, "continuity projectId is not a valid v1 identifier"},
        {"bad thread", [](auto& r) { r.thread_id = "T"; }, "continuity threadId is not a valid v1 identifier"},
        {"bad correction", [](auto& r) { r.correction_of = "9x"; },
         "continuity correctionOf is not a valid v1 identifier"},
        {"bad source id", [](auto& r) { r.provenance.source_id = "Account.1"; },
         "continuity provenance.sourceId is not a valid v1 identifier"},
        {"no agent", [](auto& r) { r.provenance.origin_agent_id.reset(); },
         "memory provenance originAgentId is required"},
        {"blank agent", [](auto& r) { r.provenance.origin_agent_id = " "; },
         "memory provenance originAgentId is required"},
        {"bad agent", [](auto& r) { r.provenance.origin_agent_id = "Agent"; },
         "continuity provenance.originAgentId is not a valid v1 identifier"},
        {"provenance device trimmed", [](auto& r) { r.provenance.origin_device_id = " device.desk\t"; }, ""},
        {"provenance device case", [](auto& r) { r.provenance.origin_device_id = "device.Desk"; },
         "provenance originDeviceId must match record originDeviceId"},
        {"node differs", [](auto& r) { r.hlc.node_id = "device.other"; },
         "HLC nodeId must match record originDeviceId"},
        {"wall time offset", [](auto& r) { r.hlc.wall_time = "2025-05-01T10:00:00+00:00"; },
         "hlc.wallTime must be a strict UTC RFC3339 timestamp"},
        {"captured lower z", [](auto& r) { r.provenance.captured_at = "2025-05-01T10:00:00z"; },
         "provenance.capturedAt must be a strict UTC RFC3339 timestamp"},
        {"created dot", [](auto& r) { r.created_at = "2025-05-01T10:00:00.Z"; },
         "createdAt must be a strict UTC RFC3339 timestamp"},
        {"updated ten digits", [](auto& r) { r.updated_at = "2025-05-01T10:00:00.1234567890Z"; },
         "updatedAt must be a strict UTC RFC3339 timestamp"},
        {"fresh lower t", [](auto& r) { r.fresh_until = "2025-05-01t10:00:00Z"; },
         "freshUntil must be a strict UTC RFC3339 timestamp"},
        {"fresh before created", [](auto& r) { r.fresh_until = "2000-01-01T00:00:00Z"; }, ""},
        {"nine digits", [](auto& r) { r.updated_at = "2025-05-01T10:00:00.123456789Z"; }, ""},
        {"updated before created",
         [](auto& r) {
             r.created_at = "2025-05-01T10:00:00.001Z";
         },
         "updatedAt cannot be earlier than createdAt"},
        {"captured after updated", [](auto& r) { r.provenance.captured_at = "2025-05-01T10:00:00.001Z"; },
         "provenance capturedAt cannot be later than updatedAt"},
        {"wall after updated", [](auto& r) { r.hlc.wall_time = "2025-05-01T10:00:00.000000001Z"; },
         "HLC wallTime cannot be later than updatedAt"},
        {"revision 0", [](auto& r) { r.revision = 0; }, "memory revision must be at least 1"},
        {"counter -1", [](auto& r) { r.hlc.counter = -1; }, "HLC counter cannot be negative"},
        {"confidence 0", [](auto& r) { r.confidence = 0; }, ""},
        {"confidence 1", [](auto& r) { r.confidence = 1; }, ""},
        {"confidence above", [](auto& r) { r.confidence = 1.0000001; }, "memory confidence must be between 0 and 1"},
        {"confidence nan", [](auto& r) { r.confidence = std::nan(""); }, "memory confidence must be between 0 and 1"},
        {"confidence inf", [](auto& r) { r.confidence = std::numeric_limits<double>::infinity(); },
         "memory confidence must be between 0 and 1"},
        {"markdown 20000", [](auto& r) { r.markdown = std::string(20000, 'm'); }, ""},
        {"markdown 20001", [](auto& r) { r.markdown = std::string(20001, 'm'); },
         "memory markdown exceeds the continuity v1 limit"},
        {"corrected without", [](auto& r) { r.assertion_state = types::MemoryAssertionState::corrected; },
         "corrected memory requires correctionOf"},
        {"tag twice", [](auto& r) { r.tags = {"tea", " tea "}; }, "tag values must be unique"},
        {"tag 61", [](auto& r) { r.tags = {std::string(61, 'x')}; }, "tag exceeds its continuity v1 limit"},
        {"bad link", [](auto& r) { r.links = {"Memory.a"}; }, "continuity link is not a valid v1 identifier"},
        {"bad evidence", [](auto& r) { r.provenance.evidence_refs = {"Ev.1"}; },
         "continuity provenance.evidenceRef is not a valid v1 identifier"},
        {"restricted", [](auto& r) { r.field_classification = types::MemoryFieldClassification::restricted; },
         "restricted memory must be reviewed and explicitly reclassified before use"},
        {"sensitive", [](auto& r) { r.field_classification = types::MemoryFieldClassification::sensitive; },
         "sensitive memory requires the authenticated field cipher; plaintext persistence is disabled"},
        // The first failure decides: a blank id comes before a bad time.
        {"two faults", [](auto& r) {
             r.memory_id = "";
             r.created_at = "x";
         },
         "memoryId is required"},
    });
    run_cases({{"sensitive permitted",
                [](auto& r) { r.field_classification = types::MemoryFieldClassification::sensitive; }, ""},
               {"restricted still refused",
                [](auto& r) { r.field_classification = types::MemoryFieldClassification::restricted; },
                "restricted memory must be reviewed and explicitly reclassified before use"}},
              true);
    // An impossible date of the right shape names the parser's reason.
    MemoryRecord record = valid_record();
    record.created_at = "2024-02-30T10:00:00Z";
    auto refused = normalize_record(record, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("createdAt is invalid: ")) << refused.error();
}

TEST(NormalizePolicyScopes, SortsAndChecksEachScope) {
    struct ScopeCase {
        std::vector<std::string> scopes;
        std::string error;
        std::vector<std::string> expected;
    };
    const std::vector<ScopeCase> cases = {
        {{"project:project.home", "all"}, "", {"all", "project:project.home"}},
        {{"kind:fact", "memory:memory.one", " kind:relationship"}, "", {"kind:fact", "kind:relationship", "memory:memory.one"}},
        {{"all", "all "}, "scope values must be unique", {}},
        {{"kind:asset"}, "invalid memory policy scope: kind:asset", {}},
        {{"kind:Fact"}, "invalid memory policy scope: kind:Fact", {}},
        {{"memory:"}, "continuity policy.scope is not a valid v1 identifier", {}},
        {{"everything"}, "invalid memory policy scope: everything", {}},
        {{"agent:x"}, "invalid memory policy scope: agent:x", {}},
        {{}, "enabled memory sharing requires at least one scope", {}},
        {{" ", ""}, "enabled memory sharing requires at least one scope", {}},
        {{std::string(161, 'a')}, "scope exceeds its continuity v1 limit", {}},
    };
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.error);
        auto scopes = normalize_policy_scopes(c.scopes);
        if (c.error.empty()) {
            ASSERT_TRUE(scopes) << scopes.error();
            EXPECT_EQ(*scopes, c.expected);
        } else {
            ASSERT_FALSE(scopes);
            EXPECT_EQ(scopes.error(), c.error);
        }
    }
}

TEST(Principals, OwnerAndAgentChecksInOrder) {
    const types::MemoryAuthenticatedPrincipal owner{"principal.owner", "device.desk", "runtime.desktop", "ruvek", false};
    types::MemoryAuthenticatedPrincipal agent = owner;
    agent.principal_id = "agent.ruvek";
    agent.is_agent = true;

    struct PrincipalCase {
        std::string name;
        bool owner_check;
        std::optional<types::MemoryAuthenticatedPrincipal> principal;
        std::string error;
    };
    auto with = [](types::MemoryAuthenticatedPrincipal p, auto change) {
        change(p);
        return std::optional(p);
    };
    const std::vector<PrincipalCase> cases = {
        {"owner", true, owner, ""},
        {"no owner", true, std::nullopt, "memory authorization denied: principal is absent"},
        {"agent as owner", true, agent, "memory authorization denied: owner principal is required"},
        {"unbound owner", true, with(owner, [](auto& p) { p.agent_id = "ruvek "; }),
         "memory authorization denied: owner principal must bind the canonical agent"},
        {"bad owner device", true, with(owner, [](auto& p) { p.device_id = "Device"; }),
         "continuity principal.deviceId is not a valid v1 identifier"},
        {"agent", false, agent, ""},
        {"no agent", false, std::nullopt, "memory access denied: authenticated agent is absent"},
        {"owner as agent", false, owner, "memory access denied: authenticated agent is required"},
        {"bad principal id", false, with(agent, [](auto& p) { p.principal_id = "A"; }),
         "continuity principalId is not a valid v1 identifier"},
        {"bad runtime", false, with(agent, [](auto& p) { p.runtime_id = ""; }),
         "continuity principal.runtimeId is not a valid v1 identifier"},
        {"bad agent id", false, with(agent, [](auto& p) { p.agent_id = "x"; }),
         "continuity principal.agentId is not a valid v1 identifier"},
    };
    for (const PrincipalCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = c.owner_check ? require_owner_principal(c.principal) : require_agent_principal(c.principal);
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, *c.principal);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
    EXPECT_EQ(clean_optional(std::string(" \u00a0")), std::nullopt);
    EXPECT_EQ(clean_optional(std::string(" x ")), "x");
    EXPECT_EQ(clean_optional(std::nullopt), std::nullopt);
}

}  // namespace normalize_test
}  // namespace talix::memory::ledger
