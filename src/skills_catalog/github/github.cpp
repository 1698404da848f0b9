#include "skills_catalog/github/github.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/unicode.h"
#include "crypto/base64.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "skills_catalog/content.h"
#include "skills_catalog/submission.h"

namespace talix::skills_catalog::github {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view TIMEOUT = "github_quarantine_timeout";

bool github_hex40(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One part of a parsed URL; none when the URL has no such part.
std::optional<std::string> github_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

std::string github_reason(long status) {
    switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
    }
}

std::string github_text_of(const json::Value& entry, const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One GET of the API within the time left: parsed JSON or an error text.
Result<json::Value> github_api_json(const std::string& url, std::size_t limit, Clock::time_point deadline,
                                    const std::optional<net::ExtraTrust>& trust) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(std::string(TIMEOUT));
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return fail("Unable to create GitHub client: libcurl could not start a transfer");
    // Only the User-Agent: libcurl's default Accept is taken away, no
    // credentials, no proxy from the environment, no redirects followed.
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Accept:"));
    net::BoundedBody reply(net::ReadLimits{.max_body_bytes = limit, .total_time = left});
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    if (trust) trust->attach(handle);
    reply.attach(handle);
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK && status == 0) {
        // The request's time limit is the deadline of the whole import.
        if (Clock::now() >= deadline || code == CURLE_OPERATION_TIMEDOUT) return fail(std::string(TIMEOUT));
        return fail("github_fetch_failed");
    }
    if (status < 200 || status > 299) {
        return fail("github_fetch_failed: HTTP " + std::to_string(status) + " " + github_reason(status));
    }
    if (code != CURLE_OK) {
        if (reply.received() > limit || reply.failure(code, error_buffer) == net::reply_too_large(limit)) {
            return fail("github_fetch_too_large");
        }
        if (Clock::now() >= deadline || code == CURLE_OPERATION_TIMEDOUT) return fail(std::string(TIMEOUT));
        return fail("github_fetch_failed");
    }
    if (Clock::now() >= deadline) return fail(std::string(TIMEOUT));
    if (reply.received() > limit) return fail("github_fetch_too_large");
    auto parsed = json::parse_strict(reply.body());
    if (!parsed) return fail("github_invalid_json: " + parsed.error());
    return std::move(*parsed);
}

}  // namespace

