// What the knowledge window tests share, over whichever window test base
// runs their program: a provider stand-in that answers with what it was
// sent (the line of the request holding the words only the expected passage
// holds, else that none did), so an answer shows which passage reached the
// request; and the steps a person takes in the window: Memory › Import's
// folders, adding a folder and waiting for its row, asking in the chat and
// reading the sources under the newest answer. `Base` is a WindowTest.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "e2e/openai_standin.h"
#include "support/http_server.h"

namespace talix::e2e::knowledge_window {

// The model the stand-in lists and answers as.
inline constexpr std::string_view MODEL = "gpt-5.4-mini";

// The text of every message of a chat request, one after another.
inline std::string sent_text(const nlohmann::json& body) {
    std::string all;
    for (const auto& message : body.value("messages", nlohmann::json::array())) {
        const auto& content = message.value("content", nlohmann::json());
        if (content.is_string()) {
            all += content.get<std::string>();
        } else if (content.is_array()) {
            for (const auto& part : content)
                if (part.value("type", "") == "text") all += part.value("text", "");
        }
        all += "\n";
    }
    return all;
}

template <class Base>
class KnowledgeWindow : public Base {
protected:
    using json = nlohmann::json;

    // The words the answer looks for in what it was sent; a test sets them
    // before it asks.
    void answer_from(std::string words) {
        std::lock_guard lock(m_mutex);
        m_answer_words = std::move(words);
    }

