#include "ruvek/local_model/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <random>
#include <thread>
#include <string>

#include "base/json.h"
#include "crypto/sha256.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::ruvek::local_model {
namespace download_test {

using test::HttpExchange;
using test::TempDir;

std::string model_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

// Two full chunks and a short one.
const std::string MODEL = model_bytes(700000, 7);

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.emplace(TempDir::create("local-download").value());
        auto server = test::HttpServer::start_https([](HttpExchange& ex) { serve(ex); });
        ASSERT_TRUE(server.has_value()) << server.error();
        m_server = std::move(*server);
        m_env.set(MODEL_HUB_CA_FILE_VARIABLE, m_server->ca_file().string());
    }

    static void serve(HttpExchange& ex) {
        const auto& path = ex.request().path;
        if (path == "/model.gguf") {
            ex.respond({200, {}, MODEL});
        } else if (path == "/moved") {
            ex.respond({302, {{"Location", "/model.gguf"}}, ""});
        } else if (path == "/wrong") {
            ex.respond({200, {}, model_bytes(MODEL.size(), 8)});
        } else if (path == "/short") {
            ex.respond({200, {}, MODEL.substr(0, MODEL.size() - 1)});
        } else if (path == "/long") {
            ex.respond({200, {}, MODEL + "x"});
        } else if (path == "/stall") {
            ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MODEL.size()) + "\r\n\r\n" +
                         MODEL.substr(0, 1000));
            ex.pause(std::chrono::seconds(20));
        } else if (path == "/drop") {
            ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MODEL.size()) + "\r\n\r\n" +
                         MODEL.substr(0, 300000));
            ex.reset();
        } else if (path == "/held") {
            // The first bytes, then a host that says nothing more for a long while.
            ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MODEL.size()) + "\r\n\r\n" +
                         MODEL.substr(0, 1000));
            ex.pause(std::chrono::seconds(60));
        } else {
            ex.respond({404, {}, "not here"});
        }
    }

    const std::filesystem::path& root() const { return m_dir->path(); }
    std::filesystem::path target() const { return model_dir(root()) / "tumbler.gguf"; }

    void manifest(const std::string& url, const std::string& digest = crypto::sha256_hex(MODEL),
                  std::uint64_t size = 700000, const std::string& license = "Apache-2.0") {
        json::Ordered entry;
        entry["id"] = "tumbler";
        entry["label"] = "Test tumbler";
        entry["fileName"] = "tumbler.gguf";
        entry["sizeBytes"] = size;
        entry["sizeLabel"] = "0.7 MB";
        entry["sha256"] = digest;
        entry["url"] = url;
        entry["licenseName"] = license;
        entry["licenseUrl"] = "https://models.example/license";
        entry["modelCardUrl"] = "https://models.example/card";
        entry["contextTokens"] = 4096;
        entry["residentBytes"] = 1000000;
        json::Ordered m;
        m["schemaVersion"] = 1;
        m["models"] = json::Ordered::array({entry});
        ASSERT_TRUE(m_dir->write_file("local-models/manifest.json", m.dump()).has_value());
    }

    Result<LocalModelStatus> run(std::string_view id = "tumbler", DownloadLimits limits = {}) {
        m_progress.clear();
        return download(root(), id, [&](const LocalModelDownloadProgress& p) { m_progress.push_back(p); }, limits);
    }

    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& p : m_progress) out.emplace_back(phase_text(p.phase));
        return out;
    }

    std::optional<TempDir> m_dir;
    std::unique_ptr<test::HttpServer> m_server;
    test::ScopedEnv m_env;
    std::vector<LocalModelDownloadProgress> m_progress;
};

