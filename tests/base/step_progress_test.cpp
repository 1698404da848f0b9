#include "base/step_progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talix::step_progress {
namespace step_progress_test {

std::string told() {
    const auto now = current();
    if (!now) return "none";
    return std::string(now->step) + " " + std::to_string(now->done) + "/" + std::to_string(now->total);
}

// The innermost report is told, the one around it again once it ends; a
// report of nothing to do is never told; a count never passes its total.
TEST(StepProgressTest, TheInnermostReportIsToldAndTheOuterAgainAfterIt) {
    std::vector<std::string> seen;
    {
        EXPECT_EQ(told(), "none");
        Report outer("schema", 3);
        seen.push_back(told());
        outer.advance();
        {
            Report nothing("index_build", 0);
            nothing.advance();
            seen.push_back(told());
            Report inner("index_build", 2);
            inner.advance(5);
            seen.push_back(told());
        }
        seen.push_back(told());
        outer.advance(2);
        seen.push_back(told());
    }
    seen.push_back(told());
    EXPECT_EQ(seen, (std::vector<std::string>{"schema 0/3", "schema 1/3", "index_build 2/2", "schema 1/3",
                                              "schema 3/3", "none"}));
}

// Start-up's window reads on its own thread what the step's thread reports.
TEST(StepProgressTest, AReportMadeOnOneThreadIsReadOnAnother) {
    std::optional<Report> report;
    report.emplace("notes_rescreen", 10);
    report->advance(4);
    std::string seen;
    std::thread([&] { seen = told(); }).join();
    report.reset();
    EXPECT_EQ(seen, "notes_rescreen 4/10");
    EXPECT_EQ(told(), "none");
}

}  // namespace step_progress_test
}  // namespace talix::step_progress
