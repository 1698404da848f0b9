#include "ruvek/provider/compatible_server.h"

#include "ruvek/model_catalog/image_input.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include "base/c_handle.h"
#include "base/json.h"
#include "base/unicode.h"
#include "net/curl_setup.h"

namespace talix::ruvek::provider {
namespace {

constexpr std::size_t MAX_COMPATIBLE_ADDRESS_BYTES = 2048;

using CompatibleUrl = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;

// One part of a parsed URL, or empty when it has none.
std::string compatible_url_part(CURLU* handle, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

bool private_ipv4_address(const std::array<unsigned char, 4>& a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

bool usable_compatible_model_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_COMPATIBLE_MODEL_ID_BYTES || unicode::is_ascii_blank(id)) return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return false;
    return unicode::is_valid_utf8(id);
}

struct LookupSlot {
    std::mutex mutex;
    CompatibleServerLookup lookup;
};

LookupSlot& lookup_slot() {
    static LookupSlot slot;
    return slot;
}

}  // namespace

bool is_private_network_host(std::string_view host) {
    if (net::is_loopback_host(host)) return true;
    std::string bare(host);
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    std::array<unsigned char, 4> v4{};
    if (inet_pton(AF_INET, bare.c_str(), v4.data()) == 1) return private_ipv4_address(v4);
    std::array<unsigned char, 16> v6{};
    if (inet_pton(AF_INET6, bare.c_str(), v6.data()) != 1) return false;
    static constexpr std::array<unsigned char, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == LOOPBACK) return true;
    if ((v6[0] & 0xfe) == 0xfc) return true;                      // unique local
    if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;     // link local
    // An IPv4 address mapped into IPv6 is judged as the IPv4 address.
    static constexpr std::array<unsigned char, 12> MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.data(), MAPPED.data(), MAPPED.size()) == 0)
        return private_ipv4_address({v6[12], v6[13], v6[14], v6[15]});
    return false;
}

Result<std::string> check_compatible_server_address(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty()) return fail("Enter the server's base address, for example " +
                                     std::string(COMPATIBLE_ADDRESS_HINT) + ".");
    if (trimmed.size() > MAX_COMPATIBLE_ADDRESS_BYTES) return fail("The server address is longer than 2048 characters.");
    for (unsigned char c : trimmed)
        if (c <= 0x20 || c == 0x7f) return fail("The server address holds a space or a control character.");
    net::ensure_curl_initialized();
    CompatibleUrl handle(curl_url());
    if (!handle) return fail("The server address could not be read.");
    const std::string input(trimmed);
    if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK)
        return fail("The server address is not a web address: write it as " + std::string(COMPATIBLE_ADDRESS_HINT) +
                    ".");
    const std::string scheme = unicode::ascii_lower(compatible_url_part(handle.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https")
        return fail("The server address must begin with http:// or https://.");
    if (!compatible_url_part(handle.get(), CURLUPART_USER).empty() || !compatible_url_part(handle.get(), CURLUPART_PASSWORD).empty() ||
        trimmed.find('@') != std::string_view::npos)
        return fail("The server address holds a user name or password: put the key in its field instead.");
    if (!compatible_url_part(handle.get(), CURLUPART_QUERY).empty() || !compatible_url_part(handle.get(), CURLUPART_FRAGMENT).empty() ||
        trimmed.find_first_of("?#") != std::string_view::npos)
        return fail("The server address must not hold a query or a fragment.");
    const std::string host = unicode::ascii_lower(compatible_url_part(handle.get(), CURLUPART_HOST));
    if (host.empty()) return fail("The server address names no host.");
    if (scheme == "http" && !is_private_network_host(host))
        return fail("Plain http is allowed only to this computer or a private network address; use https for " +
                    host + ".");
    std::string out = scheme + "://" + host;
    if (const std::string port = compatible_url_part(handle.get(), CURLUPART_PORT); !port.empty()) out += ":" + port;
    std::string path = compatible_url_part(handle.get(), CURLUPART_PATH);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return out + path;
}

Result<CompatibleModelList> parse_compatible_models(std::string_view body, std::string_view who) {
    const std::string not_json = std::string(who) + " model list is not JSON.";
    if (body.size() > MAX_COMPATIBLE_MODELS_BYTES) return fail(std::string(who) + " model list is larger than 8 MiB.");
    auto value = json::parse_strict(body, {.max_depth = 32, .duplicate_keys = json::DuplicateKeys::last_wins});
    if (!value || !value->is_object()) return fail(not_json);
    const json::Value* list = nullptr;
    bool ollama = false;
    if (auto data = value->find("data"); data != value->end() && data->is_array()) {
        list = &*data;
    } else if (auto models = value->find("models"); models != value->end() && models->is_array()) {
        list = &*models;
        ollama = true;
    }
    if (list == nullptr) return fail(not_json);
    CompatibleModelList out;
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (ollama && (id == entry.end() || !id->is_string())) id = entry.find("model");
        if (ollama && (id == entry.end() || !id->is_string())) id = entry.find("name");
        if (id == entry.end() || !id->is_string()) continue;
        const std::string& text = id->get_ref<const std::string&>();
        if (!usable_compatible_model_id(text) || seen.contains(text)) continue;
        // The body's size bounds the set.
        seen.insert(text);
        ++out.listed;
        if (out.ids.size() < MAX_COMPATIBLE_MODELS) out.ids.push_back(text);
    }
    return out;
}

