#include "ruvek/local_provider/local_provider.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>

#include "base/json.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_use.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/gguf_header.h"
#include "ruvek/local_model/local_model.h"
#include "ruvek/model_catalog/local_models.h"
#include "ruvek/provider/client.h"
#include "ruvek/store/runs.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::ruvek::local_provider {
namespace local_provider_test {

using test::TempDir;
using types::ProviderChatRequest;
using types::ProviderMessage;

ProviderMessage msg(std::string role, std::optional<std::string> content, std::vector<std::string> tools = {}) {
    ProviderMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    for (auto& name : tools) m.tool_calls.push_back({"call", name, json::Value::object()});
    return m;
}

std::vector<std::pair<std::string, std::string>> turns_of(const local_engine::LocalPrompt& p) {
    return {p.messages.begin() + 1, p.messages.end()};
}

TEST(LocalTurns, ConversationBecomesASystemTextAndAlternatingTurns) {
    using Turns = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<ProviderMessage> messages;
        Turns turns;
        std::string system_tail;  // what the system text ends with
    };
    const Case cases[] = {
        {"only a tool result", {msg("tool", " 42 ")}, {{"user", "Result from an earlier tool call:\n42"}}, ""},
        {"two user messages merge", {msg("user", "a"), msg("user", "b")}, {{"user", "a\n\nb"}}, ""},
        {"system in the middle moves up",
         {msg("user", "a"), msg("system", " be kind "), msg("developer", "dev"), msg("assistant", "b")},
         {{"user", "a"}, {"assistant", "b"}},
         "\n\nbe kind\n\ndev"},
        {"assistant with only tool calls", {msg("user", "a"), msg("assistant", std::nullopt, {"read", "write"})},
         {{"user", "a"}, {"assistant", "(asked for read, write)"}}, ""},
        {"empty contents count for nothing", {msg("user", "  "), msg("assistant", ""), msg("other", "x")},
         {{"user", "x"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderChatRequest request;
        request.messages = c.messages;
        const auto prompt = local_turns(request, 10368);
        EXPECT_EQ(prompt.prefix_messages, 1u);
        ASSERT_FALSE(prompt.messages.empty());
        EXPECT_EQ(prompt.messages[0].first, "system");
        EXPECT_EQ(prompt.messages[0].second, std::string(SYSTEM_TEXT) + c.system_tail);
        EXPECT_EQ(turns_of(prompt), c.turns);
    }
}

TEST(LocalTurns, ToolsSentenceEndsTheSystemTextOnlyWhenToolsAreOffered) {
    ProviderChatRequest request;
    request.messages = {msg("user", "hi")};
    EXPECT_EQ(local_turns(request, 10368).messages[0].second, SYSTEM_TEXT);
    request.tools.push_back({"read", "reads", json::Value::object()});
    EXPECT_TRUE(local_turns(request, 10368).messages[0].second.ends_with(
        "\n\nTools are not available on the built-in model. Do not claim to have run one."));
}

TEST(LocalTurns, OldestTurnsGoFirstAndTheNewestAlwaysStays) {
    EXPECT_EQ(byte_budget(4096), 10368u);
    EXPECT_EQ(byte_budget(600), 0u);
    ProviderChatRequest request;
    request.messages = {msg("user", std::string(100, 'a')), msg("assistant", std::string(100, 'b')),
                        msg("user", std::string(100, 'c'))};
    const std::size_t system = SYSTEM_TEXT.size();
    struct Case {
        std::size_t budget;
        std::size_t turns;
    };
    for (const Case c : {Case{system + 324, 3}, Case{system + 323, 2}, Case{system + 216, 2}, Case{system + 215, 1},
                         Case{0, 1}}) {
        SCOPED_TRACE(c.budget);
        const auto prompt = local_turns(request, c.budget);
        ASSERT_EQ(prompt.messages.size(), c.turns + 1);
        EXPECT_EQ(prompt.messages.back().second, std::string(100, 'c'));
    }
}

TEST(LocalResponse, TrimmedTextAndTheLocalUsage) {
    local_engine::LocalGeneration g{"  hello \n", 5, 40, 30, 7, 20};
    auto r = local_response("tumbler", g);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->content, "hello");
    EXPECT_EQ(r->provider, "tumbler");
    EXPECT_EQ(r->model, "tumbler");
    EXPECT_TRUE(r->tool_calls.empty());
    EXPECT_FALSE(r->response_id.has_value());
    EXPECT_EQ(r->usage.dump(),
              R"({"completion_tokens":7,"firstTokenMs":5,"prompt_tokens":30,"rateLimited":false,)"
              R"("reusedPrefixTokens":20,"source":"local","totalMs":40,"total_tokens":37})");
    // Regression: the run store once read no tokens from a built-in model's
    // reply, so every such run recorded 0.
    const store::UsageCounts counted = store::usage_counts(r->usage);
    EXPECT_EQ(counted.input, 30);
    EXPECT_EQ(counted.output, 7);
    EXPECT_EQ(counted.total, 37);
    g.text = " \n\t";
    EXPECT_EQ(local_response("tumbler", g).error(), "The built-in model returned an empty answer.");
}

// A workspace with the fixture installed as the active "tumbler".
class LocalProviderWorkspace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(talix::test::keep_engine_on_two_cpus());
        s_env = new test::ScopedEnv();
        s_env->set(local_engine::BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR);
        s_dir = new TempDir(TempDir::create("local-provider").value());
        const auto folder = local_model::model_dir(s_dir->path());
        ASSERT_TRUE(test::write_lfm2_gguf(folder / "tumbler.gguf").has_value());
        std::ifstream in(folder / "tumbler.gguf", std::ios::binary);
        const std::string bytes = ::talix::test::stream_text(in);
        json::Ordered entry;
        entry["id"] = "tumbler";
        entry["label"] = "Test tumbler";
        entry["fileName"] = "tumbler.gguf";
        entry["sizeBytes"] = bytes.size();
        entry["sizeLabel"] = "small";
        entry["sha256"] = crypto::sha256_hex(bytes);
        entry["url"] = "https://127.0.0.1/tumbler.gguf";
        entry["licenseName"] = "Apache-2.0";
        entry["licenseUrl"] = "https://127.0.0.1/license";
        entry["modelCardUrl"] = "https://127.0.0.1/card";
        entry["contextTokens"] = 4096;
        entry["residentBytes"] = 1;
        json::Ordered manifest;
        manifest["schemaVersion"] = 1;
        manifest["models"] = json::Ordered::array({entry});
        ASSERT_TRUE(s_dir->write_file("local-models/manifest.json", manifest.dump()).has_value());
        ASSERT_TRUE(s_dir->write_file("local-models/active-model", "tumbler").has_value());
    }
    static void TearDownTestSuite() {
        delete s_dir;
        delete s_env;
    }

