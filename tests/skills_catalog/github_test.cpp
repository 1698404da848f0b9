// The GitHub quarantine import against a stand-in of the REST API on
// loopback HTTPS (a throwaway CA trusted for this client only), with
// fixture repositories for each refusal and for a clean import.
#include "skills_catalog/github/github.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "crypto/base64.h"
#include "skills_catalog/content.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace talix::skills_catalog::github {
namespace github_test {

using json::Value;

const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";

struct Entry {
    std::string path;
    std::string content;
    std::string type = "blob";
    std::string mode = "100644";
    std::optional<std::int64_t> listed_size;  // the size the tree claims, when not the content's
    std::optional<std::string> blob_body;     // a blob reply other than the content's base64
};

struct Repo {
    std::vector<Entry> entries;
    std::string commit_body = Value{{"sha", COMMIT}}.dump();
    bool truncated = false;
    int commit_status = 200;
    std::chrono::milliseconds commit_delay{0};
};

std::string blob_id(const Entry& e) { return sha(e.path + "\n" + e.content).substr(0, 40); }

class Quarantine : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = test::HttpServer::start_https([this](test::HttpExchange& exchange) { answer(exchange); });
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_settings.api_endpoint = m_server->url("");
        if (m_settings.api_endpoint.ends_with('/')) m_settings.api_endpoint.pop_back();
        m_settings.extra_ca = m_server->ca_file();
    }

    void put(const std::string& name, Repo repo) {
        std::lock_guard lock(m_mutex);
        m_repos[name] = std::move(repo);
    }

    void answer(test::HttpExchange& exchange) {
        const std::string path = exchange.request().path;
        std::unique_lock lock(m_mutex);
        for (const auto& [name, repo] : m_repos) {
            const std::string base = "/repos/" + name;
            if (!path.starts_with(base + "/")) continue;
            const std::string rest = path.substr(base.size());
            if (rest.starts_with("/commits/")) {
                const auto delay = repo.commit_delay;
                const auto status = repo.commit_status;
                const auto body = repo.commit_body;
                lock.unlock();
                if (delay.count() > 0 && !exchange.pause(delay)) return;
                test::HttpResponse r{status, {{"Content-Type", "application/json"}}, body};
                if (status == 301) r.headers.emplace_back("Location", "https://127.0.0.1/elsewhere");
                exchange.respond(r);
                return;
            }
            if (rest == "/git/trees/" + COMMIT) {
                Value tree = Value::array();
                for (const auto& e : repo.entries) {
                    Value item{{"path", e.path}, {"type", e.type}, {"mode", e.mode}, {"sha", blob_id(e)}};
                    if (e.type == "blob") item["size"] = e.listed_size.value_or(static_cast<std::int64_t>(e.content.size()));
                    tree.push_back(std::move(item));
                }
                exchange.respond({200, {}, Value{{"sha", COMMIT}, {"tree", tree}, {"truncated", repo.truncated}}.dump()});
                return;
            }
            for (const auto& e : repo.entries) {
                if (rest != "/git/blobs/" + blob_id(e)) continue;
                exchange.respond({200, {}, e.blob_body.value_or(
                                               Value{{"encoding", "base64"}, {"content", crypto::base64_encode(e.content)}}.dump())});
                return;
            }
        }
        exchange.respond({404, {}, "{}"});
    }

    Result<SkillSubmission> import(const std::string& address) { return quarantine_github(address, m_settings); }

    static Repo skill_repo(std::vector<Entry> extra = {}) {
        Repo repo;
        repo.entries = {{"skill", "", "tree", "040000"},
                        {"skill/SKILL.md", "# Fetched\n"},
                        {"skill/LICENSE", "MIT\n"},
                        {"skill/run.sh", "echo hi\n"},
                        {"skill/requirements.txt", "requests\n"},
                        {"README.md", "# Repo\n"}};
        for (auto& e : extra) repo.entries.push_back(std::move(e));
        return repo;
    }

    std::mutex m_mutex;
    std::map<std::string, Repo> m_repos;
    std::unique_ptr<test::HttpServer> m_server;
    GithubSettings m_settings;
};

