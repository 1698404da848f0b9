// Fuzzes the Codex discovery conversation over its output lines: each
// input is split at line feeds and fed line by line. Whatever the lines, the
// conversation never asks for a page id above 20, every message it writes is
// one compact JSON line, and a completed talk always holds a "chatgpt"
// account and only valid model ids.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "ruvek/runtime_provider/codex_discovery.h"
#include "ruvek/runtime_provider/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ruvek::runtime_provider::CodexDiscoveryConversation conversation;
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        auto step = conversation.on_line(line);
        if (!step) return 0;
        for (const std::string& text : step->writes) {
            if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) std::abort();
            auto value = json::parse_strict(text);
            if (!value || !value->is_object()) std::abort();
            if (auto id = value->find("id"); id != value->end() && (!id->is_number_unsigned() || id->get<std::uint64_t>() > 20))
                std::abort();
        }
        if (step->complete) {
            auto result = conversation.take_result();
            if (!result.account.is_object() || result.account.value("type", json::Value()) != "chatgpt") std::abort();
            for (const auto& model : result.models)
                if (!ruvek::runtime_provider::valid_model(model.model_id)) std::abort();
            return 0;
        }
    }
    return 0;
}
