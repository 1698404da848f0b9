// The first token of a Ruvek turn with knowledge, beside the same turn
// without it: from the start of the run's execution to the first token event,
// through the real run engine and provider client against the scripted
// provider model on loopback HTTPS. With knowledge the request is given the
// passages of a folder index of 100,000 passages (the folder source the
// conversation's knowledge settings give a run, its index written before
// timing) or of a 1 MiB long attachment of the turn (its index built in the
// turn, as a run builds it). Each turn's retrieval alone (the source's search for the
// turn's words) is reported apart as `retrieval_ms`, and when the request
// reached the provider as `request_at_provider_ms`. Target: within +30 ms
// of the turn without knowledge. Keys: the OS keyring (a private
// gnome-keyring on a private D-Bus session).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "continuity_keyring.h"
#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/store.h"
#include "knowledge/source.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/knowledge_context/given.h"
#include "ruvek/run_stream/run_event.h"
#include "ruvek/runtime/runtime.h"
#include "ruvek/runtime/scripted_provider.h"
#include "ruvek/store/store.h"
#include "ruvek_workspace.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using bench::die;
using bench::must;
using bench::real_keyring;
using ruvek::runtime::testing_support::ScriptedProvider;

constexpr std::size_t STANDING_PASSAGES = 100000;
constexpr std::size_t PASSAGES_PER_FILE = 100;
constexpr std::string_view QUESTION = "What did I write about the pier lights at the lake house?";

// A paragraph of notes: 40 words, half of them function words, the rest
// drawn from 3,000 made-up words with a skew toward the first (as words of
// real notes are); one paragraph in 50 mentions the lake house and one in
// 500 its pier lights, the subject the turn asks about.
std::string paragraph(std::size_t n) {
    static constexpr const char* FUNCTION_WORDS[] = {"the", "a", "of", "to", "and", "in", "it", "was", "we", "at"};
    static constexpr const char* SYLLABLES[] = {"ka", "lo", "mi", "ren", "sa", "tu", "vel", "dor", "ni", "bra"};
    std::string out = fmt::format("Note {}:", n);
    std::uint64_t h = n * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t w = 0; w < 40; ++w) {
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        out += ' ';
        if (w % 2 == 0) {
            out += FUNCTION_WORDS[h % std::size(FUNCTION_WORDS)];
            continue;
        }
        const std::uint64_t r = h % 3000;
        std::uint64_t word = r * r / 3000;
        for (int s = 0; s < 3; ++s, word /= std::size(SYLLABLES)) out += SYLLABLES[word % std::size(SYLLABLES)];
    }
    if (n % 50 == 7) out += " We swam by the lake house.";
    if (n % 500 == 123) out += " The pier lights are on a timer at the lake house.";
    return out;
}

// A folder index of STANDING_PASSAGES passages (1,000 files of 100), written
// through the index's own store as the indexer writes a file's passages.
std::string standing_index(const std::filesystem::path& root) {
    auto store = must(knowledge::folders::FolderStore::open(knowledge::folders::index_path(root, "account.1")),
                      "folder index");
    const auto folder = must(store.add_folder((root / "notes").string(), {},
                                              [](const std::vector<knowledge::folders::Folder>&) -> Result<void> {
                                                  return {};
                                              }),
                             "folder");
    for (std::size_t f = 0; f < STANDING_PASSAGES / PASSAGES_PER_FILE; ++f) {
        std::vector<knowledge::folders::StoredPassage> passages;
        std::size_t offset = 0;
        for (std::size_t p = 0; p < PASSAGES_PER_FILE; ++p) {
            std::string text = paragraph(f * PASSAGES_PER_FILE + p);
            passages.push_back({.span = {.offset = offset, .length = text.size(), .page = std::nullopt, .heading = ""},
                                .text = text});
            offset += text.size() + 2;
        }
        knowledge::folders::FileBatch batch(store);
        must(batch.put_indexed_file(folder.folder_id, fmt::format("note-{}.md", f),
                                    {.size = offset, .mtime_ns = 1, .inode = f + 1}, fmt::format("{:064}", f),
                                    fmt::format("Note {}", f), passages),
             "file");
        must(batch.commit(), "commit");
    }
    return folder.folder_id;
}

// A 1 MiB text file attached to the turn.
ruvek::attachments::ReadAttachment long_attachment() {
    std::string text;
    for (std::size_t n = 0; text.size() + 400 < ruvek::attachments::TEXT_LIMIT; ++n) text += paragraph(n) + "\n\n";
    return must(ruvek::attachments::read_attachment_bytes("handbook.md", text), "long attachment");
}

