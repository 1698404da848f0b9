// The two people of the multi-account tests: two Corvantis accounts of the
// account-service stand-in that share one computer, each with a local user
// profile of their own and an API key of their own. Tests that put two
// accounts on one computer take both from here, so they agree on who is who.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/account_service_standin.h"

namespace talix::test {

struct Person {
    std::string_view handle;
    std::string_view password;
    std::int64_t account_id;
    std::string_view api_key;
};

// The stand-in's own first account, signed in on the profile "default".
inline constexpr Person FIRST_PERSON{"ada@example.com", "correct horse battery", 7, "sk-two-people-ada-7c1f"};
// The second account, signed in on the profile the first one added.
inline constexpr Person SECOND_PERSON{"bob@example.com", "bob's own passphrase", 8, "sk-two-people-bob-93ae"};

// Makes the stand-in (started with FIRST_PERSON, its default account) know
// the second person too.
inline void add_second_person(AccountServiceStandin& service) {
    service.add_account(std::string(SECOND_PERSON.handle), std::string(SECOND_PERSON.password),
                        SECOND_PERSON.account_id);
}

// One Claude Code transcript under `home`'s ~/.claude/projects/, one user
// turn and one answer in the lines Claude Code writes, which the program's
// session indexer reads by itself once it finds the folder. People who use
// a coding agent have one, and every table the index fills (its full-text
// search table included) then holds rows: tests of the two people plant it
// so what they check also holds for a computer in use. Returns the file.
inline std::filesystem::path plant_claude_transcript(const std::filesystem::path& home) {
    const std::filesystem::path project = home / ".claude" / "projects" / "-work-billing";
    std::filesystem::create_directories(project);
    const std::filesystem::path file = project / "6d1f0c2a-3b4e-4f5a-8c9d-0e1f2a3b4c5d.jsonl";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","cwd":"/work/billing","message":{"role":"user",)"
           R"("content":[{"type":"text","text":"Fix the billing bug in the invoice total"}]}})"
        << "\n"
        << R"({"type":"assistant","timestamp":"2026-01-01T00:01:00Z","cwd":"/work/billing","message":{"role":)"
           R"("assistant","model":"claude-stand-in","content":[{"type":"text","text":"Done: the total now rounds once."}]}})"
        << "\n";
    out.close();
    if (!out) throw std::runtime_error("cannot write the Claude Code transcript " + file.string());
    return file;
}

// One Codex transcript under `home`'s ~/.codex/sessions/, dated folders and
// a rollout file as Codex writes them: the session's meta line, one user
// turn and one answer. Returns the file.
inline std::filesystem::path plant_codex_transcript(const std::filesystem::path& home) {
    const std::filesystem::path day = home / ".codex" / "sessions" / "2026" / "01" / "01";
    std::filesystem::create_directories(day);
    const std::filesystem::path file = day / "rollout-2026-01-01T00-02-00-7a2e9c41-5b3d-4e6f-9a0b-1c2d3e4f5a6b.jsonl";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << R"({"type":"session_meta","payload":{"session_id":"7a2e9c41-5b3d-4e6f-9a0b-1c2d3e4f5a6b",)"
           R"("cwd":"/work/reports","model":"codex-stand-in"}})"
        << "\n"
        << R"({"type":"response_item","timestamp":"2026-01-01T00:02:00Z","payload":{"type":"message","role":"user",)"
           R"("content":[{"type":"input_text","text":"Add the quarterly totals to the report"}]}})"
        << "\n"
        << R"({"type":"response_item","timestamp":"2026-01-01T00:03:00Z","payload":{"type":"message",)"
           R"("role":"assistant","content":[{"type":"output_text","text":"Added: the report now sums each quarter."}]}})"
        << "\n";
    out.close();
    if (!out) throw std::runtime_error("cannot write the Codex transcript " + file.string());
    return file;
}

}  // namespace talix::test