    // A fixture model file of the user's at `path` (its own weights from
    // `seed`), as the added models' list records it.
    static local_model::AddedModel own_model(const std::filesystem::path& path, std::uint32_t seed) {
        test::Lfm2Options options;
        options.seed = seed;
        options.context_length = 2048;
        EXPECT_TRUE(test::write_lfm2_gguf(path, options).has_value());
        local_model::AddedModel own;
        own.path = std::filesystem::canonical(path).string();
        own.id = local_model::added_model_id(own.path);
        own.label = "Own model";
        own.size_bytes = std::filesystem::file_size(path);
        own.context_tokens = 2048;
        own.architecture = "lfm2";
        keep_header(own);
        return own;
    }
    // The record's file header and time as an add keeps them after its
    // checks: a record without them is checked again, in the probe program,
    // before its first load.
    static void keep_header(local_model::AddedModel& record) {
        const auto header = local_model::read_gguf_header_file(record.path);
        EXPECT_TRUE(header) << header.error();
        if (header) record.header_sha256 = header->header_sha256;
        struct stat st {};
        EXPECT_EQ(::stat(record.path.c_str(), &st), 0);
        record.modified_ns = local_model::modified_ns_of(st.st_mtim);
    }
    // Empties the added models' list again at the end of a test.
    struct RestoreAddedModels {
        std::filesystem::path root;
        ~RestoreAddedModels() { (void)local_model::write_added_models(root, {}); }
    };
    static inline test::ScopedEnv* s_env = nullptr;
    static inline TempDir* s_dir = nullptr;
};

