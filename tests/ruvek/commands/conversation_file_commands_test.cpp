// Exporting a conversation to a file and importing it again, through the
// real dispatcher: the JSON form's round trip through a delete, the Markdown
// a person reads, the private atomic file, the progress windows are told of,
// and each refused file or argument with its sentence and nothing written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "ruvek/store/conversation_files.h"
#include "ruvek/store/conversations.h"
#include "run_fixture.h"

namespace talix::ruvek::commands::test {
namespace conversation_file_commands_test {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void spill(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every record id of a conversation view replaced by its place ("#0", "#1"
// in the order the view names them), and what an import writes anew by
// design left out: request ids (this installation's retry keys), the runs'
// retry snapshot, receipts and iterations, and the list's activity time.
json::Value comparable(json::Value view) {
    std::map<std::string, std::string> ids;
    const auto name = [&](const json::Value& id) {
        if (id.is_string() && !ids.contains(id.get<std::string>()))
            ids[id.get<std::string>()] = "#" + std::to_string(ids.size());
    };
    name(view["summary"]["conversationId"]);
    for (const auto& m : view["messages"]) name(m["messageId"]);
    for (const auto& r : view["runs"]) name(r["runId"]);
    for (const auto& c : view["toolCalls"]) name(c["toolCallId"]);
    for (const auto& v : view["versions"]) {
        name(v["previousMessageId"]);
        name(v["nextMessageId"]);
    }
    for (const auto& m : view["messages"])
        if (m["metadata"].contains("attachments"))
            for (const auto& a : m["metadata"]["attachments"]) name(a["attachmentId"]);
    const std::function<json::Value(const json::Value&)> walk = [&](const json::Value& v) -> json::Value {
        if (v.is_string() && ids.contains(v.get<std::string>())) return ids[v.get<std::string>()];
        if (v.is_array()) {
            json::Value out = json::Value::array();
            for (const auto& item : v) out.push_back(walk(item));
            return out;
        }
        if (v.is_object()) {
            json::Value out = json::Value::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = walk(it.value());
            return out;
        }
        return v;
    };
    json::Value out = walk(view);
    out.erase("receipts");
    out.erase("iterations");
    out["summary"].erase("updatedAt");
    for (auto& m : out["messages"]) m.erase("requestId");
    for (auto& r : out["runs"]) {
        r.erase("privacyPolicy");
        r.erase("historyCutoffMessageId");
    }
    return out;
}

class ConversationFiles : public RunCommands {
protected:
    // A conversation with a failed first run, then a retry that calls a
    // tool and answers: user, assistant (with its tool call), tool and
    // assistant messages, two runs and one tool call.
    std::string conversation_with_a_tool_call() {
        spill(m_root / "note.txt", "the note");
        const std::string run_id =
            retried({calls({{"c1", "fs.read", {{"path", (m_root / "note.txt").string()}}}}), answer("Read **it**.")});
        settle(run_id);
        return text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("");
    }

    Answer export_to(const std::string& id, const std::string& format, const std::filesystem::path& path) {
        return call("export_ruvek_conversation",
                    {{"input", {{"conversationId", id}, {"format", format}, {"path", path.string()}}}});
    }

    json::Value read(const std::string& id) {
        auto read = call("read_ruvek_conversation", {{"conversationId", id}});
        EXPECT_TRUE(read.ok) << read.error();
        return read.value;
    }

    std::filesystem::path out_dir() {
        const auto dir = m_root / "exports";
        std::filesystem::create_directories(dir);
        return dir;
    }
};

TEST_F(ConversationFiles, JsonExportSurvivesADeleteAndImportsAsItWas) {
    const std::string id = conversation_with_a_tool_call();
    ASSERT_FALSE(id.empty());
    const json::Value before = read(id);
    ASSERT_EQ(before["messages"].size(), 4u);
    ASSERT_EQ(before["toolCalls"].size(), 1u);
    const auto path = out_dir() / "chat.json";

    auto exported = export_to(id, "json", path);
    ASSERT_TRUE(exported.ok) << exported.error();
    EXPECT_EQ(exported.value["messages"], 4);
    EXPECT_EQ(exported.value["path"], path.string());
    // Private, whole, and no temporary file left beside it.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_dir()), {}), 1);
    auto file = json::parse_strict(slurp(path));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ((*file)["format"], "talix-os.ruvek-conversation");
    EXPECT_EQ((*file)["version"], 1);
    EXPECT_EQ((*file)["runs"].size(), 2u);
    // Windows saw it finish.
    json::Value last;
    for (const auto& event : m_app->events())
        if (event.name == EXPORT_PROGRESS_EVENT) last = event.payload;
    EXPECT_EQ(last["written"], 4);
    EXPECT_EQ(last["total"], 4);

    auto deleted = call("delete_ruvek_conversation", {{"input", {{"conversationId", id}}}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    auto imported = call("import_ruvek_conversation", {{"input", {{"path", path.string()}}}});
    ASSERT_TRUE(imported.ok) << imported.error();
    const std::string new_id = imported.value["conversationId"].get<std::string>();
    EXPECT_NE(new_id, id);
    EXPECT_EQ(comparable(read(new_id)), comparable(before));
    EXPECT_EQ(m_app->events().back().payload["change"], "created");

    // Imported twice beside each other: two conversations, neither shares
    // an id with the other, and both still read.
    auto again = call("import_ruvek_conversation", {{"input", {{"path", path.string()}}}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_NE(again.value["conversationId"], new_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages"), 8);
    EXPECT_EQ(comparable(read(again.value["conversationId"].get<std::string>())), comparable(before));
    // Imported runs are history: no key reference and nothing to retry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs WHERE credential_ref IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE content <> ''"), 0);
}

TEST_F(ConversationFiles, AnAnswersSourcesTravelWithTheExportAndAnOlderFileImportsWithoutThem) {
    // A file too long to send whole: the answer is given excerpts of it.
    std::string handbook;
    for (int i = 0; handbook.size() < 90000; ++i)
        handbook += "Section " + std::to_string(i) + " of the harbour handbook covers mooring lines.\n\n";
    handbook += "The harbour master keeps the tide tables in the blue cabinet.\n";
    spill(m_root / "handbook.txt", handbook);
    const std::string run_id =
        retried({answer("In the blue cabinet.")}, "Where are the tide tables kept?",
                json::Value::array({{{"path", (m_root / "handbook.txt").string()}}}));
    settle(run_id);
    ASSERT_EQ(status_of(run_id), "completed");
    const std::string id = text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("");
    const json::Value before = read(id);
    const json::Value& answer_sources = before["messages"].back()["sources"];
    ASSERT_FALSE(answer_sources.empty()) << before["messages"].back().dump();
    EXPECT_EQ(answer_sources[0]["title"], "handbook.txt");

    const auto path = out_dir() / "sourced.json";
    auto exported = export_to(id, "json", path);
    ASSERT_TRUE(exported.ok) << exported.error();
    json::Value file = *json::parse_strict(slurp(path));
    EXPECT_EQ(file["messages"].back()["sources"], answer_sources);
    EXPECT_EQ(file["messages"][0].count("sources"), 0u);

    ASSERT_TRUE(call("delete_ruvek_conversation", {{"input", {{"conversationId", id}}}}).ok);
    auto imported = call("import_ruvek_conversation", {{"input", {{"path", path.string()}}}});
    ASSERT_TRUE(imported.ok) << imported.error();
    const json::Value after = read(imported.value["conversationId"].get<std::string>());
    // The same view, the answer's source naming the imported copy of the file.
    EXPECT_EQ(comparable(after), comparable(before));
    EXPECT_EQ(after["messages"].back()["sources"][0]["sourceId"],
              after["messages"][0]["metadata"]["attachments"][0]["attachmentId"]);

    // A file written before answers kept their sources, or one whose
    // sources are not what this version writes, imports all the same.
    for (auto& m : file["messages"]) m.erase("sources");
    file["messages"][1]["sources"] = json::Value::array({{{"kind", "rumour"}, {"sourceId", "x"}}, 7});
    spill(path, *json::write_compact(file));
    auto older = call("import_ruvek_conversation", {{"input", {{"path", path.string()}}}});
    ASSERT_TRUE(older.ok) << older.error();
    const json::Value plain = read(older.value["conversationId"].get<std::string>());
    for (const auto& m : plain["messages"])
        if (m["role"] == "assistant") EXPECT_EQ(m["sources"], json::Value::array()) << m.dump();
}

// The conversation's export with its first message copied `n` times (each
// a user message following the one before), without runs or tool calls.
std::string long_file(const std::string& exported, int n) {
    json::Value file = *json::parse_strict(exported);
    json::Value first = file["messages"][0];
    first.erase("parentMessageId");
    first.erase("runId");
    first.erase("attachments");
    json::Value messages = json::Value::array();
    for (int i = 0; i < n; ++i) {
        json::Value m = first;
        m["messageId"] = "ruvek.message.copy-" + std::to_string(i);
        m["content"] = "copy " + std::to_string(i) + " of the harbour log";
        messages.push_back(std::move(m));
    }
    file["messages"] = std::move(messages);
    file["messageCount"] = n;
    file["runs"] = json::Value::array();
    file["toolCalls"] = json::Value::array();
    return *json::write_compact(file);
}

// The progress events of the import named `import_id`, as written/total.
std::vector<std::pair<std::int64_t, std::int64_t>> import_progress(const dispatcher::testing::TestApp& app,
                                                                   const std::string& import_id) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& event : app.events())
        if (event.name == IMPORT_PROGRESS_EVENT && event.payload["importId"] == import_id)
            out.emplace_back(event.payload["written"].get<std::int64_t>(), event.payload["total"].get<std::int64_t>());
    return out;
}

class LongImports : public ConversationFiles {
protected:
    // A file of 250 messages made from a conversation's export.
    std::filesystem::path long_export() {
        const std::string id = conversation_with_a_tool_call();
        EXPECT_FALSE(id.empty());
        const auto path = out_dir() / "long.json";
        EXPECT_TRUE(export_to(id, "json", path).ok);
        spill(path, long_file(slurp(path), 250));
        return path;
    }

    // Starts the import of `path` named `import_id` and returns once it is
    // held after its first step (on its own thread, outside the account's
    // fence) until release(); `seen` hears every progress event first.
    dispatcher::testing::TestCall start_held(const std::filesystem::path& path, const std::string& import_id,
                                             std::function<void(std::int64_t)> seen = {}) {
        m_app->on_emit([this, seen = std::move(seen)](const dispatcher::testing::TestApp::Event& event) {
            if (event.name != IMPORT_PROGRESS_EVENT) return;
            const auto done = event.payload["written"].get<std::int64_t>();
            if (seen) seen(done);
            if (m_held_at != 0 || done == 0) return;
            m_held_at = done;
            m_reached.set_value();
            // Bounded, so a fault that keeps the test from releasing it
            // fails the test instead of hanging it.
            m_resumed.wait_for(std::chrono::seconds(120));
        });
        auto sent = dispatcher::testing::make_call(
            "import_ruvek_conversation",
            dispatcher::Arguments(json::Value{{"input", {{"path", path.string()}, {"importId", import_id}}}}), m_app,
            [this] { m_main.wake(); });
        m_dispatcher->handle(std::move(sent.invocation));
        m_reached.get_future().wait();
        return sent;
    }
    // Lets the held import go on, and answers its reply.
    std::vector<dispatcher::testing::AnswerLog::Answer> release(const dispatcher::testing::TestCall& sent) {
        m_resume.set_value();
        auto answers = dispatcher::testing::wait_for_answers(m_main, *sent.log);
        m_app->on_emit({});
        return answers;
    }

    std::int64_t m_held_at = 0;
    std::promise<void> m_reached;
    std::promise<void> m_resume;
    std::shared_future<void> m_resumed = m_resume.get_future().share();
};

TEST_F(LongImports, AnImportTellsHowManyMessagesItWroteInOrder) {
    const auto path = long_export();

    auto imported = call("import_ruvek_conversation", {{"input", {{"path", path.string()}, {"importId", "i-1"}}}});
    ASSERT_TRUE(imported.ok) << imported.error();
    EXPECT_EQ(read(imported.value["conversationId"].get<std::string>())["messages"].size(), 250u);
    const auto seen = import_progress(*m_app, "i-1");
    ASSERT_GE(seen.size(), 2u);
    // From nothing to every message, never backwards, always of the same
    // total, and a hundred or so events rather than one a message.
    EXPECT_EQ(seen.front().first, 0);
    EXPECT_EQ(seen.back().first, 250);
    EXPECT_LE(seen.size(), 102u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, 250);
        if (i > 0) EXPECT_GT(seen[i].first, seen[i - 1].first) << "at event " << i;
    }
    // The conversation was announced after the last of them.
    const auto events = m_app->events();
    EXPECT_EQ(events.back().name, CONVERSATIONS_EVENT);
    EXPECT_EQ(events.back().payload["change"], "created");
}

TEST_F(LongImports, AStoppedImportKeepsNothingAndTheNextOneIsWhole) {
    const auto path = long_export();
    const auto footprint = [&] {
        return ConversationFiles::footprint() + std::to_string(count("SELECT COUNT(*) FROM ruvek_message_attachments")) +
               " docs=" + std::to_string(count("SELECT COUNT(*) FROM ruvek_search_message_words_docsize")) +
               " titles=" + std::to_string(count("SELECT COUNT(*) FROM ruvek_search_title_words_docsize")) +
               " pending=" + std::to_string(count("SELECT COUNT(*) FROM ruvek_search_pending"));
    };
    const std::string before = footprint();

    // The import is held after its first step while Stop is pressed; the
    // flag is all Stop touches, so it answers while the import waits.
    const auto sent = start_held(path, "i-stop");
    auto stopped = call("cancel_ruvek_conversation_import", {{"importId", "i-stop"}});
    const auto answers = release(sent);
    ASSERT_TRUE(stopped.ok) << stopped.error();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, dispatcher::ReplyStatus::rejected);
    EXPECT_NE(answers[0].value.dump().find(store::IMPORT_STOPPED), std::string::npos) << answers[0].value.dump();
    // No conversation, no message, no search row; no window told of one.
    EXPECT_EQ(footprint(), before);
    for (const auto& event : m_app->events())
        EXPECT_FALSE(event.name == CONVERSATIONS_EVENT && event.payload["change"] == "created");
    // It stopped at the step after the one held: no message was written
    // after Stop.
    EXPECT_LT(m_held_at, 250);
    EXPECT_EQ(import_progress(*m_app, "i-stop").back().first, m_held_at);

    // A Stop that comes while its import still waits for the lane stops it
    // before it writes anything.
    ASSERT_TRUE(call("cancel_ruvek_conversation_import", {{"importId", "i-early"}}).ok);
    auto early = call("import_ruvek_conversation", {{"input", {{"path", path.string()}, {"importId", "i-early"}}}});
    ASSERT_FALSE(early.ok);
    EXPECT_EQ(early.error(), store::IMPORT_STOPPED);
    EXPECT_TRUE(import_progress(*m_app, "i-early").empty());
    EXPECT_EQ(footprint(), before);

    // The same file under a new name imports to its end: no stop lingers.
    auto whole = call("import_ruvek_conversation", {{"input", {{"path", path.string()}, {"importId", "i-again"}}}});
    ASSERT_TRUE(whole.ok) << whole.error();
    EXPECT_EQ(read(whole.value["conversationId"].get<std::string>())["messages"].size(), 250u);
    EXPECT_EQ(import_progress(*m_app, "i-again").back().first, 250);
    EXPECT_FALSE(call("cancel_ruvek_conversation_import", {{"importId", "  "}}).ok);
}

// While an import is held between two of its steps, the account's other
// commands answer: another conversation opens, a new one is created and
// listed, and none of them shows the import; the import then goes on and
// shows its conversation whole.
TEST_F(LongImports, OtherCommandsAnswerBetweenTheStepsOfAnImport) {
    const auto path = long_export();
    const std::string other =
        call("create_ruvek_conversation", {{"input", {{"title", "Pier repairs"}}}}).value["conversationId"];
    std::vector<std::string> order;
    std::mutex order_mutex;
    const auto note = [&](std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    };
    const auto sent = start_held(path, "i-between", [&](std::int64_t done) { note("progress " + std::to_string(done)); });
    const json::Value opened = read(other);
    note("read answered");
    auto created = call("create_ruvek_conversation", {{"input", {{"title", "Buoy lights"}}}});
    ASSERT_TRUE(created.ok) << created.error();
    auto listed = call("read_ruvek_runtime_snapshot");
    ASSERT_TRUE(listed.ok) << listed.error();
    note("list answered");
    const auto answers = release(sent);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].status, dispatcher::ReplyStatus::resolved) << answers[0].value.dump();
    EXPECT_EQ(opened["summary"]["title"], "Pier repairs");
    // The import was not listed while it was under way.
    const json::Value& shown = listed.value["conversations"];
    ASSERT_EQ(shown.size(), 3u) << shown.dump();
    for (const json::Value& item : shown)
        EXPECT_NE(item["conversationId"], answers[0].value["conversationId"]) << item.dump();
    // The read and the list answered after the first step and before the
    // next one; the import went on to its end after them.
    std::lock_guard lock(order_mutex);
    const auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(at("read answered"), 2) << testing::PrintToString(order);
    EXPECT_EQ(at("list answered"), 3) << testing::PrintToString(order);
    EXPECT_EQ(order.back(), "progress 250");
    EXPECT_EQ(read(answers[0].value["conversationId"].get<std::string>())["messages"].size(), 250u);
}

// A message holding a credential: the export leaves it out unless asked not
// to, in both forms, and says how many it replaced; as typed, the file holds
// the message word for word.
TEST_F(ConversationFiles, ExportsLeaveCredentialsOutUnlessAskedToKeepThem) {
    const std::string token = "ghp_" + std::string("R2d2C3poX9w8v7U6t5S4q3P2o1N0m9L8k7J6");
    const std::string said = "the deploy token is " + token + " for staging";
    const std::string run_id = failed_turn(said);
    ASSERT_FALSE(run_id.empty());
    const std::string id = text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("");
    ASSERT_FALSE(id.empty());
    struct Case {
        std::string format;
        std::optional<bool> leave_out;
        bool holds_token;
    };
    const std::vector<Case> cases = {
        {"json", std::nullopt, false},
        {"markdown", std::nullopt, false},
        {"json", true, false},
        {"json", false, true},
        {"markdown", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + (c.leave_out ? (*c.leave_out ? " leave out" : " as typed") : " by default"));
        const auto path = out_dir() / ("chat-" + std::to_string(n++) + "." + c.format);
        json::Value input = {{"conversationId", id}, {"format", c.format}, {"path", path.string()}};
        if (c.leave_out) input["leaveOutCredentials"] = *c.leave_out;
        auto exported = call("export_ruvek_conversation", {{"input", input}});
        ASSERT_TRUE(exported.ok) << exported.error();
        const std::string file = slurp(path);
        EXPECT_EQ(file.find(token) != std::string::npos, c.holds_token) << file;
        EXPECT_EQ(file.find(said) != std::string::npos, c.holds_token) << file;
        EXPECT_EQ(exported.value["credentialsLeftOut"], !c.holds_token);
        if (c.holds_token)
            EXPECT_EQ(exported.value["credentialsReplaced"], 0);
        else
            EXPECT_GE(exported.value["credentialsReplaced"].get<int>(), 1);
        // The words around the credential stay.
        EXPECT_NE(file.find("for staging"), std::string::npos) << file;
    }
}

TEST_F(ConversationFiles, MarkdownReadsAsAConversation) {
    const std::string id = conversation_with_a_tool_call();
    ASSERT_FALSE(id.empty());
    const json::Value view = read(id);
    const auto path = out_dir() / "chat.md";
    auto exported = export_to(id, "markdown", path);
    ASSERT_TRUE(exported.ok) << exported.error();
    const std::string text = slurp(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string first_said = store::local_time_words(view["messages"][0]["createdAt"].get<std::string>());
    const std::vector<std::string> lines = {
        "# " + view["summary"]["title"].get<std::string>() + "\n",
        "### You · " + first_said + "\n\nhello\n",
        "### Ruvek · ",
        "> Tool call: `",
        "> Tool result: ",
        "Read **it**.\n",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << text;
        at = found;
    }
    // The tool's output is folded to one short line.
    const auto result = text.find("> Tool result: ");
    const std::string line = text.substr(result, text.find('\n', result) - result);
    EXPECT_LE(unicode::scalar_count(line), 15u + 80u + 1u) << line;
    EXPECT_TRUE(line.ends_with("…")) << line;
}

TEST_F(ConversationFiles, RefusedImportsSayWhyAndWriteNothing) {
    const std::string id = conversation_with_a_tool_call();
    ASSERT_FALSE(id.empty());
    const auto good_path = out_dir() / "good.json";
    ASSERT_TRUE(export_to(id, "json", good_path).ok);
    const std::string good = slurp(good_path);
    auto with = [&](const std::function<void(json::Value&)>& change) {
        json::Value v = *json::parse_strict(good);
        change(v);
        return *json::write_compact(v);
    };
    // The file with `attachments` on its message at `index`.
    const auto with_files = [&](std::size_t index, const json::Value& attachments) {
        return with([&](json::Value& v) { v["messages"][index]["attachments"] = attachments; });
    };
    json::Value eleven = json::Value::array();
    for (int i = 0; i < 11; ++i)
        eleven.push_back({{"name", "a" + std::to_string(i) + ".txt"}, {"kind", "text"}, {"content", "x"}});
    const std::string damaged(store::IMPORT_DAMAGED);
    const std::string not_export(store::IMPORT_NOT_AN_EXPORT);
    struct Case {
        const char* name;
        std::string bytes;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"not JSON", "hello, world", damaged},
        {"cut in half", good.substr(0, good.size() / 2), damaged},
        {"cut where the messages end", good.substr(0, good.find(",\"runs\"")) + ",\"runs\":[],\"toolCalls\":[]}",
         damaged},
        {"another program's JSON", R"({"conversations": []})", not_export},
        {"an array", "[1, 2, 3]", not_export},
        {"newer version", with([](json::Value& v) { v["version"] = 2; }), std::string(store::IMPORT_NEWER)},
        {"version zero", with([](json::Value& v) { v["version"] = 0; }), not_export},
        {"version as text", with([](json::Value& v) { v["version"] = "1"; }), not_export},
        {"a message of an unknown run",
         with([](json::Value& v) { v["messages"][1]["runId"] = "ruvek.run.elsewhere"; }), damaged},
        {"a repeated message id",
         with([](json::Value& v) { v["messages"][1]["messageId"] = v["messages"][0]["messageId"]; }), damaged},
        {"an unknown role", with([](json::Value& v) { v["messages"][0]["role"] = "admin"; }), damaged},
        {"a blank title", with([](json::Value& v) { v["conversation"]["title"] = " "; }), damaged},
        {"an id that is SQL",
         with([](json::Value& v) { v["runs"][0]["requesterMessageId"] = "x' OR '1'='1"; }), damaged},
        {"a message following a later one",
         with([](json::Value& v) { v["messages"][0]["parentMessageId"] = v["messages"][1]["messageId"]; }), damaged},
        {"a message following itself",
         with([](json::Value& v) { v["messages"][1]["parentMessageId"] = v["messages"][1]["messageId"]; }), damaged},
        {"a message following one not in the file",
         with([](json::Value& v) { v["messages"][1]["parentMessageId"] = "ruvek.message.elsewhere"; }), damaged},
        {"shown as text", with([](json::Value& v) { v["messages"][1]["shown"] = "yes"; }), damaged},
        {"a file on an answer", with_files(1, {{{"name", "a.txt"}, {"kind", "text"}, {"content", "x"}}}), damaged},
        {"an image that is not one",
         with_files(0, {{{"name", "a.png"}, {"kind", "image"}, {"content", "aGVsbG8="}}}), damaged},
        {"a file of an unknown kind", with_files(0, {{{"name", "a.mov"}, {"kind", "video"}, {"content", "x"}}}),
         damaged},
        {"a file with no content", with_files(0, {{{"name", "a.txt"}, {"kind", "text"}}}), damaged},
        {"a file name with a control character",
         with_files(0, {{{"name", std::string("a\a") + ".txt"}, {"kind", "text"}, {"content", "x"}}}), damaged},
        {"a file name that is a path", with_files(0, {{{"name", "../a.txt"}, {"kind", "text"}, {"content", "x"}}}),
         damaged},
        {"eleven files on one message", with_files(0, eleven), damaged},
        {"a run of the last message removed",
         with([](json::Value& v) {
             v["messages"].erase(v["messages"].size() - 1);
             v["messageCount"] = v["messages"].size();
             v["runs"][1]["requesterMessageId"] = "gone";
         }),
         damaged},
    };
    const auto footprint = [&] {
        return ConversationFiles::footprint() + std::to_string(count("SELECT COUNT(*) FROM ruvek_message_attachments")) +
               " " + std::to_string(count("SELECT COUNT(*) FROM ruvek_search_message_words_docsize")) +
               " " + std::to_string(count("SELECT COUNT(*) FROM ruvek_search_title_words_docsize"));
    };
    const std::string before = footprint();
    const std::size_t events = m_app->events().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = out_dir() / "bad.json";
        spill(path, c.bytes);
        auto answer = call("import_ruvek_conversation", {{"input", {{"path", path.string()}}}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(), before);
    }
    // Over 64 MiB: refused before a byte is read (a sparse file).
    const auto big = out_dir() / "big.json";
    spill(big, "");
    std::filesystem::resize_file(big, store::IMPORT_FILE_LIMIT + 1);
    const struct {
        const char* name;
        std::string path;
        std::string sentence;
    } paths[] = {
        {"over 64 MiB", big.string(), std::string(store::IMPORT_TOO_LARGE)},
        {"a folder", out_dir().string(), not_export},
        {"a relative path", "good.json", "Choose a conversation file to import"},
        {"no such file", (out_dir() / "none.json").string(),
         "Could not read " + (out_dir() / "none.json").string() + ": No such file or directory"},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.name);
        auto answer = call("import_ruvek_conversation", {{"input", {{"path", c.path}}}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(footprint(), before);
    }
    EXPECT_EQ(m_app->events().size(), events);
}

TEST_F(ConversationFiles, RefusedExportsLeaveTheFileThereAsItWas) {
    auto created = call("create_ruvek_conversation", {{"input", {{"title", "Short"}}}});
    ASSERT_TRUE(created.ok) << created.error();
    const std::string id = created.value["conversationId"].get<std::string>();
    const auto path = out_dir() / "kept.md";
    spill(path, "what was there");
    const struct {
        const char* name;
        std::string id;
        std::string format;
        std::string path;
        std::string sentence;
    } cases[] = {
        {"unknown format", id, "pdf", path.string(), std::string(store::EXPORT_FORMAT_UNKNOWN)},
        {"unknown conversation", "ruvek.conversation.none", "markdown", path.string(),
         std::string(store::CONVERSATION_NOT_FOUND)},
        {"relative path", id, "markdown", "kept.md", std::string(store::EXPORT_PATH_INVALID)},
        {"a folder", id, "json", out_dir().string(), std::string(store::EXPORT_PATH_INVALID)},
        {"a missing folder", id, "json", (out_dir() / "none" / "x.json").string(),
         "Could not write " + (out_dir() / "none" / "x.json").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = export_to(c.id, c.format, c.path);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(slurp(path), "what was there");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_dir()), {}), 1);
    }
    // A good export replaces it whole; an empty conversation still has its
    // title.
    auto exported = export_to(id, "markdown", path);
    ASSERT_TRUE(exported.ok) << exported.error();
    EXPECT_TRUE(slurp(path).starts_with("# Short\n")) << slurp(path);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_dir()), {}), 1);
}

