// The note parsing rules, the keys and paths backlinks compare, the backlink
// computation and Markdown redaction, on texts that show each rule's edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ids.h"
#include "memory/vault/note_parsing.h"

namespace talix::memory::vault {
namespace note_parsing_test {

using List = std::vector<std::string>;

TEST(NoteParsing, TagsLinksAttachmentsAndRefsFollowTheirScans) {
    struct Case {
        const char* text;
        List tags, links, attachments, projects, agents;
    };
    const std::vector<Case> cases = {
        {"(#Idea), #2025 #a/b ## #\xC3\xA9\xC3\xA9n C# #Idea #idea", {"Idea", "2025", "idea"}, {}, {}, {}, {}},
        {"[[Plan|first]] and [[Plan|second]] [[ Plan#Goals | goals ]] [[]]", {}, {"Plan", "Plan#Goals"}, {}, {}, {}},
        {"[[a]] then [[unclosed", {}, {"a"}, {}, {}, {}},
        {"![[diagram.png]] ![[ x.png | 50 ]]", {}, {"diagram.png", "x.png"}, {"diagram.png", "x.png | 50"}, {}, {}},
        {"See ![chart](img/a.png) and [doc](b.md)", {}, {}, {"img/a.png"}, {}, {}},
        {"Hello!](x) ![t](pic.png \"T\")", {}, {}, {"x", "pic.png \"T\""}, {}, {}},
        {"Project:Alpha. (project=web/site); projects:Beta project: alpha", {}, {}, {}, {"alpha", "web/site", "beta"}, {}},
        // Only ASCII survives at the ends of a reference: "Éve" loses its "É".
        {"agents:ops,dev Agent=Bob agent:\xC3\x89ve", {}, {}, {}, {}, {"ops,dev", "bob", "ve"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_markdown_tags(c.text), c.tags);
        EXPECT_EQ(extract_wiki_links(c.text), c.links);
        EXPECT_EQ(extract_attachments(c.text), c.attachments);
        EXPECT_EQ(extract_named_refs(c.text, PROJECT_PREFIXES), c.projects);
        EXPECT_EQ(extract_named_refs(c.text, AGENT_PREFIXES), c.agents);
    }
}

TEST(NoteParsing, TitleFrontMatterAndLines) {
    struct Case {
        const char* text;
        const char* relative_path;
        const char* title;
        List frontmatter;
    };
    const std::vector<Case> cases = {
        {"", "dir/My Plan.md", "My Plan", {}},
        {"---\r\n# In Front\r\ntitle: x\r\n\r\ntitle: x\r\n---\r\n# Later\r\n", "a.md", "In Front",
         {"# In Front", "title: x", "title: x"}},
        {"\n---\nkey: v\n", "a.md", "a", {}},
        {"--- \n  a: 1  \n", ".plan", ".plan", {"a: 1"}},
        {"## Sub\n#tag\n#\n#   \n  #  Real title  \n", "x.y.md", "Real title", {}},
        {"no heading", "folder/", "folder", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(memory_note_title(c.text, c.relative_path), c.title);
        EXPECT_EQ(extract_frontmatter_lines(c.text), c.frontmatter);
    }
    EXPECT_EQ(text_lines("a\r\n\nb\r\r\nc"), (std::vector<std::string_view>{"a", "", "b\r", "c"}));
    EXPECT_TRUE(text_lines("").empty());
    EXPECT_EQ(file_stem_of("bad\xFF.md"), "bad\xEF\xBF\xBD");
}

TEST(NoteParsing, EntryOfANote) {
    const MemoryNote note = memory_note_from_content("/v/Projects/My Plan.md", "Projects/My Plan.md",
                                                     "# Plan\n#x [[Other]] project:a agent:b", "vault");
    EXPECT_EQ(note.id, "note-projects-my-plan-md");
    EXPECT_EQ(note.title, "Plan");
    EXPECT_EQ(note.hash, sha256_hex("# Plan\n#x [[Other]] project:a agent:b"));
    EXPECT_EQ(note.tags, List{"x"});
    EXPECT_EQ(note.links, List{"Other"});
    EXPECT_EQ(note.project_refs, List{"a"});
    EXPECT_EQ(note.agent_refs, List{"b"});
    EXPECT_TRUE(note.backlinks.empty());
    EXPECT_EQ(note.source, "vault");
    EXPECT_EQ(memory_note_from_content("/v/e.md", "e.md", "", "vault").hash,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NoteParsing, KeysAndRelativePaths) {
    EXPECT_EQ(normalize_memory_key("Projects/Alpha Plan.md"), "projects alpha plan");
    EXPECT_EQ(normalize_memory_key(" alpha-plan.markdown.md.md "), "alpha plan");
    // ".md" comes off first, so one left under ".markdown" stays.
    EXPECT_EQ(normalize_memory_key("plan.md.markdown"), "plan md");
    EXPECT_EQ(normalize_memory_key("\xC3\x84rger \xE2\x80\x94 Plan"), "rger plan");
    EXPECT_EQ(normalize_memory_key("***"), "");
    EXPECT_EQ(relative_memory_path("/srv/vault/a/b.md", "/srv/vault//"), "a/b.md");
    EXPECT_EQ(relative_memory_path("/srv/vault2/a.md", "/srv/vault"), "/srv/vault2/a.md");
    EXPECT_EQ(relative_memory_path("C:\\v\\a.md", "C:\\v\\"), "a.md");
}

MemoryNote note_at(const std::string& relative, const std::string& content) {
    return memory_note_from_content("/v/" + relative, relative, content, "vault");
}

TEST(NoteBacklinks, LinksMatchStemTitleOrPathOncePerSource) {
    std::vector<MemoryNote> notes = {
        note_at("projects/alpha-plan.md", "# Alpha\n[[alpha-plan]]"),
        note_at("a.md", "[[Alpha Plan]] [[Alpha Plan]] [[projects/alpha-plan]]"),
        note_at("b.md", "[[Alpha Plan#Goals]]"),
        note_at("c.md", "[[ALPHA]]"),
        note_at("d.md", "[[Projects/Alpha Plan.md]]"),
        note_at("\xE2\x80\x94.md", "# \xE2\x80\x94"),
        note_at("e.md", "[[***]]"),
    };
    compute_memory_backlinks(notes);
    // The note's own link never makes it its own backlink; the title key
    // "alpha" and the path key "projects alpha plan" match too.
    EXPECT_EQ(notes[0].backlinks, (List{"a.md", "c.md", "d.md"}));
    EXPECT_TRUE(notes[1].backlinks.empty());
    // Empty keys match links whose key is empty.
    EXPECT_EQ(notes[5].backlinks, List{"e.md"});
}

TEST(NoteBacklinks, AgreesWithTheDirectComparisonOnAMixedVault) {
    std::vector<MemoryNote> notes;
    for (int i = 0; i < 60; ++i) {
        std::string content = "# Note " + std::to_string(i % 7) + "\n";
        for (int j = 0; j < 5; ++j) content += "[[n" + std::to_string((i * 7 + j * 3) % 60) + "]] ";
        if (i % 5 == 0) content += "[[Note 3]]";
        notes.push_back(note_at("d" + std::to_string(i % 4) + "/n" + std::to_string(i) + ".md", content));
    }
    std::vector<MemoryNote> expected = notes;
    // The plain pairwise rule, note by note.
    for (MemoryNote& target : expected) {
        const List keys = {normalize_memory_key(file_stem_of(target.relative_path)), normalize_memory_key(target.title),
                           normalize_memory_key(target.relative_path)};
        List found;
        for (const MemoryNote& source : notes) {
            if (source.path == target.path) continue;
            for (const std::string& link : source.links) {
                const std::string key = normalize_memory_key(file_stem_of(link));
                if (std::ranges::find(keys, key) != keys.end()) {
                    if (std::ranges::find(found, source.relative_path) == found.end())
                        found.push_back(source.relative_path);
                    break;
                }
            }
        }
        target.backlinks = found;
    }
    compute_memory_backlinks(notes);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(notes[i].relative_path);
        EXPECT_EQ(notes[i].backlinks, expected[i].backlinks);
    }
}

TEST(NoteRedaction, ReplacesCredentialLinesAndJoinsWithLineFeeds) {
    const std::string text =
        "keep me\r\n"
        "PassWord: hunter2\n"
        "passwords are long\n"
        "Authorization: BEARER abc\n"
        "  sk-abcdef\n"
        "ghp_token\n"
        "xoxb-1\n"
        "aaaaaaaaaaaa.bbbbbbbbbbbb.cccccccccccc\n"
        "the System Prompt says\n"
        "fine\n";
    EXPECT_EQ(sanitize_markdown(text),
              "keep me\n[redacted]\npasswords are long\n[redacted]\n[redacted]\n[redacted]\n[redacted]\n[redacted]\n"
              "[redacted]\nfine");
}

}  // namespace note_parsing_test
}  // namespace talix::memory::vault
