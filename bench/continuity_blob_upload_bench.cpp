// A phone's upload in 1 MiB chunks over loopback, at 16 and 64 MiB (the
// phone link's limit), each beside its floor measured in the same iteration,
// on a workspace with account 42 signed in, a private keyring and a phone
// paired through the real consume:
//   BM_BlobUploadOverLoopback  the signed manifest, then one signed chunk PUT
//                              per chunk, each on its own connection through
//                              the connection handler on a loopback port, the
//                              last one assembling and verifying the file
//                              (the phone's signing is not timed). Counters:
//                              floor_ms, the floor: the same bytes written to
//                              a file in 1 MiB writes and fsynced, and hashed
//                              once from memory; ratio, the upload's time
//                              over the floor's; read_per_uploaded_byte, the
//                              bytes the process read from files (/proc/self/io
//                              rchar; socket reads are not counted there) per
//                              byte uploaded, which would grow with the chunk
//                              count if a put re-read the chunks stored
//                              before it; workspace_check_share, the time of
//                              the per-request workspace check (open the
//                              database, see that this process already
//                              initialised it) taken once per request, as a
//                              share of the upload.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/canonical_json.h"
#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "phone_over_loopback.h"
#include "signed_in_workspace.h"
#include "workspace/database.h"

namespace {

using namespace talix;
using bench::must;

constexpr std::size_t CHUNK = 1'048'576;
constexpr std::size_t MAX_CHUNKS = 64;
constexpr std::size_t MAX_BYTES = CHUNK * MAX_CHUNKS;

struct World {
    std::unique_ptr<bench::SignedInWorkspace> workspace;
    bench::Phone phone;
    std::unique_ptr<bench::LoopbackListener> listener;
    std::string bytes;
};

World& world() {
    static World* made = [] {
        auto* w = new World;
        w->workspace = bench::signed_in_workspace("continuity-blob-bench", 42);
        auto db = w->workspace->open();
        bench::pair_phone(db, w->phone);
        // Brought up once for the signed-in account, as the program is at
        // start-up, so no upload carries the one initialisation of a process.
        must(workspace::initialize_workspace_at(w->workspace->root), "workspace");
        w->bytes.resize(MAX_BYTES);
        for (std::size_t i = 0; i < MAX_BYTES; ++i) w->bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        w->listener = std::make_unique<bench::LoopbackListener>();
        return w;
    }();
    return *made;
}

// Bytes this process has read through read-like calls on files so far.
std::uint64_t file_bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    bench::die("no rchar in /proc/self/io");
}

ondova::listener::HttpRequest chunk_put(const bench::Phone& phone, const std::string& blob_id, std::size_t index,
                                        std::string_view data, const std::string& request_id) {
    const std::string path = "/v1/continuity/sync/blob/" + blob_id + "/chunks/" + std::to_string(index);
    const json::Value message = {{"protocolId", "corvantis.continuity.sync.v1"},
                                 {"version", 1},
                                 {"messageType", "blobChunk"},
                                 {"accountRef", "account.42"},
                                 {"deviceId", phone.device_id},
                                 {"chunk",
                                  {{"blobId", blob_id},
                                   {"index", index},
                                   {"offset", index * CHUNK},
                                   {"byteLength", data.size()},
                                   {"sha256", sha256_hex(data)},
                                   {"data", crypto::base64_encode(data)}}}};
    const std::string requested_at = now_rfc3339();
    const json::Value material = {{"accountRef", "account.42"},
                                  {"bodyHash", sha256_hex(must(json::canonical_json(message), "chunk message"))},
                                  {"idempotencyKey", nullptr},
                                  {"keyId", phone.key_id},
                                  {"method", "PUT"},
                                  {"path", path},
                                  {"requestId", request_id},
                                  {"requestedAt", requested_at},
                                  {"sessionId", phone.session_id}};
    ondova::listener::HttpRequest request;
    request.method = "PUT";
    request.path = path;
    request.headers = {{"content-type", "application/octet-stream"},
                       {"x-corvantis-account-ref", "account.42"},
                       {"x-corvantis-session-id", phone.session_id},
                       {"x-corvantis-key-id", phone.key_id},
                       {"x-corvantis-request-id", request_id},
                       {"x-corvantis-requested-at", requested_at},
                       {"x-corvantis-signature",
                        bench::sign_text(phone.keys, must(json::canonical_json(material), "material"))}};
    request.body = std::string(data);
    return request;
}

