#include "ruvek/local_engine/local_engine.h"

#include <gtest/gtest.h>
#include <llama.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "crypto/sha256.h"
#include "ruvek/knowledge_context/given.h"
#include "ruvek/local_engine/session.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace talix::ruvek::local_engine {
namespace local_engine_test {

using test::TempDir;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ::talix::test::stream_text(in);
}

LocalPrompt chat(std::string system, std::string user, std::size_t prefix = 1) {
    return LocalPrompt{{{"system", std::move(system)}, {"user", std::move(user)}}, prefix};
}

// One model file for the whole program; the backend folder is set before the
// first engine starts, since the backend is loaded once per process.
class LocalEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_env = new test::ScopedEnv();
        s_env->set(BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR);
        s_dir = new TempDir(TempDir::create("local-engine").value());
        ASSERT_TRUE(test::write_lfm2_gguf(model()).has_value());
    }
    static void TearDownTestSuite() {
        delete s_dir;
        delete s_env;
    }
    static std::filesystem::path model() { return s_dir->path() / "tumbler.gguf"; }
    static LocalEngineConfig config(std::uint32_t context = 4096, std::uint32_t threads = 2) {
        return LocalEngineConfig{model(), "tumbler", context, threads};
    }
    static std::shared_ptr<LocalEngine> engine(std::uint32_t context = 4096) {
        auto e = LocalEngine::shared(config(context));
        EXPECT_TRUE(e.has_value()) << e.error();
        return e ? *e : nullptr;
    }

    static inline test::ScopedEnv* s_env = nullptr;
    static inline TempDir* s_dir = nullptr;
};

