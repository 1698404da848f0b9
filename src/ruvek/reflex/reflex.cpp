#include "ruvek/reflex/reflex.h"

#include <atomic>
#include <chrono>

#include "base/json.h"
#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "ruvek/local_provider/local_provider.h"

namespace talix::ruvek::reflex {
namespace {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

std::atomic<std::uint64_t> ROTATION{0};

std::vector<std::string> labels() { return {INTENT_LABELS.begin(), INTENT_LABELS.end()}; }

}  // namespace

[[maybe_unused]] const RecordTable& record_table(const AcknowledgementPhrase*) {
    static constexpr FieldRow FIELDS[] = {
        field<&AcknowledgementPhrase::id>("id", Presence::required),
        field<&AcknowledgementPhrase::text>("text", Presence::required),
        field<&AcknowledgementPhrase::intents>("intents", Presence::required),
    };
    static constexpr RecordTable TABLE{"AcknowledgementPhrase", FIELDS, UnknownKeys::skip};
    return TABLE;
}

[[maybe_unused]] const RecordTable& record_table(const AcknowledgementSet*) {
    static constexpr FieldRow FIELDS[] = {
        field<&AcknowledgementSet::schema_version>("schemaVersion", Presence::required),
        field<&AcknowledgementSet::voice>("voice", Presence::required),
        field<&AcknowledgementSet::intents>("intents", Presence::required),
        field<&AcknowledgementSet::phrases>("phrases", Presence::required),
    };
    static constexpr RecordTable TABLE{"AcknowledgementSet", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const std::string_view INTENT_PROMPT =
    "Label the user's message with exactly one word.\n"
    "question = they are asking for information.\n"
    "command = they are telling you to do something.\n"
    "smalltalk = greeting, thanks, or chat.\n"
    "stop = they want you to stop or cancel.\n"
    "repeat = they want the last answer again.\n"
    "unclear = nonsense, or too little to tell.\n"
    "Answer with the single word only.";

const std::string_view BUILT_IN_SET_DOCUMENT = R"({
  "schemaVersion": 1,
  "voice": "velmarr",
  "note": "Closed acknowledgement set. The voice service pre-renders one audio file per id so an acknowledgement costs no synthesis latency, and the local reflex may only ever return one of these ids. Adding, removing or rewording an entry invalidates the pre-rendered audio: bump schemaVersion and re-render.",
  "intents": ["question", "command", "smalltalk", "stop", "repeat", "unclear"],
  "phrases": [
    {"id": "ack_right_away", "text": "Right away, sir.", "intents": ["command"]},
    {"id": "ack_on_it", "text": "On it, sir.", "intents": ["command"]},
    {"id": "ack_very_good", "text": "Very good, sir.", "intents": ["command"]},
    {"id": "ack_let_me_check", "text": "Let me check, sir.", "intents": ["question"]},
    {"id": "ack_one_moment", "text": "One moment, sir.", "intents": ["question"]},
    {"id": "ack_looking_now", "text": "Looking into that now.", "intents": ["question"]},
    {"id": "ack_heard", "text": "Heard, sir.", "intents": ["smalltalk"]},
    {"id": "ack_quite_so", "text": "Quite so, sir.", "intents": ["smalltalk"]},
    {"id": "ack_stopping", "text": "Stopping now, sir.", "intents": ["stop"]},
    {"id": "ack_standing_by", "text": "Standing by, sir.", "intents": ["stop"]},
    {"id": "ack_once_more", "text": "Of course, sir. Once more.", "intents": ["repeat"]},
    {"id": "ack_didnt_catch", "text": "I'm afraid I didn't catch that, sir.", "intents": ["unclear"]}
  ]
}
)";

std::vector<std::pair<std::string, std::string>> reflex_shots() {
    return {{"how many bundles do we need", "question"},
            {"what time does the crew start", "question"},
            {"open the vault", "command"},
            {"pull up the roof plan", "command"},
            {"morning velmarr", "smalltalk"},
            {"thanks, that helped", "smalltalk"},
            {"stop stop stop", "stop"},
            {"cancel that", "stop"},
            {"say that again", "repeat"},
            {"repeat the last bit", "repeat"},
            {"mm hm uh", "unclear"},
            {"wubba lubba", "unclear"}};
}

Result<ReflexIntent> classify_intent(const std::filesystem::path& root, std::string_view transcript) {
    const auto trimmed = unicode::trim_whitespace(transcript);
    if (trimmed.empty()) return fail("There is no transcript to classify.");
    auto client = TRY(local_provider::LocalProviderClient::from_workspace(root));
    const auto all = labels();
    const auto started = std::chrono::steady_clock::now();
    auto label = TRY(client.classify_labelled(std::string(INTENT_PROMPT), reflex_shots(), trimmed, all));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return ReflexIntent{std::move(label), all,
                        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                        client.model_id()};
}

Result<void> warm(const std::filesystem::path& root) {
    auto client = TRY(local_provider::LocalProviderClient::from_workspace(root));
    return client.warm_classifier(std::string(INTENT_PROMPT), reflex_shots());
}

Result<AcknowledgementSet> read_set(std::string_view document) {
    auto parsed = dispatcher::read_text<AcknowledgementSet>(document);
    if (!parsed) return fail("The acknowledgement set could not be read.");
    if (parsed->schema_version != SUPPORTED_SET_VERSION)
        return fail("The acknowledgement set is version " + std::to_string(parsed->schema_version) +
                    ", but this build understands version " + std::to_string(SUPPORTED_SET_VERSION) + ".");
    if (parsed->intents != labels()) return fail("The acknowledgement set declares a different intent list.");
    if (unicode::trim_whitespace(parsed->voice).empty()) return fail("The acknowledgement set names no voice.");
    if (parsed->phrases.empty()) return fail("The acknowledgement set has no phrases.");
    for (const auto label : INTENT_LABELS) {
        const bool covered = std::any_of(parsed->phrases.begin(), parsed->phrases.end(), [&](const auto& p) {
            return std::find(p.intents.begin(), p.intents.end(), label) != p.intents.end();
        });
        if (!covered) return fail("No acknowledgement covers the " + std::string(label) + " intent.");
    }
    return std::move(*parsed);
}

Result<AcknowledgementSet> set() { return read_set(BUILT_IN_SET_DOCUMENT); }

Result<ReflexAcknowledgement> acknowledge(std::string_view intent) {
    const auto trimmed = unicode::trim_whitespace(intent);
    const auto label = unicode::ascii_lower(trimmed);
    if (std::find(INTENT_LABELS.begin(), INTENT_LABELS.end(), label) == INTENT_LABELS.end()) {
        std::string joined;
        for (const auto l : INTENT_LABELS) joined += (joined.empty() ? "" : ", ") + std::string(l);
        return fail("\"" + std::string(trimmed) + "\" is not a reflex intent. Use one of: " + joined + ".");
    }
    const auto acks = TRY(set());
    std::vector<const AcknowledgementPhrase*> matching;
    for (const auto& p : acks.phrases)
        if (std::find(p.intents.begin(), p.intents.end(), label) != p.intents.end()) matching.push_back(&p);
    const auto turn = ROTATION.fetch_add(1);
    const auto* chosen = matching[turn % matching.size()];
    return ReflexAcknowledgement{label, chosen->id, chosen->text, chosen->id + ".wav"};
}

std::string to_json(const ReflexIntent& v) {
    json::Ordered o;
    o["intent"] = v.intent;
    o["labels"] = v.labels;
    o["elapsedMs"] = v.elapsed_ms;
    o["modelId"] = v.model_id;
    return o.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

std::string to_json(const ReflexAcknowledgement& v) {
    json::Ordered o;
    o["intent"] = v.intent;
    o["phraseId"] = v.phrase_id;
    o["text"] = v.text;
    o["audioName"] = v.audio_name;
    return o.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

std::string to_json(const AcknowledgementSet& v) {
    return dispatcher::write_text(v).value_or("null");
}

}  // namespace talix::ruvek::reflex
