// Settings of provider sign-in, read from the environment at every call so
// tests and private deployments point them at their own servers:
//   TALIX_OPENAI_OAUTH_URL, TALIX_XAI_OAUTH_URL   authorization server origins
//   TALIX_OPENAI_OAUTH_CLIENT_ID, TALIX_XAI_OAUTH_CLIENT_ID   public clients
//   TALIX_XAI_TRUSTED_DOMAIN   the registrable domain of every xAI OAuth URL
//   TALIX_OPENAI_OAUTH_CA_FILE, TALIX_XAI_OAUTH_CA_FILE   extra trusted CAs
// Blank values take the defaults. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talix::providers::oauth {

// Origins without a trailing "/": "https://auth.openai.com".
std::string openai_authorization_origin();
std::string xai_authorization_origin();
// The host of an origin setting, lower case ("auth.openai.com").
std::string openai_authorization_host();
std::string xai_authorization_host();

std::string openai_oauth_client_id();
std::string xai_oauth_client_id();

// "x.ai" unless set; lower case, without leading or trailing dots.
std::string xai_trusted_domain();

// An extra CA for the family's servers, when set.
std::optional<std::filesystem::path> openai_oauth_ca_file();
std::optional<std::filesystem::path> xai_oauth_ca_file();

}  // namespace talix::providers::oauth