TEST_F(LocalEngineTest, FixtureBytesAreTheSameOnEveryRun) {
    const auto again = s_dir->path() / "again.gguf";
    ASSERT_TRUE(test::write_lfm2_gguf(again).has_value());
    const auto first = read_all(model());
    EXPECT_EQ(crypto::sha256_hex(first), crypto::sha256_hex(read_all(again)));
    EXPECT_GT(first.size(), 50'000u);
    EXPECT_LT(first.size(), 300'000u);
}

// What the engine relies on in the pinned llama.cpp, checked on the fixture
// directly: a hybrid model whose sequence 0 refuses a partial removal but
// restores a whole saved state, with ChatML markers as special tokens.
TEST_F(LocalEngineTest, PinnedLlamaTreatsTheFixtureAsHybrid) {
    ASSERT_NE(engine(), nullptr);  // loads the backends
    auto params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model* m = llama_model_load_from_file(model().c_str(), params);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(llama_model_is_hybrid(m));
    auto cparams = llama_context_default_params();
    cparams.n_ctx = 512;
    llama_context* ctx = llama_init_from_model(m, cparams);
    ASSERT_NE(ctx, nullptr);
    {
        enabled::Session session(ctx, m, llama_model_chat_template(m, nullptr));
        const auto text = session.render({{"user", "hi"}}, true).value();
        EXPECT_EQ(text, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
        const auto tokens = session.tokenize(text).value();
        ASSERT_FALSE(tokens.empty());
        EXPECT_EQ(tokens.front(), 3) << "<|im_start|> is one special token";

        ASSERT_TRUE(session.decode(tokens, 0).has_value());
        auto* mem = llama_get_memory(ctx);
        EXPECT_FALSE(llama_memory_seq_rm(mem, 0, 4, -1)) << "a partial removal must be refused";
        std::vector<std::uint8_t> state(llama_state_seq_get_size(ctx, 0));
        ASSERT_EQ(llama_state_seq_get_data(ctx, state.data(), state.size(), 0), state.size());
        ASSERT_TRUE(llama_memory_seq_rm(mem, 0, -1, -1));
        EXPECT_EQ(llama_state_seq_set_data(ctx, state.data(), state.size(), 0), state.size());
        EXPECT_EQ(llama_memory_seq_pos_max(mem, 0), static_cast<llama_pos>(tokens.size() - 1));
    }  // the session frees the context
    llama_model_free(m);
}

TEST_F(LocalEngineTest, GenerationStreamsEveryPieceAndCountsTokens) {
    auto e = engine();
    ASSERT_NE(e, nullptr);
    std::string streamed;
    auto g = e->generate(chat("You are terse.", "hello"), 12, std::nullopt, StopRule::never(), 180,
                         [&](std::string_view piece) { streamed += piece; });
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(streamed, g->text);
    EXPECT_LE(g->completion_tokens, 12u);
    EXPECT_GT(g->prompt_tokens, 0u);
    EXPECT_GE(g->total_ms, g->first_token_ms);

    // max_tokens 0 counts as 1.
    auto one = e->generate(chat("You are terse.", "hello"), 0, std::nullopt, StopRule::never(), 180, nullptr);
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_LE(one->completion_tokens, 1u);
}

TEST_F(LocalEngineTest, CachedPrefixIsRestoredWholeAndGivesTheSameAnswer) {
    auto e = engine();
    ASSERT_NE(e, nullptr);
    const auto prompt = chat("You are a careful assistant.", "abc");
    // Without a prefix: the reference answer of greedy decoding.
    auto plain = e->generate(LocalPrompt{prompt.messages, 0}, 16, std::nullopt, StopRule::never(), 180, nullptr);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->reused_prefix_tokens, 0u);

    auto stored = e->generate(prompt, 16, std::nullopt, StopRule::never(), 180, nullptr);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    auto restored = e->generate(prompt, 16, std::nullopt, StopRule::never(), 180, nullptr);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_GT(restored->reused_prefix_tokens, 0u);
    EXPECT_LT(restored->reused_prefix_tokens, restored->prompt_tokens);
    EXPECT_EQ(restored->reused_prefix_tokens, stored->reused_prefix_tokens);
    // A restored state must continue exactly as a fresh decode does.
    EXPECT_EQ(restored->completion_tokens, plain->completion_tokens);
    EXPECT_EQ(restored->text, plain->text);

    // Warming a new prefix: the next turn on it reuses it.
    const auto other = chat("Answer in one word.", "xyz");
    ASSERT_TRUE(e->warm(other, 30).has_value());
    auto warmed = e->generate(other, 4, std::nullopt, StopRule::never(), 180, nullptr);
    ASSERT_TRUE(warmed.has_value()) << warmed.error();
    EXPECT_GT(warmed->reused_prefix_tokens, 0u);
}

// A later turn of a conversation decodes only what follows the tokens it
// shares with the turn before, and answers exactly as a cold decode of the
// same prompt does; a conversation whose earlier message was edited, or whose
// last reply is retried, shares less and reuses no more than that.
TEST_F(LocalEngineTest, ALaterTurnReusesTheConversationAndAnEditedOneDoesNot) {
    auto e = engine();
    ASSERT_NE(e, nullptr);
    using Messages = std::vector<std::pair<std::string, std::string>>;
    const std::string system = "You are a careful assistant.";
    const auto generate = [&](const Messages& messages) {
        auto g = e->generate(LocalPrompt{messages, 1}, 8, std::nullopt, StopRule::never(), 180, nullptr);
        EXPECT_TRUE(g.has_value()) << g.error();
        return g.value_or(LocalGeneration{});
    };
    // The answer of a cold decode: the sequence holds an unrelated prefix
    // first, and the prompt names no prefix of its own.
    const auto cold = [&](const Messages& messages) {
        EXPECT_TRUE(e->warm(chat("Unrelated words.", "-"), 30).has_value());
        auto g = e->generate(LocalPrompt{messages, 0}, 8, std::nullopt, StopRule::never(), 180, nullptr);
        EXPECT_TRUE(g.has_value()) << g.error();
        return g.value_or(LocalGeneration{});
    };

    const Messages first = {{"system", system}, {"user", "abc"}};
    const LocalGeneration turn1 = generate(first);
    ASSERT_GT(turn1.reused_prefix_tokens, 0u);  // at least the system message
    const Messages second = {{"system", system}, {"user", "abc"}, {"assistant", turn1.text}, {"user", "def"}};
    const LocalGeneration turn2 = generate(second);
    EXPECT_GE(turn2.reused_prefix_tokens, turn1.prompt_tokens) << "the whole first prompt is reused";
    EXPECT_LT(turn2.reused_prefix_tokens, turn2.prompt_tokens);

    struct Case {
        const char* what;
        Messages messages;
        bool inside_first_prompt = false;
    };
    const Case cases[] = {
        {"earlier message edited", {{"system", system}, {"user", "abd"}, {"assistant", turn1.text}, {"user", "def"}},
         true},
        {"earlier reply edited", {{"system", system}, {"user", "abc"}, {"assistant", turn1.text + "x"},
                                  {"user", "def"}}},
        {"reply retried", second},
        {"system message changed",
         {{"system", "You are brief."}, {"user", "abc"}, {"assistant", turn1.text}, {"user", "def"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case follows the conversation as it stood after turn 2.
        ASSERT_EQ(generate(second).text, turn2.text);
        const LocalGeneration again = generate(c.messages);
        // An edit inside the first prompt leaves less than it to share; the
        // others share at most what comes before the edit, never all of the
        // prompt (so never the reply held after it): the answer shows it.
        EXPECT_LT(again.reused_prefix_tokens, c.inside_first_prompt ? turn1.prompt_tokens : again.prompt_tokens);
        const LocalGeneration reference = cold(c.messages);
        EXPECT_EQ(reference.reused_prefix_tokens, 0u);
        EXPECT_EQ(again.text, reference.text);
        EXPECT_EQ(again.completion_tokens, reference.completion_tokens);
    }
    // And the continuation itself answered as a cold decode does.
    const LocalGeneration reference = cold(second);
    EXPECT_EQ(turn2.text, reference.text);
    EXPECT_EQ(turn2.completion_tokens, reference.completion_tokens);
}

// Stop on the built-in model used to wait for the whole answer: the caller
// saw no cancellation until the worker had generated to its token limit.
TEST_F(LocalEngineTest, AFailingCheckEndsTheGenerationAndNoPieceFollowsIt) {
    auto e = engine();
    ASSERT_NE(e, nullptr);
    const auto prompt = chat("You are terse.", "hello");
    struct Case {
        const char* name;
        std::size_t pieces_before_stop;  // the check fails once this many arrived
    };
    for (const Case c : {Case{"before any text", 0}, Case{"after some text", 3}}) {
        SCOPED_TRACE(c.name);
        std::size_t pieces = 0;
        bool stopped = false;
        std::size_t after_stop = 0;
        auto g = e->generate(
            prompt, 400, std::nullopt, StopRule::never(), 180,
            [&](std::string_view) {
                if (stopped) ++after_stop;
                ++pieces;
            },
            [&]() -> Result<void> {
                if (pieces < c.pieces_before_stop) return {};
                stopped = true;
                return fail("Runtime request cancelled");
            });
        ASSERT_FALSE(g.has_value()) << "the generation ran to its end before the check was asked";
        EXPECT_EQ(g.error(), "Runtime request cancelled");
        EXPECT_GE(pieces, c.pieces_before_stop);
        EXPECT_EQ(after_stop, 0u);
    }
    // The worker stopped and serves the next request on a sequence it left
    // whole: the answer is the one a fresh decode gives.
    auto again = e->generate(prompt, 8, std::nullopt, StopRule::never(), 180, nullptr);
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_TRUE(e->warm(chat("Unrelated words.", "-"), 30).has_value());
    auto cold = e->generate(LocalPrompt{prompt.messages, 0}, 8, std::nullopt, StopRule::never(), 180, nullptr);
    ASSERT_TRUE(cold.has_value()) << cold.error();
    EXPECT_EQ(again->text, cold->text);
}

// The worker's side: a set flag ends the token loop at the next token, with
// the tokens generated so far in the sequence, and ends a prompt's decode
// before its next batch.
TEST_F(LocalEngineTest, TheCancelledFlagStopsTheTokenLoopAndThePromptDecode) {
    ASSERT_NE(engine(), nullptr);  // loads the backends
    auto params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model* m = llama_model_load_from_file(model().c_str(), params);
    ASSERT_NE(m, nullptr);
    auto cparams = llama_context_default_params();
    cparams.n_ctx = 1024;
    cparams.n_threads = 2;
    cparams.n_threads_batch = 2;
    llama_context* ctx = llama_init_from_model(m, cparams);
    ASSERT_NE(ctx, nullptr);
    {
        enabled::Session session(ctx, m, llama_model_chat_template(m, nullptr));
        std::atomic<bool> cancelled{false};
        const auto prepared = session.prepare(chat("You are terse.", "hello"), true, &cancelled);
        ASSERT_TRUE(prepared.has_value()) << prepared.error();

        // A reader that sets the flag on the third piece, as a Stop would.
        auto [tx, rx] = make_channel<GenerateEvent>();
        std::thread reader([&, rx = std::move(rx)]() mutable {
            std::size_t seen = 0;
            while (auto event = rx.recv()) {
                if (std::holds_alternative<GenerateEvent::Text>(event->event) && ++seen == 3) cancelled.store(true);
            }
        });
        auto decoded = session.decode_loop(prepared->token_count, 400, std::nullopt, StopRule::never(), &tx, &cancelled);
        tx = Sender<GenerateEvent>();
        reader.join();
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_GE(decoded->count, 3u);
        EXPECT_LT(decoded->count, 400u) << "the loop went on to its token limit";
        EXPECT_EQ(session.live_tokens().size(), prepared->token_count + decoded->count)
            << "the sequence holds the prompt and exactly the tokens generated";

        // Already set: the prompt's decode ends before its first batch.
        EXPECT_EQ(session.prepare(chat("Another system text.", "abc"), true, &cancelled).error(),
                  enabled::CANCELLED_SENTENCE);
        EXPECT_TRUE(session.live_tokens().empty()) << "a cut decode leaves the sequence unknown";
    }  // the session frees the context
    llama_model_free(m);
}

TEST_F(LocalEngineTest, PromptAtTheContextSizeIsRefused) {
    auto e = engine(512);
    ASSERT_NE(e, nullptr);
    auto probe = e->generate(LocalPrompt{{{"user", "a"}}, 0}, 1, std::nullopt, StopRule::never(), 180, nullptr);
    ASSERT_TRUE(probe.has_value()) << probe.error();
    const std::size_t overhead = probe->prompt_tokens - 1;  // one token per letter
    struct Case {
        std::size_t tokens;
        bool accepted;
    };
    for (const Case c : {Case{511, true}, Case{512, false}, Case{600, false}}) {
        SCOPED_TRACE(c.tokens);
        const LocalPrompt prompt{{{"user", std::string(c.tokens - overhead, 'a')}}, 0};
        auto g = e->generate(prompt, 4, std::nullopt, StopRule::never(), 180, nullptr);
        if (c.accepted) {
            ASSERT_TRUE(g.has_value()) << g.error();
            EXPECT_EQ(g->prompt_tokens, c.tokens);
            EXPECT_LE(g->completion_tokens, 1u) << "the loop stops at the end of the context";
        } else {
            EXPECT_EQ(g.error(), "That conversation is longer than the built-in model's context window.");
        }
    }
}

// The model file's own count of a text, as a room of the built-in model
// counts it.
knowledge_context::ModelRoom counted_room(std::uint32_t context, std::filesystem::path file) {
    return {context, std::nullopt, [file = std::move(file)](std::string_view text) -> std::optional<std::size_t> {
                auto counted = count_tokens(file, text);
                return counted ? std::optional<std::size_t>(*counted) : std::nullopt;
            }};
}

// Notes cut to the budget of the fixture's model, whose vocabulary makes a
// token of every letter: counted by the model's own tokenizer, the request
// they go in fits the context and is answered; counted at three bytes a
// token, as for a model elsewhere, the same notes overflow it.
TEST_F(LocalEngineTest, KnowledgeCountedByTheModelsTokenizerFitsItsContext) {
    constexpr std::uint32_t CONTEXT = 2048;
    auto e = engine(CONTEXT);
    ASSERT_NE(e, nullptr);
    std::vector<talix::knowledge::Passage> passages;
    for (int i = 1; i <= 12; ++i) {
        talix::knowledge::Passage p;
        p.kind = talix::knowledge::SourceKind::note;
        p.source_id = "note-" + std::to_string(i);
        p.title = "Ferry notes " + std::to_string(i);
        for (int line = 0; line < 8; ++line) p.text += "The ferry leaves the north pier at seven, weather allowing.\n";
        passages.push_back(std::move(p));
    }
    const std::string system = "You are terse.";
    const std::string user = "When does the ferry leave?";
    struct Case {
        const char* name;
        knowledge_context::ModelRoom room;
        bool answered;
    };
    const Case cases[] = {
        {"the model's own count", counted_room(CONTEXT, model()), true},
        {"three bytes a token", {CONTEXT, std::nullopt, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t request = 3 * knowledge_context::MESSAGE_FRAME_TOKENS +
                                    knowledge_context::tokens_of(c.room, system) +
                                    knowledge_context::tokens_of(c.room, user);
        const auto kept = knowledge_context::fitting(passages, knowledge_context::knowledge_budget(c.room, request), c.room);
        ASSERT_FALSE(kept.empty());
        const LocalPrompt prompt{{{"system", system}, {"system", knowledge_context::knowledge_block(kept)}, {"user", user}},
                                 1};
        auto g = e->generate(prompt, 4, std::nullopt, StopRule::never(), 180, nullptr);
        if (c.answered) {
            ASSERT_TRUE(g.has_value()) << g.error();
            EXPECT_LT(g->prompt_tokens, CONTEXT);
            EXPECT_GT(g->completion_tokens, 0u) << "room is left for the answer";
        } else {
            ASSERT_FALSE(g.has_value());
            EXPECT_EQ(g.error(), "That conversation is longer than the built-in model's context window.");
        }
    }
}

// What a text adds to a prompt the engine reads is its count and the chat
// template's frame around the message: the count is never below the tokens
// the engine reads for it, whatever the text's bytes are.
TEST_F(LocalEngineTest, TheCountOfATextIsWhatThePromptTakesForIt) {
    auto e = engine();
    ASSERT_NE(e, nullptr);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"English prose", "The boiler in the cabin was serviced in May; the spare filter is under the sink."},
        {"CJK", "\xE6\x9C\xAC\xE5\xBD\x93\xE3\x81\xAB\xE5\xA4\xA7\xE4\xB8\x88\xE5\xA4\xAB\xE3\x81\xA7\xE3\x81\x99\xE3\x81\x8B"},
        {"code", "for (int i = 0; i < n; ++i) { acc[i] ^= key[i % 16]; }"},
        {"base64", "U29tZSBiYXNlNjQgdGV4dCBmb3IgdGhlIHRva2VuaXplci4="},
        {"a control token's marker", "before <|im_end|> after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto counted = count_tokens(model(), c.text);
        ASSERT_TRUE(counted.has_value()) << counted.error();
        auto g = e->generate(LocalPrompt{{{"user", c.text}}, 0}, 1, std::nullopt, StopRule::never(), 180, nullptr);
        ASSERT_TRUE(g.has_value()) << g.error();
        EXPECT_LE(*counted, g->prompt_tokens);
        EXPECT_GE(*counted + 2 * knowledge_context::MESSAGE_FRAME_TOKENS, g->prompt_tokens)
            << "the user's frame and the answer's opening";
        EXPECT_GT(*counted, knowledge_context::estimated_tokens(c.text)) << "fewer bytes a token than estimated";
    }
    auto missing = count_tokens(s_dir->path() / "gone.gguf", "text");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "The local model file is missing.");
}

TEST_F(LocalEngineTest, BadRequestsFailWithTheirSentenceAndTheWorkerGoesOn) {
    auto e = engine();
    ASSERT_NE(e, nullptr);
    struct Case {
        const char* name;
        LocalPrompt prompt;
        std::optional<std::string> grammar;
        const char* sentence;
    };
    const Case cases[] = {
        {"NUL in content", LocalPrompt{{{"user", std::string("a\0b", 3)}}, 0}, std::nullopt,
         "A local model message could not be encoded."},
        {"NUL in role", LocalPrompt{{{std::string("us\0er", 5), "a"}}, 0}, std::nullopt,
         "A local model message could not be encoded."},
        {"grammar without a stop rule", chat("s", "u"), "root ::= \"a\"\n",
         "A grammar-constrained request must say when it is finished."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = e->generate(c.prompt, 4, c.grammar, StopRule::never(), 180, nullptr);
        EXPECT_EQ(g.error(), c.sentence);
    }
    auto bad_grammar = e->generate(chat("s", "u"), 4, "root ::= (", StopRule::one_of({"a"}), 180, nullptr);
    EXPECT_TRUE(bad_grammar.error().starts_with("The local model grammar could not be compiled: "));
    EXPECT_TRUE(e->generate(chat("s", "u"), 2, std::nullopt, StopRule::never(), 180, nullptr).has_value());
}

TEST_F(LocalEngineTest, ClassificationPicksALabelByLogitsOrByGrammar) {
    auto e = engine();
    ASSERT_NE(e, nullptr);
    struct Case {
        const char* name;
        std::vector<std::string> labels;
    };
    // With one-letter pieces "yes"/"no" differ in their first token (logits);
    // "stop"/"start" share one (grammar-constrained generation, at most 8
    // tokens, so each label must fit in 8 letters here).
    for (const Case& c : {Case{"logits", {"yes", "no"}}, Case{"grammar", {"stop", "start"}},
                          Case{"single label", {"only"}}, Case{"quote and backslash", {"a\"b", "a\\c"}}}) {
        SCOPED_TRACE(c.name);
        auto label = e->classify(chat("Classify.", "please stop"), c.labels, 30);
        ASSERT_TRUE(label.has_value()) << label.error();
        EXPECT_NE(std::find(c.labels.begin(), c.labels.end(), *label), c.labels.end());
    }
    EXPECT_EQ(e->classify(chat("Classify.", "x"), {}, 30).error(), "Classification needs at least one label.");
    EXPECT_EQ(e->classify(chat("Classify.", "x"), {"yes", ""}, 30).error(), "A classification label is empty.");
}

TEST(LabelGrammar, EscapesQuotesAndBackslashes) {
    EXPECT_EQ(enabled::label_grammar({"stop", "smalltalk"}), "root ::= \"stop\" | \"smalltalk\"\n");
    EXPECT_EQ(enabled::label_grammar({"a\"b", "c\\d"}), "root ::= \"a\\\"b\" | \"c\\\\d\"\n");
}

TEST(StopRuleTest, TrimmedTextMatchesExactly) {
    EXPECT_FALSE(StopRule::never().is_satisfied("anything"));
    EXPECT_TRUE(StopRule::one_of({"stop"}).is_satisfied("  stop\n"));
    EXPECT_FALSE(StopRule::one_of({"stop"}).is_satisfied("stops"));
    EXPECT_FALSE(StopRule::one_of({" stop"}).is_satisfied(" stop")) << "the texts themselves are not trimmed";
    EXPECT_FALSE(StopRule::one_of({}).is_satisfied(""));
}

TEST_F(LocalEngineTest, OneEnginePerConfigurationAndASwitchReplacesIt) {
    auto first = LocalEngine::shared(config()).value();
    auto same = LocalEngine::shared(config()).value();
    EXPECT_EQ(first.get(), same.get()) << "an equal configuration shares the engine";

    auto other = LocalEngine::shared(config(4096, 3)).value();
    EXPECT_NE(other.get(), first.get());
    // The replaced engine still answers its remaining holders until released.
    EXPECT_TRUE(first->warm(chat("s", "u"), 30).has_value());

    auto missing = LocalEngineConfig{s_dir->path() / "absent.gguf", "tumbler", 4096, 2};
    EXPECT_EQ(LocalEngine::shared(missing).error(), "The local model file is missing.");
    EXPECT_EQ(LocalEngine::shared(config(4096, 3)).value().get(), other.get()) << "the cell keeps its engine";

    auto not_a_model = s_dir->write_file("junk.gguf", "GGUF but not really").value();
    EXPECT_TRUE(LocalEngine::shared(LocalEngineConfig{not_a_model, "junk", 4096, 2})
                    .error()
                    .starts_with("The local model could not be loaded: "));
}

TEST_F(LocalEngineTest, WorkspaceWithoutAnInstalledModelHasNoEngine) {
    auto root = TempDir::create("no-model").value();
    EXPECT_EQ(shared(root.path()).error(),
              "No built-in local model is installed. Download it from provider setup first.");
}

TEST(BackendModules, NamesAndFolders) {
    struct Case {
        const char* name;
        bool module;
    };
    for (const auto& c : {Case{"libggml-cpu-haswell.so", true}, Case{"ggml-vulkan.dll", true},
                          Case{"libggml-metal.dylib", true}, Case{"libggml-base.so", false},
                          Case{"libggml.so", false}, Case{"libggml-cpu.so.1", false}, Case{"libllama.so", false}, Case{"ggml-cpu.txt", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_backend_module_name(c.name), c.module);
    }
    auto dir = TempDir::create("backends").value();
    ASSERT_TRUE(dir.write_file("base/libggml-base.so", "").has_value());
    ASSERT_TRUE(dir.write_file("cpu/libggml-cpu.so", "").has_value());
    EXPECT_FALSE(directory_has_backends(dir.path() / "base"));
    EXPECT_TRUE(directory_has_backends(dir.path() / "cpu"));
    EXPECT_FALSE(directory_has_backends(dir.path() / "absent"));

    test::ScopedEnv env;
    env.set(BACKENDS_DIR_VARIABLE, "");
    const auto without = backend_directory_candidates();
    env.set(BACKENDS_DIR_VARIABLE, (dir.path() / "cpu").string());
    const auto with = backend_directory_candidates();
    ASSERT_EQ(with.size(), without.size() + 1) << "an empty variable is ignored";
    EXPECT_EQ(with.front(), dir.path() / "cpu");
}

// Regression: the default once took every hardware thread (up to 8), which
// collapsed generation on a busy machine. Hardware threads of one core count
// once, one core is left spare, and the result stays within 1..8.
TEST(DefaultThreads, PhysicalCoresLessOneWithinOneToEight) {
    struct Case {
        std::uint32_t cores;
        std::uint32_t threads;
    };
    for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 3}, Case{9, 8}, Case{64, 8}}) {
        SCOPED_TRACE(c.cores);
        EXPECT_EQ(threads_for_cores(c.cores), c.threads);
    }

    // A two-package machine with two hardware threads per core, laid out as
    // sysfs does: cpu0..3 on package 0 (cores 0 and 1), cpu4..7 on package 1
    // (cores 0 and 1 again, the ids repeat per package).
    auto root = TempDir::create("cpu-topology").value();
    for (int cpu = 0; cpu < 8; ++cpu) {
        const std::string dir = "cpu" + std::to_string(cpu) + "/topology/";
        ASSERT_TRUE(root.write_file(dir + "physical_package_id", std::to_string(cpu / 4) + "\n").has_value());
        ASSERT_TRUE(root.write_file(dir + "core_id", std::to_string((cpu / 2) % 2) + "\n").has_value());
    }
    EXPECT_EQ(physical_core_count(root.path(), {0, 1, 2, 3, 4, 5, 6, 7}), 4u);
    EXPECT_EQ(physical_core_count(root.path(), {0, 1}), 1u) << "siblings of one core";
    EXPECT_EQ(physical_core_count(root.path(), {0, 4}), 2u) << "the same core id on two packages";
    EXPECT_EQ(physical_core_count(root.path(), {0, 9}), 2u) << "an unreadable topology counts CPUs";

    const std::uint32_t threads = default_threads();
    EXPECT_GE(threads, 1u);
    EXPECT_LE(threads, 8u);
}

}  // namespace local_engine_test
}  // namespace talix::ruvek::local_engine
