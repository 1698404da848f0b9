// The first token of a Ruvek answer in the real window, driven through
// WebKitWebDriver (private Xvfb display, bus, HOME and throwaway
// gnome-keyring, account 7 signed in), on a saved llama.cpp server (the real
// llama-server on loopback with the tests' tiny model, set up and checked
// as the Providers view does), beside the same request posted to the server
// directly. Per round, interleaved (window, direct, window, …):
//   window_ms   Send clicked in the page to the first frame that begins
//               with the answer's first text in the transcript (the page's
//               own clock);
//   direct_ms   libcurl posting the body the window's turn just sent to the
//               same server, to the first delta that carries text; the
//               server's prompt cache is first put where the window's
//               request found it (the round before's body posted again).
// Both go through one recording relay on loopback (how the benchmark learns
// the exact body the product sent); it copies bytes both ways and costs
// each path the same. The counters give p50 and p90 of each, their p50
// gap, and the machine's load average before and after.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/driver_harness.h"
#include "support/build_tree.h"
#include "support/llama_server.h"
#include "support/scoped_env.h"
#include "loopback_listen.h"
#include "window_bench.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using talix::Result;
using talix::fail;
using talix::bench::wait_for;
using talix::e2e::DriverHarness;

constexpr auto WAIT = 120s;
constexpr int ROUNDS = 21;

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A loopback relay to one upstream port that keeps every byte its clients
// sent, so the last chat request's body can be read back. One thread per
// connection; stopped and joined when dropped.
class RecordingRelay {
    // Per connection: where each request began in its log, when its first
    // byte came in and when the first byte of its answer went back (ms since
    // the epoch).
    struct Timed {
        std::size_t at = 0;
        double request = 0;
        double answer = 0;
    };

public:
    explicit RecordingRelay(std::uint16_t upstream) : m_upstream(upstream) {
        m_socket = talix::bench::listen_on_loopback(16, m_port);
        if (m_socket < 0) return;
        m_accepting = std::thread([this] { accept_loop(); });
    }
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;
    ~RecordingRelay() {
        m_stop = true;
        ::shutdown(m_socket, SHUT_RDWR);
        if (m_accepting.joinable()) m_accepting.join();
        std::lock_guard lock(m_mutex);
        for (auto& t : m_pumps) t.join();
        ::close(m_socket);
    }

