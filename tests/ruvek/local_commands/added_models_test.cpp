// The user's own model files through the real dispatcher and the real
// engine: small "lfm2" GGUF files written by the fixture (and bad ones cut
// or patched from them) are added from a temporary folder, listed, selected
// to run, switched between and removed, for two workspaces (two accounts)
// side by side. Also the bounded header reader on its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/executor.h"
#include "dispatcher/test_support.h"
#include "ruvek/local_commands/added_model_commands.h"
#include "ruvek/local_commands/local_commands.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_probe.h"
#include "ruvek/local_model/account_choice.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/gguf_header.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/run_to_end.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::local_commands {
namespace added_models_test {

namespace fs = std::filesystem;
using talix::test::TempDir;

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

// Two small models that differ in their weights, written once.
const std::string& model_bytes(std::uint32_t seed) {
    static std::map<std::uint32_t, std::string> cache;
    auto& bytes = cache[seed];
    if (bytes.empty()) {
        auto dir = TempDir::create("lfm2-added").value();
        talix::test::Lfm2Options options;
        options.seed = seed;
        options.context_length = 2048;
        if (auto written = talix::test::write_lfm2_gguf(dir.path() / "m.gguf", options); !written)
            throw std::runtime_error(written.error());
        bytes = bytes_of(dir.path() / "m.gguf");
    }
    return bytes;
}

// The fixture with its architecture's name replaced by one llama.cpp does
// not know (the same length, so every offset stays right).
std::string unknown_architecture(std::uint32_t seed = 21) {
    std::string bytes = model_bytes(seed);
    const std::string key = "general.architecture";
    const auto at = bytes.find(key);
    if (at == std::string::npos) throw std::runtime_error("no architecture key");
    const auto value = at + key.size() + 4 + 8;
    if (bytes.compare(value, 4, "lfm2") != 0) throw std::runtime_error("unexpected architecture");
    bytes.replace(value, 4, "zzz9");
    return bytes;
}

// The fixture with `counts` and `arrays` written over its own header values:
// a well-formed header whose layer and expert counts lie.
std::string lying_model(const std::vector<std::pair<std::string, std::uint32_t>>& counts,
                        const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& arrays = {}) {
    auto dir = TempDir::create("lfm2-lying").value();
    talix::test::Lfm2Options options;
    options.seed = 21;
    options.context_length = 2048;
    options.lying_counts = counts;
    options.lying_count_arrays = arrays;
    if (auto written = talix::test::write_lfm2_gguf(dir.path() / "m.gguf", options); !written)
        throw std::runtime_error(written.error());
    return bytes_of(dir.path() / "m.gguf");
}

// `bytes` with the 32-bit value of `key` set to `value` in place (the file
// keeps its size and every offset).
std::string with_count(std::string bytes, const std::string& key, std::uint32_t value) {
    const auto at = bytes.find(key);
    if (at == std::string::npos) throw std::runtime_error("no key " + key);
    std::memcpy(bytes.data() + at + key.size() + 4, &value, 4);
    return bytes;
}

std::span<const std::uint8_t> as_span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

TEST(GgufHeader, ReadsTheFixtureAndRefusesCutOrForeignFiles) {
    const auto& good = model_bytes(21);
    auto header = local_model::read_gguf_header(as_span(good), good.size());
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->version, 3u);
    EXPECT_EQ(header->architecture, "lfm2");
    EXPECT_EQ(header->name, "talix test lfm2");
    EXPECT_EQ(header->context_length, 2048u);
    ASSERT_TRUE(header->chat_template.has_value());
    EXPECT_NE(header->chat_template->find("im_start"), std::string::npos);
    EXPECT_GT(header->tensor_count, 0u);
    ASSERT_LT(header->header_bytes, good.size());

    std::string bad_version = good;
    bad_version[4] = 1;
    std::string huge_tensors = good;
    const std::uint64_t many = 1ULL << 40;
    std::memcpy(huge_tensors.data() + 8, &many, 8);
    std::string huge_pairs = good;
    std::memcpy(huge_pairs.data() + 16, &many, 8);
    const struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t file_size;
        const char* sentence;
    } cases[] = {
        {"empty", "", 0, "The model file is empty."},
        {"not gguf", "PK\x03\x04 a zip archive", 20, "The model file is not a GGUF model file."},
        {"version 1", bad_version, bad_version.size(),
         "The model file is GGUF version 1, which this program cannot read (versions 2 and 3 are)."},
        {"cut inside the metadata", good.substr(0, 200), 200,
         "The model file is cut short: its header ends before it is complete."},
        {"cut before the tensor data", good.substr(0, header->header_bytes), header->header_bytes,
         "The model file is cut short: it ends before its tensor data begins."},
        {"cut inside the tensor data", good.substr(0, header->header_bytes + 64), header->header_bytes + 64,
         "The model file is cut short: a tensor's data lies past its end."},
        {"header beyond what is read", good.substr(0, 200), good.size(),
         "The model file's header is larger than 64 MB, more than this program reads."},
        {"a trillion tensors", huge_tensors, huge_tensors.size(),
         "The model file names 1099511627776 tensors, which no model this program runs has."},
        {"a trillion metadata pairs", huge_pairs, huge_pairs.size(),
         "The model file has more metadata entries than this program reads."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = local_model::read_gguf_header(as_span(c.bytes), c.file_size);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.sentence);
    }
}

