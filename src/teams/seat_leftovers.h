// Seat tools a crash of this program left running. While a seat's tool runs,
// a record of its seat and process identity lies in
// <root>/system/teams-seat-processes (0600, one file per run); the seat
// thread removes it once the tool is reaped. At start-up the records are
// read, every seat whose old tool still runs is marked stopping, and a
// thread Teams owns ("talix-teams-seat-leftovers") stops those trees
// politely. Until a seat's old tool is gone the seat takes no new work.
// The registry's mutex is a leaf lock. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::teams {

inline constexpr std::string_view SEAT_PROCESS_FOLDER = "teams-seat-processes";
inline constexpr std::string_view SEAT_LEFTOVER_RUNNING =
    "A selected Teams seat is still stopping the task it was running when TALIX OS last ended. Try again once it "
    "has stopped.";
// Between SIGTERM and SIGKILL to a leftover seat tree, and again after it.
inline constexpr std::chrono::milliseconds SEAT_LEFTOVER_GRACE{1500};

struct SeatKey {
    std::string owner_account_ref;
    std::string team_id;
    std::string agent_id;
    friend auto operator<=>(const SeatKey&, const SeatKey&) = default;
};

// <root>/system/teams-seat-processes.
[[nodiscard]] std::filesystem::path seat_process_folder(const std::filesystem::path& root);

// The record of one running seat tool; removing it is the destructor's.
class SeatProcessRecord {
public:
    // Writes the record of the tool `pid` that was just started for `seat`.
    [[nodiscard]] static Result<SeatProcessRecord> write(const std::filesystem::path& root, const SeatKey& seat,
                                                         pid_t pid);
    SeatProcessRecord(SeatProcessRecord&& other) noexcept;
    SeatProcessRecord& operator=(SeatProcessRecord&&) = delete;
    SeatProcessRecord(const SeatProcessRecord&) = delete;
    ~SeatProcessRecord();

private:
    explicit SeatProcessRecord(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Start-up: reads the records under `root`, drops those whose process is
// gone (or is not the one recorded), marks the other seats stopping and
// starts the thread that stops their trees (SIGTERM, up to `grace`,
// SIGKILL, up to `grace`). Never fails; a record whose tree cannot be
// stopped stays for the next start.
void start_stopping_leftover_seats(const std::filesystem::path& root,
                                   std::chrono::milliseconds grace = SEAT_LEFTOVER_GRACE);

// Whether the seat's tool from before the restart still runs (or is still
// being stopped).
[[nodiscard]] bool seat_has_leftover(const SeatKey& seat);

// Waits for the stopping thread (it ends within twice its grace). Exit and
// tests; safe to call when none runs.
void join_leftover_seat_stopper();

}  // namespace talix::teams
