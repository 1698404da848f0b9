// How texts are cut into passages (paragraphs packed to a target, long ones
// cut at sentence ends, pages and headings never crossed) and how the
// ranked lists of several sources are fused.
#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"
#include "knowledge/passages.h"
#include "knowledge/source.h"

namespace talix::knowledge {
namespace passages_test {

std::vector<std::string> texts(std::string_view text, const std::vector<std::size_t>& pages = {}) {
    std::vector<std::string> out;
    for (const PassageSpan& span : split_passages(text, pages)) out.emplace_back(text.substr(span.offset, span.length));
    return out;
}

std::string words(std::size_t bytes, char letter) {
    std::string out;
    while (out.size() + 5 <= bytes) out += std::string(4, letter) + ' ';
    out.resize(bytes, letter);
    if (out.back() == ' ') out.back() = letter;
    return out;
}

TEST(KnowledgePassages, ParagraphsArePackedUpToTheTarget) {
    const std::string a = words(500, 'a'), b = words(500, 'b'), c = words(500, 'c');
    const std::string text = "\n\n" + a + "\n\n" + b + "\n  \n" + c + "\n\n\n";
    const auto got = texts(text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], a + "\n\n" + b);  // 1,002 bytes: within the target
    EXPECT_EQ(got[1], c);
    EXPECT_TRUE(split_passages("").empty());
    EXPECT_TRUE(split_passages(" \n\t\n\n").empty());
}

TEST(KnowledgePassages, LongParagraphsAreCutAtSentencesThenSpacesThenCharacters) {
    std::string sentences;
    while (sentences.size() < 4500) sentences += "The lake house has a red door and a dock. ";
    for (const std::string& piece : texts(sentences)) {
        SCOPED_TRACE(piece.substr(0, 40));
        EXPECT_LE(piece.size(), PASSAGE_MAX_BYTES);
        EXPECT_EQ(piece.back(), '.');
        EXPECT_EQ(piece.rfind("The", 0), 0u);
    }

    const std::string spaced = words(4100, 'x');
    std::string joined;
    for (const std::string& piece : texts(spaced)) {
        EXPECT_LE(piece.size(), PASSAGE_MAX_BYTES);
        EXPECT_NE(piece.back(), ' ');
        joined += (joined.empty() ? "" : " ") + piece;
    }
    EXPECT_EQ(joined, spaced);

    // No space at all: cut between characters, never inside one.
    std::string runes;
    while (runes.size() < 5000) runes += "\xc3\xa9\xe2\x82\xac";  // é€
    std::string whole;
    for (const std::string& piece : texts(runes)) {
        EXPECT_LE(piece.size(), PASSAGE_MAX_BYTES);
        EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80u);
        whole += piece;
    }
    EXPECT_EQ(whole, runes);
}

TEST(KnowledgePassages, PagesAndHeadingsAreNeverCrossed) {
    const std::string text = "intro line\n# Boats\nthe canoe is blue\n\n## Dock  ##\nrepaint it\n";
    const auto spans = split_passages(text);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(text.substr(spans[0].offset, spans[0].length), "intro line");
    EXPECT_EQ(spans[0].heading, "");
    EXPECT_EQ(text.substr(spans[1].offset, spans[1].length), "# Boats\nthe canoe is blue");
    EXPECT_EQ(spans[1].heading, "Boats");
    EXPECT_EQ(spans[2].heading, "Dock");
    EXPECT_FALSE(spans[2].page.has_value());
    EXPECT_EQ(split_passages(text, {}, false).size(), 1u);  // a script's comments are no headings

    // Page two starts mid-paragraph; the heading carries over the page.
    const std::string paged = "# Manual\nfirst page text\nand more";
    const std::size_t second = paged.find("and more");
    const auto on_pages = split_passages(paged, {0, second});
    ASSERT_EQ(on_pages.size(), 2u);
    EXPECT_EQ(on_pages[0].page, 1u);
    EXPECT_EQ(on_pages[1].page, 2u);
    EXPECT_EQ(paged.substr(on_pages[1].offset, on_pages[1].length), "and more");
    EXPECT_EQ(on_pages[1].heading, "Manual");

    // Pages past the end of the text or out of order give no passage and no fault.
    EXPECT_EQ(split_passages("only text", {0, 400, 2}).size(), 1u);
}

Passage passage(SourceKind kind, std::string id, std::uint64_t offset = 0) {
    Passage p;
    p.kind = kind;
    p.source_id = std::move(id);
    p.offset = offset;
    return p;
}