// Regression: a header whose counts lie made llama.cpp abort the whole
// program (GGML_ASSERT) while "Add a model file…" checked it. The reader
// refuses every count llama.cpp asserts on, and only those.
TEST(GgufHeader, RefusesTheCountsLlamaCppAbortsOn) {
    using Counts = std::vector<std::pair<std::string, std::uint32_t>>;
    const struct Case {
        const char* name;
        Counts counts;
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> arrays;
        const char* sentence;  // nullptr: accepted
    } cases[] = {
        {"600 layers", {{"lfm2.block_count", 600}}, {},
         "The model file says it has 600 layers; llama.cpp loads models of 1 to 512 layers."},
        {"no layers", {{"lfm2.block_count", 0}}, {},
         "The model file says it has 0 layers; llama.cpp loads models of 1 to 512 layers."},
        {"1000 experts and none used", {{"lfm2.expert_count", 1000}}, {},
         "The model file has 1000 experts but uses none of them."},
        {"9 experts used of 4", {{"lfm2.expert_count", 4}, {"lfm2.expert_used_count", 9}}, {},
         "The model file uses 9 experts a layer of the 4 it has."},
        {"one layer using more experts than there are", {{"lfm2.expert_count", 4}},
         {{"lfm2.expert_used_count", {2, 2, 9, 2}}}, "The model file uses 9 experts a layer of the 4 it has."},
        {"2000 experts", {{"lfm2.expert_count", 2000}, {"lfm2.expert_used_count", 2}}, {},
         "The model file says it has 2000 experts; llama.cpp loads models of at most 1024."},
        {"experts used but none there", {{"lfm2.expert_used_count", 2}}, {},
         "The model file uses 2 experts a layer of the 0 it has."},
        {"expert groups but no experts", {{"lfm2.expert_group_count", 2}}, {},
         "The model file gives expert groups but no experts."},
        {"as many groups as experts",
         {{"lfm2.expert_count", 4}, {"lfm2.expert_used_count", 2}, {"lfm2.expert_group_count", 4}}, {},
         "The model file gives more expert groups than experts."},
        {"experts that do not divide into groups",
         {{"lfm2.expert_count", 6}, {"lfm2.expert_used_count", 2}, {"lfm2.expert_group_count", 4},
          {"lfm2.expert_group_used_count", 1}},
         {}, "The model file's experts do not fit its expert groups."},
        {"more prediction layers than layers", {{"lfm2.nextn_predict_layers", 5}}, {},
         "The model file gives more prediction layers than the 4 it has."},
        {"512 layers", {{"lfm2.block_count", 512}}, {}, nullptr},
        {"4 experts with 2 used", {{"lfm2.expert_count", 4}, {"lfm2.expert_used_count", 2}}, {}, nullptr},
        {"another architecture's counts", {{"llama.block_count", 600}, {"llama.expert_count", 1000}}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = lying_model(c.counts, c.arrays);
        auto read = local_model::read_gguf_header(as_span(bytes), bytes.size());
        if (c.sentence) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.sentence);
        } else {
            EXPECT_TRUE(read) << read.error();
        }
    }
}

// The probe program's lines as the program reads them back: its progress,
// its answer, and anything else refused rather than believed.
TEST(ModelProbeLines, ReadsProgressAndAnswerAndRefusesTheRest) {
    const std::string garbled =
        "The local model could not be checked: the program that checks model files gave an answer this program "
        "does not read.";
    const struct Case {
        const char* name;
        std::string text;
        std::vector<float> progress;
        std::optional<std::string> answer;  // "ok <context> <template>", an error, or none yet
    } cases[] = {
        {"progress then the answer", "progress 0.2500\nprogress 1.0000\nok 2048 1\n", {0.25f, 1.0f}, "ok 2048 1"},
        {"an answer without a chat template", "ok 0 0\n", {}, "ok 0 0"},
        {"the engine's error", "error The local model could not be loaded: no\n", {},
         "The local model could not be loaded: no"},
        {"an answer cut short", "progress 0.5000\nok 20", {0.5f}, std::nullopt},
        {"an error not of the engine's", "error Something else entirely\n", {}, garbled},
        {"a line of nothing known", "hello\n", {}, garbled},
        {"progress past the end", "progress 7\n", {}, garbled},
        {"a context that is no number", "ok many 1\n", {}, garbled},
        {"a template flag that is no flag", "ok 2048 yes\n", {}, garbled},
        {"a control character in the sentence", "error The local model \x1b[31m\n", {}, garbled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> heard;
        const auto reading = local_engine::read_probe_lines(c.text, [&](float f) { heard.push_back(f); });
        EXPECT_EQ(heard, c.progress);
        if (!c.answer) {
            EXPECT_FALSE(reading.answer.has_value());
            continue;
        }
        ASSERT_TRUE(reading.answer.has_value());
        const auto& answer = *reading.answer;
        const std::string said = answer ? "ok " + std::to_string(answer->trained_context) + " " +
                                              (answer->has_chat_template ? "1" : "0")
                                        : answer.error();
        EXPECT_EQ(said, *c.answer);
    }
    // What the program writes, it reads back.
    local_engine::ModelProbe probe{4096, true};
    const auto line = local_engine::probe_answer_line(probe);
    const auto back = local_engine::read_probe_lines(line, {});
    ASSERT_TRUE(back.answer && *back.answer);
    EXPECT_EQ((*back.answer)->trained_context, 4096u);
    EXPECT_EQ(back.consumed, line.size());
}

// What the program makes of a probe program that misbehaves: one that
// aborts, says what is not one of the engine's sentences, writes without
// end, or lingers after its answer. Each is a script standing in for the
// probe program; its answer, or its end, decides, within bounds.
TEST(ModelProbeChild, AProbeThatMisbehavesEndsInASentenceWithinItsBounds) {
    auto dir = TempDir::create("probe-standins").value();
    const std::string garbled =
        "The local model could not be checked: the program that checks model files gave an answer this program "
        "does not read.";
    const struct Case {
        const char* name;
        const char* script;
        std::vector<float> progress;
        std::string said;  // "ok <context> <template>" or the sentence
    } cases[] = {
        {"aborts after some progress", "printf 'progress 0.5000\\n'; kill -ABRT $$", {0.5f},
         "The local model could not be loaded: llama.cpp stopped while it read the file, which holds values it "
         "cannot use."},
        {"ends without an answer", "printf 'progress 0.2500\\n'", {0.25f},
         "The local model could not be loaded: llama.cpp stopped while it read the file, which holds values it "
         "cannot use."},
        {"an error not of the engine's", "printf 'error rm -rf everything\\n'", {}, garbled},
        {"writes without end", "exec yes 'progress 0.1000'", {0.1f, 0.1f, 0.1f, 0.1f},
         "The local model could not be checked: the program that checks model files wrote more than it may."},
        {"answers, then lingers", "printf 'ok 77 1\\n'; exec sleep 60", {}, "ok 77 1"},
    };
    const auto model = dir.write_file("m.gguf", "GGUF").value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto script = dir.write_file(std::string(c.name) + ".sh", std::string("#!/bin/sh\n") + c.script + "\n",
                                           0700);
        ASSERT_TRUE(script) << script.error();
        local_engine::set_model_probe_program(*script);
        std::vector<float> heard;
        const auto started = std::chrono::steady_clock::now();
        const auto probed = local_engine::probe_model_file(model, [&](float f) {
            if (heard.size() < 4) heard.push_back(f);
        });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        const std::string said = probed ? "ok " + std::to_string(probed->trained_context) + " " +
                                              (probed->has_chat_template ? "1" : "0")
                                        : probed.error();
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(heard, c.progress) << "the first four progress lines";
    }
    local_engine::set_model_probe_program(talix::test::in_build_tree("lib/talix-os/talix-model-probe"));
}

class AddedModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(talix::test::keep_engine_on_two_cpus());
        local_engine::set_model_probe_program(talix::test::in_build_tree("lib/talix-os/talix-model-probe"));
    }

    void SetUp() override {
        m_files.emplace(TempDir::create("own-models").value());
        m_first.emplace(TempDir::create("account-a").value());
        m_second.emplace(TempDir::create("account-b").value());
        use(*m_first);
        m_env.set(local_engine::BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR);
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }
    void TearDown() override {
        m_executor->shutdown();
        local_engine::LocalEngine::release_shared();
    }

    void use(const TempDir& workspace) { m_env.set("TALIX_OS_WORKSPACE_ROOT", workspace.path().string()); }
    fs::path root() const { return fs::path(std::getenv("TALIX_OS_WORKSPACE_ROOT")); }

    fs::path user_file(const std::string& name, const std::string& bytes) {
        auto path = m_files->write_file(name, bytes, 0644);
        EXPECT_TRUE(path) << path.error();
        return fs::canonical(*path);
    }

    // `name` written from `bytes` and added to a list emptied first, with no
    // model loaded; its path.
    fs::path added_afresh(const std::string& name, const std::string& bytes) {
        fs::remove_all(local_model::model_dir(root()));
        local_engine::LocalEngine::release_shared();
        const auto path = user_file(name, bytes);
        const auto added = add(path);
        EXPECT_TRUE(added.ok) << added.error();
        return path;
    }
    // `bytes` over the file's own, in place (the same inode and size), as an
    // editor or a download tool writes.
    static void rewrite_in_place(const fs::path& path, const std::string& bytes) {
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // "first.gguf" and "second.gguf" added, with their ids.
    struct TwoModels {
        fs::path first, second;
        std::string first_id, second_id;
    };
    TwoModels two_added_models() {
        TwoModels out{user_file("first.gguf", model_bytes(21)), user_file("second.gguf", model_bytes(22)), {}, {}};
        EXPECT_TRUE(add(out.first).ok);
        EXPECT_TRUE(add(out.second).ok);
        out.first_id = local_model::added_model_id(out.first.string());
        out.second_id = local_model::added_model_id(out.second.string());
        return out;
    }
    // The file `name` (written from `seed`) replaced by bytes of the same
    // size that llama.cpp cannot load, with a sound header, its record
    // holding that header as if it had passed its checks: such a file gets
    // past every check to the load itself.
    void spoil(const std::string& name, int seed) {
        const auto path = m_files->write_file(name, unknown_architecture(static_cast<std::uint32_t>(seed)), 0644);
        ASSERT_TRUE(path) << path.error();
        const auto header = local_model::read_gguf_header_file(*path);
        ASSERT_TRUE(header) << header.error();
        struct stat st {};
        ASSERT_EQ(::stat(path->c_str(), &st), 0);
        auto records = local_model::added_models(root());
        for (auto& record : records) {
            if (record.path != fs::canonical(*path).string()) continue;
            record.header_sha256 = header->header_sha256;
            record.modified_ns = local_model::modified_ns_of(st.st_mtim);
        }
        ASSERT_TRUE(local_model::write_added_models(root(), records));
    }

    struct Answer {
        bool ok = false;
        json::Ordered value;
        std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
    };
    Answer call(const std::string& command, const json::Ordered& input) {
        json::Value arguments;
        arguments["input"] = json::Value::parse(input.dump());
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, command, arguments, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        return {answers[0].status == dispatcher::ReplyStatus::resolved, answers[0].value};
    }
    Answer add(const fs::path& path) { return call("add_local_model_file", {{"path", path.string()}}); }
    Answer select(const std::string& id) { return call("select_local_model", {{"modelId", id}}); }
    Answer remove(const std::string& id) { return call("remove_local_model", {{"modelId", id}}); }
    json::Ordered status() {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, "local_model_status",
                                                                json::Value::object(), m_app);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? json::Ordered() : answers[0].value;
    }
    // "id source installed statusMessage" of each row.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        const auto answered = status();
        for (const auto& row : answered["models"])
            out.push_back(row["id"].get<std::string>() + " " + row["source"].get<std::string>() + " " +
                          (row["installed"].get<bool>() ? "installed" : "absent") + " " +
                          row["statusMessage"].get<std::string>());
        return out;
    }
    std::string footprint() const {
        std::string out;
        if (!fs::exists(root())) return out;
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            out += entry.path().lexically_relative(root()).string();
            if (entry.is_regular_file()) out += "=" + std::to_string(entry.file_size());
            out += " ";
        }
        return out;
    }
    std::optional<std::string> running() const {
        auto config = local_engine::LocalEngine::shared_config();
        return config ? std::optional(config->model_id) : std::nullopt;
    }
    std::vector<std::string> phases(std::string_view event) const {
        std::vector<std::string> out;
        for (const auto& e : m_app->events())
            if (e.name == event) out.push_back(e.payload["phase"].get<std::string>());
        return out;
    }

    std::optional<TempDir> m_files;
    std::optional<TempDir> m_first;
    std::optional<TempDir> m_second;
    talix::test::ScopedEnv m_env;
    std::shared_ptr<dispatcher::StateRegistry> m_states = std::make_shared<dispatcher::StateRegistry>();
    std::shared_ptr<dispatcher::testing::TestApp> m_app = std::make_shared<dispatcher::testing::TestApp>();
    dispatcher::testing::MainQueue m_main;
    std::shared_ptr<dispatcher::PoolExecutor> m_executor = std::make_shared<dispatcher::PoolExecutor>(
        dispatcher::PoolExecutor::Options{1, 1}, [this](dispatcher::Task task) { m_main.post(std::move(task)); });
    std::optional<dispatcher::Dispatcher> m_dispatcher;
};

