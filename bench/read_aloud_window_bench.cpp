// Read aloud in the real window, driven through WebKitWebDriver (private
// Xvfb display, bus, HOME and throwaway gnome-keyring, account 7 signed in),
// against the local voice service stand-in (espeak-ng). Ruvek reads a reply
// of the argument's length in characters (2,000; and 5,000, near the longest
// whose audio stays under the 12 MiB playback bound); per round, interleaved,
// side by side in one run:
//   link_ms        the window's path: reserve_voice_audio_link, the page's
//                  request for the reserved place sent at once, then
//                  synthesize_voice_audio_link filling it; playable when the
//                  first block of the streamed WAV is scheduled in the
//                  page's Web Audio context (link_rounds_context_running
//                  counts the rounds whose context ran: on a display
//                  without audio output it may never start, and the page
//                  then plays through the Audio element instead)
//   fetch_ms       the path before: the answered place fetched whole, a
//                  Blob, an Audio element that can play it ("canplay")
//   array_ms       the array answer: synthesize_voice_audio with the audio
//                  as a JSON array of numbers, each checked to be a byte, a
//                  Blob, the same element
//   bare_post_ms   the floor: a bare libcurl POST of the same "/speak" body
//                  from this process
//   *_answered_ms  of that, the part until the speech command answered
//   link_all_bytes_ms  until the last byte of the stream was in the page
//   *_gap_ms       the longest gap between two animation frames of the page
//                  while its path ran (the page's stall)
// Each counter is the median of ROUNDS rounds.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/driver_harness.h"
#include "e2e/signed_in_account.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/voice_service.h"
#include "voice/system_local.h"
#include "window_bench.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using talix::Result;
using talix::fail;
using talix::e2e::DriverHarness;

constexpr auto WAIT = 60s;
constexpr int ROUNDS = 11;

std::string reply_text(std::size_t length) {
    std::string text;
    while (text.size() < length) text += "The build finished and every test passed. ";
    text.resize(length);
    return text;
}