TEST_F(Quarantine, AddressesAreCheckedBeforeAnyRequest) {
    struct Case {
        const char* address;
        const char* error;
    };
    const Case cases[] = {
        {"not a url", "invalid_github_url"},
        {"http://github.com/o/r", "invalid_github_url: HTTPS github.com only"},
        {"https://example.com/o/r", "invalid_github_url: HTTPS github.com only"},
        {"https://github.com:443/o/r", "invalid_github_url: HTTPS github.com only"},
        {"https://me@github.com/o/r", "invalid_github_url: HTTPS github.com only"},
        {"https://me:pw@github.com/o/r", "invalid_github_url: HTTPS github.com only"},
        {"https://github.com/o/r?tab=1", "invalid_github_url: HTTPS github.com only"},
        {"https://github.com/o/r#top", "invalid_github_url: HTTPS github.com only"},
        {"https://github.com/o", "invalid_github_url: repository path"},
        {"https://github.com/o/r/", "invalid_github_url: repository path"},
        {"https://github.com/o//r", "invalid_github_url: repository path"},
        {"https://github.com/o/r/tree/main/a/b/c/d/e", "invalid_github_url: repository path"},
        {"https://github.com/o/r/tree/main/.github", "invalid_github_url: repository path"},
        {"https://github.com/o/r/tree", "invalid_github_url: use repository, commit or tree URL"},
        {"https://github.com/o/r/blob/main", "invalid_github_url: use repository, commit or tree URL"},
        {"https://github.com/o/r/commit/abc/skill", "invalid_github_url: commit path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto refused = import(c.address);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(m_server->request_count(), 0u);

    auto parsed = parse_address("https://github.com/o/r.git.git", "github.com");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->repository, "r");
    EXPECT_EQ(parsed->reference, "HEAD");
    EXPECT_EQ(parsed->skill_id, "r");
    auto deep = parse_address("https://github.com/o/r/tree/v1/skills/pdf", "github.com");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->folder, "skills/pdf");
    EXPECT_EQ(deep->skill_id, "pdf");
}

TEST_F(Quarantine, AFolderIsPinnedToOneCommitWithItsEvidence) {
    put("octo/tools", skill_repo());
    // A proxy named by the environment is not used.
    test::ScopedEnv env;
    env.set("https_proxy", "http://127.0.0.1:9");
    env.set("HTTPS_PROXY", "http://127.0.0.1:9");
    const std::string address = "https://github.com/octo/tools/tree/main/skill";
    auto submission = import(address);
    ASSERT_TRUE(submission) << submission.error();
    const SkillManifest& m = submission->manifest;
    EXPECT_EQ(m.id, "skill");
    EXPECT_EQ(m.version, "0.0.0+" + COMMIT.substr(0, 12));
    EXPECT_EQ(m.source_kind, "github");
    EXPECT_EQ(m.author, "octo");
    EXPECT_EQ(m.source_url, address);
    EXPECT_EQ(m.pinned_commit, COMMIT);
    EXPECT_EQ(m.license, "Included: LICENSE");
    std::vector<std::string> paths;
    for (const auto& f : submission->files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"LICENSE", "SKILL.md", "requirements.txt", "run.sh"}));
    EXPECT_EQ(m.review_evidence, (Value{{"credentialsUsed", false},
                                        {"dependencyManifests", {"requirements.txt"}},
                                        {"fileCount", 4},
                                        {"licenseFile", "Included: LICENSE"},
                                        {"pinnedCommit", COMMIT},
                                        {"quarantine", "pending_owner_review"},
                                        {"scriptsExecuted", false},
                                        {"scriptsPresent", {"run.sh"}},
                                        {"submodulesExecuted", false},
                                        {"totalBytes", 31}}));

    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].path, "/repos/octo/tools/commits/main");
    EXPECT_EQ(requests[1].target, "/repos/octo/tools/git/trees/" + COMMIT + "?recursive=1");
    for (const auto& r : requests) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.method, "GET");
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headers) {
            if (name != "Host") names.push_back(name);
        }
        EXPECT_EQ(names, std::vector<std::string>{"User-Agent"});
        EXPECT_EQ(r.header("User-Agent"), "TALIX-OS-skills-quarantine");
    }
}

