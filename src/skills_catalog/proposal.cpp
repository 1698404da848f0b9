#include "skills_catalog/proposal.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/unicode.h"
#include "skills_catalog/content.h"

namespace talix::skills_catalog {
namespace {

constexpr std::string_view UNSUPPORTED_FRONT_MATTER = "invalid_catalog_request: unsupported YAML front matter";
constexpr std::string_view UNTERMINATED_FRONT_MATTER = "invalid_catalog_request: unterminated YAML front matter";
constexpr std::size_t FRONT_MATTER_LINES = 80;
constexpr std::array<std::string_view, 5> DEFAULT_RUNTIMES = {"claude", "codex", "grok", "cursor", "dizido"};
constexpr std::array<std::string_view, 5> TEXT_MEMBERS = {"content", "body", "skill", "text", "markdown"};
constexpr std::array<std::string_view, 12> READ_MEMBERS = {"name",     "description", "content", "body",
                                                           "skill",    "text",        "markdown", "version",
                                                           "title",    "trigger",     "targetRuntimes", "author"};

std::vector<std::string_view> proposal_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto feed = text.find('\n', start);
        auto line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return lines;
}

bool proposal_indented(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// A JSON string as the catalog's writers escape it.
std::string proposal_json_string(std::string_view text) {
    std::string out;
    (void)json::append_string_literal(out, text);
    return out;
}

const std::string* proposal_text_member(const json::Value& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

std::optional<std::string> proposal_non_blank(const json::Value& object, std::string_view key) {
    const auto* text = proposal_text_member(object, key);
    if (text == nullptr || unicode::is_blank(*text)) return std::nullopt;
    return *text;
}

Result<SkillSubmission> proposal_canonical(const json::Value& manifest, const json::Value& request,
                                           std::string_view agent_id, std::string_view key_label) {
    json::Value shaped = json::Value::object();
    shaped["manifest"] = manifest;
    const auto files = request.find("files");
    shaped["files"] = files == request.end() ? json::Value(nullptr) : *files;
    auto read = read_record_value<SkillSubmission>(shaped);
    if (!read) return fail("invalid_catalog_request: canonical skill package is invalid");
    SkillSubmission submission = std::move(*read);
    SkillManifest& m = submission.manifest;
    json::Value origin = json::Value::object();
    origin["sourceKind"] = m.source_kind;
    origin["sourceUrl"] = m.source_url ? json::Value(*m.source_url) : json::Value(nullptr);
    origin["pinnedCommit"] = m.pinned_commit ? json::Value(*m.pinned_commit) : json::Value(nullptr);
    json::Value evidence = json::Value::object();
    evidence["agentId"] = std::string(agent_id);
    evidence["claimedAuthor"] = m.author;
    evidence["claimedOrigin"] = std::move(origin);
    evidence["submittedEvidence"] = m.review_evidence;
    m.author = std::string(key_label);
    m.source_kind = "agent";
    m.source_url.reset();
    m.pinned_commit.reset();
    m.review_evidence = std::move(evidence);
    return submission;
}

}  // namespace

Result<FrontMatter> read_front_matter(std::string_view text) {
    FrontMatter out;
    const auto lines = proposal_lines(text);
    if (lines.empty() || lines.front() != "---") return out;
    std::size_t at = 1;
    std::size_t counted = 0;
    while (true) {
        if (at >= lines.size() || counted >= FRONT_MATTER_LINES) return fail(std::string(UNTERMINATED_FRONT_MATTER));
        const std::string_view line = lines[at++];
        ++counted;
        const auto trimmed = unicode::trim_whitespace(line);
        if (trimmed == "---") return out;
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return fail(std::string(UNSUPPORTED_FRONT_MATTER));
        const auto key = unicode::trim_whitespace(line.substr(0, colon));
        std::optional<std::string>* slot = key == "name"          ? &out.name
                                           : key == "title"       ? &out.title
                                           : key == "description" ? &out.description
                                                                  : nullptr;
        if (slot == nullptr) continue;
        const auto value = unicode::trim_whitespace(line.substr(colon + 1));
        if (value == "|" || value == ">") {
            std::string joined;
            bool any = false;
            while (at < lines.size() && proposal_indented(lines[at])) {
                if (any) joined.push_back(value == "|" ? '\n' : ' ');
                joined.append(unicode::trim_whitespace(lines[at]));
                any = true;
                ++at;
            }
            if (any) *slot = std::move(joined);
            continue;
        }
        static constexpr std::string_view REFUSED_FIRST = "!#&*>[{|";
        if ((!value.empty() && REFUSED_FIRST.find(value.front()) != std::string_view::npos) || value == "null" ||
            value == "~") {
            return fail(std::string(UNSUPPORTED_FRONT_MATTER));
        }
        std::string_view unquoted = value;
        while (!unquoted.empty() && (unquoted.front() == '"' || unquoted.front() == '\'')) unquoted.remove_prefix(1);
        while (!unquoted.empty() && (unquoted.back() == '"' || unquoted.back() == '\'')) unquoted.remove_suffix(1);
        if (!unquoted.empty()) *slot = std::string(unquoted);
    }
}

std::string derive_skill_id(std::string_view name) {
    std::string id;
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            id.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            id.push_back(c);
        } else if (!id.empty() && id.back() != '-') {
            // Every byte of a non-ASCII character lands here; the check above
            // keeps them to one "-".
            id.push_back('-');
        }
    }
    while (!id.empty() && id.back() == '-') id.pop_back();
    return id;
}

