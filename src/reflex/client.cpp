#include "reflex/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "base/unicode.h"
#include "common/ids.h"
#include "memory/node/text_safety.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "net/kept_connections.h"
#include "workspace/workspace_root.h"

namespace talix::reflex {
namespace {

template <auto Free>
struct Deleter {
    void operator()(auto* p) const { Free(p); }
};

// Cap on a reply body: answers to a handful of questions.
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    const auto n = size * count;
    if (body->size() + n > MAX_REPLY_BYTES) return CURL_WRITEFUNC_ERROR;
    body->append(data, n);
    return n;
}

std::uint64_t token_count(const json::Value& reply, const char* pointer) {
    const auto ptr = json::Value::json_pointer(pointer);
    if (!reply.contains(ptr)) return 0;
    const auto& v = reply.at(ptr);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
}

struct Outcome {
    std::optional<json::Value> reply;  // with an "answers" object
    std::string error;
};

// The endpoint, or none when the setting is missing or not HTTPS.
std::optional<std::string> endpoint() {
    const char* value = std::getenv(PEL_URL_VARIABLE);
    if (!value) return std::nullopt;
    std::string origin(unicode::trim_whitespace(value));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    if (!unicode::ascii_lower(origin).starts_with("https://") || origin.size() <= 8) return std::nullopt;
    return origin + "/v1/systemone";
}

Outcome post(const std::string& key, const std::string& body) {
    const auto url = endpoint();
    if (!url) return {std::nullopt, "client"};
    std::optional<net::ExtraTrust> trust;
    if (const char* ca = std::getenv(PEL_CA_FILE_VARIABLE); ca && *ca) {
        auto loaded = net::ExtraTrust::load(ca);
        if (!loaded) return {std::nullopt, "client"};
        trust.emplace(std::move(*loaded));
    }
    const std::string auth = "Authorization: Bearer " + key;
    // A kept handle of the service and this key: every gate asks the same
    // origin, so its connection and TLS session are kept; a
    // new key closes what was kept for the old one.
    auto lease = net::KeptConnections::shared().lease(*url, trust ? &*trust : nullptr, std::span(&auth, 1));
    if (!lease) return {std::nullopt, "client"};
    std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>> headers(
        curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), auth.c_str()));
    std::string reply;
    CURL* e = lease->get();
    curl_easy_setopt(e, CURLOPT_URL, url->c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ASK_TIMEOUT.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    const CURLcode performed = curl_easy_perform(e);
    lease->keep();
    if (performed != CURLE_OK) return {std::nullopt, "timeout_or_transport"};
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return {std::nullopt, "http_" + std::to_string(status)};
    auto parsed = json::Value::parse(reply, nullptr, false);
    if (parsed.is_discarded()) return {std::nullopt, "invalid_json"};
    if (!parsed.is_object() || !parsed.contains("answers") || !parsed["answers"].is_object())
        return {std::nullopt, "missing_answers"};
    return {std::move(parsed), ""};
}

}  // namespace

json::Value noul(std::string_view instructions, std::string_view true_text, std::string_view false_text) {
    json::Value q = json::Value::object();
    q["type"] = "noul";
    q["instructions"] = std::string(instructions);
    q["criteria"] = json::Value{{"true", std::string(true_text)}, {"false", std::string(false_text)}};
    return q;
}

json::Value choice(std::string_view instructions, json::Value criteria) {
    json::Value q = json::Value::object();
    q["type"] = "choice";
    q["instructions"] = std::string(instructions);
    q["criteria"] = std::move(criteria);
    return q;
}

namespace {

// What a gate sends (vault notes, what the user said or asked) is screened
// with the memory's free-text redaction before it goes to the service and
// into the call log, so a plain "password is …" travels and stays as
// "[REDACTED]".
json::Value screened(json::Value value) {
    if (value.is_string()) return memory::node::redact_free_text(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object())
        for (auto& member : value) member = screened(std::move(member));
    return value;
}

}  // namespace

std::optional<Call> ask_inner(const std::filesystem::path& root, const json::Value& raw_state,
                              const json::Value& questions, std::string_view purpose,
                              const std::optional<ShadowRequest>& shadow) {
    const json::Value state = screened(raw_state);
    const auto config = read_config(root);
    if (!config.enabled && purpose != SETTINGS_TEST_PURPOSE) return std::nullopt;
    const auto k = key();
    if (!k) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    // json::Value keeps object members in ascending key order.
    json::Value body = json::Value::object();
    body["model"] = config.model;
    body["questions"] = questions;
    body["state"] = state;
    auto outcome = post(*k, body.dump(-1, ' ', false, json::Value::error_handler_t::replace));

    Call call;
    call.ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    call.model = config.model;
    if (outcome.reply) {
        const auto& reply = *outcome.reply;
        call.answers = reply["answers"];
        call.input_tokens = token_count(reply, "/usage/input_tokens");
        call.output_tokens = token_count(reply, "/usage/output_tokens");
        if (reply.contains("model") && reply["model"].is_string()) call.model = reply["model"].get<std::string>();
    } else {
        call.error = outcome.error;
    }
    call.at = now_rfc3339();
    call.purpose = std::string(purpose);
    call.state = state;
    call.questions = questions;
    call.cost_usd = static_cast<double>(call.input_tokens) * 0.042 / 1'000'000;
    call.shadow = true;
    if (shadow) {
        std::string candidate = shadow->old_verdict;
        if (!call.answers.is_null()) {
            candidate = shadow->candidate(call);
            call.comparison = candidate == shadow->old_verdict ? "AGREE" : "DIFF";
        } else {
            call.comparison = "FALLBACK";
        }
        call.old_rule = shadow->old_verdict;
        call.candidate_rule = std::move(candidate);
    }
    if (!append_call(root, call)) return std::nullopt;
    return call;
}

std::optional<Call> ask(const json::Value& state, const json::Value& questions, std::string_view purpose) {
    const auto root = workspace::workspace_root();
    if (!root) return std::nullopt;
    auto call = ask_inner(*root, state, questions, purpose, std::nullopt);
    if (!call || call->answers.is_null()) return std::nullopt;
    return call;
}

std::optional<Call> ask_shadow(const json::Value& state, const json::Value& questions, std::string_view purpose,
                               std::string old_verdict, std::function<std::string(const Call&)> candidate) {
    const auto root = workspace::workspace_root();
    if (!root) return std::nullopt;
    auto call = ask_inner(*root, state, questions, purpose, ShadowRequest{std::move(old_verdict), std::move(candidate)});
    if (!call || call->answers.is_null()) return std::nullopt;
    return call;
}

Result<std::optional<Call>> reflex_test() {
    const auto root = TRY(workspace::workspace_root());
    json::Value questions = json::Value::object();
    questions["stakes"] =
        noul("Would acting send, book, delete, publish, or spend?", "Outside effect", "No outside effect");
    return ask_inner(root, "book me a table for four at seven tonight", questions, SETTINGS_TEST_PURPOSE,
                     std::nullopt);
}

}  // namespace talix::reflex