TEST_F(Download, VerifiedFileIsMovedIntoPlaceAndActivatedWithFullChunks) {
    manifest(m_server->url("/model.gguf"));
    auto s = run(" tumbler ");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_TRUE(s->models[0].active);
    EXPECT_EQ(read_all(target()), MODEL);
    EXPECT_FALSE(std::filesystem::exists(model_dir(root()) / "tumbler.gguf.partial"));
    EXPECT_EQ(read_all(model_dir(root()) / "active-model"), "tumbler");

    ASSERT_EQ(m_progress.size(), 5u);
    const std::uint64_t expected[] = {262144, 524288, 700000, 700000, 700000};
    const char* names[] = {"downloading", "downloading", "downloading", "verifying", "complete"};
    for (std::size_t i = 0; i < m_progress.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(phase_text(m_progress[i].phase), names[i]);
        EXPECT_EQ(m_progress[i].downloaded_bytes, expected[i]);
        EXPECT_EQ(m_progress[i].total_bytes, 700000u);
        EXPECT_EQ(m_progress[i].model_id, "tumbler");
    }
    EXPECT_EQ(progress_json(m_progress[0]),
              R"({"modelId":"tumbler","phase":"downloading","downloadedBytes":262144,"totalBytes":700000})");

    const auto notice = read_all(model_dir(root()) / "MODEL.txt");
    EXPECT_NE(notice.find("sha256: " + crypto::sha256_hex(MODEL) + "\n"), std::string::npos);
    EXPECT_NE(notice.find("licence text: https://models.example/license\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(model_dir(root()) / "LICENSE.txt"));

    // Installed with the right digest: no request, only "complete".
    const auto requests = m_server->request_count();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(m_server->request_count(), requests);
    EXPECT_EQ(phases(), std::vector<std::string>{"complete"});
}

TEST_F(Download, RedirectIsFollowedAndUpperCaseDigestMatches) {
    std::string upper = crypto::sha256_hex(MODEL);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manifest(m_server->url("/moved"), upper);
    auto s = run();
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(read_all(target()), MODEL);
}

TEST_F(Download, FailuresRemoveThePartialFileAndKeepTheEarlierModel) {
    struct Case {
        const char* path;
        const char* sentence;
        // What the failure says after it: the cause and the next step.
        const char* cause;
        std::vector<std::string> phases_end;  // the last records
    };
    const Case cases[] = {
        {"/wrong", "The local model failed SHA-256 verification and was not activated.", " The downloaded file was removed",
         {"verifying", "failed"}},
        {"/short", "The local model failed SHA-256 verification and was not activated.", " The downloaded file was removed",
         {"verifying", "failed"}},
        {"/long", "The local model download exceeded its verified size.", "", {"downloading", "failed"}},
        {"/missing", "The local model download failed.", " The model host answered with HTTP status 404.", {"failed"}},
        {"/stall", "The local model download was interrupted.", " The connection to the model host stalled or dropped",
         {"failed"}},
        {"/drop", "The local model download was interrupted.", " The connection to the model host stalled or dropped",
         {"failed"}},
    };
    // An earlier file of the right size but other content stands in place.
    const std::string earlier = model_bytes(MODEL.size(), 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(m_dir->write_file("local-models/tumbler.gguf", earlier).has_value());
        manifest(m_server->url(c.path));
        auto s = run("tumbler", DownloadLimits{std::chrono::seconds(10), std::chrono::seconds(1)});
        ASSERT_FALSE(s.has_value());
        EXPECT_TRUE(s.error().starts_with(std::string(c.sentence) + c.cause)) << s.error();
        EXPECT_FALSE(std::filesystem::exists(model_dir(root()) / "tumbler.gguf.partial"));
        EXPECT_EQ(read_all(target()), earlier);
        EXPECT_FALSE(std::filesystem::exists(model_dir(root()) / "active-model"));
        auto got = phases();
        ASSERT_GE(got.size(), c.phases_end.size());
        EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.phases_end.size()), got.end()),
                  c.phases_end);
        EXPECT_EQ(m_progress.back().downloaded_bytes, 0u);
    }
    // A short body is verified with what arrived.
    manifest(m_server->url("/short"));
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(m_progress[m_progress.size() - 2].downloaded_bytes, MODEL.size() - 1);
}