std::string bounded_trigger(std::string_view description) {
    const auto end = description.find_first_of("\n!.?");
    std::string_view sentence = unicode::trim_whitespace(description.substr(0, end));
    if (sentence.empty()) sentence = unicode::trim_whitespace(description);
    if (sentence.size() <= 1000) return std::string(sentence);
    std::size_t cut = 1000;
    // Back up to the start of a character (never inside a multi-byte sequence).
    while (cut > 0 && (static_cast<unsigned char>(sentence[cut]) & 0xC0) == 0x80) --cut;
    return std::string(sentence.substr(0, cut));
}

Result<SkillSubmission> normalize_agent_proposal(const json::Value& request, std::string_view agent_id,
                                                 std::string_view key_label) {
    if (!request.is_object() || !request.contains("manifest")) {
        return fail("invalid_catalog_request: manifest is required");
    }
    json::Value manifest = request.at("manifest");
    if (manifest.is_string()) {
        auto parsed = json::parse_strict(manifest.get_ref<const std::string&>(),
                                         json::StrictOptions{.duplicate_keys = json::DuplicateKeys::last_wins});
        if (!parsed) return fail("invalid_catalog_request: manifest string must contain a JSON object");
        manifest = std::move(*parsed);
    }
    if (!manifest.is_object()) return fail("invalid_catalog_request: manifest must be an object or JSON string");
    if (const auto* schema = proposal_text_member(manifest, "schema"); schema && *schema == "talix.skill.v1") {
        return proposal_canonical(manifest, request, agent_id, key_label);
    }

    const std::string* skill_md = nullptr;
    for (const auto member : TEXT_MEMBERS) {
        if ((skill_md = proposal_text_member(manifest, member)) != nullptr) break;
    }
    FrontMatter front;
    if (skill_md != nullptr) front = TRY(read_front_matter(*skill_md));
    std::optional<std::string> name = proposal_non_blank(manifest, "name");
    if (!name) name = front.name;
    if (!name) return fail("invalid_catalog_request: manifest name is required");
    std::optional<std::string> description = proposal_non_blank(manifest, "description");
    if (!description) description = front.description;
    if (!description) return fail("invalid_catalog_request: manifest description is required");
    const std::string id = derive_skill_id(*name);
    if (id.empty() || id.size() > 100) return fail("invalid_catalog_request: manifest name cannot form a valid skill id");

    SkillSubmission submission;
    if (skill_md != nullptr) submission.files.push_back(SkillFile{"SKILL.md", *skill_md});
    const auto request_files = request.find("files");
    if (request_files != request.end() && !request_files->is_null()) {
        constexpr std::string_view BAD_FILES = "invalid_catalog_request: files must be an array of path and content objects";
        if (!request_files->is_array()) return fail(std::string(BAD_FILES));
        for (const auto& element : *request_files) {
            auto file = read_record_value<SkillFile>(element);
            if (!file) return fail(std::string(BAD_FILES));
            submission.files.push_back(std::move(*file));
        }
    }
    const bool description_only = submission.files.empty();
    if (description_only) {
        std::string generated = "---\nname: " + id + "\ndescription: " + proposal_json_string(*description) +
                                "\n---\n\n# " + *name + "\n\n" + *description + "\n";
        submission.files.push_back(SkillFile{"SKILL.md", std::move(generated)});
    }
    SkillManifest& m = submission.manifest;
    for (const auto& file : submission.files) m.files.push_back(ManifestFile{file.path, sha(file.content)});
    json::Value ignored = json::Value::array();
    for (const auto& [key, value] : manifest.items()) {
        if (std::find(READ_MEMBERS.begin(), READ_MEMBERS.end(), key) == READ_MEMBERS.end()) ignored.push_back(key);
    }
    if (const auto runtimes = manifest.find("targetRuntimes"); runtimes != manifest.end()) {
        if (!runtimes->is_array() ||
            !std::all_of(runtimes->begin(), runtimes->end(), [](const json::Value& v) { return v.is_string(); })) {
            return fail("invalid_catalog_request: targetRuntimes must be an array of strings");
        }
        for (const auto& runtime : *runtimes) {
            const auto& text = runtime.get_ref<const std::string&>();
            if (std::find(DEFAULT_RUNTIMES.begin(), DEFAULT_RUNTIMES.end(), text) == DEFAULT_RUNTIMES.end()) {
                return fail("invalid_catalog_request: targetRuntimes contains an unsupported runtime");
            }
            m.target_runtimes.push_back(text);
        }
    } else {
        m.target_runtimes.assign(DEFAULT_RUNTIMES.begin(), DEFAULT_RUNTIMES.end());
    }
    const std::string* claimed_author = proposal_text_member(manifest, "author");
    if (claimed_author != nullptr && claimed_author->size() > 160) {
        return fail("invalid_catalog_request: claimed author is invalid");
    }
    m.schema = "talix.skill.v1";
    m.id = id;
    const std::string* version = proposal_text_member(manifest, "version");
    m.version = version != nullptr ? *version : "1.0.0";
    if (const auto* title = proposal_text_member(manifest, "title")) {
        m.title = *title;
    } else {
        m.title = front.title ? *front.title : *name;
    }
    m.content_digest = TRY(files_digest(m.files));
    m.description = *description;
    m.author = std::string(key_label);
    m.source_kind = "agent";
    const std::string* trigger = proposal_text_member(manifest, "trigger");
    m.trigger = trigger != nullptr ? *trigger : bounded_trigger(*description);
    json::Value evidence = json::Value::object();
    evidence["agentId"] = std::string(agent_id);
    evidence["claimedAuthor"] = claimed_author != nullptr ? json::Value(*claimed_author) : json::Value(nullptr);
    evidence["descriptionOnly"] = description_only;
    evidence["ignoredKeys"] = std::move(ignored);
    m.review_evidence = std::move(evidence);
    return submission;
}

}  // namespace talix::skills_catalog