TEST_F(AddedModels, AFileIsCheckedListedInPlaceAndKeptOwnerOnly) {
    const auto path = user_file("My Model.gguf", model_bytes(21));
    auto added = add(path);
    ASSERT_TRUE(added.ok) << added.error();
    const auto id = local_model::added_model_id(path.string());
    EXPECT_EQ(added.value["id"], id);
    EXPECT_EQ(added.value["label"], "talix test lfm2");
    EXPECT_EQ(added.value["source"], "added");
    EXPECT_EQ(added.value["installed"], true);
    EXPECT_EQ(added.value["sizeBytes"], model_bytes(21).size());
    EXPECT_EQ(phases(ADD_EVENT).front(), "checking");
    EXPECT_EQ(phases(ADD_EVENT).back(), "complete");

    const auto listed = local_model::model_dir(root()) / local_model::ADDED_MODELS_FILE;
    struct stat st {};
    ASSERT_EQ(::stat(listed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(local_model::model_dir(root()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Used where it lies: nothing was copied into the model folder, and the
    // manifest (the user's own file) was not written.
    EXPECT_FALSE(fs::exists(local_model::model_dir(root()) / "manifest.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(local_model::model_dir(root())), fs::directory_iterator()), 1);
    auto records = local_model::added_models(root());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, path.string());
    EXPECT_EQ(records[0].context_tokens, 2048u);
    EXPECT_EQ(records[0].architecture, "lfm2");
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "tumbler builtIn absent Not downloaded.",
                          id + " added installed Used from " + path.string() + "; not the active local model.",
                      }));
    EXPECT_FALSE(running()) << "adding loads the model only to check it";

    auto again = add(path);
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.error(), "That model file is already in the list.");

    // Moved away, the row says so and nothing loads it; moved back, it is fine.
    const auto aside = m_files->path() / "elsewhere.gguf";
    fs::rename(path, aside);
    EXPECT_EQ(rows().back(), id + " added absent The model file is no longer at " + path.string() +
                                 ". Put it back there, or remove it from the list.");
    auto chosen = select(id);
    ASSERT_FALSE(chosen.ok);
    EXPECT_EQ(chosen.error(),
              "The model file is no longer at " + path.string() + ". Put it back there, or remove it from the list.");
    fs::rename(aside, path);
    EXPECT_EQ(status()["models"][1]["installed"], true);
}

TEST_F(AddedModels, BadFilesAreRefusedWithTheirSentenceAndNothingIsListed) {
    const auto& good = model_bytes(21);
    const auto running_path = user_file("running.gguf", model_bytes(22));
    auto running_added = add(running_path);
    ASSERT_TRUE(running_added.ok) << running_added.error();
    const std::string running_id = running_added.value["id"];
    ASSERT_TRUE(select(running_id).ok);

    // A file far larger than any memory, sparse so it takes no disk.
    const auto huge = user_file("huge.gguf", good);
    ASSERT_EQ(::truncate(huge.c_str(), 1LL << 40), 0);
    const auto control = user_file("bad\x01name.gguf", good);
    const struct Case {
        const char* name;
        fs::path path;
        std::string sentence;
    } cases[] = {
        {"not gguf", user_file("notes.gguf", "these are my notes, not a model\n"),
         "The model file is not a GGUF model file."},
        {"empty", user_file("empty.gguf", ""), "The model file is empty."},
        {"truncated header", user_file("cut.gguf", good.substr(0, 300)),
         "The model file is cut short: its header ends before it is complete."},
        {"truncated weights", user_file("half.gguf", good.substr(0, good.size() / 2)),
         "The model file is cut short: a tensor's data lies past its end."},
        {"unknown architecture", user_file("alien.gguf", unknown_architecture()),
         "The local model could not be loaded: llama.cpp could not read the file as a model of an architecture it "
         "supports"},
        {"control characters", control,
         "The model file's name holds control characters; rename the file and add it again."},
        {"gone", m_files->path() / "never-there.gguf",
         "There is no model file at " + (m_files->path() / "never-there.gguf").string() + "."},
        {"a folder", m_files->path(), "The model file at " + m_files->path().string() + " is not a regular file."},
        {"relative", "models/m.gguf", "Choose the model file with its full path."},
        // Regression: headers whose counts lie made llama.cpp abort the
        // whole program while the file was checked.
        {"600 layers", user_file("six-hundred.gguf", lying_model({{"lfm2.block_count", 600}})),
         "The model file says it has 600 layers; llama.cpp loads models of 1 to 512 layers."},
        {"1000 experts", user_file("experts.gguf", lying_model({{"lfm2.expert_count", 1000}})),
         "The model file has 1000 experts but uses none of them."},
        {"9 experts used of 4",
         user_file("used.gguf", lying_model({{"lfm2.expert_count", 4}, {"lfm2.expert_used_count", 9}})),
         "The model file uses 9 experts a layer of the 4 it has."},
    };
    const auto before = footprint();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = add(c.path);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(), before) << "a refused file left a trace";
        EXPECT_EQ(running(), running_id) << "a refused file touched the running model";
    }
    auto too_large = add(huge);
    ASSERT_FALSE(too_large.ok);
    EXPECT_TRUE(too_large.error().starts_with("The model needs about 1209.7 GB of memory and "))
        << too_large.error();
    EXPECT_TRUE(too_large.error().ends_with(" can be freed for it, so it cannot run on this computer."));
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(running(), running_id);
    EXPECT_EQ(phases(ADD_EVENT).back(), "failed");
}

// Regression: a file whose header lies about its layers took the whole
// program down while it was added. What gets past the header reader is
// loaded by the probe program alone, whose abort ends in a sentence while
// this process, and the model it runs, live on.
TEST_F(AddedModels, ALoadLlamaCppAbortsOnEndsInASentenceAndTheProgramLives) {
    const auto running_path = user_file("running.gguf", model_bytes(22));
    auto running_added = add(running_path);
    ASSERT_TRUE(running_added.ok) << running_added.error();
    const std::string running_id = running_added.value["id"];
    ASSERT_TRUE(select(running_id).ok);
    const auto six_hundred = user_file("six-hundred.gguf", lying_model({{"lfm2.block_count", 600}}));
    const auto before = footprint();

    // The load itself, past the header reader: llama.cpp aborts on the
    // file, in the probe program only.
    auto probed = local_engine::probe_model_file(six_hundred, {});
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(),
              "The local model could not be loaded: llama.cpp stopped while it read the file, which holds values it "
              "cannot use.");
    EXPECT_EQ(running(), running_id);
    auto engine = local_engine::shared(root());
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_TRUE((*engine)->warm({{{"system", "s"}, {"user", "u"}}, 1}, 30)) << "the running model still answers";

    // Without the probe program nothing is loaded in this process instead.
    local_engine::set_model_probe_program(m_files->path() / "no-such-program");
    auto unchecked = add(user_file("fine.gguf", model_bytes(21)));
    local_engine::set_model_probe_program(talix::test::in_build_tree("lib/talix-os/talix-model-probe"));
    ASSERT_FALSE(unchecked.ok);
    EXPECT_EQ(unchecked.error(),
              "The local model could not be checked: the program that checks model files is missing from this "
              "installation. Install TALIX OS again.");
    EXPECT_EQ(footprint(), before);
}