TEST(KnowledgeFusion, PassagesInSeveralListsRiseAndTiesKeepTheirOrder) {
    const std::vector<std::vector<Passage>> lists = {
        {passage(SourceKind::note, "n1"), passage(SourceKind::file, "f/a.md"), passage(SourceKind::note, "n2")},
        {passage(SourceKind::file, "f/b.md"), passage(SourceKind::note, "n2"), passage(SourceKind::file, "f/a.md", 9)},
    };
    const auto fused = fuse_by_rank(lists, 10);
    std::vector<std::string> order;
    for (const Passage& p : fused) order.push_back(p.source_id + "@" + std::to_string(p.offset));
    // n2 is third and second: 1/63 + 1/62 beats any single first place (1/61).
    const std::vector<std::string> expected = {"n2@0", "n1@0", "f/b.md@0", "f/a.md@0", "f/a.md@9"};
    EXPECT_EQ(order, expected);
    EXPECT_NEAR(fused[0].score, 1.0 / 63 + 1.0 / 62, 1e-12);
    EXPECT_EQ(fuse_by_rank(lists, 2).size(), 2u);
    EXPECT_TRUE(fuse_by_rank({}, 5).empty());
    // The same id of another kind is another passage.
    EXPECT_EQ(fuse_by_rank({{passage(SourceKind::note, "x")}, {passage(SourceKind::file, "x")}}, 5).size(), 2u);
}

TEST(KnowledgeDistinctSources, EachSourcesBestComesFirstThenTheRestInRankOrder) {
    const auto f = [](std::string id, std::uint64_t offset) { return passage(SourceKind::file, std::move(id), offset); };
    const struct {
        const char* what;
        std::vector<Passage> ranked;
        std::size_t limit;
        std::vector<std::string> expected;
    } cases[] = {
        {"one long file crowds out nothing",
         {f("a", 0), f("a", 1), f("a", 2), f("b", 0), f("a", 3), f("c", 0)},
         4,
         {"a@0", "b@0", "c@0", "a@1"}},
        {"one source alone keeps its order", {f("a", 5), f("a", 1), f("a", 9)}, 2, {"a@5", "a@1"}},
        {"fewer than asked: all of them", {f("a", 0), f("a", 1), f("b", 0)}, 8, {"a@0", "b@0", "a@1"}},
        {"more sources than asked: the best of each, in rank order",
         {f("a", 0), f("b", 0), f("b", 1), f("c", 0)},
         2,
         {"a@0", "b@0"}},
        {"the same id of another kind is another source",
         {f("x", 0), f("x", 1), passage(SourceKind::note, "x", 0)},
         2,
         {"x@0", "x@0"}},
        {"nothing asked", {f("a", 0)}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> order;
        for (const Passage& p : distinct_sources_first(c.ranked, c.limit))
            order.push_back(p.source_id + "@" + std::to_string(p.offset));
        EXPECT_EQ(order, c.expected);
    }
}

TEST(KnowledgeSourceKinds, NamesGoBothWays) {
    for (SourceKind kind : {SourceKind::note, SourceKind::file, SourceKind::attachment})
        EXPECT_EQ(source_kind_from_name(source_kind_name(kind)), kind);
    EXPECT_FALSE(source_kind_from_name("folder").has_value());
}

TEST(KnowledgePassages, ATextsTitleIsWhatItSaysItIs) {
    const std::string manual =
        "TAR(1)              GNU TAR Manual              TAR(1)\n\nNAME\n       tar - an archiving utility\n\n"
        "SYNOPSIS\n       tar [OPTION...] [FILE]...\n";
    std::string many_lines;
    while (many_lines.size() < 5000) many_lines += "a line of a long first paragraph\n";
    const struct {
        std::string text;
        bool markdown;
        std::string title;
    } cases[] = {
        {"# The lake house\n\nThe key hangs in the shed.\n", true, "The lake house"},
        {"Some words first.\n\n## Later part\n\nMore.\n", true, "Later part"},
        {manual, false, "tar - an archiving utility"},
        {"Ccache - a fast compiler cache\n==============================\n\nText.\n", false,
         "Ccache - a fast compiler cache"},
        {"\n\n  Release notes  \n\nFixed the dock.\n", false, "Release notes"},
        // A paragraph's first line is no title, nor is a one-line text.
        {"The walrus swam past\nthe pier at noon.\n", false, ""},
        {"Once, a walrus swam past the pier.\n", false, ""},
        // A "#" line of a script is no heading.
        {"# set up the build\nmake all\n", false, ""},
        {"", false, ""},
        {" \n\t\n", true, ""},
        // Looked for near the start only.
        {many_lines + "\n# Far down\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(text_title(c.text, c.markdown), c.title);
    }
    // A long title is cut between characters, within the bound.
    std::string long_line;
    while (long_line.size() < 3 * TITLE_MAX_BYTES) long_line += "\xc3\xa9t\xc3\xa9 ";
    const std::string title = text_title("# " + long_line + "\n", true);
    EXPECT_LE(title.size(), TITLE_MAX_BYTES);
    EXPECT_GT(title.size(), TITLE_MAX_BYTES - 6);
    EXPECT_EQ(long_line.rfind(title, 0), 0u);
    EXPECT_TRUE(unicode::is_valid_utf8(title)) << "cut inside a character";
}

}  // namespace passages_test
}  // namespace talix::knowledge