namespace {

// A model description's member `name`, of the JSON type `is_kind` accepts;
// none for a body over the bound, not a JSON object, or without it.
template <class Kind>
std::optional<json::Value> description_member(std::string_view body, const char* name, Kind is_kind) {
    if (body.size() > MAX_MODEL_DESCRIPTION_BYTES) return std::nullopt;
    auto value = json::parse_strict(body, {.max_depth = 64, .duplicate_keys = json::DuplicateKeys::last_wins});
    if (!value || !value->is_object()) return std::nullopt;
    const auto member = value->find(name);
    if (member == value->end() || !is_kind(*member)) return std::nullopt;
    return std::move(*member);
}

}  // namespace

std::optional<bool> parse_llama_server_vision(std::string_view body) {
    const auto modalities = description_member(body, "modalities", [](const json::Value& v) { return v.is_object(); });
    if (!modalities) return std::nullopt;
    const auto vision = modalities->find("vision");
    if (vision == modalities->end() || !vision->is_boolean()) return std::nullopt;
    return vision->get<bool>();
}

std::optional<bool> parse_ollama_show_vision(std::string_view body) {
    const auto capabilities =
        description_member(body, "capabilities", [](const json::Value& v) { return v.is_array(); });
    if (!capabilities) return std::nullopt;
    for (const auto& capability : *capabilities)
        if (capability.is_string() && capability.get_ref<const std::string&>() == "vision") return true;
    return false;
}

bool model_reads_images(std::string_view provider, std::string_view method, std::string_view model,
                        const std::optional<std::string>& credential_ref) {
    if (method == "runtime" || method == "local") return false;
    if (unicode::ascii_lower(unicode::trim_whitespace(provider)) != COMPATIBLE_PROVIDER)
        return model_catalog::cloud_model_reads_images(provider, model);
    if (!credential_ref) return false;
    auto server = find_compatible_server(*credential_ref);
    if (!server) return false;
    const std::string_view chosen = unicode::trim_whitespace(model);
    for (const auto& id : server->image_models)
        if (id == chosen) return true;
    return false;
}

Result<CompatibleServer> find_compatible_server(std::string_view credential_ref) {
    CompatibleServerLookup lookup;
    {
        std::lock_guard lock(lookup_slot().mutex);
        lookup = lookup_slot().lookup;
    }
    if (!lookup) return fail("No OpenAI-compatible server is saved under this reference.");
    return lookup(credential_ref);
}

void set_compatible_server_lookup(CompatibleServerLookup lookup) {
    std::lock_guard lock(lookup_slot().mutex);
    lookup_slot().lookup = std::move(lookup);
}

}  // namespace talix::ruvek::provider