// One round of a path in the page: its time from the call to playable audio,
// until the speech command answered, the longest frame gap meanwhile and the
// audio's size.
constexpr std::string_view ROUND_SCRIPT = R"(
const [way, text] = arguments;
const done = arguments[arguments.length - 1];
let last = performance.now(), gap = 0, running = true;
const frame = () => {
  const now = performance.now();
  gap = Math.max(gap, now - last);
  last = now;
  if (running) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
const input = {input: {agentId: "agent.ruvek", text, contentKind: "finalReply"}};
const start = performance.now();
let answered = 0, size = 0, url = null, all_bytes = 0, state = "running";
const finish = async (ms) => {
  // One more frame, so a stall at the very end is counted too.
  await new Promise((r) => requestAnimationFrame(r));
  running = false;
  done({ok: true, ms, gap, bytes: size, answered, all_bytes, state});
};
(async () => {
  if (way === "link") {
    // As the page: its one context, made at the click; the request for the
    // place before the speech; the first block played as soon as it is in.
    const context = window.__readAloudContext ?? (window.__readAloudContext = new AudioContext());
    const place = await window.talix.invoke("reserve_voice_audio_link");
    const early = fetch(place, {cache: "no-store"});
    const link = await window.talix.invoke("synthesize_voice_audio_link", {...input, audioPath: place});
    answered = performance.now() - start;
    if (link.audioPath !== place) throw new Error("the reserved place was not used");
    const response = await early;
    if (!response.ok) throw new Error("fetch " + response.status);
    const reader = response.body.getReader();
    let first = (await reader.read()).value;
    while (first.byteLength < 44) first = new Uint8Array([...first, ...(await reader.read()).value]);
    const view = new DataView(first.buffer, first.byteOffset, first.byteLength);
    if (view.getUint16(20, true) !== 1 || view.getUint16(34, true) !== 16) throw new Error("not 16-bit PCM");
    const channels = view.getUint16(22, true);
    const frames = Math.floor((first.byteLength - 44) / (2 * channels));
    const buffer = context.createBuffer(channels, frames, view.getUint32(24, true));
    for (let c = 0; c < channels; c++) {
      const out = buffer.getChannelData(c);
      for (let i = 0; i < frames; i++) out[i] = view.getInt16(44 + 2 * (i * channels + c), true) / 32768;
    }
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.start();
    state = context.state;
    const ms = performance.now() - start;
    size = first.byteLength;
    // The rest turned into samples as it comes, as the page does (its
    // blocks are scheduled too, but silence here is the same work).
    for (;;) {
      const next = await reader.read();
      if (next.done) break;
      size += next.value.byteLength;
      const bytes = new DataView(next.value.buffer, next.value.byteOffset, next.value.byteLength);
      const samples = new Float32Array(next.value.byteLength >> 1);
      for (let i = 0; i < samples.length; i++) samples[i] = bytes.getInt16(2 * i, true) / 32768;
    }
    all_bytes = performance.now() - start;
    source.stop();
    source.disconnect();
    if (size !== link.audioSize) throw new Error("got " + size + " of " + link.audioSize + " bytes");
    return finish(ms);
  }
  // Playable: the element can play it through (play() itself needs the
  // user's gesture, which a driven page has not got).
  const player = new Audio();
  player.preload = "auto";
  const playable = new Promise((resolve, reject) => {
    player.addEventListener("canplay", resolve, {once: true});
    player.addEventListener("error", () => reject(new Error("the audio did not load")), {once: true});
    setTimeout(() => reject(new Error("not playable after 30 s: readyState " + player.readyState +
                                      ", networkState " + player.networkState)), 30000);
  });
  playable.catch(() => undefined);
  let blob;
  if (way === "fetch") {
    const link = await window.talix.invoke("synthesize_voice_audio_link", input);
    answered = performance.now() - start;
    const response = await fetch(link.audioPath, {cache: "no-store"});
    if (!response.ok) throw new Error("fetch " + response.status);
    blob = new Blob([await response.arrayBuffer()], {type: link.mimeType});
  } else {
    const audio = await window.talix.invoke("synthesize_voice_audio", input);
    answered = performance.now() - start;
    for (const b of audio.audioBytes)
      if (typeof b !== "number" || !Number.isInteger(b) || b < 0 || b > 255) throw new Error("not a byte");
    blob = new Blob([new Uint8Array(audio.audioBytes)], {type: audio.mimeType});
  }
  size = blob.size;
  all_bytes = performance.now() - start;
  url = URL.createObjectURL(blob);
  player.src = url;
  await playable;
  const ms = performance.now() - start;
  URL.revokeObjectURL(url);
  player.removeAttribute("src");
  player.load();
  return finish(ms);
})().catch((e) => { running = false; done({ok: false, error: String(e)}); });
)";

std::size_t keep_size(char*, std::size_t size, std::size_t count, void* kept) {
    *static_cast<std::size_t*>(kept) += size * count;
    return size * count;
}

Result<double> bare_post_ms(const std::string& url, const std::string& body, double& bytes) {
    CURL* h = curl_easy_init();
    std::size_t received = 0;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_size);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    const auto start = std::chrono::steady_clock::now();
    const CURLcode done = curl_easy_perform(h);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (done != CURLE_OK || status != 200 || received == 0) return fail("the bare /speak POST failed");
    bytes = static_cast<double>(received);
    return ms;
}

// One way's samples, a round each.
struct Way {
    const char* name;
    std::vector<double> ms, answered, all_bytes, gap;
    int context_running = 0;
};