    bool listening() const { return m_port != 0; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

    struct ChatRequest {
        std::string body;
        double request_at = 0;  // its first byte in
        double answer_at = 0;   // its answer's first byte out
    };
    // The last streamed chat request any client sent, once it came whole.
    std::optional<ChatRequest> last_chat_request() {
        std::lock_guard lock(m_mutex);
        std::optional<ChatRequest> found;
        double latest = 0;
        for (std::size_t c = 0; c < m_sent.size(); ++c) {
            const auto& sent = m_sent[c];
            std::size_t at = 0;
            while ((at = sent->find("POST /v1/chat/completions", at)) != std::string::npos) {
                const std::size_t head_end = sent->find("\r\n\r\n", at);
                if (head_end == std::string::npos) break;
                std::string head = sent->substr(at, head_end - at);
                std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
                const std::size_t field = head.find("content-length:");
                if (field == std::string::npos) break;
                const std::size_t size = std::stoul(head.substr(field + 15));
                if (sent->size() < head_end + 4 + size) break;
                std::string body = sent->substr(head_end + 4, size);
                if (body.find("\"stream\":true") != std::string::npos) {
                    for (const Timed& t : *m_times[c])
                        if (t.at == at && t.request > latest) {
                            latest = t.request;
                            found = ChatRequest{std::move(body), t.request, t.answer};
                        }
                }
                at = head_end + 4 + size;
            }
        }
        return found;
    }

    // Every request any client sent, in order: its first line, when it came
    // in and when its answer began (ms after `since`; -1 for none yet).
    std::string record(double since) {
        std::lock_guard lock(m_mutex);
        std::vector<std::pair<double, std::string>> lines;
        for (std::size_t c = 0; c < m_sent.size(); ++c)
            for (const Timed& t : *m_times[c]) {
                const std::size_t end = m_sent[c]->find("\r\n", t.at);
                const std::string first = m_sent[c]->substr(t.at, end == std::string::npos ? 80 : end - t.at);
                lines.emplace_back(t.request, fmt::format("  connection {}: {} in at {:.0f} ms, answer at {}\n", c, first,
                                                          t.request - since,
                                                          t.answer == 0 ? std::string("none")
                                                                        : fmt::format("{:.0f} ms", t.answer - since)));
            }
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (auto& [at, line] : lines) out += line;
        return out;
    }

private:
    void accept_loop() {
        while (!m_stop) {
            const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::lock_guard lock(m_mutex);
            m_sent.push_back(std::make_shared<std::string>());
            m_times.push_back(std::make_shared<std::vector<Timed>>());
            m_pumps.emplace_back(
                [this, client, log = m_sent.back(), times = m_times.back()] { pump(client, *log, *times); });
        }
    }
    void pump(int client, std::string& log, std::vector<Timed>& times) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_upstream);
        if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char buffer[65536];
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            while (!m_stop) {
                if (::poll(fds, 2, 200) < 0) break;
                bool closed = false;
                for (int i = 0; i < 2 && !closed; ++i) {
                    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                    if (got <= 0) {
                        closed = true;
                        break;
                    }
                    {
                        std::lock_guard lock(m_mutex);
                        if (i == 0) {
                            if (std::string_view(buffer, static_cast<std::size_t>(got)).starts_with("POST "))
                                times.push_back({log.size(), epoch_ms(), 0});
                            log.append(buffer, static_cast<std::size_t>(got));
                        } else if (!times.empty() && times.back().answer == 0) {
                            times.back().answer = epoch_ms();
                        }
                    }
                    for (ssize_t sent = 0; sent < got;) {
                        const ssize_t put = ::write(fds[1 - i].fd, buffer + sent, static_cast<std::size_t>(got - sent));
                        if (put <= 0) {
                            closed = true;
                            break;
                        }
                        sent += put;
                    }
                }
                if (closed) break;
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    std::uint16_t m_upstream;
    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accepting;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<std::string>> m_sent;
    std::vector<std::thread> m_pumps;

    std::vector<std::shared_ptr<std::vector<Timed>>> m_times;
};

// A round in the page: the text typed as the composer takes it, Send
// clicked, the first frame that begins with the answer's first text, then
// the run's end (its answer stored, nothing live).
constexpr std::string_view ROUND_SCRIPT = R"(
const [text] = arguments;
const done = arguments[arguments.length - 1];
const frame = () => new Promise((r) => requestAnimationFrame(r));
const now = () => performance.timeOrigin + performance.now();
// The page's own calls and the run's first token event, timed on the
// epoch's clock as the relay's are.
if (window.__firstToken === undefined) {
  const marks = window.__firstToken = {clicked: 0, invoked: 0, answered: 0, token: 0, reply: ''};
  // The bridge is frozen; its channel to the shell is not.
  const channel = window.webkit.messageHandlers.talix;
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (message) => {
    if (message?.name !== 'execute_ruvek_turn') return post(message);
    marks.invoked = now();
    const reply = post(message);
    const over = () => { marks.answered = now(); };
    reply.then((v) => { marks.reply = String(v).slice(0, 300); over(); },
               (e) => { marks.reply = 'refused: ' + String(e?.message ?? e).slice(0, 300); over(); });
    return reply;
  };
  window.talix.listen('ruvek://run', (event) => {
    const payload = typeof event === 'string' ? JSON.parse(event) : (event?.payload ?? event);
    const body = typeof payload === 'string' ? JSON.parse(payload) : payload;
    if (body?.type === 'token' && marks.token === 0) marks.token = now();
  });
}
(async () => {
  const marks = window.__firstToken;
  marks.clicked = marks.invoked = marks.answered = marks.token = 0;
  marks.reply = '';
  const box = document.querySelector('#ruvek-composer');
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, text);
  box.dispatchEvent(new Event('input', {bubbles: true}));
  await frame();
  await frame();
  const answers = () => document.querySelectorAll('.ruvek-message-assistant .ruvek-message-content').length;
  const before = answers();
  // The first text is the live stream's, or the stored answer's where the
  // whole run ended before the page had the conversation to show it in (the
  // first turn makes the conversation, which the page then reads; a short
  // answer can be over by then).
  const streamed = () => { const s = document.querySelector('.ruvek-run-stream'); return s !== null && s.textContent.trim() !== ''; };
  const stored = () => {
    const all = document.querySelectorAll('.ruvek-message-assistant .ruvek-message-content');
    return all.length > before && all[all.length - 1].textContent.trim() !== '';
  };
  let first = null, via = '';
  const painted = new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      if (first !== null) return;
      if (streamed()) via = 'stream';
      else if (stored()) via = 'stored';
      else return;
      first = performance.now();
      observer.disconnect();
      requestAnimationFrame((t) => resolve(t));
    });
    observer.observe(document.body, {subtree: true, childList: true, characterData: true});
  });
  const start = performance.now();
  const clicked = marks.clicked = now();
  document.querySelector('#ruvek-send').click();
  const at = await Promise.race([painted, new Promise((_, reject) => setTimeout(() => reject(new Error(
    'no answer text within 60 s; the page shows: ' + document.querySelector('main')?.innerText?.slice(0, 600))), 60000))]);
  const ms = Math.max(at, first) - start;
  const deadline = performance.now() + 60000;
  while (!(answers() > before && document.querySelector('.ruvek-run-live') === null)) {
    if (performance.now() > deadline) throw new Error('the answer did not end within 60 s');
    await frame();
  }
  done({ok: true, ms, dom: first - start, clicked, invoked: marks.invoked, answered: marks.answered, token: marks.token,
        painted: clicked + ms, via});
})().catch((e) => {
  // Where a round that never showed text stopped: whether the turn was
  // asked for, answered or refused, and whether a token event came.
  const m = window.__firstToken;
  done({ok: false, error: String(e), clicked: m.clicked, invoked: m.invoked,
        answered: m.answered, token: m.token, reply: m.reply, sendDisabled: document.querySelector('#ruvek-send')?.disabled ?? null});
});
)";

