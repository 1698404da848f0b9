#include "knowledge/quality/quality.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/build_tree.h"

namespace talix::knowledge_quality {
namespace fs = std::filesystem;

namespace {

constexpr auto COLLECTION_TIME = std::chrono::minutes(10);

Result<void> accept_any_folder(const std::vector<knowledge::folders::Folder>&) { return {}; }

fs::path quality_folder() { return fs::path(test::in_source_tree("tests/knowledge/quality")); }

std::vector<std::string> split_spaces(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

}  // namespace

fs::path questions_file() { return quality_folder() / "questions.tsv"; }
fs::path held_back_questions_file() { return quality_folder() / "held_back_questions.tsv"; }
fs::path fresh_questions_file() { return quality_folder() / "fresh_questions.tsv"; }
fs::path packages_file() { return quality_folder() / "packages.txt"; }

Result<std::vector<Question>> read_questions(const fs::path& tsv) {
    std::ifstream in(tsv);
    if (!in) return fail("The question table " + tsv.string() + " cannot be read.");
    std::vector<Question> questions;
    std::size_t line_number = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_number;
        if (line.empty() || line.front() == '#') continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || line.find('\t', tab + 1) != std::string::npos) {
            return fail(fmt::format("Line {} of the question table is not a question, a tab and its files.",
                                    line_number));
        }
        Question question{line.substr(0, tab), split_spaces(line.substr(tab + 1))};
        if (question.answers.empty()) {
            return fail(fmt::format("Line {} of the question table names no answering file.", line_number));
        }
        questions.push_back(std::move(question));
    }
    return questions;
}

Result<Collection> make_collection(const fs::path& folder) {
    process::Command command("bash");
    command.arg((quality_folder() / "make-collection").string()).arg(packages_file().string()).arg(folder.string());
    process::CaptureLimits limits;
    limits.stdout_cap = 4096;
    limits.stderr_cap = 16 * 1024;
    limits.deadline = std::chrono::steady_clock::now() + COLLECTION_TIME;
    const auto output = TRY(process::run_captured(command, limits));
    if (output.timed_out) return fail("Writing the manuals' collection took more than ten minutes.");
    std::string why = output.stderr_bytes;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // The script's way of saying a tool it needs is not installed.
    if (output.status.code() == 2) return Collection{.files = 0, .absent = why};
    if (!output.status.success()) return fail("The manuals' collection cannot be written: " + why);
    try {
        return Collection{.files = static_cast<std::size_t>(std::stoul(output.stdout_bytes)), .absent = {}};
    } catch (const std::exception&) {
        return fail("The collection script did not say how many files it wrote.");
    }
}

Result<IndexedCollection> index_collection(const fs::path& folder, const fs::path& workspace) {
    IndexedCollection made;
    made.folder = folder;
    made.index_file = workspace / "index" / std::string(knowledge::folders::INDEX_FILE_NAME);
    auto store = TRY(knowledge::folders::FolderStore::open(made.index_file));
    const auto added = TRY(store.add_folder(fs::canonical(made.folder).string(), {}, accept_any_folder));
    made.folder_id = added.folder_id;
    const auto outcome = TRY(knowledge::folders::index_folder(store, made.folder_id, {}));
    if (outcome != knowledge::folders::PassOutcome::finished) return fail("The collection's indexing did not finish.");
    const auto indexed = TRY(store.folder(made.folder_id));
    if (!indexed) return fail("The collection's folder left the index.");
    made.passages = indexed->passages;
    return made;
}

double Scores::recall_5() const { return asked == 0 ? 0.0 : static_cast<double>(within_5) / static_cast<double>(asked); }

double Scores::recall_given() const {
    return asked == 0 ? 0.0 : static_cast<double>(within_given) / static_cast<double>(asked);
}

Result<Scores> ask(knowledge::Source& source, const std::vector<Question>& questions, const fs::path& collection,
                   std::size_t given) {
    Scores scores;
    scores.given = given;
    double reciprocal_sum = 0.0;
    for (const Question& question : questions) {
        Answer answer;
        answer.question = &question;
        const bool present = std::any_of(question.answers.begin(), question.answers.end(),
                                         [&](const std::string& file) { return fs::is_regular_file(collection / file); });
        if (!present) {
            answer.skipped = true;
            ++scores.skipped;
            scores.answers.push_back(std::move(answer));
            continue;
        }
        ++scores.asked;
        const auto passages = TRY(source.search(knowledge::Query{.text = question.text, .limit = ASKED_PASSAGES}));
        const std::set<std::string> answering(question.answers.begin(), question.answers.end());
        for (std::size_t i = 0; i < passages.size() && i < ASKED_PASSAGES; ++i) {
            answer.files.push_back(passages[i].title);
            if (!answer.rank && answering.contains(passages[i].title)) answer.rank = i + 1;
        }
        if (answer.rank) {
            if (*answer.rank <= 5) ++scores.within_5;
            if (*answer.rank <= given) ++scores.within_given;
            reciprocal_sum += 1.0 / static_cast<double>(*answer.rank);
        }
        scores.answers.push_back(std::move(answer));
    }
    if (scores.asked > 0) scores.mrr_10 = reciprocal_sum / static_cast<double>(scores.asked);
    return scores;
}

std::string format_scores(const Scores& scores) {
    std::string out = "rank  question  (answering file; first file found when it is not first)\n";
    for (const Answer& answer : scores.answers) {
        const Question& question = *answer.question;
        std::string rank = answer.skipped ? "skip" : answer.rank ? std::to_string(*answer.rank) : "-";
        std::string line = fmt::format("{:>4}  {}  ({}", rank, question.text, question.answers.front());
        if (answer.skipped) line += "; not installed";
        else if (answer.rank != 1 && !answer.files.empty()) line += "; first: " + answer.files.front();
        out += line + ")\n";
    }
    out += fmt::format("asked {}, skipped {} (answering file not installed)\n", scores.asked, scores.skipped);
    out += fmt::format("recall@5 {:.3f} ({}/{}), recall@{} {:.3f} ({}/{}), MRR@10 {:.3f}\n", scores.recall_5(),
                       scores.within_5, scores.asked, scores.given, scores.recall_given(), scores.within_given,
                       scores.asked, scores.mrr_10);
    return out;
}

}  // namespace talix::knowledge_quality
