#include "memory/types/provenance.h"

#include <functional>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace talix::memory::types {
namespace provenance_test {

using json::Value;

MemoryProvenance valid_provenance() {
    return MemoryProvenance{
        .source_kind = "talix_desktop_operator",
        .source_id = "source.item",
        .origin_agent_id = "ruvek",
        .origin_device_id = "device.desk",
        .captured_at = "2024-05-01T10:00:00Z",
        .evidence_refs = {"evidence.b", "evidence.a"},
    };
}

TEST(MemoryProvenanceJson, ReadsWritesAndRefusesEachForm) {
    const Value minimal = {{"sourceKind", "import"}, {"originDeviceId", "device.desk"},
                           {"capturedAt", "2024-05-01T10:00:00Z"}};
    const MemoryProvenance minimal_read = dispatcher::read_value<MemoryProvenance>(minimal).value();
    EXPECT_EQ(minimal_read.source_id, std::nullopt);
    EXPECT_EQ(minimal_read.origin_agent_id, std::nullopt);
    EXPECT_TRUE(minimal_read.evidence_refs.empty());
    EXPECT_EQ(dispatcher::write_text(minimal_read).value(),
              R"({"sourceKind":"import","sourceId":null,"originAgentId":null,"originDeviceId":"device.desk",)"
              R"("capturedAt":"2024-05-01T10:00:00Z","evidenceRefs":[]})");

    struct Case {
        std::string_view name;
        std::string text;
        std::string error;  // empty when it reads
    };
    const Case cases[] = {
        {"extra key holding an object",
         R"({"sourceKind":"i","x":{"a":[1]},"originDeviceId":"d","capturedAt":"t"})", ""},
        {"no capturedAt", R"({"sourceKind":"i","originDeviceId":"d"})", "missing field `capturedAt` at line 1 column 39"},
        {"sourceKind twice", R"({"sourceKind":"i","sourceKind":"j","originDeviceId":"d","capturedAt":"t"})",
         "duplicate field `sourceKind` at line 1 column 30"},
        {"evidenceRefs null", R"({"sourceKind":"i","originDeviceId":"d","capturedAt":"t","evidenceRefs":null})",
         "invalid type: null, expected a sequence at line 1 column 75"},
        {"evidence element no text",
         R"({"sourceKind":"i","originDeviceId":"d","capturedAt":"t","evidenceRefs":["a",2]})",
         "invalid type: an integer, expected a string at line 1 column 77"},
        {"sourceKind null", R"({"sourceKind":null,"originDeviceId":"d","capturedAt":"t"})",
         "invalid type: null, expected a string at line 1 column 18"},
        {"array of five", R"(["i",null,null,"d","t"])", ""},
        {"array of six", R"(["i","s","a","d","t",["e"]])", ""},
        {"array of four", R"(["i",null,null,"d"])",
         "invalid length 4, expected struct MemoryProvenance with 6 elements at line 1 column 19"},
        {"array of seven", R"(["i",null,null,"d","t",[],"x"])", "trailing characters at line 1 column 27"},
        {"a number", "5", "invalid type: an integer, expected struct MemoryProvenance at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expect_text_read<MemoryProvenance>(c.text, c.error);
    }
}

TEST(MemoryProvenanceRules, RunInOrderAndNormaliseEvidence) {
    struct Case {
        std::string_view name;
        std::function<void(MemoryProvenance&)> change;
        std::string_view error;  // empty when it passes
    };
    const Case cases[] = {
        {"valid", [](MemoryProvenance&) {}, ""},
        {"sourceKind of 100 bytes", [](MemoryProvenance& p) { p.source_kind = std::string(100, 'k'); }, ""},
        {"sourceKind of 101 bytes", [](MemoryProvenance& p) { p.source_kind = std::string(101, 'k'); },
         "provenance.sourceKind exceeds its maximum length"},
        {"sourceKind of blanks", [](MemoryProvenance& p) { p.source_kind = "   "; },
         "provenance.sourceKind is required"},
        {"blanks count toward the limit", [](MemoryProvenance& p) { p.source_kind = " " + std::string(99, 'k') + " "; },
         "provenance.sourceKind exceeds its maximum length"},
        {"device blank before agent missing", [](MemoryProvenance& p) {
             p.origin_device_id = " ";
             p.origin_agent_id.reset();
         },
         "provenance.originDeviceId is required"},
        {"device of 129 bytes", [](MemoryProvenance& p) { p.origin_device_id = std::string(129, 'd'); },
         "provenance.originDeviceId exceeds its maximum length"},
        {"sourceId not an identifier", [](MemoryProvenance& p) { p.source_id = "Source"; },
         "continuity provenance.sourceId is not a valid v1 identifier"},
        {"sourceId absent", [](MemoryProvenance& p) { p.source_id.reset(); }, ""},
        {"originAgentId absent", [](MemoryProvenance& p) { p.origin_agent_id.reset(); },
         "memory provenance originAgentId is required"},
        {"originAgentId not an identifier", [](MemoryProvenance& p) { p.origin_agent_id = "R"; },
         "continuity provenance.originAgentId is not a valid v1 identifier"},
        {"device differs by case", [](MemoryProvenance& p) { p.origin_device_id = "Device.desk"; },
         "provenance originDeviceId must match record originDeviceId"},
        {"capturedAt lower-case z", [](MemoryProvenance& p) { p.captured_at = "2024-05-01T10:00:00z"; },
         "provenance.capturedAt must be a strict UTC RFC3339 timestamp"},
        {"capturedAt ten fraction digits", [](MemoryProvenance& p) { p.captured_at = "2024-05-01T10:00:00.1234567890Z"; },
         "provenance.capturedAt must be a strict UTC RFC3339 timestamp"},
        {"capturedAt with an offset", [](MemoryProvenance& p) { p.captured_at = "2024-05-01T10:00:00+00:00"; },
         "provenance.capturedAt must be a strict UTC RFC3339 timestamp"},
        {"capturedAt nine fraction digits", [](MemoryProvenance& p) { p.captured_at = "2024-05-01T10:00:00.123456789Z"; }, ""},
        {"capturedAt February 30", [](MemoryProvenance& p) { p.captured_at = "2024-02-30T10:00:00Z"; },
         "provenance.capturedAt is invalid: input is out of range"},
        {"evidence repeated", [](MemoryProvenance& p) { p.evidence_refs = {"evidence.a", "evidence.a"}; },
         "provenance.evidenceRef values must be unique"},
        {"evidence not an identifier", [](MemoryProvenance& p) { p.evidence_refs = {"Evidence"}; },
         "continuity provenance.evidenceRef is not a valid v1 identifier"},
        {"evidence too long", [](MemoryProvenance& p) { p.evidence_refs = {std::string(129, 'e')}; },
         "provenance.evidenceRef exceeds its continuity v1 limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryProvenance provenance = valid_provenance();
        c.change(provenance);
        const auto normalized = normalize_provenance(provenance, "device.desk");
        if (c.error.empty()) {
            EXPECT_TRUE(normalized.has_value()) << normalized.error();
        } else {
            ASSERT_FALSE(normalized.has_value());
            EXPECT_EQ(normalized.error(), c.error);
        }
    }

    MemoryProvenance messy = valid_provenance();
    messy.evidence_refs = {"evidence.b ", "", "evidence.a"};
    EXPECT_EQ(normalize_provenance(messy, "device.desk").value().evidence_refs,
              (std::vector<std::string>{"evidence.a", "evidence.b"}));
}

}  // namespace provenance_test
}  // namespace talix::memory::types