struct FirstText {
    std::string seen;
    std::optional<std::chrono::steady_clock::time_point> at;
};

std::size_t watch_first_text(char* data, std::size_t size, std::size_t count, void* out) {
    auto* first = static_cast<FirstText*>(out);
    if (!first->at) {
        first->seen.append(data, size * count);
        // The first delta with text of its own ("content":"" and null do not count).
        for (std::size_t at = 0; (at = first->seen.find("\"content\":\"", at)) != std::string::npos; at += 11) {
            if (at + 11 < first->seen.size() && first->seen[at + 11] != '"') {
                first->at = std::chrono::steady_clock::now();
                break;
            }
        }
    }
    return size * count;
}

Result<double> direct_first_text_ms(const std::string& url, const std::string& body) {
    CURL* h = curl_easy_init();
    FirstText first;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, watch_first_text);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &first);
    const auto start = std::chrono::steady_clock::now();
    const CURLcode done = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (done != CURLE_OK || status != 200 || !first.at)
        return fail(fmt::format("the direct request failed (curl {}, HTTP {})", static_cast<int>(done), status));
    return std::chrono::duration<double, std::milli>(*first.at - start).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// Where a window round's time went, each from the mark before.
struct Breakdown {
    std::vector<double> to_invoke, to_request, to_server_answer, to_token_event, to_paint, invoke_answered;
};

struct Figures {
    std::vector<double> window, dom, direct;
    // Rounds whose first text was the stored answer: the run was over
    // before the page showed it live.
    int stored_first = 0;
    Breakdown parts;
};