// A conversation with versions and a file: its first question carries a
// note and was edited twice (the edits keep the note), and the middle of its
// three versions is the one shown.
class VersionedConversationFiles : public ConversationFiles {
protected:
    bool resolves_its_provider() override { return true; }

    void SetUp() override {
        ConversationFiles::SetUp();
        if (HasFatalFailure()) return;
        verified_provider_setup();
    }

    std::string versioned_conversation() {
        auto made = call("create_ruvek_conversation", {{"input", {{"title", "Harbour plans"}}}});
        EXPECT_TRUE(made.ok) << made.error();
        const std::string id = made.value["conversationId"].get<std::string>();
        spill(m_root / "quay-notes.md", "The quayside crane needs new cables\n");
        const json::Value first =
            ran("execute_ruvek_turn",
                {{"conversationId", id}, {"content", "What about the pelicans?"}, {"requestId", "req-1"},
                 {"attachments", json::Value::array({{{"path", (m_root / "quay-notes.md").string()}}})}},
                "They nest on the pier.");
        const json::Value second =
            ran("edit_ruvek_message",
                {{"conversationId", id}, {"messageId", first["userMessage"]["messageId"]},
                 {"content", "And the cormorants?"}, {"requestId", "req-2"}},
                "They fish at dawn.");
        ran("edit_ruvek_message",
            {{"conversationId", id}, {"messageId", second["userMessage"]["messageId"]},
             {"content", "Ask about the zeppelin mooring"}, {"requestId", "req-3"}},
            "It was removed in 1937.");
        auto moved = call("show_ruvek_message_version",
                          {{"input", {{"conversationId", id}, {"messageId", second["userMessage"]["messageId"]}}}});
        EXPECT_TRUE(moved.ok) << moved.error();
        return id;
    }