TEST_F(LocalProviderWorkspace, TurnsStreamAndTheSecondReusesTheSystemPrefix) {
    auto client = LocalProviderClient::from_workspace(s_dir->path());
    ASSERT_TRUE(client.has_value()) << client.error();
    ProviderChatRequest request;
    request.messages = {msg("user", "hello")};
    std::string streamed;
    auto first = client->complete_stream(request, [&](std::string_view piece) { streamed += piece; });
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->streamed);
    EXPECT_FALSE(first->fell_back);
    ASSERT_TRUE(first->response.content.has_value());
    EXPECT_EQ(*first->response.content, std::string(unicode::trim_whitespace(streamed)));
    const auto& usage = first->response.usage;
    EXPECT_LE(usage["completion_tokens"].get<std::uint64_t>(), ANSWER_MAX_TOKENS);
    EXPECT_EQ(usage["total_tokens"].get<std::uint64_t>(),
              usage["prompt_tokens"].get<std::uint64_t>() + usage["completion_tokens"].get<std::uint64_t>());

    request.messages.push_back(msg("assistant", *first->response.content));
    request.messages.push_back(msg("user", "again"));
    auto second = client->complete(request);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_GT(second->usage["reusedPrefixTokens"].get<std::uint64_t>(), 0u);
}

TEST_F(LocalProviderWorkspace, LabelledClassificationChecksItsArguments) {
    auto client = LocalProviderClient::from_workspace(s_dir->path()).value();
    const std::vector<ClassifierExample> examples = {{"please stop", "stop"}, {"how are you", "chat"}};
    ASSERT_TRUE(client.warm_classifier("Pick a label.", examples).has_value());
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> labels;
        const char* sentence;  // nullptr: a label comes back
    };
    const Case cases[] = {
        {"blank text", " \n", {"stop", "chat"}, "Classification needs some text."},
        {"one label", "stop now", {"stop"}, "Classification needs at least two labels."},
        {"no labels", "stop now", {}, "Classification needs at least two labels."},
        {"logits path", "stop now", {"stop", "chat"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto label = client.classify_labelled("Pick a label.", examples, c.text, c.labels);
        if (c.sentence) {
            EXPECT_EQ(label.error(), c.sentence);
        } else {
            ASSERT_TRUE(label.has_value()) << label.error();
            EXPECT_TRUE(*label == "stop" || *label == "chat") << *label;
        }
    }
}

TEST_F(LocalProviderWorkspace, ProviderClientsAnswerTheLocalProviderThroughTheInstalledOpener) {
    const provider::ProviderRunSnapshot snapshot{"local", "local", std::nullopt, "tumbler"};
    provider::set_local_provider_opener(nullptr);
    provider::set_local_model_check(nullptr);
    EXPECT_EQ(provider::TalixProviderClient::from_run_with_credentials(snapshot, nullptr).error(),
              "The built-in local model is not available in this build.");
    EXPECT_FALSE(provider::local_model_in_place());

    install_as_provider_backend();
    test::ScopedEnv env;
    auto empty = TempDir::create("no-model").value();
    env.set("TALIX_OS_WORKSPACE_ROOT", empty.path().string());
    EXPECT_EQ(provider::TalixProviderClient::from_run_with_credentials(snapshot, nullptr).error(),
              "No built-in local model is installed. Download it from provider setup first.");
    // The provider resolution's check sees the same workspace as the opener.
    EXPECT_FALSE(provider::local_model_in_place());

    env.set("TALIX_OS_WORKSPACE_ROOT", s_dir->path().string());
    EXPECT_TRUE(provider::local_model_in_place());
    auto client = provider::TalixProviderClient::from_run_with_credentials(snapshot, nullptr);
    ASSERT_TRUE(client.has_value()) << client.error();
    ProviderChatRequest request;
    request.messages = {msg("user", "hello")};
    auto response = client->complete(request);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->usage["source"], "local");
}