Result<Figures> measure() {
    std::unique_ptr<talix::test::LlamaServer> server;
    std::unique_ptr<RecordingRelay> relay;
    talix::e2e::HarnessOptions options;
    options.keyring = true;
    options.workspace_root = true;
    // Started where the harness has made the program's private loopback.
    options.prepare = [&]() -> Result<std::vector<std::pair<std::string, std::string>>> {
        server = TRY(talix::test::LlamaServer::start(16, 8192, "tiny"));
        relay = std::make_unique<RecordingRelay>(server->port());
        if (!relay->listening()) return fail("the relay could not listen");
        return std::vector<std::pair<std::string, std::string>>{};
    };
    auto harness = TRY(DriverHarness::start(std::move(options)));
    const talix::e2e::BrowserLaunch launch{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}};
    auto& page = harness->client();
    talix::test::ScopedEnv env;
    TRY(talix::bench::open_signed_in_window(*harness, launch, env, WAIT));
    TRY(wait_for("the end of start-up", [&]() -> Result<bool> {
        const json over = TRY(page.execute(std::string(talix::e2e::STARTUP_OVER_SCRIPT), json::array()));
        return over.is_boolean() && over.get<bool>();
    }, WAIT));

    // The server saved and checked as the Providers view does it.
    const json saved = TRY(page.execute_async(
        "const [url] = arguments; const done = arguments[arguments.length - 1];"
        "(async () => {"
        "  await window.talix.invoke('save_provider_setup', {input: {provider: 'openai_compatible', baseUrl: url, label: 'llama'}});"
        "  const check = await window.talix.invoke('verify_ruvek_provider');"
        "  done({ok: true, check});"
        "})().catch((e) => done({ok: false, error: String(e)}));",
        json::array({relay->base_url()})));
    if (!saved.value("ok", false)) return fail("the server's setup failed: " + saved.dump());
    TRY(page.execute("document.querySelector('#nav-ruvek').click(); return null;", json::array()));
    TRY(wait_for("the composer", [&]() -> Result<bool> {
        const json found = TRY(page.execute("return document.querySelector('#ruvek-composer') !== null;", json::array()));
        return found.is_boolean() && found.get<bool>();
    }, WAIT));

    Figures figures;
    const std::string url = relay->base_url() + "/chat/completions";
    // The first turn makes the conversation the others are sent into, and
    // warms the server, the store and the page.
    std::string previous;
    for (int i = -2; i < ROUNDS; ++i) {
        // The page's clock against this process's, from the tightest of a
        // few readings (half a round trip at most off).
        double offset = 0, tightest = 1e9;
        for (int k = 0; k < 5; ++k) {
            const double before = epoch_ms();
            const json read = TRY(page.execute("return performance.timeOrigin + performance.now();", json::array()));
            const double after = epoch_ms();
            if (read.is_number() && after - before < tightest) {
                tightest = after - before;
                offset = read.get<double>() - (before + after) / 2;
            }
        }
        const json answer = TRY(page.execute_async(std::string(ROUND_SCRIPT), json::array({fmt::format("Say a word ({}).", i)})));
        if (!answer.value("ok", false)) {
            // Where the time went, on the page's clock made this process's.
            const double clicked = answer.value("clicked", 0.0) - offset;
            auto since_click = [&](const char* mark) {
                const double at = answer.value(mark, 0.0);
                return at == 0 ? std::string("never") : fmt::format("{:.0f} ms", at - offset - clicked);
            };
            std::ifstream server_log(server->log_file());
            std::string server_text((std::istreambuf_iterator<char>(server_log)), std::istreambuf_iterator<char>());
            if (server_text.size() > 6000) server_text = server_text.substr(server_text.size() - 6000);
            return fail(fmt::format(
                "window round {}: {}\nturn asked for: {}; its reply: {} ({}); first token event: {}; send disabled: {}\n"
                "the check at setup: {}\nrequests through the relay (from the click):\n{}llama-server's log:\n{}\n"
                "program's log: {}",
                i, answer.value("error", std::string("?")), since_click("invoked"), since_click("answered"),
                answer.value("reply", std::string()), since_click("token"), answer.value("sendDisabled", json()).dump(),
                saved.value("check", json()).dump().substr(0, 600), relay->record(clicked), server_text,
                harness->log_tail()));
        }
        const auto sent = relay->last_chat_request();
        if (!sent) return fail("the window's request was not seen");
        // The server keeps the last prompt it read: the window's request
        // found the one of the direct request before it, so the direct one
        // is given the same (the body before) rather than its own again.
        if (!previous.empty()) (void)TRY(direct_first_text_ms(url, previous));
        const double direct = TRY(direct_first_text_ms(url, sent->body));
        previous = sent->body;
        if (answer.value("via", std::string()) == "stored") {
            const double click = answer["clicked"].get<double>();
            std::printf("round %d: the answer was stored before the page showed it live (from the click: turn asked "
                        "for %.0f ms, request in %.0f ms, its answer %.0f ms, first token event %.0f ms, answer shown "
                        "%.0f ms)\n",
                        i, answer["invoked"].get<double>() - click, sent->request_at - (click - offset),
                        sent->answer_at - (click - offset), answer["token"].get<double>() - click, answer["ms"].get<double>());
        }
        if (i < 0) continue;
        if (answer.value("via", std::string()) == "stored") ++figures.stored_first;
        figures.window.push_back(answer["ms"].get<double>());
        // On this process's clock.
        const double clicked = answer["clicked"].get<double>() - offset, invoked = answer["invoked"].get<double>() - offset;
        const double token = answer["token"].get<double>() - offset, painted = answer["painted"].get<double>() - offset;
        figures.parts.to_invoke.push_back(invoked - clicked);
        figures.parts.to_request.push_back(sent->request_at - invoked);
        figures.parts.to_server_answer.push_back(sent->answer_at - sent->request_at);
        figures.parts.to_token_event.push_back(token - sent->answer_at);
        figures.parts.to_paint.push_back(painted - token);
        figures.parts.invoke_answered.push_back(answer["answered"].get<double>() - invoked);
        figures.dom.push_back(answer["dom"].get<double>());
        figures.direct.push_back(direct);
    }
    (void)harness->close_session(launch.binary, WAIT);
    return figures;
}