// The floor: the first `bytes` written to a file in 1 MiB writes and
// fsynced, and hashed once from memory; its time in seconds.
double floor_seconds(World& w, std::size_t bytes) {
    const auto path = w.workspace->root / "floor.bin";
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) bench::die("open floor file");
    for (std::size_t offset = 0; offset < bytes; offset += CHUNK)
        if (::write(fd, w.bytes.data() + offset, CHUNK) != static_cast<ssize_t>(CHUNK)) bench::die("write");
    if (::fsync(fd) != 0) bench::die("fsync");
    ::close(fd);
    benchmark::DoNotOptimize(sha256_hex(std::string_view(w.bytes).substr(0, bytes)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::unlink(path.c_str());
    return seconds;
}

void BM_BlobUploadOverLoopback(benchmark::State& state) {
    World& w = world();
    const auto chunks = static_cast<std::size_t>(state.range(0));
    const std::size_t file_bytes = chunks * CHUNK;
    const std::string file_hash = sha256_hex(std::string_view(w.bytes).substr(0, file_bytes));
    static int uploads = 0;
    std::uint64_t read = 0;
    double upload_seconds = 0;
    double check_seconds = 0;
    double floor_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string blob_id = "blob.bench." + std::to_string(++uploads);
        const json::Value manifest = {{"protocolId", "corvantis.continuity.sync.v1"},
                                      {"version", 1},
                                      {"messageType", "blobManifest"},
                                      {"accountRef", "account.42"},
                                      {"deviceId", w.phone.device_id},
                                      {"manifest",
                                       {{"blobId", blob_id},
                                        {"sha256", file_hash},
                                        {"byteLength", file_bytes},
                                        {"chunkSize", CHUNK},
                                        {"chunkCount", chunks},
                                        {"fileName", "bench.bin"},
                                        {"mediaType", "application/octet-stream"}}}};
        const std::string id = "request.bench.manifest." + std::to_string(uploads);
        std::string request = bench::wire(w.phone.signed_request("/v1/continuity/sync/blob/manifest", manifest, id));
        const std::uint64_t read_before = file_bytes_read();
        const auto started = std::chrono::steady_clock::now();
        auto paused = std::chrono::steady_clock::duration::zero();
        state.ResumeTiming();
        std::string reply = bench::exchange(w.listener->port(), request);
        if (!reply.starts_with("HTTP/1.1 202")) bench::die("manifest: " + reply.substr(0, 300));
        for (std::size_t index = 0; index < chunks; ++index) {
            state.PauseTiming();
            const auto pause_at = std::chrono::steady_clock::now();
            request = bench::wire(chunk_put(w.phone, blob_id, index,
                                            std::string_view(w.bytes).substr(index * CHUNK, CHUNK),
                                            "request.bench.chunk." + std::to_string(uploads) + "." +
                                                std::to_string(index)));
            paused += std::chrono::steady_clock::now() - pause_at;
            state.ResumeTiming();
            reply = bench::exchange(w.listener->port(), request);
            if (!reply.starts_with("HTTP/1.1 202")) bench::die("chunk: " + reply.substr(0, 300));
        }
        state.PauseTiming();
        upload_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started - paused).count();
        read += file_bytes_read() - read_before;
        const auto body = must(json::parse_strict(bench::reply_body(reply)), "last receipt");
        if (body["verified"] != true) bench::die("the upload did not verify: " + body.dump());
        // The check every one of the requests made before the lock.
        const auto check_started = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < chunks + 1; ++i) {
            auto probe = w.workspace->open();
            if (!workspace::initialization_holds(w.workspace->root, probe)) bench::die("workspace not initialised");
        }
        check_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - check_started).count();
        floor_s += floor_seconds(w, file_bytes);
        state.ResumeTiming();
    }
    if (floor_s <= 0) {
        state.SkipWithError("the floor took no measurable time");
        return;
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
    state.counters["MiB"] = static_cast<double>(chunks);
    state.counters["floor_ms"] = floor_s / n * 1000.0;
    state.counters["ratio"] = upload_seconds / floor_s;
    state.counters["read_per_uploaded_byte"] = static_cast<double>(read) / (n * static_cast<double>(file_bytes));
    state.counters["workspace_check_share"] = check_seconds / upload_seconds;
}
BENCHMARK(BM_BlobUploadOverLoopback)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
