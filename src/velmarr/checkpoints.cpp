#include "velmarr/checkpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "crypto/sha256.h"
#include "dispatcher/record_codec.h"
#include "memory/commands/state.h"
#include "memory/commands/wiki_commands.h"
#include "memory/wiki/types.h"
#include "velmarr/prompt.h"
#include "velmarr/restart.h"
#include "velmarr/runtime_inner.h"

namespace talix::velmarr {

namespace {

std::optional<std::string_view> interview_label(std::string_view skill_id) {
    if (skill_id == "onboard") return "TALIX Onboard interview";
    if (skill_id == "grill-me") return "Grill Me interview";
    return std::nullopt;
}

std::uint64_t saturating_next(std::uint64_t n) {
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

std::string page_title(std::string_view label, std::uint64_t page) {
    return page == 1 ? std::string(label) : fmt::format("{} — page {}", label, page);
}

}  // namespace

std::string checkpoint_series_id(std::string_view skill_id, std::string_view session_id) {
    return "skill." + std::string(skill_id) + "." + crypto::sha256_hex(session_id).substr(0, 32);
}

std::string checkpoint_page_id(std::string_view base, std::uint64_t page) {
    if (page <= 1) return std::string(base);
    return fmt::format("{}.page.{:04}", base, page);
}

std::optional<std::uint64_t> checkpoint_page_number(std::string_view base, std::string_view item_id) {
    if (item_id == base) return 1;
    const std::string prefix = std::string(base) + ".page.";
    if (!item_id.starts_with(prefix)) return std::nullopt;
    std::string_view rest = item_id.substr(prefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            value = std::numeric_limits<std::uint64_t>::max();
        } else {
            value = value * 10 + digit;
        }
    }
    return value;
}

Result<CheckpointPage> checkpoint_interview_turn(VelmarrRuntime& runtime, const InterviewAnswer& in) {
    const auto label = interview_label(in.skill_id);
    if (!label) return fail("TALIX cannot checkpoint an unsupported interview skill.");
    auto& memory = runtime.inner().memory;
    if (!memory) return fail(std::string(AUTHORITY_CHANGED_FOR_OPERATION));

    const std::string base = checkpoint_series_id(in.skill_id, in.session_id);
    const std::string request_key =
        "skill." + in.skill_id + "." + (in.request_id ? *in.request_id : new_uuid());
    std::string content;
    content += in.started ? "true" : "false";
    content.push_back('\0');
    content += in.question.value_or("");
    content.push_back('\0');
    content += in.answer;
    const std::string prefix = "<!-- talix-interview-request:" + crypto::sha256_hex(request_key) + ":";
    const std::string marker = prefix + crypto::sha256_hex(content) + " -->";

    const memory::wiki::WikiSnapshot wiki = TRY(memory::commands::read_default_wiki(*memory));
    if (wiki.account_ref != in.owner_account_ref) return fail(std::string(AUTHORITY_CHANGED_FOR_OPERATION));

    struct Page {
        const memory::wiki::WikiItem* item;
        std::uint64_t number;
    };
    std::vector<Page> live;
    std::uint64_t highest = 0;
    for (const auto& item : wiki.items) {
        const auto number = checkpoint_page_number(base, item.id);
        if (!number) continue;
        highest = std::max(highest, *number);
        if (!item.deleted) live.push_back({&item, *number});
    }
    for (const auto& page : live) {
        if (page.item->body.find(prefix) == std::string::npos) continue;
        if (page.item->body.find(marker) != std::string::npos) return CheckpointPage{page.item->id, page.item->revision};
        return fail(std::string(*label) + " stopped because this request identifier was already used for a different "
                                          "answer.");
    }
    std::stable_sort(live.begin(), live.end(), [](const Page& a, const Page& b) { return a.number < b.number; });

    std::string entry;
    if (in.started) {
        entry = "\n## Started\n" + in.answer + "\n";
    } else {
        entry = "\n## Checkpoint\n";
        if (in.question && !in.question->empty()) entry += "Question:\n" + *in.question + "\n\n";
        entry += "Answer:\n" + in.answer + "\n";
    }
    entry += marker + "\n";
    if (entry.size() > CHECKPOINT_PAGE_LIMIT) {
        return fail(std::string(*label) +
                    " stopped because this single textual answer is too large for a durable TALIX Wiki checkpoint.");
    }

    std::uint64_t number = 0;
    std::string id;
    std::int64_t expected = 0;
    std::string body;
    if (live.empty()) {
        number = saturating_next(highest);
        id = checkpoint_page_id(base, number);
        body = "# " + std::string(*label) + "\n\nTALIX session: " + in.session_id + "\nStatus: in progress\n";
    } else {
        const Page& current = live.back();
        number = current.number;
        id = current.item->id;
        expected = current.item->revision;
        body = current.item->body;
        if (body.size() + entry.size() > CHECKPOINT_PAGE_LIMIT) {
            const std::string previous = id;
            number = saturating_next(std::max(number, highest));
            id = checkpoint_page_id(base, number);
            expected = 0;
            body = fmt::format("# {} — page {}\n\nTALIX session: {}\nPrevious page: {}\nStatus: in progress\n", *label,
                               number, in.session_id, previous);
        }
    }
    body += entry;

    json::Value request = json::Value::object();
    request["accountRef"] = in.owner_account_ref;
    request["requestId"] = request_key;
    request["id"] = id;
    request["expectedRevision"] = expected;
    request["action"] = "save";
    request["kind"] = "source";
    request["title"] = page_title(*label, number);
    request["body"] = body;
    request["sourceVersionIds"] = json::Value::array();
    auto mutation = dispatcher::read_value<memory::wiki::WikiMutation>(request);
    if (!mutation) return fail(fmt::format("TALIX could not prepare the {} checkpoint: {}", *label, mutation.error()));
    auto saved = memory::commands::mutate_default_wiki(*memory, *mutation);
    if (!saved) {
        return fail(fmt::format("{} stopped because TALIX could not checkpoint this answer: {}", *label,
                                saved.error()));
    }
    for (const auto& item : saved->items) {
        if (item.id == id && !item.deleted) return CheckpointPage{item.id, item.revision};
    }
    return fail(std::string(*label) + " stopped because the saved TALIX checkpoint could not be read back.");
}

}  // namespace talix::velmarr
