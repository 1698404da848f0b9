// What a read of the chat costs right after another connection wrote, as
// the account's history grows, in one run: N sealed messages (1,000 and
// 100,000, in conversations of 50), then each iteration opens the store and
// reads the newest page of 25 turns of one conversation, as the read
// command does.
//   BM_PageRead_AfterOtherWrite  another connection has just written one
//                                message to another conversation (untimed);
//   BM_PageRead_NoWriteBetween   the same read with nothing written between:
//                                the floor.
// The account is signed in with the real keyring (a private gnome-keyring
// on a private D-Bus session, started as the tests start it).
// Counters: checked_sealed_values, the sealed values an opening verified
// (over the iterations, per opening); full_checks, the openings that checked
// everything.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "continuity_keyring.h"
#include "must.h"
#include "ondova/crypto/operation_keys.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/store.h"
#include "ruvek_workspace.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace {

using namespace talix;
using bench::die;
using bench::must;

const accounts::authority::ActiveAccountAuthority READER{
    .owner_account_ref = "account.1", .account_id = 1, .authority_revision = 1};
constexpr int CONVERSATION_MESSAGES = 50;

struct Workspace {
    test::TempDir dir;
    std::string path;
    // The other connection: the writer beside the reads.
    storage::Connection db;
    std::shared_ptr<const ruvek::cipher::TalixRuvekFieldCipher> cipher;
    int written = 0;
};

std::string sealed_message(const ruvek::cipher::RuvekFieldCipher& cipher, const std::string& id, int i) {
    return must(ruvek::store::seal_json(
                    cipher, "account.1", "message", id, "payload",
                    ruvek::store::MessagePayload{
                        .content = fmt::format("Message number {} with a few words of ordinary text", i),
                        .metadata = json::Value::object()}),
                "seal message");
}

std::unique_ptr<Workspace> make_workspace(int messages) {
    auto& keys = bench::real_keyring();
    bench::SealingRuvekWorkspace made("ruvek-page-after-write-bench", keys);
    const std::string path = made.path;
    auto& db = made.db;
    const auto& cipher = made.cipher;
    must(db.exec("BEGIN"), "begin");
    const int conversations = (messages + CONVERSATION_MESSAGES - 1) / CONVERSATION_MESSAGES;
    for (int c = 0; c < conversations; ++c) {
        const std::string id = fmt::format("c{}", c);
        must(db.execute("INSERT INTO ruvek_conversations VALUES ('account.1', ?1, '[sealed]', 'open', 't', 't', ?2)",
                        id,
                        must(ruvek::store::seal_json(cipher, "account.1", "conversation", id, "title",
                                                     ruvek::store::ConversationPayload{.title = "Weekly planning"}),
                             "seal title")),
             "conversation");
    }
    auto insert = must(db.prepare("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role,"
                                  " content, status, metadata_json, created_at, payload_ciphertext, provider_order,"
                                  " parent_message_id) VALUES ('account.1', ?1, ?2, ?3, '', 'completed', '{}', 't',"
                                  " ?4, ?5, ?6)"),
                       "prepare");
    for (int i = 0; i < messages; ++i) {
        const int at = i % CONVERSATION_MESSAGES;
        const std::string id = fmt::format("ruvek.message.{}", i);
        std::optional<std::string> parent;
        if (at > 0) parent = fmt::format("ruvek.message.{}", i - 1);
        insert.reset();
        must(insert.bind_all(id, fmt::format("c{}", i / CONVERSATION_MESSAGES), at % 2 == 0 ? "user" : "assistant",
                             sealed_message(cipher, id, i), 10 * (at + 1), parent),
             "bind");
        must(insert.run(), "insert");
    }
    must(db.exec("COMMIT"), "commit");
    auto store_cipher = std::make_shared<const ruvek::cipher::TalixRuvekFieldCipher>(path, keys);
    // The first opening after start checks everything; the reads come after.
    if (auto first = ruvek::store::RuvekStore::open_for_authority(path, store_cipher, READER); !first)
        die("first opening: " + first.error());
    return std::make_unique<Workspace>(Workspace{std::move(made.dir), path, std::move(db), std::move(store_cipher), 0});
}

// One user message at the end of the last conversation, as an import or a
// run on another connection writes it.
void write_one_message(Workspace& w, int messages) {
    auto& keys = bench::real_keyring();
    ondova::crypto::OperationKeyCache cache(keys);
    const ruvek::cipher::TalixRuvekFieldCipher plain(w.path, keys);
    const ruvek::cipher::KeyedRuvekFieldCipher cipher(plain, cache);
    const std::string id = fmt::format("ruvek.message.written.{}", w.written);
    const std::string conversation = fmt::format("c{}", (messages - 1) / CONVERSATION_MESSAGES);
    must(w.db.execute("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, role, content,"
                      " status, metadata_json, created_at, payload_ciphertext, provider_order) VALUES ('account.1',"
                      " ?1, ?2, 'user', '', 'completed', '{}', 't', ?3, ?4)",
                      id, conversation, sealed_message(cipher, id, w.written), 100000 + 10 * w.written),
         "write");
    ++w.written;
}

// state.range(0): sealed messages of the account.
void page_read(benchmark::State& state, bool write_between) {
    const int messages = static_cast<int>(state.range(0));
    const auto workspace = make_workspace(messages);
    std::int64_t checked = 0, full = 0, openings = 0;
    for (auto _ : state) {
        if (write_between) {
            state.PauseTiming();
            write_one_message(*workspace, messages);
            state.ResumeTiming();
        }
        auto opened = ruvek::store::RuvekStore::open_for_authority(workspace->path, workspace->cipher, READER);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            break;
        }
        auto page = opened->conversation_page("c0", 25);
        if (!page) {
            state.SkipWithError(page.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(page->view);
        checked += opened->opening_check().sealed_values;
        full += opened->opening_check().kind == ruvek::store::RuvekOpeningCheck::Kind::everything;
        ++openings;
    }
    state.counters["messages"] = messages;
    state.counters["checked_sealed_values"] = openings ? static_cast<double>(checked) / openings : 0.0;
    state.counters["full_checks"] = static_cast<double>(full);
}

void BM_PageRead_AfterOtherWrite(benchmark::State& state) { page_read(state, true); }
void BM_PageRead_NoWriteBetween(benchmark::State& state) { page_read(state, false); }

BENCHMARK(BM_PageRead_AfterOtherWrite)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PageRead_NoWriteBetween)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