void BM_FirstTokenInWindowBesideDirectRequest(benchmark::State& state) {
    for (auto _ : state) {
        state.counters["load_before"] = load_average();
        auto figures = measure();
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            return;
        }
        state.counters["load_after"] = load_average();
        const double window = percentile(figures->window, 0.5);
        const double direct = percentile(figures->direct, 0.5);
        state.counters["window_p50_ms"] = window;
        state.counters["window_p90_ms"] = percentile(figures->window, 0.9);
        state.counters["window_text_in_page_p50_ms"] = percentile(figures->dom, 0.5);
        state.counters["direct_p50_ms"] = direct;
        state.counters["direct_p90_ms"] = percentile(figures->direct, 0.9);
        state.counters["gap_p50_ms"] = window - direct;
        state.counters["stored_before_live_rounds"] = figures->stored_first;
        const Breakdown& parts = figures->parts;
        state.counters["click_to_invoke_p50_ms"] = percentile(parts.to_invoke, 0.5);
        state.counters["invoke_to_request_p50_ms"] = percentile(parts.to_request, 0.5);
        state.counters["request_to_server_answer_p50_ms"] = percentile(parts.to_server_answer, 0.5);
        state.counters["server_answer_to_token_event_p50_ms"] = percentile(parts.to_token_event, 0.5);
        state.counters["token_event_to_paint_p50_ms"] = percentile(parts.to_paint, 0.5);
        state.counters["invoke_answered_p50_ms"] = percentile(parts.invoke_answered, 0.5);
        std::printf("first token: window p50 %.1f ms p90 %.1f ms; direct p50 %.1f ms p90 %.1f ms; load %.2f\n", window,
                    percentile(figures->window, 0.9), direct, percentile(figures->direct, 0.9), load_average());
    }
}
BENCHMARK(BM_FirstTokenInWindowBesideDirectRequest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
