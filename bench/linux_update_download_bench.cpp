// The Linux update download of a 64 MiB package from a release stand-in on
// loopback HTTPS (its own CA), side by side in one run with its floor: the
// system's curl writing the same file with -o, then sha256sum reading it.
// Reported: the best of three runs of each, their ratio, and the time the
// update state lock is held per progress report (one per piece of at most
// 64 KiB), measured as the whole report call with the lock uncontended.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "crypto/sha256.h"
#include "linux_updates/download.h"
#include "must.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    constexpr std::size_t SIZE = 64u * 1024 * 1024;
    std::string package(SIZE, '\0');
    for (std::size_t i = 0; i < SIZE; ++i) package[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string digest = crypto::sha256_hex(package);
    const std::string name = "TALIX-OS-1.4.0-amd64.deb";
    std::string manifest;
    auto server = bench::must(test::HttpServer::start_https(test::respond_with([&](const test::HttpRequest& r) {
        if (r.path == "/talix-os-downloads/linux/latest.json") return test::HttpResponse{200, {}, manifest};
        if (r.path == "/talix-os-downloads/linux/" + name) return test::HttpResponse{200, {}, package};
        return test::HttpResponse{404, {}, ""};
    })));
    auto origin = server->url("/");
    origin.pop_back();
    const linux_updates::ReleaseChannel channel{origin, server->ca_file()};
    json::Value entry = {{"versionedUrl", linux_updates::linux_prefix(channel) + name}, {"sha256", digest}, {"size", SIZE}};
    manifest = json::Value({{"version", "1.4.0"}, {"platform", "linux-x86_64"}, {"packages", {{"deb", entry}}}}).dump();
    auto dir = bench::must(test::TempDir::create("update-bench"));

    double ours = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        auto record = bench::must(linux_updates::download(dir.path() / "cache", linux_updates::Kind::deb, "1.4.0", channel));
        ours = std::min(ours, seconds_since(start));
        if (record.sha256 != digest) bench::give_up("digest differs");
    }

    double floor = 1e9;
    const std::string out = dir.file("curl.deb");
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        process::Command curl("curl");
        curl.args({"-sS", "--cacert", server->ca_file().string(), "-o", out,
                   linux_updates::linux_prefix(channel) + name});
        auto fetched = bench::must(process::run_captured(curl, {}));
        process::Command sum("sha256sum");
        sum.arg(out);
        auto summed = bench::must(process::run_captured(sum, {}));
        floor = std::min(floor, seconds_since(start));
        if (!fetched.status.success() || summed.stdout_bytes.substr(0, 64) != digest) bench::give_up("curl floor failed");
    }

    constexpr int REPORTS = 100000;
    const auto start = Clock::now();
    for (int i = 0; i < REPORTS; ++i) linux_updates::update(linux_updates::Kind::appimage, "downloading", i, SIZE);
    const double per_report_ns = seconds_since(start) * 1e9 / REPORTS;

    std::printf("linux update download, 64 MiB from loopback HTTPS stand-in (best of 3)\n");
    std::printf("  download (stream, hash, progress, fsync): %8.3f s  %7.1f MiB/s\n", ours, 64 / ours);
    std::printf("  floor (curl -o + sha256sum):              %8.3f s  %7.1f MiB/s\n", floor, 64 / floor);
    std::printf("  ratio download / floor:                   %8.2f\n", ours / floor);
    std::printf("  state lock per progress report:           %8.0f ns (at least %zu reports per download)\n", per_report_ns,
                SIZE / linux_updates::PIECE_BYTES);
    return 0;
}