// Stop during an answer of the built-in model used to be seen only once the
// whole answer was generated: the provider client passed its stop check to
// the HTTP providers' transfers and never to the local engine.
TEST_F(LocalProviderWorkspace, AStopWhileTheAnswerIsGeneratedEndsTheCallWithWhatArrived) {
    install_as_provider_backend();
    test::ScopedEnv env;
    env.set("TALIX_OS_WORKSPACE_ROOT", s_dir->path().string());
    const provider::ProviderRunSnapshot snapshot{"local", "local", std::nullopt, "tumbler"};
    auto client = provider::TalixProviderClient::from_run_with_credentials(snapshot, nullptr);
    ASSERT_TRUE(client.has_value()) << client.error();
    ProviderChatRequest request;
    request.messages = {msg("user", "hello")};

    std::string received;
    bool stop_requested = false;
    std::size_t pieces_after_stop = 0;
    int checks = 0;
    const provider::TextDelta on_delta = [&](std::string_view piece) {
        if (stop_requested) ++pieces_after_stop;
        received += piece;
    };
    const provider::ExecutionCheck check = [&]() -> Result<void> {
        ++checks;
        return {};
    };
    const provider::ExecutionCheck stop = [&]() -> Result<void> {
        if (received.empty()) return {};
        stop_requested = true;
        return fail("Runtime request cancelled");
    };
    auto stopped = client->complete_stream_checked(request, on_delta, check, stop);
    ASSERT_FALSE(stopped.has_value()) << "the answer ran to its end before the stop was seen";
    EXPECT_EQ(stopped.error(), "Runtime request cancelled");
    EXPECT_FALSE(received.empty()) << "the text before the stop stays with the caller";
    EXPECT_EQ(pieces_after_stop, 0u);
    EXPECT_EQ(checks, 1) << "only the check before the call; the stopped call has no answer to check";

    // The same conversation answered in full afterwards starts with what the
    // stopped one had shown.
    std::string full;
    auto whole = client->complete_stream_checked(
        request, [&](std::string_view piece) { full += piece; }, check, {});
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_TRUE(full.starts_with(received)) << full << " / " << received;
    EXPECT_GT(full.size(), received.size());
}

// The run's sampling values reach the built-in model's sampler: at
// temperature 0 a turn answers the same twice, and a set answer length
// bounds the answer's tokens (the bounded answer is the start of the longer
// one, so the length cut it rather than the model ending early).
TEST_F(LocalProviderWorkspace, TheRunsSamplingValuesReachTheBuiltInModel) {
    auto client = LocalProviderClient::from_workspace(s_dir->path());
    ASSERT_TRUE(client.has_value()) << client.error();
    struct Answer {
        std::string text;
        std::uint64_t tokens = 0;
    };
    const auto answer = [&](const types::GenerationSettings& values) -> Answer {
        ProviderChatRequest request;
        request.messages = {msg("user", "hello")};
        request.generation = values;
        std::string streamed;
        auto out = client->complete_stream(request, [&](std::string_view piece) { streamed += piece; });
        EXPECT_TRUE(out.has_value()) << out.error();
        if (!out) return {};
        return {streamed, out->response.usage["completion_tokens"].get<std::uint64_t>()};
    };
    types::GenerationSettings greedy;
    greedy.temperature = 0.0;
    greedy.top_p = 0.5;  // no effect at temperature 0
    const Answer first = answer(greedy);
    const Answer second = answer(greedy);
    EXPECT_EQ(first.text, second.text);
    EXPECT_EQ(first.tokens, second.tokens);
    ASSERT_GT(first.tokens, 8u) << "the fixture must answer beyond the lengths below";

    for (const std::int64_t length : {1, 3, 8}) {
        SCOPED_TRACE(length);
        types::GenerationSettings bounded = greedy;
        bounded.max_output_tokens = length;
        const Answer cut = answer(bounded);
        EXPECT_EQ(cut.tokens, static_cast<std::uint64_t>(length));
        EXPECT_TRUE(first.text.starts_with(cut.text)) << cut.text << " / " << first.text;
    }

    // A temperature above 0 samples through the top-p cut and still keeps
    // to the length.
    types::GenerationSettings sampled;
    sampled.temperature = 1.5;
    sampled.top_p = 0.9;
    sampled.max_output_tokens = 6;
    const Answer hot = answer(sampled);
    EXPECT_GE(hot.tokens, 1u);
    EXPECT_LE(hot.tokens, 6u);
}