Result<GithubAddress> parse_address(std::string_view address, std::string_view web_host) {
    const std::string only = "invalid_github_url: HTTPS " + std::string(web_host) + " only";
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return fail("invalid_github_url");
    const std::string text(address);
    if (text.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail("invalid_github_url");
    }
    const auto scheme = github_part(url.get(), CURLUPART_SCHEME);
    const auto host = github_part(url.get(), CURLUPART_HOST);
    if (!scheme || unicode::ascii_lower(*scheme) != "https" || !host ||
        unicode::ascii_lower(*host) != unicode::ascii_lower(web_host) || github_part(url.get(), CURLUPART_PORT) ||
        github_part(url.get(), CURLUPART_USER) || github_part(url.get(), CURLUPART_PASSWORD) ||
        github_part(url.get(), CURLUPART_QUERY) || github_part(url.get(), CURLUPART_FRAGMENT)) {
        return fail(only);
    }
    const auto path = github_part(url.get(), CURLUPART_PATH);
    if (!path || !path->starts_with('/')) return fail("invalid_github_url");
    std::vector<std::string> segments;
    std::string_view rest = std::string_view(*path).substr(1);
    while (true) {
        const auto slash = rest.find('/');
        segments.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (segments.size() < 2 || segments.size() > 8 ||
        !std::all_of(segments.begin(), segments.end(), [](const std::string& s) { return ident(s); })) {
        return fail("invalid_github_url: repository path");
    }
    GithubAddress out;
    out.owner = segments[0];
    out.repository = segments[1];
    while (out.repository.ends_with(".git")) out.repository.resize(out.repository.size() - 4);
    if (!ident(out.owner) || !ident(out.repository)) return fail("invalid_github_url: owner/repo");
    out.reference = "HEAD";
    if (segments.size() >= 3) {
        if (segments.size() == 3 || (segments[2] != "tree" && segments[2] != "commit")) {
            return fail("invalid_github_url: use repository, commit or tree URL");
        }
        if (segments[2] == "commit" && segments.size() > 4) return fail("invalid_github_url: commit path");
        out.reference = segments[3];
        for (std::size_t i = 4; i < segments.size(); ++i) {
            if (!out.folder.empty()) out.folder += '/';
            out.folder += segments[i];
        }
    }
    if (!out.folder.empty()) TRY(safe_path(out.folder));
    out.skill_id = out.folder.empty() ? out.repository : segments.back();
    return out;
}

Result<std::string> commit_sha(const json::Value& commit) {
    const auto sha_member = commit.is_object() ? commit.find("sha") : commit.end();
    if (!commit.is_object() || sha_member == commit.end() || !sha_member->is_string()) {
        return fail("github_missing_commit_sha");
    }
    const auto& text = sha_member->get_ref<const std::string&>();
    if (!github_hex40(text)) return fail("github_invalid_commit_sha");
    return text;
}

Result<std::vector<TreeFile>> tree_files(const json::Value& tree, std::string_view folder) {
    if (tree.is_object()) {
        const auto truncated = tree.find("truncated");
        if (truncated != tree.end() && truncated->is_boolean() && truncated->get<bool>()) {
            return fail("github_tree_truncated");
        }
    }
    const auto entries = tree.is_object() ? tree.find("tree") : tree.end();
    if (!tree.is_object() || entries == tree.end() || !entries->is_array()) return fail("github_tree_missing");
    if (entries->size() > MAX_TREE_ENTRIES) return fail("github_tree_too_large");
    const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
    std::vector<TreeFile> out;
    for (const auto& entry : *entries) {
        const auto path = entry.is_object() ? entry.find("path") : entry.end();
        if (!entry.is_object() || path == entry.end() || !path->is_string()) return fail("github_path_missing");
        std::string relative = path->get<std::string>();
        if (!prefix.empty()) {
            if (!relative.starts_with(prefix)) continue;
            relative = relative.substr(prefix.size());
        }
        if (relative.empty()) continue;
        TRY(safe_path(relative));
        const std::string type = github_text_of(entry, "type");
        const std::string mode = github_text_of(entry, "mode");
        if (type == "commit" || mode == "160000" || mode == "120000") return fail("github_submodule_or_symlink");
        if (type != "blob") continue;
        const auto size = entry.find("size");
        if (size == entry.end() || !size->is_number_integer() ||
            (size->is_number_unsigned() ? size->get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_FILE_BYTES)
                                        : (size->get<std::int64_t>() < 0 || size->get<std::int64_t>() > MAX_FILE_BYTES))) {
            return fail("github_file_too_large");
        }
        const auto blob = entry.find("sha");
        if (blob == entry.end() || !blob->is_string()) return fail("github_blob_sha");
        out.push_back(TreeFile{std::move(relative), blob->get<std::string>()});
        if (out.size() > MAX_FILES) return fail("github_too_many_files");
    }
    if (std::none_of(out.begin(), out.end(), [](const TreeFile& f) { return f.path == "SKILL.md"; })) {
        return fail("github_skill_md_missing: choose a tree URL at the skill directory");
    }
    std::sort(out.begin(), out.end(), [](const TreeFile& a, const TreeFile& b) {
        return std::tie(a.path, a.blob) < std::tie(b.path, b.blob);
    });
    return out;
}

Result<std::string> blob_text(const json::Value& blob, std::size_t& total) {
    if (github_text_of(blob.is_object() ? blob : json::Value::object(), "encoding") != "base64") {
        return fail("github_blob_encoding");
    }
    const auto content = blob.find("content");
    if (content == blob.end() || !content->is_string()) return fail("github_blob_content");
    std::string packed = content->get<std::string>();
    std::erase(packed, '\n');
    auto bytes = crypto::base64_decode(packed);
    if (!bytes) return fail("github_blob_base64");
    total += bytes->size();
    if (bytes->size() > static_cast<std::size_t>(MAX_FILE_BYTES) || total > MAX_TOTAL_BYTES) {
        return fail("github_package_too_large");
    }
    std::string text(bytes->begin(), bytes->end());
    if (!unicode::is_valid_utf8(text)) return fail("github_non_utf8_file");
    return text;
}

