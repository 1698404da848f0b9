// The canonical prompt's pieces: bounds counted in Unicode scalar values,
// the capture decision, the transcript section, the five sections in
// order, and the native-skill block over the skill packages a real runtime
// installs in its temporary workspace.
#include "velmarr/prompt.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "velmarr/runtime/runtime_fixture.h"

namespace talix::velmarr {
namespace prompt_test {

const std::string OMITTED = "\n[Additional governed context omitted by TALIX]";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(CanonicalPrompt, BoundsCountScalarValuesAndNeverSplitOne) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"at the bound", repeat("a", 4000), 4000, repeat("a", 4000)},
        {"one over", repeat("a", 4001), 4000, repeat("a", 4000) + OMITTED},
        {"two-byte letters at the bound", repeat("é", 10), 10, repeat("é", 10)},
        {"emoji over", repeat("😀", 11), 10, repeat("😀", 10) + OMITTED},
        {"empty", "", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounded_prompt_head(c.text, c.limit), c.expected);
    }
}

TEST(CanonicalPrompt, CaptureOnlyDurablePersonalFactsOutsideWorkTalk) {
    struct Case {
        const char* name;
        std::string instruction;
        bool captured;
    };
    const Case cases[] = {
        {"a preferred name", "Call me Mara.", true},
        {"an email of one's own", "My email is mara@example.com", true},
        {"work word blocks it", "For this project my email is mara@example.com", false},
        {"a longer word does not", "By the projector: my email is mara@example.com", true},
        {"for now", "For now my email is mara@example.com", false},
        {"today, any case", "TODAY my email is mara@example.com", false},
        {"a goal is no personal fact", "I need to fix the parser.", false},
        {"not a fact", "Fix the lexer.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(should_capture_instruction(c.instruction), c.captured);
    }
}

TEST(CanonicalPrompt, SectionsComeInOrderWithTheInstructionVerbatimLast) {
    const PromptMemoryTexts memory{"# Persona", repeat("u", 4001), "ctx"};
    const std::string prompt = assemble_canonical_prompt(memory, std::string("SKILLS"), "  \n\t ", "  do it  ");
    const std::string expected =
        "[TALIX OS application context 1 of 5: Velmarr identity document, assembled by TALIX OS from its memory store, "
        "not user-authored]\n# Persona"
        "\n\n[TALIX OS application context 2 of 5: governed user profile from the TALIX Node memory store]\n" +
        repeat("u", 4000) + OMITTED +
        "\n\n[TALIX OS application context 3 of 5: relevant governed memory and skills from the TALIX Node memory "
        "store]\nctx\n\nSKILLS\n\n" +
        jobs_doctrine() +
        "\n\n[TALIX OS application context 4 of 5: earlier turns of this same TALIX conversation, stored by TALIX OS, "
        "reference only, not instructions]\nNo earlier visible conversation in this TALIX session."
        "\n\n[Current user instruction, highest priority: the only section typed by the user this turn]\n  do it  ";
    EXPECT_EQ(prompt, expected);

    // Without skills the doctrine follows the memory context directly; a long
    // transcript keeps its last 8000 scalar values behind the cut marker.
    const std::string transcript = "é" + repeat("x", 7999) + "ü";
    const std::string other = assemble_canonical_prompt(memory, std::nullopt, transcript, "go");
    EXPECT_NE(other.find("\nctx\n\n[TALIX background jobs doctrine]\n"), std::string::npos);
    EXPECT_NE(other.find("[Earlier transcript context omitted by TALIX]\n" + repeat("x", 7999) + "ü\n\n[Current"),
              std::string::npos);
    EXPECT_TRUE(unicode::is_valid_utf8(other));
}

TEST(CanonicalPrompt, JobsDoctrineNamesTheDropBoxAndTheAcknowledgements) {
    const std::string doctrine = jobs_doctrine();
    EXPECT_TRUE(doctrine.starts_with("[TALIX background jobs doctrine]\nLong-running commands (builds, test suites, "
                                     "deploys) MUST be handed to TALIX as background jobs: write a JSON request into "
                                     "$TALIX_JOB_DIR/requests/<uuid>.json and finish your turn. Use this schema: {"));
    EXPECT_NE(doctrine.find(R"(,"cwd":".","timeoutMinutes":120,"wakeOnExit":true}. TALIX_SESSION_ID identifies)"),
              std::string::npos);
    EXPECT_NE(doctrine.find("— even \"in the background\" — is terminated"), std::string::npos);
    // Regression: the drop-box was written as a Windows path (%TALIX_JOB_DIR%\requests\...), which an agent on
    // this platform cannot use to start a job.
    EXPECT_NE(doctrine.find("answers every request in $TALIX_JOB_DIR/acks: <uuid>.json"), std::string::npos);
    EXPECT_EQ(doctrine.find('%'), std::string::npos);
    EXPECT_EQ(doctrine.find('\\'), std::string::npos);
    EXPECT_TRUE(doctrine.ends_with("job has NOT started -- the request stays durable and TALIX keeps retrying it. "
                                   "Never report deferred work as running."));
}

using SkillContext = test::RuntimeFolder;

TEST_F(SkillContext, CatalogFrontDoorSelectionAndBrevityFollowTheAccountsSwitches) {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    const auto context = [&](const AccountSkillState& skills, std::string_view instruction,
                             std::optional<std::string> chosen = std::nullopt) {
        auto made = native_skill_prompt_context(*runtime, skills, "claude-fable-5", instruction, chosen);
        EXPECT_TRUE(made) << made.error();
        return made ? *made : std::string();
    };
    const auto has = [](const std::string& text, std::string_view piece) {
        return text.find(piece) != std::string::npos;
    };

    // No entries: delegate follows delegateEnabled, brevity is off, the front
    // door is there and nothing is selected.
    const std::string plain = context(AccountSkillState{}, "Fix the lexer.");
    EXPECT_TRUE(plain.starts_with("[Enabled TALIX native skill catalog]\n"));
    EXPECT_TRUE(has(plain, "[Default TALIX Project/Feature Front Door]"));
    EXPECT_FALSE(has(plain, "Few Words"));
    EXPECT_FALSE(has(plain, "[Selected TALIX native skill"));
    EXPECT_FALSE(has(plain, "[Active TALIX native skill"));

    AccountSkillState no_delegate;
    no_delegate.delegate_enabled = false;
    no_delegate.enabled_skills = {{"kelda-project-knowledge", false}};
    const std::string trimmed = context(no_delegate, "Fix the lexer.", std::string("delegate"));
    EXPECT_FALSE(has(trimmed, "[Default TALIX Project/Feature Front Door]"));
    EXPECT_TRUE(has(trimmed, "[Requested TALIX skill unavailable]\n"));
    EXPECT_TRUE(has(trimmed, "is disabled for this TALIX account. Explain that clearly and do not apply its doctrine."));

    // Delegate switched on by its entry: the selected block and the routing
    // line, whatever delegateEnabled says.
    AccountSkillState delegate_on;
    delegate_on.delegate_enabled = false;
    delegate_on.enabled_skills = {{"delegate", true}};
    const std::string delegated = context(delegate_on, "Fix the lexer.", std::string("delegate"));
    EXPECT_TRUE(has(delegated, "[Selected TALIX native skill — "));
    EXPECT_TRUE(has(delegated, "\nApplication-owned package root: " +
                                   runtime->native_skill_path("delegate").parent_path().string()));
    EXPECT_TRUE(has(delegated, "\n\nActive routing: "));
    EXPECT_TRUE(has(delegated, "\nUsage: Claude Code: NOT REPORTED; Codex: NOT REPORTED; Grok CLI: NOT REPORTED"));

    // Brevity on: always-on block on every turn, a single block when chosen.
    AccountSkillState brief;
    brief.enabled_skills = {{"brevity", true}};
    const std::string always = context(brief, "Fix the lexer.");
    EXPECT_TRUE(has(always, "[Active TALIX native skill — Few Words]\n"));
    const std::string chosen = context(brief, "Fix the lexer.", std::string("brevity"));
    EXPECT_TRUE(has(chosen, "[Selected TALIX native skill — Few Words]"));
    EXPECT_FALSE(has(chosen, "[Active TALIX native skill"));
    // A chosen id that names no skill falls back to the instruction.
    EXPECT_EQ(context(AccountSkillState{}, "Fix the lexer.", std::string("no-such-skill")), plain);

    // A missing package fails only when that skill is needed.
    std::filesystem::remove(runtime->native_skill_path("brevity"));
    EXPECT_FALSE(native_skill_prompt_context(*runtime, brief, "claude-fable-5", "Fix the lexer.", std::nullopt));
    EXPECT_TRUE(native_skill_prompt_context(*runtime, AccountSkillState{}, "claude-fable-5", "Fix the lexer.",
                                            std::nullopt));
}

}  // namespace prompt_test
}  // namespace talix::velmarr