// Regression: a chosen file rewritten in place (the same size, its layer
// count 4 → 600) stayed listed as fine and took the program down at the
// first load after every start. A changed header is refused before any
// load, also when the rewrite kept the file's modification time.
TEST_F(AddedModels, AFileRewrittenInPlaceIsRefusedBeforeItLoads) {
    const auto& good = model_bytes(21);
    const struct Case {
        const char* name;
        std::string bytes;
        bool keeps_time;
        std::string why;  // what the sentence says after "has changed since it was added"
    } cases[] = {
        {"600 layers", with_count(good, "lfm2.block_count", 600), false,
         ": the model file says it has 600 layers; llama.cpp loads models of 1 to 512 layers. Remove it and add it "
         "again."},
        {"600 layers, its time put back", with_count(good, "lfm2.block_count", 600), true,
         ": the model file says it has 600 layers; llama.cpp loads models of 1 to 512 layers. Remove it and add it "
         "again."},
        {"another sound header, its time put back", with_count(good, "lfm2.context_length", 4096), true,
         ". Remove it and add it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), good.size());
        const auto path = added_afresh("mine.gguf", good);
        const auto id = local_model::added_model_id(path.string());
        ASSERT_TRUE(select(id).ok);
        local_engine::LocalEngine::release_shared();

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const auto later = st.st_mtim.tv_sec + 5;
        rewrite_in_place(path, c.bytes);
        const struct timespec times[2] = {st.st_atim, c.keeps_time ? st.st_mtim : timespec{later, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        const std::string sentence = "The model file at " + path.string() + " has changed since it was added" + c.why;
        const auto row = rows().back();
        if (c.keeps_time)
            EXPECT_TRUE(row.starts_with(id + " added installed ")) << "the row's stat alone cannot tell: " << row;
        else
            EXPECT_EQ(row, id + " added absent " + sentence);
        auto chosen = select(id);
        ASSERT_FALSE(chosen.ok);
        EXPECT_EQ(chosen.error(), sentence);
        auto engine = local_engine::shared(root());
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error(), sentence);
        EXPECT_FALSE(running());
        fs::remove(path);
    }
}

// Regression: a record written before the list kept header digests was
// trusted on its size alone, so its file rewritten in place with a lying
// header went to llama.cpp's load in the program itself. Before its next
// load such a record's header is read and its load tried in the probe
// child; only then is the digest kept, in the same record (the file's
// format plus the field), and later loads check it as any other.
TEST_F(AddedModels, ARecordWithoutItsHeaderIsCheckedInTheProbeBeforeItsNextLoad) {
    const auto& good = model_bytes(21);
    const std::string probe = talix::test::in_build_tree("lib/talix-os/talix-model-probe");
    const struct Case {
        const char* name;
        std::string bytes;
        std::string row;       // after the id: what the row says
        std::string refusal;   // of the switch, empty when it loads
        const char* stand_in = nullptr;  // the probe program's lines, else the real one
    } cases[] = {
        {"600 layers", with_count(good, "lfm2.block_count", 600),
         "added absent The model file at {} has changed since it was added: the model file says it has 600 layers; "
         "llama.cpp loads models of 1 to 512 layers. Remove it and add it again.",
         "The model file at {} has changed since it was added: the model file says it has 600 layers; llama.cpp "
         "loads models of 1 to 512 layers. Remove it and add it again."},
        // As llama.cpp's abort on a value the header reader does not know
        // would end the probe: the file never reaches the load here.
        {"a file the probe finds llama.cpp stops on", good, "added installed ",
         "The local model could not be loaded: llama.cpp stopped while it read the file, which holds values it "
         "cannot use.",
         "kill -ABRT $$"},
        {"the file as it was added", good, "added installed ", ""},
    };
    const auto with_path = [](std::string text, const fs::path& path) {
        if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path.string());
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), good.size());
        const auto path = added_afresh("old.gguf", good);
        const auto id = local_model::added_model_id(path.string());
        rewrite_in_place(path, c.bytes);
        auto old = local_model::added_models(root());
        ASSERT_EQ(old.size(), 1u);
        old[0].header_sha256.clear();
        old[0].modified_ns = 0;
        ASSERT_TRUE(local_model::write_added_models(root(), old));

        const auto row = rows().back();
        EXPECT_TRUE(row.starts_with(id + " " + with_path(c.row, path))) << row;
        if (c.stand_in) {
            const auto script = m_files->write_file("stand-in-probe.sh", std::string("#!/bin/sh\n") + c.stand_in + "\n",
                                                    0700);
            ASSERT_TRUE(script) << script.error();
            local_engine::set_model_probe_program(*script);
        }
        auto chosen = select(id);
        local_engine::set_model_probe_program(probe);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(chosen.ok);
            EXPECT_TRUE(chosen.error().starts_with(with_path(c.refusal, path))) << chosen.error();
            EXPECT_FALSE(running());
            EXPECT_EQ(local_model::added_models(root()), old) << "kept only once its probe passed";
            fs::remove(path);
            continue;
        }
        ASSERT_TRUE(chosen.ok) << chosen.error();
        EXPECT_EQ(running(), id);
        const auto header = local_model::read_gguf_header_file(path);
        ASSERT_TRUE(header) << header.error();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        auto vouched = old;
        vouched[0].header_sha256 = header->header_sha256;
        vouched[0].modified_ns = local_model::modified_ns_of(st.st_mtim);
        EXPECT_EQ(local_model::added_models(root()), vouched);
        const auto text = talix::test::file_text(*local_model::choice_dir(root()) / local_model::ADDED_MODELS_FILE);
        EXPECT_EQ(text, local_model::added_models_json(vouched));

        // Kept: the next load checks the digest, not the probe again.
        local_engine::LocalEngine::release_shared();
        const auto refusing = m_files->write_file(
            "refusing-probe.sh", "#!/bin/sh\nprintf 'error The local model could not be loaded: not again\\n'\n", 0700);
        ASSERT_TRUE(refusing) << refusing.error();
        local_engine::set_model_probe_program(*refusing);
        auto again = select(id);
        local_engine::set_model_probe_program(probe);
        EXPECT_TRUE(again.ok) << again.error();
        fs::remove(path);
    }
}