    // The texts of the shown line, with "[i/n]" after one that has versions.
    std::vector<std::string> shown(const std::string& id) {
        const json::Value view = read(id);
        std::vector<std::string> out;
        for (const json::Value& m : view["messages"]) {
            std::string line = m["content"].get<std::string>();
            for (const json::Value& v : view["versions"])
                if (v["messageId"] == m["messageId"])
                    line += " [" + std::to_string(v["index"].get<int>()) + "/" + std::to_string(v["count"].get<int>()) +
                            "]";
            if (m["metadata"].contains("attachments"))
                for (const json::Value& a : m["metadata"]["attachments"]) line += " +" + a["name"].get<std::string>();
            out.push_back(std::move(line));
        }
        return out;
    }

    std::set<std::string> found(const std::string& query) {
        auto answer = call("search_ruvek_conversations", {{"input", {{"query", query}}}});
        EXPECT_TRUE(answer.ok) << answer.error();
        std::set<std::string> out;
        for (const json::Value& r : answer.value["results"])
            out.insert(r["conversationId"].get<std::string>() + "|" + (r["messageId"].is_null() ? "title" : "message"));
        return out;
    }
};

TEST_F(VersionedConversationFiles, VersionsAndFilesSurviveADeleteAndAnImportAndAreFoundAgain) {
    const std::string id = versioned_conversation();
    const std::vector<std::string> line = {"And the cormorants? [2/3] +quay-notes.md", "They fish at dawn."};
    ASSERT_EQ(shown(id), line) << read(id).dump();
    const json::Value before = read(id);
    const auto path = out_dir() / "harbour.json";
    auto exported = export_to(id, "json", path);
    ASSERT_TRUE(exported.ok) << exported.error();
    EXPECT_EQ(exported.value["messages"], 6);

    // Every version is in the file, in the order written, with its place
    // and the note as it was kept.
    const json::Value file = *json::parse_strict(slurp(path));
    std::vector<std::string> places;
    for (const json::Value& m : file["messages"]) {
        std::string parent = "-";
        for (std::size_t i = 0; i < file["messages"].size(); ++i)
            if (file["messages"][i]["messageId"] == m["parentMessageId"]) parent = std::to_string(i);
        places.push_back(m["role"].get<std::string>() + "<" + parent + (m["onPath"].get<bool>() ? " line" : "") +
                         (m["shown"].get<bool>() ? " shown" : "") + " " +
                         std::to_string(m.value("attachments", json::Value::array()).size()));
    }
    EXPECT_EQ(places, (std::vector<std::string>{"user<- 1", "assistant<0 shown 0", "user<- line shown 1",
                                                "assistant<2 line shown 0", "user<- 1", "assistant<4 shown 0"}));
    EXPECT_EQ(file["messages"][0]["attachments"][0],
              (json::Value{{"name", "quay-notes.md"}, {"kind", "text"}, {"mediaType", "text/markdown"}, {"size", 36},
                           {"redactions", 0}, {"content", "The quayside crane needs new cables\n"}}));
    // The Markdown holds the line shown, not the other versions.
    ASSERT_TRUE(export_to(id, "markdown", out_dir() / "harbour.md").ok);
    const std::string markdown = slurp(out_dir() / "harbour.md");
    EXPECT_NE(markdown.find("And the cormorants?"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("Attachments: quay-notes.md"), std::string::npos) << markdown;
    EXPECT_EQ(markdown.find("pelicans"), std::string::npos) << markdown;
    EXPECT_EQ(markdown.find("zeppelin"), std::string::npos) << markdown;

    ASSERT_TRUE(call("delete_ruvek_conversation", {{"input", {{"conversationId", id}}}}).ok);
    EXPECT_EQ(found("zeppelin"), std::set<std::string>{});
    auto imported = call("import_ruvek_conversation", {{"input", {{"path", path.string()}}}});
    ASSERT_TRUE(imported.ok) << imported.error();
    const std::string new_id = imported.value["conversationId"].get<std::string>();
    EXPECT_EQ(shown(new_id), line);
    EXPECT_EQ(comparable(read(new_id)), comparable(before));

    // The imported note opens, sealed in its own row; the words of every
    // version and the title are found.
    const json::Value view = read(new_id);
    auto note = call("read_ruvek_attachment",
                     {{"attachmentId", view["messages"][0]["metadata"]["attachments"][0]["attachmentId"]}});
    ASSERT_TRUE(note.ok) << note.error();
    EXPECT_EQ(note.value["text"], "The quayside crane needs new cables\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_message_attachments WHERE conversation_id = '" + new_id + "'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_message_attachments WHERE payload_ciphertext LIKE '%quayside%'"), 0);
    // The messages are indexed after the import, in the background steps;
    // until then the search says it is still indexing.
    auto partial = call("search_ruvek_conversations", {{"input", {{"query", "pelicans"}}}});
    ASSERT_TRUE(partial.ok) << partial.error();
    EXPECT_EQ(partial.value["stillIndexing"], true);
    auto sliced = m_state->with_active_store([](store::RuvekStore& s, const ActiveAccountAuthority&) {
        return s.search_index_slice(std::chrono::seconds(10));
    });
    ASSERT_TRUE(sliced) << sliced.error();
    EXPECT_TRUE(*sliced);
    for (const char* words : {"zeppelin mooring", "pelicans", "cormorants", "dawn", "1937"}) {
        SCOPED_TRACE(words);
        EXPECT_EQ(found(words), std::set<std::string>{new_id + "|message"});
    }
    EXPECT_EQ(found("harbour"), std::set<std::string>{new_id + "|title"});

    // The arrows move as before: to the third version, with its note, and
    // the next turn follows it.
    ASSERT_TRUE(call("show_ruvek_message_version",
                     {{"input", {{"conversationId", new_id}, {"messageId", view["versions"][0]["nextMessageId"]}}}})
                    .ok);
    EXPECT_EQ(shown(new_id), (std::vector<std::string>{"Ask about the zeppelin mooring [3/3] +quay-notes.md",
                                                       "It was removed in 1937."}));
}

