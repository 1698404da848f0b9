// What exporting a long conversation costs: a conversation of N sealed
// messages of one account written to a file as JSON and as Markdown
// (export_conversation, streamed page by page), beside its floor in the
// same run: the store reading and opening the same messages (messages()),
// which every export must do at least. Keys come from the OS keyring (a
// private gnome-keyring on a private D-Bus session, as the tests start it).
// Counters: messages, file_bytes, and peak_rss_growth_kib, how far the
// process's peak resident size rose during the export benchmark (the exports
// run first, so an export that held the whole conversation would show here;
// a streamed one stays near zero; the floor, which holds them all, shows what
// holding them costs).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "continuity_keyring.h"
#include "ruvek_workspace.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/migrations/run.h"
#include "ruvek/store/conversation_files.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace {

using namespace talix;
using bench::die;
using bench::must;
using bench::real_keyring;

const accounts::authority::ActiveAccountAuthority AUTHORITY{
    .owner_account_ref = "account.1", .account_id = 1, .authority_revision = 1};

struct Workspace {
    test::TempDir dir;
    std::string path;
    std::shared_ptr<const ruvek::cipher::TalixRuvekFieldCipher> cipher;
};

// A workspace signed in to account.1 with one conversation "c1" of
// `messages` sealed messages, turns of a user line and a longer answer.
std::unique_ptr<Workspace> make_workspace(ondova::crypto::ContinuityKeyStore& keys, int messages) {
    auto dir = must(test::TempDir::create("ruvek-export-bench"), "temp dir");
    const std::string path = dir.file("talix.db");
    auto db = bench::open_ruvek_workspace(path, keys);
    ondova::crypto::OperationKeyCache cache(keys);
    const ruvek::cipher::TalixRuvekFieldCipher plain(path, keys);
    const ruvek::cipher::KeyedRuvekFieldCipher cipher(plain, cache);
    const std::string owner = "account.1";
    must(db.exec("BEGIN"), "begin");
    must(db.execute("INSERT INTO ruvek_conversations VALUES (?1, 'c1', '[sealed]', 'open', ?2, ?2, ?3)", owner,
                    "2026-03-01T09:00:00.000Z",
                    must(ruvek::store::seal_json(cipher, owner, "conversation", "c1", "title",
                                                 ruvek::store::ConversationPayload{.title = "A long conversation"}),
                         "seal title")),
         "conversation");
    auto insert = must(db.prepare("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role,"
                                  " content, status, metadata_json, created_at, payload_ciphertext, provider_order)"
                                  " VALUES (?1, ?2, 'c1', ?3, '', 'completed', '{}', ?4, ?5, ?6)"),
                       "prepare");
    for (int i = 0; i < messages; ++i) {
        const bool user = i % 2 == 0;
        const std::string id = fmt::format("ruvek.message.{}", i);
        const std::string content =
            user ? fmt::format("Question {}: what should the plan for week {} hold?", i, i / 2)
                 : fmt::format("Answer {}: {}", i,
                               std::string("Here is a **plan** with a few lines of ordinary text.\n- one\n- two\n"));
        const std::string sealed = must(
            ruvek::store::seal_json(cipher, owner, "message", id, "payload",
                                    ruvek::store::MessagePayload{.content = content, .metadata = json::Value::object()}),
            "seal message");
        insert.reset();
        must(insert.bind_all(owner, id, user ? "user" : "assistant",
                             fmt::format("2026-03-01T{:02}:{:02}:{:02}.000Z", 9 + (i / 3600) % 14, (i / 60) % 60, i % 60),
                             sealed, 10 * (i + 1)),
             "bind");
        must(insert.run(), "insert");
    }
    must(db.exec("COMMIT"), "commit");
    auto out = std::make_unique<Workspace>(
        Workspace{std::move(dir), path, std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(path, keys)});
    auto first = ruvek::store::RuvekStore::open_for_authority(path, out->cipher, AUTHORITY);
    if (!first) die("first opening: " + first.error());
    return out;
}

Workspace& workspace(int messages) {
    static std::unique_ptr<Workspace> made;
    static int made_for = -1;
    if (made_for != messages) {
        made = make_workspace(real_keyring(), messages);
        made_for = messages;
    }
    return *made;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void export_as(benchmark::State& state, ruvek::store::ExportFormat format) {
    Workspace& w = workspace(static_cast<int>(state.range(0)));
    auto store = must(ruvek::store::RuvekStore::open_for_authority(w.path, w.cipher, AUTHORITY), "store");
    const auto path = w.dir.path() / (format == ruvek::store::ExportFormat::json ? "out.json" : "out.md");
    const long peak_before = peak_rss_kib();
    ruvek::store::ExportedConversation last;
    for (auto _ : state) {
        auto written = ruvek::store::export_conversation(store, "c1", format, path);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            break;
        }
        last = *written;
    }
    state.counters["messages"] = static_cast<double>(last.messages);
    state.counters["file_bytes"] = static_cast<double>(last.bytes);
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - peak_before);
}

// The floor: the store reading and opening every message of the conversation.
void read_floor(benchmark::State& state) {
    Workspace& w = workspace(static_cast<int>(state.range(0)));
    auto store = must(ruvek::store::RuvekStore::open_for_authority(w.path, w.cipher, AUTHORITY), "store");
    std::size_t read = 0;
    const long peak_before = peak_rss_kib();
    for (auto _ : state) {
        auto messages = store.messages("c1");
        if (!messages) {
            state.SkipWithError(messages.error().c_str());
            break;
        }
        read = messages->size();
        benchmark::DoNotOptimize(messages->data());
    }
    state.counters["messages"] = static_cast<double>(read);
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - peak_before);
}

void BM_ExportJson_RealKeyring(benchmark::State& state) { export_as(state, ruvek::store::ExportFormat::json); }
void BM_ExportMarkdown_RealKeyring(benchmark::State& state) { export_as(state, ruvek::store::ExportFormat::markdown); }
void BM_ReadConversation_Floor_RealKeyring(benchmark::State& state) { read_floor(state); }

// The exports first: their peak memory is measured before the floor holds
// the whole conversation at once.
BENCHMARK(BM_ExportJson_RealKeyring)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExportMarkdown_RealKeyring)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadConversation_Floor_RealKeyring)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