    // One request to the stand-in: the model list and the live check, then
    // for each run the answer that repeats what it was sent.
    void answer(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {std::string(MODEL)}, body)) return;
        const std::string sent = sent_text(body);
        std::string words;
        {
            std::lock_guard lock(m_mutex);
            m_sent.push_back(sent);
            words = m_answer_words;
        }
        std::string said = "The request held no passage about it.";
        if (const auto at = sent.find(words); !words.empty() && at != std::string::npos) {
            const auto begin = sent.rfind('\n', at);
            const auto end = sent.find('\n', at);
            said = "I was sent: " + sent.substr(begin == std::string::npos ? 0 : begin + 1,
                                                end == std::string::npos ? std::string::npos : end - begin - 1);
        }
        openai_standin::stream_answer(exchange, said);
    }

    std::vector<std::string> sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

    // The area pane lays out within its width: nothing scrolls it sideways.
    Result<void> fits_sideways(std::string_view where) {
        auto measured = TRY(this->driver().execute(
            "const m = document.querySelector('.frame-main'); return [m.scrollWidth, m.clientWidth];", json::array()));
        if (!measured.is_array() || measured.size() != 2) return fail("the page measured nothing");
        if (measured[0].template get<double>() > measured[1].template get<double>() + 1)
            return fail(fmt::format("{}: the pane scrolls sideways ({} of {})", where, measured[0].dump(),
                                    measured[1].dump()));
        return {};
    }

    // Memory › Import, with the folders section read.
    Result<void> open_folders() {
        TRY(this->click("#nav-memory"));
        TRY(this->settle({"#knowledge-import-form", "#knowledge-folder-form"}));
        TRY(this->memory_tab("import"));
        return this->wait_until("the folders are read", [&]() -> Result<bool> {
            return !TRY(this->texts(".knowledge-folders-none")).empty() ||
                   !TRY(this->texts(".knowledge-folder")).empty();
        });
    }

    // The counts line of the folder's row ("" while it has no row).
    Result<std::string> counts_of(const std::filesystem::path& folder) {
        return row_value(folder, "row.querySelector('.knowledge-folder-counts')?.textContent ?? ''");
    }

    // The state of the folder's row ("" while it has no row).
    Result<std::string> state_of(const std::filesystem::path& folder) { return row_value(folder, "row.dataset.state"); }

    // Waits until the folder's row is ready with counts that begin `files`
    // ("3 files").
    Result<void> ready_with(const std::filesystem::path& folder, std::string_view files,
                            std::chrono::seconds wait = Base::WAIT) {
        return this->wait_until(
            fmt::format("{} ready with {}", folder.string(), files),
            [&]() -> Result<bool> {
                return TRY(state_of(folder)) == "ready" && TRY(counts_of(folder)).starts_with(files);
            },
            wait);
    }

    // Adds `folder` through the form and waits until its row says it is ready.
    Result<void> add_folder_and_wait(const std::filesystem::path& folder, std::string_view files) {
        TRY(add_folder(folder));
        return ready_with(folder, files);
    }

    // Adds `folder` through the form and waits for its row.
    Result<void> add_folder(const std::filesystem::path& folder) {
        TRY(this->type("#knowledge-folder-path", folder.string()));
        TRY(this->click("#knowledge-folder-add:not([disabled])"));
        return this->wait_until("the folder's row", [&]() -> Result<bool> { return !TRY(state_of(folder)).empty(); });
    }

    // Turns the knowledge control on with the one folder there is, for new
    // conversations.
    Result<void> answer_from_the_folder() {
        TRY(this->click("#nav-ruvek"));
        TRY(this->click("#ruvek-knowledge-toggle"));
        TRY(this->click(".ruvek-knowledge-folder:not([disabled])"));
        return this->wait_until("the folder is on for new conversations", [&]() -> Result<bool> {
            return TRY(this->texts("#ruvek-knowledge-toggle")) == std::vector<std::string>{"Knowledge: 1 folder"};
        });
    }

    // How many answers the open conversation shows completed.
    Result<std::size_t> answers_shown() {
        return TRY(this->texts(".ruvek-message-assistant[data-run-status=\"completed\"] .ruvek-message-content"))
            .size();
    }

    // Asks `question` and waits for its answer; the newest request carried
    // the words of answer_from() and the answer, which repeats what it was
    // given, shows them.
    void ask(std::string_view question) {
        auto before = answers_shown();
        ASSERT_TRUE(before) << this->failure(before.error());
        const std::size_t requests = sent().size();
        ASSERT_TRUE(this->type("#ruvek-composer", question));
        ASSERT_TRUE(this->click("#ruvek-send"));
        auto answered = this->wait_until("the answer", [&]() -> Result<bool> { return TRY(answers_shown()) > *before; });
        ASSERT_TRUE(answered) << this->failure(answered.error());
        std::string words;
        {
            std::lock_guard lock(m_mutex);
            words = m_answer_words;
        }
        const auto all = sent();
        ASSERT_EQ(all.size(), requests + 1);
        EXPECT_NE(all.back().find(words), std::string::npos) << all.back();
        auto shown = newest_answer();
        ASSERT_TRUE(shown) << this->failure(shown.error());
        EXPECT_NE(shown->find(words), std::string::npos) << *shown;
    }

    // The newest answer's text.
    Result<std::string> newest_answer() {
        auto shown = TRY(this->texts(".ruvek-message-assistant .ruvek-message-content"));
        if (shown.empty()) return fail("no answer is shown");
        return shown.back();
    }

    // The sources under the newest answer, as the window names them.
    Result<std::vector<std::string>> newest_sources() {
        auto shown = TRY(this->driver().execute(
            "const all = document.querySelectorAll('.ruvek-message-assistant');"
            "const last = all[all.length - 1];"
            "return last ? [...last.querySelectorAll('.ruvek-answer-source')].map((e) => e.textContent) : [];",
            json::array()));
        std::vector<std::string> out;
        for (const auto& name : shown) out.push_back(name.template get<std::string>());
        return out;
    }

private:
    // `expression` of the row (`row`) of the folder, "" while it has none.
    Result<std::string> row_value(const std::filesystem::path& folder, std::string_view expression) {
        auto shown = TRY(this->driver().execute(
            fmt::format("for (const row of document.querySelectorAll('.knowledge-folder')) {{"
                        "  if (row.querySelector('.knowledge-folder-path')?.textContent === arguments[0])"
                        "    return {};"
                        "}} return '';",
                        expression),
            json::array({folder.string()})));
        return shown.is_string() ? shown.template get<std::string>() : std::string();
    }

    std::mutex m_mutex;
    std::vector<std::string> m_sent;
    // Words only the folder's note holds: the request carries them only
    // when the passage was retrieved from it.
    std::string m_answer_words = "under the blue flowerpot";
};

}  // namespace talix::e2e::knowledge_window