TEST_F(VersionedConversationFiles, AnEditedQuestionSendsTheFilesTheEditedOneCarried) {
    versioned_conversation();
    const std::vector<json::Value> bodies = m_provider->requests();
    ASSERT_EQ(bodies.size(), 3u);
    const std::string note = "\n\n[Attached file \"quay-notes.md\" (text/markdown)]\nThe quayside crane needs new cables\n"
                             "\n[End of attached file \"quay-notes.md\"]";
    const std::vector<std::string> asked = {"What about the pelicans?", "And the cormorants?",
                                            "Ask about the zeppelin mooring"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(asked[i]);
        std::vector<std::string> users;
        for (const json::Value& m : bodies[i]["messages"])
            if (m.value("role", "") == "user") users.push_back(m["content"].get<std::string>());
        EXPECT_EQ(users, std::vector<std::string>{asked[i] + note});
    }
    // One sealed row of the file, listed by all three versions.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_message_attachments"), 1);
}

TEST_F(VersionedConversationFiles, AFileWithoutPlacesImportsAsOneLine) {
    const std::string id = versioned_conversation();
    const auto path = out_dir() / "harbour.json";
    ASSERT_TRUE(export_to(id, "json", path).ok);
    // As a file written before messages had versions: no places at all.
    json::Value file = *json::parse_strict(slurp(path));
    for (json::Value& m : file["messages"]) {
        m.erase("parentMessageId");
        m.erase("onPath");
        m.erase("shown");
    }
    spill(path, *json::write_compact(file));
    auto imported = call("import_ruvek_conversation", {{"input", {{"path", path.string()}}}});
    ASSERT_TRUE(imported.ok) << imported.error();
    const std::string new_id = imported.value["conversationId"].get<std::string>();
    EXPECT_EQ(shown(new_id),
              (std::vector<std::string>{"What about the pelicans? +quay-notes.md", "They nest on the pier.",
                                        "And the cormorants? +quay-notes.md", "They fish at dawn.",
                                        "Ask about the zeppelin mooring +quay-notes.md", "It was removed in 1937."}));
    // Each follows the one before it; only the first has no parent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages m WHERE conversation_id = '" + new_id +
                    "' AND parent_message_id IS (SELECT p.message_id FROM ruvek_messages p WHERE p.conversation_id ="
                    " m.conversation_id AND p.provider_order < m.provider_order ORDER BY p.provider_order DESC LIMIT 1)"),
              6);
}

}  // namespace conversation_file_commands_test
}  // namespace talix::ruvek::commands::test
