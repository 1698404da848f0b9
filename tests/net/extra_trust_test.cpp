// ExtraTrust against two loopback HTTPS servers, each with its own throwaway
// certificate authority: the extra authority is trusted together with the
// roots libcurl was given, never instead of them, and only by the transfer
// that asked for it.
#include "net/extra_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace talix::net {
namespace extra_trust_test {

using test::HttpServer;

// CURLE_OK when a GET of `url` completes. `base_roots` stands for the roots
// libcurl loads (empty: the system's); `extra` is added to them.
CURLcode get(const std::string& url, const std::string& base_roots, const ExtraTrust* extra) {
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 20'000L);
    if (!base_roots.empty()) curl_easy_setopt(easy.get(), CURLOPT_CAINFO, base_roots.c_str());
    if (extra != nullptr) extra->attach(easy.get());
    return curl_easy_perform(easy.get());
}

std::unique_ptr<HttpServer> https_server() {
    auto server = HttpServer::start_https(test::respond_with([](const test::HttpRequest&) {
        return test::HttpResponse{200, {}, "ok"};
    }));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

// The text of `path`, or empty (with a failure) when it cannot be read.
std::string text_of(const std::filesystem::path& path) {
    auto text = test::read_text_file(path);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
}

TEST(ExtraTrustTest, AddsToTheRootsInsteadOfReplacingThem) {
    auto first = https_server();
    auto second = https_server();
    ASSERT_TRUE(first && second);
    auto extra = ExtraTrust::load(second->ca_file());
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(extra->certificate_count(), 1u);

    const std::string first_roots = first->ca_file().string();
    const struct {
        const char* name;
        const HttpServer* server;
        std::string base_roots;
        bool with_extra;
        bool trusted;
    } cases[] = {
        {"base roots alone trust their own server", first.get(), first_roots, false, true},
        {"base roots alone do not trust the other", second.get(), first_roots, false, false},
        {"with the extra authority the base roots still count", first.get(), first_roots, true, true},
        {"with the extra authority its server is trusted", second.get(), first_roots, true, true},
        {"the system's roots do not trust a test authority", second.get(), "", false, false},
        {"the system's roots plus the extra authority", second.get(), "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CURLcode code = get(c.server->url("/"), c.base_roots, c.with_extra ? &*extra : nullptr);
        if (c.trusted) {
            EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
        } else {
            EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(code);
        }
    }
}

TEST(ExtraTrustTest, ReadsEveryCertificateOfTheFileAndRefusesFilesWithout) {
    auto first = https_server();
    auto second = https_server();
    ASSERT_TRUE(first && second);
    auto dir = test::TempDir::create("extra-trust");
    ASSERT_TRUE(dir) << dir.error();
    auto bundle = dir->write_file("bundle.pem", text_of(first->ca_file()) + text_of(second->ca_file()));
    ASSERT_TRUE(bundle) << bundle.error();
    auto both = ExtraTrust::load(*bundle);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->certificate_count(), 2u);
    for (const HttpServer* server : {first.get(), second.get()})
        EXPECT_EQ(get(server->url("/"), "", &*both), CURLE_OK);

    auto empty = dir->write_file("empty.pem", "");
    auto garbage = dir->write_file("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    ASSERT_TRUE(empty && garbage);
    const struct {
        std::filesystem::path file;
        std::string error;
    } refused[] = {
        {dir->path() / "missing.pem", "the certificate authority file " + dir->file("missing.pem") + " cannot be read"},
        {*empty, "the certificate authority file " + empty->string() + " holds no certificate"},
        {*garbage, "the certificate authority file " + garbage->string() + " holds no certificate"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file.string());
        auto loaded = ExtraTrust::load(c.file);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);
    }
}

TEST(ExtraTrustTest, AFileReplacedOrRewrittenIsReadAgain) {
    // Loads of an unchanged file give its authorities without reading it
    // again; a file replaced by another (a new inode) or rewritten in place
    // gives the new authorities at the next load.
    auto first = https_server();
    auto second = https_server();
    ASSERT_TRUE(first && second);
    auto dir = test::TempDir::create("extra-trust");
    ASSERT_TRUE(dir) << dir.error();
    const std::string first_pem = text_of(first->ca_file());
    const std::string second_pem = text_of(second->ca_file());
    auto file = dir->write_file("ca.pem", first_pem);
    ASSERT_TRUE(file) << file.error();
    for (int i = 0; i < 2; ++i) {
        auto loaded = ExtraTrust::load(*file);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->pem(), first_pem);
        EXPECT_EQ(get(first->url("/"), "", &*loaded), CURLE_OK);
    }

    auto replacement = dir->write_file("ca.pem.new", second_pem);
    ASSERT_TRUE(replacement) << replacement.error();
    std::filesystem::rename(*replacement, *file);
    auto replaced = ExtraTrust::load(*file);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->pem(), second_pem);
    EXPECT_EQ(get(second->url("/"), "", &*replaced), CURLE_OK);

    // In place, with another size: the same inode, another stamp.
    {
        std::ofstream out(*file, std::ios::binary | std::ios::trunc);
        out << first_pem << second_pem;
    }
    auto rewritten = ExtraTrust::load(*file);
    ASSERT_TRUE(rewritten) << rewritten.error();
    EXPECT_EQ(rewritten->certificate_count(), 2u);

    // A file emptied is refused, not answered from what was read before.
    { std::ofstream(*file, std::ios::binary | std::ios::trunc); }
    auto emptied = ExtraTrust::load(*file);
    ASSERT_FALSE(emptied);
    EXPECT_EQ(emptied.error(), "the certificate authority file " + file->string() + " holds no certificate");
}

}  // namespace extra_trust_test
}  // namespace talix::net
