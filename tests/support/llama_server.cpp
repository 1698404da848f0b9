#include "support/build_tree.h"
#include "support/llama_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

namespace talix::test {

namespace {

using namespace std::chrono_literals;

long health_status(const std::string& url) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    return status;
}

std::string log_tail(const std::filesystem::path& log) {
    auto text = read_text_file(log);
    if (!text) return "(no log)";
    return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

}  // namespace

bool LlamaServer::available() {
    const std::string server = TALIX_LLAMA_SERVER;
    return !server.empty() && ::access(server.c_str(), X_OK) == 0;
}

Result<std::unique_ptr<LlamaServer>> LlamaServer::start(int max_tokens, int context, std::string alias) {
    if (!available()) return fail("llama-server is not part of this build");
    std::unique_ptr<LlamaServer> server(new LlamaServer());
    server->m_dir.emplace(TRY(TempDir::create("talix-llama")));
    auto made =
        run_checked({"python3", talix::test::in_source_tree(TALIX_TINY_GGUF_SCRIPT), server->m_dir->file("tiny.gguf"),
                     std::to_string(context)});
    if (!made) return fail("the tiny model could not be written: " + made.error());
    std::string last_error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto launched = server->launch(max_tokens, context, alias);
        if (launched) return server;
        last_error = launched.error();
        server->m_process.stop();
    }
    return fail(last_error);
}

Result<void> LlamaServer::launch(int max_tokens, int context, const std::string& alias) {
    m_port = TRY(free_loopback_port());
    const std::string log = log_file().string();
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return fail("cannot open " + log);
    SpawnOptions options;
    // The CPU backend is a loadable module that llama-server looks for in its
    // working folder, so the server starts from the backends folder.
    options.argv = {"/bin/sh",
                    "-c",
                    "cd \"$0\" && exec \"$@\"",
                    TALIX_GGML_BACKENDS_DIR,
                    TALIX_LLAMA_SERVER,
                    "-m",
                    m_dir->file("tiny.gguf"),
                    "--host",
                    "127.0.0.1",
                    "--port",
                    std::to_string(m_port),
                    "-c",
                    std::to_string(context),
                    "-n",
                    std::to_string(max_tokens),
                    "-t",
                    "1",
                    "-np",
                    "1",
                    "--no-webui"};
    if (!alias.empty()) {
        options.argv.push_back("--alias");
        options.argv.push_back(alias);
    }
    options.stdout_fd = log_fd;
    options.stderr_fd = log_fd;
    auto spawned = ChildProcess::spawn(options);
    ::close(log_fd);
    if (!spawned) return fail(spawned.error());
    m_process = std::move(*spawned);
    return wait_until_healthy();
}

Result<void> LlamaServer::wait_until_healthy() {
    const std::string url = fmt::format("http://127.0.0.1:{}/health", m_port);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = m_process.exit_status())
            return fail(fmt::format("llama-server {}; log: {}", describe_wait_status(*status), log_tail(log_file())));
        if (health_status(url) == 200) return {};
        std::this_thread::sleep_for(50ms);
    }
    return fail("llama-server did not become healthy within 60 s; log: " + log_tail(log_file()));
}

LlamaServer::~LlamaServer() {
    // A stopped process takes no SIGTERM until it runs again.
    if (m_process.running()) (void)resume();
    m_process.stop();
}

Result<void> LlamaServer::pause() {
    if (!m_process.running() || ::kill(m_process.pid(), SIGSTOP) != 0) return fail("could not stop llama-server");
    return {};
}

Result<void> LlamaServer::resume() {
    if (!m_process.running() || ::kill(m_process.pid(), SIGCONT) != 0) return fail("could not resume llama-server");
    return {};
}

Result<void> LlamaServer::kill_now() {
    if (!m_process.running() || ::kill(m_process.pid(), SIGKILL) != 0) return fail("could not kill llama-server");
    TRY(m_process.wait_exit(std::chrono::seconds(10)));
    return {};
}

std::string LlamaServer::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", m_port); }

}  // namespace talix::test