// A run answers on the local model it froze, whichever the account chose:
// two conversations on two models, run in turn, each get their own model's
// answer (the same greedy text each time), the engine switches between them,
// and the account's "active-model" stays as it was.
TEST_F(LocalProviderWorkspace, EachRunAnswersOnTheModelItFrozeAndTheAccountsChoiceStays) {
    install_as_provider_backend();
    test::ScopedEnv env;
    env.set("TALIX_OS_WORKSPACE_ROOT", s_dir->path().string());
    auto files = TempDir::create("own-model").value();
    const auto own_path = files.path() / "own.gguf";
    const auto own = own_model(own_path, 22);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(local_model::write_added_models(s_dir->path(), {own}).has_value());
    const RestoreAddedModels restore{s_dir->path()};

    std::vector<std::string> listed;
    for (const auto& m : model_catalog::local_models())
        listed.push_back(m.model_id + (m.selectable ? " selectable" : "") + (m.is_default ? " default" : ""));
    EXPECT_EQ(listed, (std::vector<std::string>{"tumbler selectable default", own.id + " selectable"}));

    const auto client_for = [](const std::string& model) {
        return provider::TalixProviderClient::from_run_with_credentials({"local", "local", std::nullopt, model},
                                                                        nullptr);
    };
    const auto answer = [&](const std::string& model) -> std::pair<std::string, std::string> {
        auto client = client_for(model);
        EXPECT_TRUE(client.has_value()) << client.error();
        if (!client) return {};
        ProviderChatRequest request;
        request.messages = {msg("user", "hello")};
        request.generation.temperature = 0.0;
        request.generation.max_output_tokens = 24;
        auto out = client->complete(request);
        EXPECT_TRUE(out.has_value()) << out.error();
        if (!out || !out->content) return {};
        const auto running = local_engine::LocalEngine::shared_config();
        EXPECT_EQ(running ? running->model_id : "", out->model);
        return {out->model, *out->content};
    };
    std::vector<std::string> phases;
    const provider::ScopedCallPhase heard([&](std::string_view phase) { phases.emplace_back(phase); });
    const auto built_in = answer("tumbler");
    phases.clear();
    const auto first_own = answer(own.id);
    EXPECT_EQ(phases, (std::vector<std::string>{"loading_model", "provider"})) << "the load is said once";
    const auto built_in_again = answer("tumbler");
    const auto own_again = answer(own.id);
    EXPECT_EQ(built_in.first, "tumbler");
    EXPECT_EQ(first_own.first, own.id);
    EXPECT_NE(built_in.second, first_own.second) << "both answers came from one model";
    EXPECT_EQ(built_in_again, built_in);
    EXPECT_EQ(own_again, first_own);
    phases.clear();
    EXPECT_EQ(answer(own.id), first_own);
    EXPECT_EQ(phases, std::vector<std::string>{}) << "a resident model loads nothing";
    // A run frozen before a conversation could pick a local model runs the
    // account's choice.
    EXPECT_EQ(answer("gpt-5.4-mini"), built_in);
    EXPECT_EQ(local_model::active_model_id(s_dir->path()), "tumbler");

    // Stop asked before the load: nothing loads. Asked once the load has
    // begun: the load finishes and the answer ends stopped.
    ProviderChatRequest request;
    request.messages = {msg("user", "hello")};
    const auto ignore = [](std::string_view) {};
    const provider::ExecutionCheck ok = []() -> Result<void> { return {}; };
    auto before = client_for(own.id);
    ASSERT_TRUE(before.has_value()) << before.error();
    auto stopped = before->complete_stream_checked(
        request, ignore, ok, []() -> Result<void> { return fail("Runtime request cancelled"); });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "Runtime request cancelled");
    EXPECT_EQ(local_engine::LocalEngine::shared_config()->model_id, "tumbler");
    int asked = 0;
    auto during = client_for(own.id);
    ASSERT_TRUE(during.has_value()) << during.error();
    stopped = during->complete_stream_checked(request, ignore, ok, [&]() -> Result<void> {
        if (asked++ == 0) return {};
        return fail("Runtime request cancelled");
    });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "Runtime request cancelled");
    EXPECT_EQ(local_engine::LocalEngine::shared_config()->model_id, own.id);

    // A moved file and a removed row each end the run with their sentence.
    const auto aside = files.path() / "aside.gguf";
    std::filesystem::rename(own_path, aside);
    EXPECT_EQ(client_for(own.id).error(),
              "The model file is no longer at " + own.path + ". Put it back there, or remove it from the list.");
    std::filesystem::rename(aside, own_path);
    ASSERT_TRUE(local_model::write_added_models(s_dir->path(), {}).has_value());
    const std::string removed = "The local model " + own.id +
                                " chosen for this conversation is no longer in the list. Choose another model in the "
                                "model picker.";
    EXPECT_EQ(client_for(own.id).error(), removed);

    // Another account's workspace lists its own files only, and runs none of
    // this one's.
    ASSERT_TRUE(local_model::write_added_models(s_dir->path(), {own}).has_value());
    auto other = TempDir::create("other-account").value();
    local_model::AddedModel theirs = own;
    theirs.path = (files.path() / "theirs.gguf").string();
    std::filesystem::copy_file(own_path, theirs.path);
    theirs.id = local_model::added_model_id(theirs.path);
    ASSERT_TRUE(local_model::write_added_models(other.path(), {theirs}).has_value());
    env.set("TALIX_OS_WORKSPACE_ROOT", other.path().string());
    listed.clear();
    for (const auto& m : model_catalog::local_models()) listed.push_back(m.model_id + (m.selectable ? " selectable" : ""));
    EXPECT_EQ(listed, (std::vector<std::string>{"tumbler", theirs.id + " selectable"}));
    EXPECT_EQ(client_for(own.id).error(), removed);
    local_engine::LocalEngine::release_shared();
}


