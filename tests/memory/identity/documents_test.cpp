// The identity documents' pure rules against golden files and tables: the
// user document's rendering (groups, order, percent from the exact double),
// fact eligibility, the vault fallback, the persona defaults, profile fact
// keys, titles, heading slugs, the onboarding text rule and the sections a
// note yields.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "memory/identity/fact_graph.h"
#include "memory/identity/onboarding.h"
#include "memory/identity/persona.h"
#include "memory/identity/profile_facts.h"
#include "memory/identity/user_document.h"
#include "support/build_tree.h"
#include "support/file_text.h"

namespace talix::memory::documents {
namespace documents_test {

std::string golden(const std::string& name) {
    std::ifstream in(talix::test::in_source_tree(TALIX_IDENTITY_GOLDEN_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return ::talix::test::stream_text(in);
}

UserProfileFact fact(std::string key, std::string value, double confidence, std::string updated_at,
                     std::string source = "ruvek") {
    return UserProfileFact{.key = std::move(key),
                           .value = std::move(value),
                           .source = std::move(source),
                           .confidence = confidence,
                           .fresh_until = std::nullopt,
                           .assertion_state = types::MemoryAssertionState::active,
                           .revision = 1,
                           .updated_at = std::move(updated_at)};
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(UserDocument, RendersGroupsInOrderWithPercentsFromTheExactDouble) {
    const UserDocument document = render_user_document({
        fact("coffee_order", "flat white", -0.2, "2026-02-28T08:00:00.000Z", "talix_desktop_operator"),
        fact("milestone_notes", "ship v2", 0.875, "2026-03-01T10:00:00.000Z"),
        fact("home_timezone", "Europe/Berlin", 0.9, "2026-03-01T10:00:00.000Z", "onboarding"),
        fact("favorite_color", "blue", 1.7, "2026-03-01T10:00:00.000Z"),
        fact("preferred_name", "Ada", 0.125, "2026-03-02T09:00:00.000Z"),
    });
    EXPECT_EQ(document.markdown + "\n", golden("user_document.md"));
    std::vector<std::string> order;
    for (const auto& f : document.facts) order.push_back(f.key);
    EXPECT_EQ(order, (std::vector<std::string>{"preferred_name", "favorite_color", "home_timezone", "milestone_notes",
                                               "coffee_order"}));
    // The facts keep the stored confidence; only the text is clamped.
    EXPECT_EQ(document.facts[1].confidence, 1.7);
    EXPECT_EQ(document.facts[4].confidence, -0.2);
    EXPECT_TRUE(document.rendered_at.ends_with("Z"));
    EXPECT_EQ(document.rendered_at.size(), 24u);
}

TEST(UserDocument, WithoutFactsSaysSoAndTheJsonKeepsItsKeyOrder) {
    const UserDocument empty = render_user_document({});
    EXPECT_EQ(empty.markdown,
              "# User.md\n\n" + std::string(USER_DOCUMENT_NOTE) + "\n\n" + std::string(NO_FACTS_LINE));
    EXPECT_TRUE(empty.facts.empty());

    UserDocument one = render_user_document({fact("home_timezone", "Europe/Berlin", 0.9, "2026-03-01T10:00:00.000Z")});
    one.rendered_at = "2026-03-03T00:00:00.000Z";
    EXPECT_EQ(dispatcher::to_ordered(one).dump(),
              R"({"markdown":)" + json::Ordered(one.markdown).dump() +
                  R"(,"facts":[{"key":"home_timezone","value":"Europe/Berlin","source":"ruvek","confidence":0.9,)"
                  R"("freshUntil":null,"assertionState":"active","revision":1,"updatedAt":"2026-03-01T10:00:00.000Z"}],)"
                  R"("renderedAt":"2026-03-03T00:00:00.000Z"})");
}

TEST(UserDocument, ConfidencePercentRoundsTheExactValueHalfToEven) {
    struct Case {
        double confidence;
        std::int64_t percent;
    };
    const Case cases[] = {
        {0.125, 12}, {0.875, 88}, {0.9, 90},  {1.7, 100}, {-0.2, 0},  {0.375, 38}, {0.625, 62}, {1.0, 100},
        {0.0, 0},
        // The doubles nearest these decimals lie just above or below the
        // half: multiplying in double arithmetic would land on the half.
        {0.005, 1}, {0.015, 1}, {0.025, 3},
        {std::numeric_limits<double>::denorm_min(), 0}, {std::numeric_limits<double>::infinity(), 100},
        {-std::numeric_limits<double>::infinity(), 0}, {std::nan(""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.confidence);
        EXPECT_EQ(confidence_percent(c.confidence), c.percent);
    }
}

TEST(UserDocument, GroupsByTheFirstMatchingRule) {
    struct Case {
        std::string key;
        std::string heading;
    };
    const Case cases[] = {
        {"preferred_name", "## Identity"},      {"birthday", "## Identity"},
        {"milestone_notes", "## Preferences"},  {"communication_channel", "## Preferences"},
        {"favorite_color", "## Known context"}, {"", "## Known context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const UserDocument document = render_user_document({fact(c.key, "v", 1.0, "t")});
        EXPECT_NE(document.markdown.find("\n\n" + c.heading + "\n\n- **"), std::string::npos) << document.markdown;
    }
    // A key of nothing renders an empty label.
    EXPECT_NE(render_user_document({fact("", "v", 1.0, "t")}).markdown.find("\n- **:** v\n"), std::string::npos);
}

types::MemoryRecord fact_record(std::string id, json::Value data, std::string markdown) {
    types::MemoryRecord record;
    record.memory_id = std::move(id);
    record.markdown = std::move(markdown);
    record.data = std::move(data);
    record.confidence = 0.5;
    record.revision = 3;
    record.updated_at = "2026-03-01T10:00:00.000Z";
    record.fresh_until = "2026-06-01T00:00:00.000Z";
    record.provenance.source_kind = "talix_desktop_operator";
    return record;
}

TEST(UserDocument, OnlyActiveProfileFactsWithAValueAreShown) {
    struct Case {
        std::string name;
        types::MemoryRecord record;
        std::optional<std::string> value;
        std::string source;
    };
    auto corrected = fact_record("profile_fact:color", json::Value{{"value", "blue"}}, "blue");
    corrected.assertion_state = types::MemoryAssertionState::corrected;
    auto by_origin = fact_record("profile_fact:color", json::Value::object(), "  teal\n");
    by_origin.provenance.origin_agent_id = "velmarr";
    const Case cases[] = {
        {"data value wins over markdown", fact_record("profile_fact:color", json::Value{{"value", " blue "}, {"sourceAgent", "ondova"}}, "red"),
         "blue", "ondova"},
        {"markdown when the value is no text", fact_record("profile_fact:color", json::Value{{"value", 7}}, " green "),
         "green", "talix_desktop_operator"},
        {"origin agent as source", by_origin, "teal", "velmarr"},
        // Regression: a fact stated under Memory read "Source: ruvek", as if
        // Ruvek had learnt it in a chat.
        {"stated under Memory",
         fact_record("profile_fact:color",
                     json::Value{{"value", "blue"}, {"sourceAgent", "ruvek"}, {"sourceKind", "talix_desktop_operator"}}, "blue"),
         "blue", "stated in Memory"},
        {"white space only", fact_record("profile_fact:color", json::Value{{"value", " \u00a0\n"}}, "red"), std::nullopt, ""},
        {"not active", corrected, std::nullopt, ""},
        {"another id", fact_record("agent_doc:ruvek", json::Value::object(), "x"), std::nullopt, ""},
        {"workflow preference without a rule word", fact_record("profile_fact:workflow_preference", json::Value::object(), "tabs"),
         std::nullopt, ""},
        {"workflow preference with one", fact_record("profile_fact:workflow_preference", json::Value::object(), "Always tabs"),
         "Always tabs", "talix_desktop_operator"},
        {"empty key", fact_record("profile_fact:", json::Value::object(), "x"), "x", "talix_desktop_operator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = profile_fact_from_record(c.record);
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (!got) continue;
        EXPECT_EQ(got->value, *c.value);
        EXPECT_EQ(got->source, c.source);
        EXPECT_EQ(got->key, c.record.memory_id.substr(13));
        EXPECT_EQ(got->revision, 3);
        EXPECT_EQ(got->confidence, 0.5);
        EXPECT_EQ(got->fresh_until, "2026-06-01T00:00:00.000Z");
    }
}

vault::OnboardingVaultSection section(std::string key, std::string label, std::vector<std::string> names,
                                      std::string content) {
    return vault::OnboardingVaultSection{std::move(key), std::move(label), std::move(names), std::move(content), "h"};
}

TEST(UserDocument, FallbackAppendsTheUncoveredNotesOnce) {
    const std::vector<vault::OnboardingVaultSection> both = {
        section("about_me", "About me", {"identity", "preferences"}, "  I am Ada.\n   I like tea.  "),
        section("about_business", "About business", {"business", "tools"}, "We sell maps."),
    };
    UserDocument document = render_user_document({});
    append_onboarding_vault_fallback(document, both);
    EXPECT_EQ(document.markdown, golden("user_document_fallback.md"));

    struct Case {
        std::string key;
        bool me_shown;
        bool business_shown;
    };
    const Case cases[] = {
        {"onboarding_about_me_work_style", false, true},
        {"onboarding_preferences", false, true},
        {"onboarding_tools", true, false},
        {"onboarding_about_business", true, true},  // the whole-file fact is no cover
        {"onboarding_about_me", true, true},
        {"favorite_color", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        UserDocument covered = render_user_document({fact(c.key, "v", 1.0, "t")});
        const std::string before = covered.markdown;
        append_onboarding_vault_fallback(covered, both);
        EXPECT_EQ(covered.markdown.find("### About me") != std::string::npos, c.me_shown);
        EXPECT_EQ(covered.markdown.find("### About business") != std::string::npos, c.business_shown);
        const bool any = c.me_shown || c.business_shown;
        EXPECT_EQ(covered.markdown == before, !any);
        if (any) EXPECT_EQ(covered.markdown.find(FALLBACK_HEADER), covered.markdown.rfind(FALLBACK_HEADER));
    }

    // A long note is cut to 2000 characters, closed with the ellipsis.
    UserDocument long_note = render_user_document({});
    append_onboarding_vault_fallback(long_note, {section("about_me", "About me", {"identity", "preferences"},
                                                         repeat("\u00e9", 2500))});
    EXPECT_TRUE(long_note.markdown.ends_with("### About me\n\n" + repeat("\u00e9", 1999) + "\u2026\n"));
}

TEST(PersonaDocuments, DefaultsMatchTheirGoldenTexts) {
    EXPECT_EQ(std::string(DEFAULT_RUVEK_DOCUMENT), golden("ruvek_default.md"));
    EXPECT_EQ(default_velmarr_document(), golden("velmarr_default.md"));
    EXPECT_EQ(earlier_default_velmarr_document(), golden("velmarr_earlier_default.md"));

    // The earlier text is the current one without the confusion bullet and
    // without the operating discipline section and its separating line.
    std::string derived = default_velmarr_document();
    const std::size_t bullet = derived.find("- Treat confusion");
    derived.erase(bullet, derived.find('\n', bullet) + 1 - bullet);
    const std::size_t section_start = derived.find("\n## Operating discipline\n");
    const std::size_t section_end = derived.find("\n## Runtime identity\n");
    derived.erase(section_start, section_end - section_start);
    EXPECT_EQ(derived, earlier_default_velmarr_document());
}

TEST(PersonaDocuments, MutationsCarryTheFixedFields) {
    const auto ruvek = ruvek_document_mutation("text", 4);
    EXPECT_EQ(ruvek.memory_id, "agent_doc:ruvek");
    EXPECT_EQ(ruvek.title, "Ruvek.md");
    EXPECT_EQ(ruvek.tags, (std::vector<std::string>{"agent-document", "ruvek", "identity"}));
    EXPECT_EQ(ruvek.data, (json::Value{{"canonicalKind", "context"}, {"name", "Ruvek.md"}, {"type", "agent_document"}}));
    EXPECT_EQ(ruvek.expected_revision, 4);
    EXPECT_EQ(ruvek.confidence, 1.0);
    EXPECT_EQ(ruvek.field_classification, types::MemoryFieldClassification::standard);
    const auto velmarr = velmarr_document_mutation("", 0);
    EXPECT_EQ(velmarr.memory_id, "agent_doc:velmarr");
    EXPECT_EQ(velmarr.title, "V.E.L.M.A.R.R.md");
    EXPECT_EQ(velmarr.tags, (std::vector<std::string>{"agent-document", "velmarr", "identity"}));
    EXPECT_EQ(velmarr.data["name"], "V.E.L.M.A.R.R.md");
    EXPECT_FALSE(velmarr.project_id || velmarr.thread_id || velmarr.fresh_until || velmarr.correction_of);
    EXPECT_TRUE(velmarr.links.empty());
}

TEST(ProfileFacts, KeyRule) {
    struct Case {
        std::string raw;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"  Favorite Color \t", "favorite_color"},
        {"dog-name", "dog_name"},
        {"a.b", std::nullopt},
        {"caf\u00e9", std::nullopt},
        {"a\tb", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(80, 'k'), std::string(80, 'k')},
        {std::string(81, 'k'), std::nullopt},
        {"x'; DROP TABLE memory_records; --", std::nullopt},
        {"2024_goals", "2024_goals"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto key = safe_profile_fact_key(c.raw);
        if (c.key) {
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(*key, *c.key);
        } else {
            EXPECT_EQ(key.error(), BAD_FACT_KEY);
        }
    }
}

TEST(ProfileFacts, RecordMutationAndTitleCut) {
    const auto mutation = user_profile_fact_record_mutation("favorite_color", "blue", 2, 0.75);
    EXPECT_EQ(mutation.memory_id, "profile_fact:favorite_color");
    EXPECT_EQ(mutation.title, "Favorite color: blue");
    EXPECT_EQ(mutation.markdown, "blue");
    EXPECT_EQ(mutation.tags, (std::vector<std::string>{"talix-node", "profile-fact"}));
    EXPECT_EQ(mutation.data.dump(),
              R"({"key":"favorite_color","provenance":"user_stated","rawTranscriptExcluded":true,"sourceAgent":"ruvek",)"
              R"("sourceKind":"talix_desktop_operator","type":"profile_fact","value":"blue"})");
    EXPECT_EQ(mutation.expected_revision, 2);
    EXPECT_EQ(mutation.confidence, 0.75);
    EXPECT_FALSE(mutation.tombstone);

    struct Case {
        std::string key;
        std::string value;
        std::string title;
    };
    const Case cases[] = {
        // "Note: " is 6 bytes: 72 two-byte letters end exactly at byte 150.
        {"note", repeat("\u00e9", 72), "Note: " + repeat("\u00e9", 72)},
        {"note", repeat("\u00e9", 73), "Note: " + repeat("\u00e9", 72) + "\u2026"},
        // "Notes: " is 7 bytes: byte 150 falls inside the 72nd letter.
        {"notes", repeat("\u00e9", 80), "Notes: " + repeat("\u00e9", 71) + "\u2026"},
        // Three-byte signs: 6 + 3 * 48 = 150.
        {"note", repeat("\u20ac", 49), "Note: " + repeat("\u20ac", 48) + "\u2026"},
        {"note", repeat("x", 144), "Note: " + repeat("x", 144)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const auto cut = user_profile_fact_record_mutation(c.key, c.value, 0, 1.0);
        EXPECT_EQ(cut.title, c.title);
        EXPECT_EQ(cut.markdown, c.value);
        EXPECT_EQ(cut.data["value"], c.value);
    }
}

TEST(OnboardingFacts, HeadingSlugs) {
    struct Case {
        std::string heading;
        std::string slug;
    };
    const Case cases[] = {
        {"Work Style & Tone!", "work_style_tone"},
        {"  --  2024 goals", "2024_goals"},
        {"\u00dcber", "ber"},
        {"", crypto::sha256_hex("").substr(0, 8)},
        {"!!!", crypto::sha256_hex("!!!").substr(0, 8)},
        {"\u00c4\u00d6\u00dc", crypto::sha256_hex("\u00c4\u00d6\u00dc").substr(0, 8)},
        {"snake_case_heading", "snake_case_heading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading);
        EXPECT_EQ(heading_slug(c.heading), c.slug);
    }
}

TEST(OnboardingFacts, ALongHeadingStillMakesAKeyTheRuleAccepts) {
    const std::string heading = repeat("Long heading words ", 6);
    for (const std::string file_key : {"about_me", "about_business"}) {
        SCOPED_TRACE(file_key);
        const std::string slug = promoted_section_slug(heading, file_key);
        const std::string key = "onboarding_" + file_key + "_" + slug;
        EXPECT_LE(key.size(), 64u);
        EXPECT_GE(key.size(), 59u);
        // Node memory files it under the same key.
        EXPECT_EQ(*stable_profile_fact_key("profile_fact:" + key), key);
        ASSERT_TRUE(safe_profile_fact_key(key)) << key;
        EXPECT_EQ(*safe_profile_fact_key(key), key);
        EXPECT_TRUE(slug.ends_with("_" + crypto::sha256_hex(heading).substr(0, 8)));
        EXPECT_TRUE(slug.starts_with("long_heading_words_long"));
        // A heading that fits keeps its plain slug.
        EXPECT_EQ(promoted_section_slug("Work style", file_key), "work_style");
    }
    // Two long headings that share their first words still get two keys.
    EXPECT_NE(promoted_section_slug(heading + "one", "about_me"), promoted_section_slug(heading + "two", "about_me"));
}

TEST(OnboardingFacts, SectionsOfANote) {
    const auto candidates = promotion_candidates(
        "Intro line\n## Work style\r\nShort answers.\n## Tools\n\n  \n## Work Style\n  Long answers.\n### Detail\nMore\n"
        "   ## Goals\nShip it.",
        "about_me");
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].memory_id, "profile_fact:onboarding_about_me_work_style");
    EXPECT_EQ(candidates[0].body, "Long answers.\n### Detail\nMore");
    EXPECT_EQ(candidates[0].hash, crypto::sha256_hex("Long answers.\n### Detail\nMore"));
    EXPECT_EQ(candidates[1].memory_id, "profile_fact:onboarding_about_me_goals");
    EXPECT_EQ(candidates[1].body, "Ship it.");
    EXPECT_TRUE(promotion_candidates("No headings at all\n#Not one\n##Nor this", "about_me").empty());
}

TEST(OnboardingFacts, AnswerTextRule) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t max;
        std::string out;
        bool cut;
    };
    const Case cases[] = {
        {"exactly the limit", "abcde", 5, "abcde", false},
        {"one more", "abcdef", 5, "abcd\u2026", true},
        {"paragraph break", "One two.\n\nThree four five six", 20, "One two.\u2026", true},
        {"sentence end", "One two. Three four five six", 15, "One two.\u2026", true},
        {"word end", "One two three four", 12, "One two\u2026", true},
        {"one long word", "abcdefghijklmnop", 6, "abcde\u2026", true},
        {"limit one", "abc", 1, "a", true},
        {"limit zero", "abc", 0, "", true},
        {"four line feeds", "a\n\n\n\nb", 100, "a\n\nb", false},
        {"a line of spaces", "a\n   \nb", 100, "a\n\nb", false},
        {"indentation", "a\n    b\n\tc", 100, "a\nb\nc", false},
        {"runs of spaces", "a  \t b", 100, "a b", false},
        {"signed address", "see https://x.example/f?sig=abc now", 100, "see [REDACTED_URL] now", false},
        {"blank", " \n\t ", 100, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OnboardingText got = onboarding_fact_text(c.text, c.max);
        EXPECT_EQ(got.text, c.out);
        EXPECT_EQ(got.cut, c.cut);
    }
}

TEST(OnboardingFacts, StableKeyOfAFactId) {
    EXPECT_EQ(*stable_profile_fact_key("profile_fact:favorite_color"), "favorite_color");
    EXPECT_EQ(*stable_profile_fact_key("agent_doc:ruvek"), std::nullopt);
    EXPECT_EQ(stable_profile_fact_key("profile_fact:Favorite Color").error(), NON_CANONICAL_FACT_KEY);
    EXPECT_EQ(stable_profile_fact_key("profile_fact:").error(), NON_CANONICAL_FACT_KEY);
}

TEST(OnboardingFacts, InputsReadTheObjectAndTheArrayForm) {
    const auto object = dispatcher::read_value<OnboardingProfileFactInput>(
        json::Value{{"key", "onboarding_identity"}, {"value", "Ada"}, {"source", "interview"}});
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, (OnboardingProfileFactInput{"onboarding_identity", "Ada", "interview"}));
    const auto array = dispatcher::read_value<OnboardingProfileFactInput>(json::Value{"k", "v", "s"});
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->source, "s");
    EXPECT_FALSE(dispatcher::read_value<OnboardingProfileFactInput>(
        json::Value{{"key", "k"}, {"value", "v"}, {"source", "s"}, {"extra", 1}}));
    EXPECT_FALSE(dispatcher::read_value<OnboardingProfileFactInput>(json::Value{"k", "v"}));
}

}  // namespace documents_test
}  // namespace talix::memory::documents
