#include "teams/seat_leftovers.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "process/leftover.h"

namespace talix::teams {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECORD_PREFIX = "seat-";

struct LeftoverSeats {
    std::mutex mutex;  // leaf
    std::map<SeatKey, process::ProcessIdentity> stopping;
    bool stopper_done = true;
    std::jthread stopper;  // touched only by start-up and the joiner
};

LeftoverSeats& leftover_seats() {
    static LeftoverSeats* seats = new LeftoverSeats();  // the exit joins its thread first
    return *seats;
}

struct Leftover {
    SeatKey seat;
    process::ProcessIdentity identity;
    fs::path record;
};

std::optional<Leftover> seat_of(process::IdentityRecord record) {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        const auto found = record.value.find(key);
        if (found == record.value.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto owner = text_of("ownerAccountRef");
    auto team = text_of("teamId");
    auto agent = text_of("agentId");
    if (!owner || !team || !agent) return std::nullopt;
    return Leftover{{std::move(*owner), std::move(*team), std::move(*agent)}, record.identity, std::move(record.path)};
}

void stop_leftovers(std::vector<Leftover> leftovers, std::chrono::milliseconds grace) {
    std::vector<process::ProcessIdentity> leaders;
    leaders.reserve(leftovers.size());
    for (const auto& leftover : leftovers) leaders.push_back(leftover.identity);
    const process::TreeStop stopped = process::stop_process_trees(leaders, grace);
    auto& seats = leftover_seats();
    std::lock_guard lock(seats.mutex);
    for (const auto& leftover : leftovers) {
        // A tree that would not end keeps its record for the next start and
        // its seat refused while the recorded leader runs.
        if (!stopped.gone && process::leftover_leader_running(leftover.identity)) continue;
        process::remove_identity_record(leftover.record);
        seats.stopping.erase(leftover.seat);
    }
    seats.stopper_done = true;
}

}  // namespace

fs::path seat_process_folder(const fs::path& root) { return root / "system" / std::string(SEAT_PROCESS_FOLDER); }

Result<SeatProcessRecord> SeatProcessRecord::write(const fs::path& root, const SeatKey& seat, pid_t pid) {
    json::Ordered extra = json::Ordered::object();
    extra["ownerAccountRef"] = seat.owner_account_ref;
    extra["teamId"] = seat.team_id;
    extra["agentId"] = seat.agent_id;
    auto path = process::write_identity_record(seat_process_folder(root), RECORD_PREFIX, pid, extra);
    if (!path) return fail("Teams could not record the seat's runtime process: " + path.error());
    return SeatProcessRecord(std::move(*path));  // empty when the tool had ended already
}

SeatProcessRecord::SeatProcessRecord(SeatProcessRecord&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
}

SeatProcessRecord::~SeatProcessRecord() {
    if (!m_path.empty()) process::remove_identity_record(m_path);
}

void start_stopping_leftover_seats(const fs::path& root, std::chrono::milliseconds grace) {
    join_leftover_seat_stopper();
    std::vector<Leftover> leftovers;
    for (auto& record : process::take_leftover_records(seat_process_folder(root), RECORD_PREFIX)) {
        const fs::path path = record.path;
        const process::ProcessIdentity identity = record.identity;
        if (auto leftover = seat_of(std::move(record))) {
            leftovers.push_back(std::move(*leftover));
        } else {
            // Not a seat's record: its process is stopped all the same.
            static_cast<void>(process::stop_process_trees({identity}, grace));
            process::remove_identity_record(path);
        }
    }
    if (leftovers.empty()) return;
    auto& seats = leftover_seats();
    {
        std::lock_guard lock(seats.mutex);
        for (const auto& leftover : leftovers) seats.stopping.insert_or_assign(leftover.seat, leftover.identity);
        seats.stopper_done = false;
    }
    try {
        seats.stopper = start_named_thread("talix-teams-seat-leftovers",
                                           [leftovers = std::move(leftovers), grace]() mutable {
                                               stop_leftovers(std::move(leftovers), grace);
                                           });
    } catch (const std::system_error&) {
        // No thread: the seats stay refused while their old tools run, and
        // the next start tries again.
        std::lock_guard lock(seats.mutex);
        seats.stopper_done = true;
    }
}

bool seat_has_leftover(const SeatKey& seat) {
    auto& seats = leftover_seats();
    std::lock_guard lock(seats.mutex);
    const auto found = seats.stopping.find(seat);
    if (found == seats.stopping.end()) return false;
    if (!seats.stopper_done || process::leftover_leader_running(found->second)) return true;
    seats.stopping.erase(found);
    return false;
}

void join_leftover_seat_stopper() {
    auto& seats = leftover_seats();
    if (seats.stopper.joinable()) seats.stopper.join();
}

}  // namespace talix::teams