// The engines loaded in this process now: each runs its model on a worker
// thread of that name, which ends when its model is unloaded.
int loaded_engines() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (talix::test::file_text(task.path() / "comm") == "talix-tumbler\n") ++count;
    return count;
}

// What one of two runs at once has got to, told between its thread and the
// test's.
struct RunState {
    std::mutex mutex;
    std::condition_variable changed;
    bool generating = false;  // its first piece has arrived
    bool go_on = false;       // the test lets it finish its answer
    bool loading = false;     // it said "loading_model"
    bool stop = false;        // the test asks it to stop
    bool done = false;
    std::vector<std::string> phases;
    int most_engines = 0;  // the most engines loaded at any piece or phase
    Result<provider::ProviderChatStreamResult> result = fail("not run");

    void set(bool RunState::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    // False (and a failure) when `flag` is not set within a minute, so a
    // fault shows as a failed test, not a hung one.
    bool wait(bool RunState::*flag, const char* what) {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::minutes(1), [&] { return this->*flag; })) return true;
        ADD_FAILURE() << "never came: " << what;
        return false;
    }
    bool is(bool RunState::*flag) {
        std::lock_guard lock(mutex);
        return this->*flag;
    }
    void saw_engines() {
        const int now = loaded_engines();
        std::lock_guard lock(mutex);
        most_engines = std::max(most_engines, now);
    }
};