TEST_F(Quarantine, RepositoriesThatBreakALimitAreRefused) {
    const auto many = [](std::size_t n) {
        std::vector<Entry> out;
        for (std::size_t i = 1; i < n; ++i) out.push_back({"skill/f" + std::to_string(i) + ".md", "x"});
        return out;
    };
    const std::string big(262145, 'a');
    struct Case {
        const char* name;
        Repo repo;
        const char* error;
    };
    std::vector<Case> cases;
    const auto with = [&](const char* name, Repo repo, const char* error) {
        cases.push_back({name, std::move(repo), error});
    };
    Repo short_commit = skill_repo();
    short_commit.commit_body = R"({"sha":"abc123"})";
    with("short commit id", short_commit, "github_invalid_commit_sha");
    Repo no_sha = skill_repo();
    no_sha.commit_body = R"({"commit":{}})";
    with("no commit id", no_sha, "github_missing_commit_sha");
    Repo truncated = skill_repo();
    truncated.truncated = true;
    with("truncated tree", truncated, "github_tree_truncated");
    with("symbolic link", skill_repo({{"skill/link", "SKILL.md", "blob", "120000"}}), "github_submodule_or_symlink");
    with("submodule", skill_repo({{"skill/vendor", "", "commit", "160000"}}), "github_submodule_or_symlink");
    with("hidden folder", skill_repo({{"skill/.github", "", "tree", "040000"}}), INVALID_PATH.data());
    with("65 files", skill_repo(many(62)), "github_too_many_files");
    Entry listed_big{"skill/big.md", "x"};
    listed_big.listed_size = 262145;
    with("listed over 256 KiB", skill_repo({listed_big}), "github_file_too_large");
    Entry decoded_big{"skill/big.md", big};
    decoded_big.listed_size = 10;
    with("decoded over 256 KiB", skill_repo({decoded_big}), "github_package_too_large");
    Entry bad_base64{"skill/bad.md", "x"};
    bad_base64.blob_body = R"({"encoding":"base64","content":"!!!="})";
    with("bad base64", skill_repo({bad_base64}), "github_blob_base64");
    Entry utf8{"skill/bin.md", std::string("\xff\xfe", 2)};
    with("not UTF-8", skill_repo({utf8}), "github_non_utf8_file");
    Repo moved = skill_repo();
    moved.commit_status = 301;
    with("redirect", moved, "github_fetch_failed: HTTP 301 Moved Permanently");
    Repo over = skill_repo();
    over.commit_body = Value{{"sha", COMMIT}}.dump();
    over.commit_body.append(COMMIT_BODY_LIMIT + 1 - over.commit_body.size(), ' ');
    with("commit body one byte over", over, "github_fetch_too_large");
    Repo no_skill;
    no_skill.entries = {{"skill/README.md", "# no skill\n"}};
    with("no SKILL.md", no_skill, "github_skill_md_missing: choose a tree URL at the skill directory");

    // Some cases make some seventy requests over TLS: the whole import's
    // own limit is not what this test looks at, and a loaded machine must
    // not meet it.
    m_settings.time_limit = std::chrono::minutes(5);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("octo/bad", std::move(c.repo));
        auto refused = import("https://github.com/octo/bad/tree/main/skill");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }

    // At the limits: 64 files, a file listed at exactly 256 KiB, a commit
    // body of exactly its limit.
    Entry at_limit{"skill/edge.md", std::string(262144, 'b')};
    Repo edge = skill_repo(many(60));
    edge.entries.push_back(at_limit);
    edge.commit_body = Value{{"sha", COMMIT}}.dump();
    edge.commit_body.append(COMMIT_BODY_LIMIT - edge.commit_body.size(), ' ');
    put("octo/edge", edge);
    auto accepted = import("https://github.com/octo/edge/tree/main/skill");
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->files.size(), 64u);

    // The repository root holds no SKILL.md; its folder does.
    put("octo/tools", skill_repo());
    auto root = import("https://github.com/octo/tools.git");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "github_skill_md_missing: choose a tree URL at the skill directory");
}

TEST_F(Quarantine, TheDeadlineCoversTheWholeImport) {
    Repo slow = skill_repo();
    slow.commit_delay = std::chrono::seconds(20);
    put("octo/slow", slow);
    m_settings.time_limit = std::chrono::milliseconds(500);
    auto refused = import("https://github.com/octo/slow/tree/main/skill");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "github_quarantine_timeout");
}

TEST(QuarantineReaders, RepliesOfTheWrongShapeAreRefused) {
    std::size_t total = 0;
    struct Case {
        Value reply;
        const char* error;
    };
    for (const auto& c : {Case{Value::array(), "github_blob_encoding"}, Case{Value{{"encoding", "utf-8"}}, "github_blob_encoding"},
                          Case{Value{{"encoding", "base64"}, {"content", 5}}, "github_blob_content"},
                          Case{Value{{"encoding", "base64"}, {"content", "YQ"}}, "github_blob_base64"}}) {
        SCOPED_TRACE(c.reply.dump());
        auto refused = blob_text(c.reply, total);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(blob_text(Value{{"encoding", "base64"}, {"content", "YW\nJj"}}, total), "abc");
    for (const auto& c : {Case{Value{{"tree", 1}}, "github_tree_missing"},
                          Case{Value{{"tree", {Value{{"type", "blob"}}}}}, "github_path_missing"},
                          Case{Value{{"tree", {Value{{"path", "SKILL.md"}, {"type", "blob"}, {"size", -1}}}}},
                               "github_file_too_large"},
                          Case{Value{{"tree", {Value{{"path", "SKILL.md"}, {"type", "blob"}, {"size", 1}}}}},
                               "github_blob_sha"}}) {
        SCOPED_TRACE(c.reply.dump());
        auto refused = tree_files(c.reply, "");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
}

}  // namespace github_test
}  // namespace talix::skills_catalog::github