Result<SkillSubmission> build_submission(std::string_view address, const GithubAddress& parsed,
                                         const std::string& commit, std::vector<SkillFile> files) {
    SkillSubmission out;
    SkillManifest& m = out.manifest;
    m.schema = "talix.skill.v1";
    m.id = parsed.skill_id;
    m.version = "0.0.0+" + commit.substr(0, 12);
    m.title = parsed.skill_id;
    m.description = "GitHub skill proposed from " + std::string(address);
    m.author = parsed.owner;
    m.source_kind = "github";
    m.source_url = std::string(address);
    m.pinned_commit = commit;
    m.trigger = parsed.skill_id;
    json::Value dependencies = json::Value::array();
    json::Value scripts = json::Value::array();
    std::size_t total = 0;
    for (const auto& file : files) {
        if (!m.license && (file.path == "LICENSE" || file.path == "LICENSE.md")) m.license = "Included: " + file.path;
        if (file.path == "go.mod" || file.path == "Cargo.toml" || file.path == "pyproject.toml" ||
            file.path == "requirements.txt") {
            dependencies.push_back(file.path);
        }
        for (const char* ending : {".sh", ".py", ".js", ".ts"}) {
            if (file.path.ends_with(ending)) {
                scripts.push_back(file.path);
                break;
            }
        }
        total += file.content.size();
        m.files.push_back(ManifestFile{file.path, sha(file.content)});
    }
    m.content_digest = TRY(files_digest(m.files));
    m.review_evidence = json::Value{{"credentialsUsed", false},
                                    {"dependencyManifests", std::move(dependencies)},
                                    {"fileCount", static_cast<std::int64_t>(files.size())},
                                    {"licenseFile", m.license ? json::Value(*m.license) : json::Value(nullptr)},
                                    {"pinnedCommit", commit},
                                    {"quarantine", "pending_owner_review"},
                                    {"scriptsExecuted", false},
                                    {"scriptsPresent", std::move(scripts)},
                                    {"submodulesExecuted", false},
                                    {"totalBytes", static_cast<std::int64_t>(total)}};
    out.files = std::move(files);
    TRY(validate_skill(out));
    return out;
}

Result<SkillSubmission> quarantine_github(std::string_view address, const GithubSettings& settings) {
    const auto deadline = Clock::now() + settings.time_limit;
    net::ensure_curl_initialized();
    const GithubAddress parsed = TRY(parse_address(address, settings.web_host));
    std::optional<net::ExtraTrust> trust;
    if (settings.extra_ca) trust = TRY(net::ExtraTrust::load(*settings.extra_ca));
    const std::string base = settings.api_endpoint + "/repos/" + parsed.owner + "/" + parsed.repository;
    const auto commit_reply = TRY(github_api_json(base + "/commits/" + parsed.reference, COMMIT_BODY_LIMIT, deadline, trust));
    const std::string commit = TRY(commit_sha(commit_reply));
    const auto tree_reply = TRY(github_api_json(base + "/git/trees/" + commit + "?recursive=1", TREE_BODY_LIMIT, deadline, trust));
    const auto listed = TRY(tree_files(tree_reply, parsed.folder));
    std::vector<SkillFile> files;
    std::size_t total = 0;
    for (const auto& entry : listed) {
        if (Clock::now() >= deadline) return fail(std::string(TIMEOUT));
        if (!github_hex40(entry.blob)) return fail("github_invalid_blob_sha");
        const auto blob_reply = TRY(github_api_json(base + "/git/blobs/" + entry.blob, BLOB_BODY_LIMIT, deadline, trust));
        files.push_back(SkillFile{entry.path, TRY(blob_text(blob_reply, total))});
    }
    return build_submission(address, parsed, commit, std::move(files));
}

}  // namespace talix::skills_catalog::github