// Cancel must stop a transfer whose host has gone quiet, not wait for the
// stall time-out, and leave no partial file behind.
TEST_F(Download, CancelStopsTheTransferAndRemovesThePartialFile) {
    EXPECT_FALSE(request_download_cancel("tumbler")) << "no download runs yet";
    manifest(m_server->url("/held"));
    std::atomic<bool> asked{false};
    std::thread canceller([&] {
        // Until the download has registered itself (bounded: it starts at once).
        for (int i = 0; i < 3000 && !asked; ++i) {
            if (request_download_cancel("tumbler")) asked = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto s = run("tumbler", DownloadLimits{std::chrono::seconds(10), std::chrono::seconds(50)});
    canceller.join();
    ASSERT_TRUE(asked);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), DOWNLOAD_CANCELLED);
    EXPECT_FALSE(std::filesystem::exists(model_dir(root()) / "tumbler.gguf.partial"));
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_EQ(phases().back(), "failed");
    EXPECT_FALSE(request_download_cancel("tumbler")) << "the finished download is no longer listed";

    // A cancel asked for while nothing ran does not stop the next download.
    manifest(m_server->url("/model.gguf"));
    auto next = run();
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(read_all(target()), MODEL);
}

TEST_F(Download, ADiskWithoutRoomForTheModelIsRefusedWithWhatItNeeds) {
    EXPECT_TRUE(check_free_space(root(), 1));
    auto full = check_free_space(root(), std::uint64_t{1} << 62);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().starts_with("Not enough free disk space for the local model: it needs 4294967296.0 GiB, and "))
        << full.error();
    EXPECT_TRUE(full.error().ends_with(" is free in " + root().string() + ". Free up space and try again."))
        << full.error();
}

TEST_F(Download, RefusalsBeforeTheTransferSendNoRecord) {
    struct Case {
        const char* name;
        std::string url;
        const char* id;
        const char* sentence;
    };
    const Case cases[] = {
        {"unknown id", "", "nobody", "That local model is not in the catalog."},
        {"plain http in the catalog is dropped, the built-in row stays", "http://127.0.0.1:1/m", "extra",
         "That local model is not in the catalog."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.url.empty()) manifest(c.url);
        auto s = run(c.id);
        EXPECT_EQ(s.error(), c.sentence);
        EXPECT_TRUE(m_progress.empty());
    }
}

TEST_F(Download, SecondDownloadOfOneModelIsRefusedWhileTheFirstHoldsItsLock) {
    manifest(m_server->url("/model.gguf"));
    std::filesystem::create_directories(model_dir(root()));
    {
        auto held = ModelLock::acquire(model_dir(root()), spec(root(), "tumbler").value());
        ASSERT_TRUE(held.has_value()) << held.error();
        EXPECT_EQ(run().error(), "The local model is already being downloaded.");
        EXPECT_TRUE(m_progress.empty());
        EXPECT_EQ(m_server->request_count(), 0u);
    }
    EXPECT_TRUE(run().has_value());
}

TEST_F(Download, DeleteRemovesTheActiveModelAndItsNotices) {
    manifest(m_server->url("/model.gguf"));
    ASSERT_TRUE(run().has_value());
    auto s = remove_model(root(), "tumbler");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_FALSE(s->models[0].installed);
    for (const char* name : {"tumbler.gguf", "active-model", "MODEL.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(std::filesystem::exists(model_dir(root()) / name));
    }
    // Never downloaded: still a status; unknown: the catalog sentence.
    EXPECT_TRUE(remove_model(root(), "tumbler").has_value());
    EXPECT_EQ(remove_model(root(), "nobody").error(), "That local model is not in the catalog.");

    // Another model active: only the file goes.
    ASSERT_TRUE(run().has_value());
    ASSERT_TRUE(activate(root(), "other").has_value());
    ASSERT_TRUE(remove_model(root(), "tumbler").has_value());
    EXPECT_TRUE(std::filesystem::exists(model_dir(root()) / "MODEL.txt"));
    EXPECT_EQ(read_all(model_dir(root()) / "active-model"), "other");
}

TEST(DigestMatches, LengthAndAsciiCase) {
    EXPECT_TRUE(digest_matches("abcDEF", "ABCdef"));
    EXPECT_FALSE(digest_matches("abc", "abcd"));
    EXPECT_FALSE(digest_matches("abc", "abd"));
}

}  // namespace download_test
}  // namespace talix::ruvek::local_model