struct Figures {
    std::vector<Way> ways{{"link", {}, {}, {}, {}, 0}, {"fetch", {}, {}, {}, {}, 0}, {"array", {}, {}, {}, {}, 0}};
    std::vector<double> bare;
    double bytes = 0;
    double bare_bytes = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Result<Figures> measure(std::size_t length) {
    auto tree = TRY(talix::test::TempDir::create("talix-read-aloud-bench"));
    std::optional<talix::test::LocalVoiceService> standin;
    talix::e2e::HarnessOptions options;
    options.keyring = true;
    options.workspace_root = true;
    // Started where the harness has made the program's private loopback.
    options.prepare = [&]() -> Result<std::vector<std::pair<std::string, std::string>>> {
        standin.emplace(TRY(talix::test::LocalVoiceService::start(tree.path(), talix::test::SPEAKING_VOICE_HEALTH)));
        return std::vector<std::pair<std::string, std::string>>{{"TALIX_VOICE_SERVICE_URL", standin->url()}};
    };
    auto harness = TRY(DriverHarness::start(std::move(options)));
    auto& service = *standin;
    const talix::e2e::BrowserLaunch launch{"talix-os", talix::test::in_build_tree(TALIX_OS_BINARY), {"--automation"}};
    talix::test::ScopedEnv env;
    TRY(talix::bench::open_signed_in_window(*harness, launch, env, WAIT));

    // The body the product sends: Ruvek's voice as the stand-in's health
    // lists it (an id, no speed of its own).
    const std::string text = reply_text(length);
    talix::voice::system_local::LocalVoice voice;
    voice.id = "ruvek";
    const std::string body = talix::voice::system_local::speak_body(voice, text);

    Figures figures;
    const auto round = [&](Way& way, bool kept) -> Result<void> {
        const json answer = TRY(harness->client().execute_async(ROUND_SCRIPT, json::array({way.name, text})));
        if (!answer.value("ok", false))
            return fail(fmt::format("{}: {}; log: {}", way.name, answer.value("error", std::string("?")), harness->log_tail()));
        if (!kept) return {};
        if (answer.value("state", "") == "running") ++way.context_running;
        way.ms.push_back(answer["ms"].get<double>());
        way.gap.push_back(answer["gap"].get<double>());
        way.answered.push_back(answer["answered"].get<double>());
        way.all_bytes.push_back(answer["all_bytes"].get<double>());
        figures.bytes = answer["bytes"].get<double>();
        return {};
    };
    // One of each first, unmeasured: the first speech warms espeak and the page.
    for (auto& way : figures.ways) TRY(round(way, false));
    for (int i = 0; i < ROUNDS; ++i) {
        figures.bare.push_back(TRY(bare_post_ms(service.url() + "/speak", body, figures.bare_bytes)));
        for (auto& way : figures.ways) TRY(round(way, true));
    }
    (void)harness->close_session(launch.binary, WAIT);
    return figures;
}

void BM_ReadAloudInWindowBesideBarePost(benchmark::State& state) {
    for (auto _ : state) {
        auto figures = measure(static_cast<std::size_t>(state.range(0)));
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            return;
        }
        const double bare = median(figures->bare);
        state.counters["bare_post_ms"] = bare;
        for (const auto& way : figures->ways) {
            const std::string name(way.name);
            const double ms = median(way.ms);
            state.counters[name + "_ms"] = ms;
            state.counters[name + "_ratio"] = bare > 0 ? ms / bare : 0;
            state.counters[name + "_answered_ms"] = median(way.answered);
            state.counters[name + "_all_bytes_ms"] = median(way.all_bytes);
            state.counters[name + "_gap_ms"] = median(way.gap);
            state.counters[name + "_gap_max_ms"] = *std::max_element(way.gap.begin(), way.gap.end());
            if (name == "link") state.counters["link_rounds_context_running"] = way.context_running;
        }
        state.counters["wav_MiB"] = figures->bytes / (1024.0 * 1024.0);
        // The same speech both ways: the floor's WAV is the page's.
        state.counters["bare_wav_MiB"] = figures->bare_bytes / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_ReadAloudInWindowBesideBarePost)->Arg(2000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