class FirstToken final : public ruvek::run_stream::RuvekRunEventSink {
public:
    void emit(const ruvek::run_stream::RuvekRunEvent& event) override {
        if (std::holds_alternative<ruvek::run_stream::TokenDelta>(event.body)) {
            std::chrono::steady_clock::rep none = 0;
            at.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
        }
    }
    std::atomic<std::chrono::steady_clock::rep> at{0};
};

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<ruvek::store::RuvekStore> store;
    std::unique_ptr<ScriptedProvider> provider;
    std::optional<ruvek::provider::TalixProviderClient> client;
    int turns = 0;
};

std::unique_ptr<Fixture> make_fixture() {
    auto& keys = real_keyring();
    auto dir = must(test::TempDir::create("ruvek-knowledge-turn-bench"), "temp dir");
    const std::string path = dir.file("talix.db");
    (void)bench::open_ruvek_workspace(path, keys);
    auto cipher = std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(path, keys);
    auto store = std::make_unique<ruvek::store::RuvekStore>(must(
        ruvek::store::RuvekStore::open_for_authority(
            path, cipher, {.owner_account_ref = "account.1", .account_id = 1, .authority_revision = 1}),
        "store"));
    auto provider = must(ScriptedProvider::start(), "provider stand-in");
    auto out = std::make_unique<Fixture>(Fixture{std::move(dir), std::move(store), std::move(provider), {}, 0});
    out->client.emplace(must(out->provider->client(), "client"));
    return out;
}

enum class Knowledge { none, standing, long_attachment };

void first_token(benchmark::State& state, Knowledge knowledge) {
    const auto fixture = make_fixture();
    std::unique_ptr<knowledge::folders::FolderSource> standing;
    if (knowledge == Knowledge::standing) {
        const std::string folder_id = standing_index(fixture->dir.path());
        standing = std::make_unique<knowledge::folders::FolderSource>(
            knowledge::folders::index_path(fixture->dir.path(), "account.1"), std::vector<std::string>{folder_id});
    }
    std::vector<ruvek::attachments::ReadAttachment> attached;
    if (knowledge == Knowledge::long_attachment) attached.push_back(long_attachment());
    double retrieval_ms = 0;
    double request_ms = 0;
    for (auto _ : state) {
        ruvek::types::RuvekTurnInput input;
        input.content = std::string(QUESTION);
        input.request_id = fmt::format("bench-{}", ++fixture->turns);
        const auto prepared = must(fixture->store->prepare_turn(input, attached), "turn");
        const auto run = std::get<ruvek::types::QueuedRun>(prepared).run;
        auto turn = ruvek::runtime::testing_support::answer("The pier lights are on a timer.");
        std::atomic<std::chrono::steady_clock::rep> asked{0};
        turn.before_answer = [&asked] { asked.store(std::chrono::steady_clock::now().time_since_epoch().count()); };
        fixture->provider->push(std::move(turn));
        FirstToken clock;
        ruvek::runtime::RuvekRuntime runtime(*fixture->store, *fixture->client);
        runtime.set_event_sink(&clock);
        runtime.set_knowledge({.source = standing.get(), .room = {}});
        const auto started = std::chrono::steady_clock::now();
        auto outcome = runtime.execute_existing_run(run.run_id);
        if (!outcome || outcome->run.status != "completed" || clock.at.load() == 0) {
            state.SkipWithError(outcome ? ("run ended " + outcome->run.status).c_str() : outcome.error().c_str());
            break;
        }
        const auto first = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(clock.at.load()));
        state.SetIterationTime(std::chrono::duration<double>(first - started).count());
        const auto arrived = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(asked.load()));
        request_ms += std::chrono::duration<double, std::milli>(arrived - started).count();
        if (standing) {
            const auto searched = std::chrono::steady_clock::now();
            must(standing->search({std::string(QUESTION), ruvek::knowledge_context::PASSAGES_ASKED}), "search");
            retrieval_ms +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - searched).count();
        }
    }
    // The first token waits for the engine's first coalesced token event;
    // when the request reached the provider shows the turn's own cost.
    state.counters["request_at_provider_ms"] = request_ms / static_cast<double>(state.iterations());
    if (standing) {
        state.counters["retrieval_ms"] = retrieval_ms / static_cast<double>(state.iterations());
        state.counters["passages"] = static_cast<double>(STANDING_PASSAGES);
    }
}

void BM_FirstToken_WithoutKnowledge(benchmark::State& state) { first_token(state, Knowledge::none); }
void BM_FirstToken_With100kPassages(benchmark::State& state) { first_token(state, Knowledge::standing); }
void BM_FirstToken_WithLongAttachment(benchmark::State& state) { first_token(state, Knowledge::long_attachment); }

}  // namespace

BENCHMARK(BM_FirstToken_WithoutKnowledge)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_FirstToken_With100kPassages)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_FirstToken_WithLongAttachment)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