// Lets held runs go on and asks the others to stop, on every way out of a
// test, before their threads are joined.
struct LetRunsEnd {
    RunState& held;
    RunState& other;
    ~LetRunsEnd() {
        held.set(&RunState::go_on);
        other.set(&RunState::stop);
    }
};

// Answers `request` on `model` on a thread of its own. With `hold`, the run
// waits at its first piece, still generating, until the test lets it go on.
std::jthread start_run(const std::filesystem::path& root, const std::string& model,
                       const ProviderChatRequest& request, RunState& state, bool hold) {
    return std::jthread([root, model, request, &state, hold] {
        const provider::ScopedCallPhase heard([&](std::string_view phase) {
            state.saw_engines();
            {
                std::lock_guard lock(state.mutex);
                state.phases.emplace_back(phase);
            }
            if (phase == "loading_model") state.set(&RunState::loading);
        });
        auto client = LocalProviderClient::from_workspace(root, model);
        if (!client) {
            state.result = fail(client.error());
        } else {
            bool first = true;
            state.result = client->complete_stream(
                request,
                [&](std::string_view) {
                    state.saw_engines();
                    if (!std::exchange(first, false) || !hold) return;
                    state.set(&RunState::generating);
                    std::unique_lock lock(state.mutex);
                    state.changed.wait(lock, [&] { return state.go_on; });
                },
                [&]() -> Result<void> {
                    std::lock_guard lock(state.mutex);
                    if (state.stop) return fail("Runtime request cancelled");
                    return {};
                });
        }
        state.set(&RunState::done);
    });
}