// A downloaded model is checked by its digest when it comes, then loaded
// from a folder the user can write to: rewritten in place with a layer count
// llama.cpp aborts on, it is refused before any load, with what to do.
TEST_F(AddedModels, ADownloadRewrittenInPlaceIsRefusedBeforeItLoads) {
    ASSERT_TRUE(talix::test::install_lfm2_workspace(root()));
    const auto file = local_model::model_dir(root()) / "tumbler.gguf";
    rewrite_in_place(file, with_count(bytes_of(file), "lfm2.block_count", 600));
    const std::string sentence =
        "The local model file is damaged: the model file says it has 600 layers; llama.cpp loads models of 1 to 512 "
        "layers. Delete it in provider setup and download it again.";
    auto engine = local_engine::shared(root());
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), sentence);
    auto chosen = select("tumbler");
    ASSERT_FALSE(chosen.ok);
    EXPECT_EQ(chosen.error(), sentence);
    EXPECT_FALSE(running());
}

TEST_F(AddedModels, SelectingSwitchesTheRunningModelAndAFailedSwitchKeepsTheOldOne) {
    const auto [first, second, first_id, second_id] = two_added_models();
    ASSERT_FALSE(HasFailure());

    auto chosen = select(first_id);
    ASSERT_TRUE(chosen.ok) << chosen.error();
    EXPECT_EQ(chosen.value["activeModelId"], first_id);
    EXPECT_EQ(running(), first_id);
    EXPECT_EQ(talix::test::file_text(local_model::model_dir(root()) / "active-model"), first_id);
    EXPECT_EQ(phases(SWITCH_EVENT).back(), "complete");

    auto switched = select(second_id);
    ASSERT_TRUE(switched.ok) << switched.error();
    EXPECT_EQ(running(), second_id);
    EXPECT_EQ(switched.value["models"][2]["active"], true);
    EXPECT_EQ(switched.value["models"][2]["statusMessage"], "Ready. Velmarr can answer without a provider.");
    EXPECT_EQ(switched.value["models"][1]["active"], false);
    // The engine the chat uses is the one selected, not a second load.
    auto engine = local_engine::shared(root());
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->model_id(), second_id);
    engine->reset();

    // The first file replaced by bytes of the same size that are no model:
    // the switch fails and the second model keeps running and stays chosen.
    spoil("first.gguf", 21);
    auto failed = select(first_id);
    ASSERT_FALSE(failed.ok);
    EXPECT_TRUE(failed.error().starts_with("The local model could not be loaded")) << failed.error();
    EXPECT_EQ(running(), second_id);
    EXPECT_EQ(talix::test::file_text(local_model::model_dir(root()) / "active-model"), second_id);
    EXPECT_EQ(phases(SWITCH_EVENT).back(), "failed");

    const struct Case {
        const char* id;
        const char* sentence;
    } refusals[] = {
        {"nothing-like-it", "That local model is not in the list."},
        {"tumbler", "That local model is not downloaded yet."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.id);
        auto answer = select(c.id);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(running(), second_id);
    }

    // The chosen file gone before the next start: the chat's engine says
    // so, rather than that no model was ever downloaded.
    local_engine::LocalEngine::release_shared();
    fs::remove(second);
    auto missing = local_engine::shared(root());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The model file is no longer at " + second.string() +
                                   ". Put it back there, or remove it from the list.");
}

TEST_F(AddedModels, RemovingTakesTheRowAwayLeavesTheFileAndStopsItIfItRan) {
    const auto path = user_file("mine.gguf", model_bytes(21));
    ASSERT_TRUE(add(path).ok);
    const auto id = local_model::added_model_id(path.string());
    ASSERT_TRUE(select(id).ok);

    const struct Case {
        const char* id;
        const char* sentence;
    } refusals[] = {
        {"tumbler", "A downloaded model is removed with Delete, not from the added files."},
        {"file-0000000000000000", "That local model is not in the list."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.id);
        auto answer = remove(c.id);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
    }

    auto removed = remove(" " + id + " ");
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(removed.value["models"].size(), 1u);
    EXPECT_TRUE(removed.value["activeModelId"].is_null());
    EXPECT_FALSE(running());
    EXPECT_EQ(bytes_of(path), model_bytes(21)) << "the user's own file is never deleted";
    EXPECT_TRUE(local_model::added_models(root()).empty());
}

// Whether process `pid` still runs (a zombie nobody reaped has ended).
bool still_runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Regression: nothing could end an add while its probe loaded the file, so
// a file whose load hung held the local model's lane (and every switch and
// classification behind it) for the probe's whole 180 s. A stop, from the
// add's cancel or the program's exit, ends the probe child and all it
// started at once, also one that ignores SIGTERM, and leaves nothing half
// added. The probe program is a stand-in that hangs after its first progress.
TEST_F(AddedModels, AStopDuringTheProbeEndsItsChildAndListsNothing) {
    const auto path = user_file("slow.gguf", model_bytes(21));
    const auto pids = m_files->path() / "probe-pids";
    const struct Case {
        const char* name;
        const char* trap;  // the stand-in's own answer to SIGTERM
        bool at_exit;
    } cases[] = {
        {"its cancel, a probe that ends on SIGTERM", "", false},
        {"its cancel, a probe that ignores SIGTERM", "trap '' TERM\n", false},
        {"the program's exit", "", true},
    };
    const auto before = footprint();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pids);
        const auto script = m_files->write_file(
            "hanging-probe.sh",
            std::string("#!/bin/sh\n") + c.trap + "echo $$ > '" + pids.string() + "'\nsleep 600 &\necho $! >> '" +
                pids.string() + "'\nprintf 'progress 0.1000\\n'\nwhile :; do wait; done\n",
            0700);
        ASSERT_TRUE(script) << script.error();
        local_engine::set_model_probe_program(*script);

        std::atomic<bool> loading{false};
        m_app->on_emit([&](const dispatcher::testing::TestApp::Event& e) {
            if (e.name == ADD_EVENT && e.payload["phase"] == "loading") loading = true;
            m_main.wake();
        });
        json::Value arguments;
        arguments["input"] = json::Value{{"path", path.string()}};
        auto sent = dispatcher::testing::make_call("add_local_model_file", arguments, m_app, [&] { m_main.wake(); });
        m_dispatcher->handle(std::move(sent.invocation));
        while (!loading && sent.log->count() == 0)
            if (!m_main.run_next([&] { return loading.load() || sent.log->count() > 0; })) break;
        ASSERT_TRUE(loading) << "the add reached its probe";

        if (c.at_exit) {
            stop_local_model_adds();
        } else {
            const auto cancelled = call("cancel_add_local_model_file", {{"path", path.string()}});
            ASSERT_TRUE(cancelled.ok) << cancelled.error();
            EXPECT_EQ(cancelled.value.dump(), R"({"cancelled":true})");
        }
        const auto answers = dispatcher::testing::wait_for_answers(m_main, *sent.log);
        m_app->on_emit({});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::rejected);
        EXPECT_EQ(answers[0].value, std::string(ADD_STOPPED));
        EXPECT_EQ(phases(ADD_EVENT).back(), "stopped");

        std::ifstream listed(pids);
        std::vector<pid_t> started;
        for (pid_t pid = 0; listed >> pid;) started.push_back(pid);
        ASSERT_EQ(started.size(), 2u) << "the stand-in and the child it started";
        for (const pid_t pid : started) EXPECT_FALSE(still_runs(pid)) << "process " << pid;
        EXPECT_TRUE(local_model::added_models(root()).empty());
        EXPECT_FALSE(local_model::active_model_id(root()));
        EXPECT_EQ(footprint(), before);
    }

    // Nothing runs now: a cancel finds no add, and the file adds whole.
    const auto idle = call("cancel_add_local_model_file", {{"path", path.string()}});
    ASSERT_TRUE(idle.ok) << idle.error();
    EXPECT_EQ(idle.value.dump(), R"({"cancelled":false})");
    local_engine::set_model_probe_program(talix::test::in_build_tree("lib/talix-os/talix-model-probe"));
    auto again = add(path);
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(local_model::added_models(root()).size(), 1u);
}

