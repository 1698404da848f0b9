#include "e2e/standin_window_test.h"

#include "e2e/signed_in_account.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "e2e/signed_in_account.h"

namespace talix::e2e {

Result<void> StandinWindowTest::start_with_standins(Standins standins) {
    HarnessOptions options;
    options.keyring = true;
    options.workspace_root = !standins.local_profiles;
    options.prepare = [this, standins = std::move(standins)]() -> Result<StandinSettings> {
        StandinSettings settings;
        if (standins.account_service) {
            m_accounts = TRY(standins.handle.empty()
                                 ? talix::test::AccountServiceStandin::start()
                                 : talix::test::AccountServiceStandin::start(standins.handle, standins.password));
            if (standins.access_lifetime != 0) m_accounts->set_access_lifetime(standins.access_lifetime);
            settings.emplace_back("TALIX_ACCOUNT_SERVICE_URL", m_accounts->base_url());
            settings.emplace_back("TALIX_ACCOUNT_SERVICE_CA_FILE", m_accounts->ca_file().string());
        }
        if (standins.serve) {
            m_server = TRY(talix::test::HttpServer::start_https(standins.serve));
            if (standins.server_settings) {
                for (auto& setting : standins.server_settings(*m_server)) settings.push_back(std::move(setting));
            } else {
                settings.emplace_back("TALIX_OPENAI_API_URL", fmt::format("https://127.0.0.1:{}", m_server->port()));
                settings.emplace_back("TALIX_OPENAI_API_CA_FILE", m_server->ca_file().string());
            }
        }
        return settings;
    };
    return start_harness(std::move(options));
}

void StandinWindowTest::open_with_standins(Standins standins) {
    auto started = start_with_standins(std::move(standins));
    ASSERT_TRUE(started) << started.error();
    auto opened = open_window();
    ASSERT_TRUE(opened) << opened.error() << "\nlog: " << m_harness->log_tail();
}

void StandinWindowTest::TearDown() {
    WindowTest::TearDown();
    if (m_server) m_server->stop();
    m_accounts.reset();
}

Result<std::string> StandinWindowTest::value_of(std::string_view css) {
    auto value = TRY(driver().execute("const e = document.querySelector(arguments[0]); return e ? e.value : null;",
                                      json::array({std::string(css)})));
    if (!value.is_string()) return fail(fmt::format("{} has no value", css));
    return value.get<std::string>();
}

Result<void> StandinWindowTest::submit_sign_in(std::string_view handle, std::string_view password) {
    TRY(element("input[name=handle]"));
    // The form fills in the previous sign-in address when its read comes
    // back; a fill landing between reading the field and the first key would
    // be typed after. Once a key is typed no fill replaces the text, so a
    // second look tells whether the field needs correcting.
    for (int round = 0; round < 2; ++round) {
        const std::string shown = TRY(value_of("input[name=handle]"));
        if (shown == handle) break;
        std::string keys;
        for (std::size_t i = 0; i < shown.size(); ++i) keys += "\uE003";  // Backspace
        keys += handle;
        TRY(type("input[name=handle]", keys));
    }
    TRY(type("input[name=password]", password));
    TRY(click(".account-sign-in-form button[type=submit]"));
    TRY(element(".account-signed-in-email"));
    return {};
}

Result<void> StandinWindowTest::sign_in_through_the_form(std::string_view handle, std::string_view password) {
    TRY(click("#nav-accounts"));
    return submit_sign_in(handle, password);
}

Result<void> StandinWindowTest::sign_out_from_accounts() {
    TRY(click("#nav-accounts"));
    TRY(click(".account-actions button:first-child:not([disabled])"));
    TRY(element("input[name=password]"));
    return {};
}

Result<void> StandinWindowTest::save_provider_form(std::string_view name, std::string_view api_key) {
    TRY(type("#provider-input-name", name));
    TRY(type("#provider-input-api-key", api_key));
    return click(".provider-form button[type=submit]");
}

Result<void> StandinWindowTest::set_up_openai_key(std::string_view api_key) {
    TRY(invoke("save_provider_setup",
               {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", std::string(api_key)}}}}));
    auto verified = TRY(invoke("verify_ruvek_provider", json::object()));
    if (!verified.value("ok", false)) return fail("the provider check failed: " + verified.dump());
    return {};
}

Result<void> StandinWindowTest::open_signed_in_with_openai_key(talix::test::ScopedEnv& env, const std::string& binary,
                                                              std::string_view api_key) {
    TRY(sign_in_test_account(*m_harness, env));
    TRY(m_harness->close_session(binary, WAIT));
    auto bound = open_window();
    if (!bound) return fail(bound.error() + "\nlog: " + m_harness->log_tail());
    TRY(driver().set_window_size(1280, 800));
    auto set_up = set_up_openai_key(api_key);
    if (!set_up) return fail(set_up.error() + "\nlog: " + m_harness->log_tail());
    return {};
}

std::string StandinWindowTest::remove_button_of(const std::string& profile) {
    return "li[data-profile-id=\"" + profile + "\"] button:nth-of-type(2)";
}

Result<void> StandinWindowTest::remove_local_user(const std::string& profile) {
    const std::string remove_button = remove_button_of(profile);
    TRY(wait_until("the removal form", [&]() -> Result<bool> {
        if (TRY(texts("#local-user-remove-word")).size() == 1) return true;
        (void)click(remove_button);
        return false;
    }));
    TRY(type("#local-user-remove-word", "REMOVE"));
    return click(".local-user-remove button");
}

}  // namespace talix::e2e