// Two runs at once on two models. Where the memory holds one model only, the
// second waits, saying "loading_model", until the first lets the engine go,
// then loads its own and answers on it, and at no point are both loaded; a
// Stop ends that wait while the first still generates. Where the memory holds
// both, the second answers while the first still generates. A model that
// fails to load leaves the first run's model answering and offered.
TEST_F(LocalProviderWorkspace, TwoRunsAtOnceOnTwoModelsKeepToTheMemoryRule) {
    auto files = TempDir::create("two-at-once").value();
    const auto own = own_model(files.path() / "own.gguf", 22);
    auto broken = own_model(files.path() / "broken.gguf", 23);
    ASSERT_FALSE(HasFailure());
    // The same size and a sound header, kept as if it had passed its
    // checks, so the list and the check before a load still take it;
    // llama.cpp knows no such architecture.
    std::string renamed = test::file_text(files.path() / "broken.gguf");
    const auto architecture = renamed.find("lfm2");
    ASSERT_NE(architecture, std::string::npos);
    renamed.replace(architecture, 4, "zzz9");
    ASSERT_TRUE(files.write_file("broken.gguf", renamed).has_value());
    keep_header(broken);
    ASSERT_TRUE(local_model::write_added_models(s_dir->path(), {own, broken}).has_value());
    const RestoreAddedModels restore{s_dir->path()};

    ProviderChatRequest request;
    request.messages = {msg("user", "hello")};
    request.generation.temperature = 0.0;
    request.generation.max_output_tokens = 24;
    // Each model's own greedy answer, asked one at a time.
    const auto alone = [&](const std::string& model) -> std::string {
        auto client = LocalProviderClient::from_workspace(s_dir->path(), model);
        if (!client) return client.error();
        auto out = client->complete(request);
        return out ? out->content.value_or("") : out.error();
    };
    const std::string built_in_answer = alone("tumbler");
    const std::string own_answer = alone(own.id);
    ASSERT_NE(built_in_answer, own_answer) << "the two models must answer apart";

    enum class Second { answers, stopped, fails };
    const struct Case {
        const char* name;
        bool memory_for_one;
        Second second;
    } cases[] = {
        {"memory for one: the second waits, then answers", true, Second::answers},
        {"memory for one: Stop during the wait", true, Second::stopped},
        {"memory for one: the second fails to load after the wait", true, Second::fails},
        {"memory for both: both answer at once", false, Second::answers},
        {"memory for both: the second fails to load", false, Second::fails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_engine::LocalEngine::release_shared();
        test::ScopedEnv env;
        if (c.memory_for_one) env.set("TALIX_FAILPOINT", "local_switch.one_fits:fail");
        const std::string second_model = c.second == Second::fails ? broken.id : own.id;

        RunState first;
        RunState second;
        auto first_run = start_run(s_dir->path(), "tumbler", request, first, true);
        std::jthread second_run;
        const LetRunsEnd release{first, second};
        if (!first.wait(&RunState::generating, "the first run's first piece")) continue;
        second_run = start_run(s_dir->path(), second_model, request, second, false);

        if (c.memory_for_one) {
            if (!second.wait(&RunState::loading, "the second run's loading_model")) continue;
            EXPECT_EQ(local_engine::LocalEngine::shared_config()->model_id, "tumbler");
            EXPECT_EQ(loaded_engines(), 1);
            if (c.second == Second::stopped) {
                second.set(&RunState::stop);
                // Answered while the first run still holds the engine: it
                // waits at its first piece until the test lets it go on.
                if (!second.wait(&RunState::done, "the stopped run's end")) continue;
                EXPECT_FALSE(first.is(&RunState::done));
                ASSERT_FALSE(second.result.has_value());
                EXPECT_EQ(second.result.error(), "Runtime request cancelled");
                EXPECT_EQ(second.phases, std::vector<std::string>{"loading_model"});
            }
            first.set(&RunState::go_on);
            if (!second.wait(&RunState::done, "the second run's end")) continue;
        } else {
            // The second ends while the first still generates.
            if (!second.wait(&RunState::done, "the second run's end")) continue;
            EXPECT_FALSE(first.is(&RunState::done));
            first.set(&RunState::go_on);
        }
        if (!first.wait(&RunState::done, "the first run's end")) continue;
        first_run.join();
        second_run.join();
        if (c.memory_for_one) {
            EXPECT_EQ(first.most_engines, 1);
            EXPECT_EQ(second.most_engines, 1) << "both models were loaded at once";
        }

        ASSERT_TRUE(first.result.has_value()) << first.result.error();
        EXPECT_EQ(first.result->response.content, built_in_answer);
        switch (c.second) {
        case Second::answers:
            ASSERT_TRUE(second.result.has_value()) << second.result.error();
            EXPECT_EQ(second.result->response.content, own_answer);
            EXPECT_EQ(second.result->response.model, own.id);
            EXPECT_EQ(second.phases, (std::vector<std::string>{"loading_model", "provider"}));
            EXPECT_EQ(local_engine::LocalEngine::shared_config()->model_id, own.id);
            break;
        case Second::stopped:
            EXPECT_EQ(local_engine::LocalEngine::shared_config()->model_id, "tumbler") << "a stopped wait loads nothing";
            break;
        case Second::fails:
            ASSERT_FALSE(second.result.has_value());
            EXPECT_TRUE(second.result.error().starts_with("The local model could not be loaded"))
                << second.result.error();
            EXPECT_EQ(local_engine::LocalEngine::shared_config()->model_id, "tumbler");
            EXPECT_EQ(alone("tumbler"), built_in_answer);
            break;
        }
        // Nothing holds the engine of a finished run: one model stays loaded.
        EXPECT_EQ(loaded_engines(), 1);
    }

    // A model removed from the list while a run answers on it is unloaded
    // only once that answer has ended.
    RunState run;
    RunState none;
    auto thread = start_run(s_dir->path(), own.id, request, run, true);
    {
        const LetRunsEnd release{run, none};
        ASSERT_TRUE(run.wait(&RunState::generating, "the run's first piece"));
        local_engine::release_model(own.id);
        EXPECT_FALSE(local_engine::LocalEngine::shared_config().has_value());
        EXPECT_EQ(loaded_engines(), 1);
    }
    ASSERT_TRUE(run.wait(&RunState::done, "the run's end"));
    thread.join();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(run.result->response.content, own_answer);
    EXPECT_EQ(loaded_engines(), 0);
}

}  // namespace local_provider_test
}  // namespace talix::ruvek::local_provider