TEST_F(AddedModels, EachAccountKeepsItsOwnModels) {
    const auto mine = user_file("a.gguf", model_bytes(21));
    const auto theirs = user_file("b.gguf", model_bytes(22));
    ASSERT_TRUE(add(mine).ok);
    use(*m_second);
    ASSERT_TRUE(add(theirs).ok);
    EXPECT_EQ(local_model::added_models(m_second->path()).size(), 1u);
    EXPECT_EQ(local_model::added_models(m_second->path())[0].path, theirs.string());
    use(*m_first);
    auto first_rows = rows();
    ASSERT_EQ(first_rows.size(), 2u);
    EXPECT_TRUE(first_rows[1].starts_with(local_model::added_model_id(mine.string())));
    // An id of the other account's list is not in this one.
    auto crossed = select(local_model::added_model_id(theirs.string()));
    ASSERT_FALSE(crossed.ok);
    EXPECT_EQ(crossed.error(), "That local model is not in the list.");
}

// Runs the crash helper on `what` and `subject`, letting it past `steps`
// progress events and killing it with SIGKILL at the next one; -1 lets it
// finish. Answers the number of events it wrote.
int run_helper_until(const std::string& what, const std::string& subject, int steps) {
    auto out = talix::test::Pipe::create();
    auto in = talix::test::Pipe::create();
    EXPECT_TRUE(out && in);
    talix::test::SpawnOptions options;
    options.argv = {talix::test::in_build_tree(TALIX_ADDED_MODEL_CRASH_HELPER), what, subject};
    options.stdout_fd = out->write;
    options.stdin_fd = in->read;
    options.stderr_fd = talix::test::SpawnOptions::INHERIT;
    auto child = talix::test::ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error();
    out->close_write();
    in->close_read();
    int seen = 0;
    for (;;) {
        if (auto ready = talix::test::wait_readable(out->read, std::chrono::seconds(120), "the helper's next event");
            !ready) {
            ADD_FAILURE() << ready.error();
            break;
        }
        char line[64];
        const auto got = ::read(out->read, line, sizeof line);
        if (got <= 0) break;  // the helper finished
        seen += static_cast<int>(std::count(line, line + got, '\n'));
        if (steps >= 0 && seen > steps) {
            ::kill(child->pid(), SIGKILL);
            break;
        }
        for (int i = 0; i < std::count(line, line + got, '\n'); ++i) EXPECT_EQ(::write(in->write, "g", 1), 1);
    }
    (void)child->wait_exit(std::chrono::seconds(30));
    return seen;
}

TEST_F(AddedModels, KilledDuringAnAddOrASwitchItLeavesNothingHalf) {
    const auto first = user_file("first.gguf", model_bytes(21));
    const auto second = user_file("second.gguf", model_bytes(22));
    const auto first_id = local_model::added_model_id(first.string());
    const auto second_id = local_model::added_model_id(second.string());
    const int add_events = run_helper_until("add", first.string(), -1);
    ASSERT_GE(add_events, 3) << "checking, loading and complete at least";
    const auto whole = local_model::added_models(root());
    ASSERT_EQ(whole.size(), 1u);

    for (int step = 0; step < add_events; ++step) {
        SCOPED_TRACE("add killed at event " + std::to_string(step));
        fs::remove_all(local_model::model_dir(root()));
        run_helper_until("add", first.string(), step);
        const auto listed = local_model::added_models(root());
        // Listed whole only once it was checked to the end: the last event
        // ("complete") follows the write.
        if (step < add_events - 1) {
            EXPECT_TRUE(listed.empty());
        } else {
            EXPECT_EQ(listed, whole);
        }
        auto again = add(first);
        EXPECT_EQ(again.ok, listed.empty()) << again.error();
    }

    ASSERT_TRUE(add(second).ok);
    ASSERT_TRUE(select(first_id).ok);
    local_engine::LocalEngine::release_shared();
    const auto active = local_model::model_dir(root()) / "active-model";
    const int switch_events = run_helper_until("select", second_id, -1);
    ASSERT_GE(switch_events, 2);
    EXPECT_EQ(talix::test::file_text(active), second_id);
    for (int step = 0; step < switch_events; ++step) {
        SCOPED_TRACE("switch killed at event " + std::to_string(step));
        ASSERT_TRUE(files::atomic_write(active, first_id, 0600));
        run_helper_until("select", second_id, step);
        // The choice moves only once the new model is resident.
        EXPECT_EQ(talix::test::file_text(active), step < switch_events - 1 ? first_id : second_id);
        EXPECT_EQ(local_model::added_models(root()).size(), 2u);
    }
}

// The helper run to its end with TALIX_FAILPOINT=<failpoint>:fail: what it
// printed, or its error.
Result<std::string> run_helper_failing_at(const std::string& failpoint, std::vector<std::string> args) {
    talix::test::ScopedEnv env;
    env.set("TALIX_FAILPOINT", failpoint + ":fail");
    args.insert(args.begin(), talix::test::in_build_tree(TALIX_ADDED_MODEL_CRASH_HELPER));
    return talix::test::run_to_end(args);
}

// The helper's "<key>: <value>" lines.
std::map<std::string, std::string> said_lines(const std::string& printed) {
    std::map<std::string, std::string> said;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);)
        if (const auto colon = line.find(": "); colon != std::string::npos)
            said[line.substr(0, colon)] = line.substr(colon + 2);
    return said;
}

// A disk that answers with an I/O error under an added model: its row says
// the file cannot be reached now, and a switch to it is refused with that
// sentence, while the model that runs and the list stay as they were.
TEST_F(AddedModels, ADiskFailingUnderAnAddedModelGivesItsRowASentence) {
    const auto first = user_file("first.gguf", model_bytes(21));
    ASSERT_TRUE(add(first).ok);
    const auto first_id = local_model::added_model_id(first.string());
    const std::string sentence =
        "The model file at " + first.string() + " cannot be reached now (its disk may be gone).";

    auto shown = run_helper_failing_at("added_model.stat", {"status"});
    ASSERT_TRUE(shown) << shown.error();
    const auto status = json::Ordered::parse(*shown);
    bool found = false;
    for (const auto& row : status["models"]) {
        if (row["id"] != first_id) continue;
        found = true;
        EXPECT_EQ(row["statusMessage"], sentence) << row.dump();
        EXPECT_EQ(row["source"], "added");
    }
    EXPECT_TRUE(found) << *shown;

    auto refused = run_helper_failing_at("added_model.stat", {"select", first_id});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), sentence + "\n");
    EXPECT_FALSE(fs::exists(local_model::model_dir(root()) / "active-model"));
    EXPECT_EQ(local_model::added_models(root()).size(), 1u);
}

// A switch on a computer whose memory holds one model: the old one goes
// first, the new one (its file spoilt since it was added) cannot load, and
// the old one is loaded again, stays chosen and answers.
TEST_F(AddedModels, WhenMemoryHoldsOneAFailedSwitchLoadsTheOldModelAgain) {
    const auto models = two_added_models();
    ASSERT_FALSE(HasFailure());
    const std::string& first_id = models.first_id;
    const std::string& second_id = models.second_id;
    spoil("second.gguf", 22);

    auto ran = run_helper_failing_at("local_switch.one_fits", {"switch-back", first_id, second_id});
    ASSERT_TRUE(ran) << ran.error();
    auto said = said_lines(*ran);
    EXPECT_TRUE(said["refused"].starts_with("The local model could not be loaded")) << *ran;
    EXPECT_EQ(said["running"], first_id) << *ran;
    EXPECT_GT(std::atoi(said["answered"].c_str()), 0) << *ran;
    EXPECT_EQ(talix::test::file_text(local_model::model_dir(root()) / "active-model"), first_id);
}

// A switch on a computer whose memory holds one model, asked while an answer
// is generated on the running one: the switch says it waits, the old model
// stays through the wait and that answer ends whole, then the new one loads.
// With nothing answering it loads at once and says nothing of waiting.
TEST_F(AddedModels, WhenMemoryHoldsOneASwitchSaysItWaitsForTheAnswerInProgress) {
    const auto models = two_added_models();
    ASSERT_FALSE(HasFailure());
    const struct Case {
        const char* name;
        bool answering;
        std::vector<std::string> phases;
    } cases[] = {
        {"an answer in progress", true, {"waiting", "loading", "complete"}},
        {"nothing answering", false, {"loading", "complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = run_helper_failing_at("local_switch.one_fits", {"switch-while-answering", models.first_id,
                                                                   models.second_id, c.answering ? "yes" : "no"});
        ASSERT_TRUE(ran) << ran.error();
        auto said = said_lines(*ran);
        // The load's progress repeats "loading": each phase counted once.
        std::vector<std::string> phases;
        std::istringstream words(said["phases"]);
        for (std::string word; words >> word;)
            if (phases.empty() || phases.back() != word) phases.push_back(word);
        EXPECT_EQ(phases, c.phases) << *ran;
        EXPECT_EQ(said["switched"], "yes") << *ran;
        EXPECT_EQ(said["running"], models.second_id) << *ran;
        if (c.answering) {
            EXPECT_EQ(said["held through the wait"], models.first_id) << *ran;
            EXPECT_GT(std::atoi(said["answered"].c_str()), 0) << *ran;
        }
        EXPECT_EQ(talix::test::file_text(local_model::model_dir(root()) / "active-model"), models.second_id);
    }
}

TEST(AddedModelsFile, SizesReadInTheirOwnUnit) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {4'370'000'000, "4.37 GB"}, {695'755'488, "696 MB"}, {1'000'000, "1 MB"}, {48'000, "48 KB"}, {10, "1 KB"},
    };
    for (const auto& [bytes, label] : cases) EXPECT_EQ(local_model::size_label(bytes), label) << bytes;
}

TEST(AddedModelsFile, ReadsWithTheManifestBoundsAndSkipsUnsoundRecords) {
    auto dir = TempDir::create("added-file").value();
    local_model::AddedModel good{local_model::added_model_id("/models/a.gguf"), "A", "/models/a.gguf", 10, 4096,
                                 "llama"};
    ASSERT_TRUE(local_model::write_added_models(dir.path(), {good}));
    EXPECT_EQ(local_model::added_models(dir.path()), std::vector{good});

    auto with = [&](const std::string& id, const std::string& label, const std::string& path) {
        json::Ordered row;
        row["id"] = id;
        row["label"] = label;
        row["path"] = path;
        row["sizeBytes"] = 10;
        row["contextTokens"] = 4096;
        row["architecture"] = "llama";
        return row;
    };
    const struct Case {
        const char* name;
        std::string text;
        std::size_t kept;
    } cases[] = {
        {"a record and its repeat", R"({"schemaVersion":1,"models":[)" + with(good.id, "A", good.path).dump() + "," +
                                        with(good.id, "A again", good.path).dump() + "]}",
         1},
        {"an id not of its path", R"({"schemaVersion":1,"models":[)" + with("file-1", "A", good.path).dump() + "]}",
         0},
        {"a relative path",
         R"({"schemaVersion":1,"models":[)" + with(local_model::added_model_id("a.gguf"), "A", "a.gguf").dump() + "]}",
         0},
        {"a label with a line end",
         R"({"schemaVersion":1,"models":[)" + with(good.id, "A\nB", good.path).dump() + "]}", 0},
        {"another version", R"({"schemaVersion":2,"models":[)" + with(good.id, "A", good.path).dump() + "]}", 0},
        {"not JSON", "{\"schemaVersion\":1,", 0},
        {"over a mebibyte", R"({"schemaVersion":1,"models":[)" + with(good.id, "A", good.path).dump() + "]," +
                                "\"pad\":\"" + std::string(1 << 20, 'x') + "\"}",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dir.write_file("local-models/added-models.json", c.text));
        EXPECT_EQ(local_model::added_models(dir.path()).size(), c.kept);
    }
}

}  // namespace added_models_test
}  // namespace talix::ruvek::local_commands
