// Credentials as people paste them, for the tests that check that no
// redaction or screen of the program keeps one: each sample is a line of
// text, the same line with the secret replaced by "[X]", and the secret
// itself. All values are made up. Header-only.
#pragma once

#include <string>
#include <vector>

namespace talix::test {

struct CredentialSample {
    std::string label;
    std::string text;      // what the user typed
    std::string redacted;  // with the secret replaced by "[X]"

    // The part of `text` that "[X]" stands for.
    std::string secret() const {
        const auto marker = redacted.find("[X]");
        const std::size_t tail = redacted.size() - marker - 3;
        return text.substr(marker, text.size() - marker - tail);
    }
    // Its longest line: what a file holding the text (JSON-escaped or with
    // white space collapsed) would show of it.
    std::string secret_line() const {
        const std::string whole = secret();
        std::string best;
        std::size_t start = 0;
        while (start <= whole.size()) {
            std::size_t end = whole.find('\n', start);
            if (end == std::string::npos) end = whole.size();
            if (end - start > best.size()) best = whole.substr(start, end - start);
            start = end + 1;
        }
        return best;
    }
};

// Shapes people paste (the common provider formats of public secret-scanning
// lists among them), each inside a sentence so that the kept text around it
// is checked too.
inline std::vector<CredentialSample> typed_credentials() {
    return {
        {"aws access key id", "use AKIAQ3EGRV7K2MDX4PLT for the upload", "use [X] for the upload"},
        {"aws temporary key id", "id ASIAY34FZKBOKMUTVV7A.", "id [X]."},
        {"aws secret, bare", "secret is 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 ok", "secret is [X] ok"},
        {"aws secret, labelled", "aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYZq8HT3mNwA",
         "aws_secret_access_key=[X]"},
        {"aws secret, labelled with quotes", "AWS_SECRET_ACCESS_KEY: \"abcdEFGH1234ijklMNOP5678\"",
         "AWS_SECRET_ACCESS_KEY: \"[X]\""},
        {"github classic token", "token ghp_1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R done", "token [X] done"},
        {"github fine-grained token",
         "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "[X]"},
        {"gitlab token", "glpat-xYz12AbC34dEf56GhI78jK please", "[X] please"},
        {"stripe live key", "sk_live_51HxYzAbCdEfGhIjKlMnOpQr", "[X]"},
        {"slack bot token", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "[X]"},
        {"google api key", "key=AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY", "key=[X]"},
        {"hugging face token", "hf_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", "[X]"},
        {"npm token", "npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 in .npmrc", "[X] in .npmrc"},
        {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk", "[X]"},
        {"password in an https url", "clone https://alice:s3cr3t-Pw@git.example.com/repo.git",
         "clone https://alice:[X]@git.example.com/repo.git"},
        {"password in a postgres url", "DATABASE_URL=postgres://app:hunter2hunter2@db:5432/app",
         "DATABASE_URL=postgres://app:[X]@db:5432/app"},
        {"azure account key",
         "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=Zm9vYmFyYmF6cXV4cXV1eDEyMzQ1Njc4OTA=;"
         "EndpointSuffix=x",
         "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[X];EndpointSuffix=x"},
        {"openssh private key block",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\nQUJDREVGR0hJSktMTU5PUA==\n"
         "-----END OPENSSH PRIVATE KEY-----",
         "-----BEGIN OPENSSH PRIVATE KEY-----[X]-----END OPENSSH PRIVATE KEY-----"},
        {"openssh key body without armour", "here b3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\nQUJDREVGR0hJSktMTU5PUA== end",
         "here [X] end"},
        {"bearer glued to its token", "Authorization: BearereyAbC123dEf456GhI789", "Authorization: Bearer[X]"},
        {"bearer with a space", "Bearer abc123DEF456ghi789JKL", "Bearer [X]"},
        {"openai key", "OPENAI_API_KEY=sk-proj-AbCdEfGh12345678IjKl", "OPENAI_API_KEY=[X]"},
        {"slack webhook", "post to https://hooks.slack.com/services/T0AB12CD3/B0EF45GH6/aBcDeFgHiJkLmNoPqRsTuVwX now",
         "post to https://hooks.slack.com/services/[X] now"},
        {"discord webhook", "hook https://discord.com/api/webhooks/123456789012345678/AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdEfGhIjKlMnOpQrStUvWxYz0123",
         "hook https://discord.com/api/webhooks/123456789012345678/[X]"},
        {"sendgrid key", "key SG.AbCdEfGhIjKlMnOpQrStUv.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCde sent", "key [X] sent"},
        {"hex secret after the word token", "my token is 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ok", "my token is [X] ok"},
        {"hex secret after the word secret", "webhook secret 4e07408562bedb8b60ce05c1decfe3ad16b72230967de01f640b7e4729b49fce.", "webhook secret [X]."},
        {"password in an environment name", "DB_PASSWORD=Tr0ub4dorXyz9", "DB_PASSWORD=[X]"},
        {"password in a quoted export", "export POSTGRES_PASSWORD='s3cr3t-Pw!x'", "export POSTGRES_PASSWORD='[X]'"},
        {"password in a properties file", "spring.datasource.password=hunter2hunter2", "spring.datasource.password=[X]"},
        {"rsa private key block", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo\n-----END RSA PRIVATE KEY-----",
         "-----BEGIN RSA PRIVATE KEY-----[X]-----END RSA PRIVATE KEY-----"},
        {"pgp private key block",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF0AAAABCAC7pXyZ\n=AbCd\n-----END PGP PRIVATE KEY BLOCK-----",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----[X]-----END PGP PRIVATE KEY BLOCK-----"},
        {"gitlab runner token", "runner glrt-AbCdEfGhIjKlMnOpQrSt12", "runner [X]"},
        {"stripe webhook secret", "whsec_AbCdEfGhIjKlMnOpQrStUvWx0123 here", "[X] here"},
        {"slack app token", "xapp-1-A0123456789-1234567890123-abcdef0123456789", "[X]"},
        {"pypi token", "pypi-AgEIcHlwaS5vcmcAbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKlMn", "[X]"},
        {"twilio api key", "twilio SK0123456789abcdef0123456789abcdef key", "twilio [X] key"},
        {"shopify token", "shpat_0123456789abcdef0123456789abcdef", "[X]"},
        {"digitalocean token", "do dop_v1_9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "do [X]"},
        {"databricks token", "dapi0123456789abcdef0123456789abcdef", "[X]"},
        {"mailgun key", "mailgun key-0123456789abcdef0123456789abcdef", "mailgun [X]"},
        {"mailchimp key", "0123456789abcdef0123456789abcdef-us21", "[X]"},
        {"postman key", "PMAK-0123456789abcdef01234567-0123456789abcdef0123456789abcdef01", "[X]"},
        {"atlassian token", "ATATT3xFfGF0AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKlMn", "[X]"},
        {"groq key", "gsk_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKlMnOp", "[X]"},
        {"linear key", "lin_api_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCd", "[X]"},
        {"square token", "sq0atp-AbCdEfGhIjKlMnOpQrStUv", "[X]"},
        {"telegram bot token", "bot 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw0 x", "bot [X] x"},
        {"age secret key", "AGE-SECRET-KEY-1QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7LQPZRY9X8GF2TVDW0S3JN54KHCE", "[X]"},
        // An OAuth access token from Google's sign-in: "ya29." and a long
        // run of URL-safe base64.
        {"google oauth access token",
         "header ya29.a0AfB_byC1dE2fG3hI4jK5lM6nO7pQ8rS9tU0vW1xY2zA3bC4dE5fG6hI7jK8lM9nO0pQ-Rs2tUv now",
         "header [X] now"},
        // Doppler's personal and service tokens: "dp.pt." or "dp.st." and 43
        // letters and digits, the service token with its environment's name.
        {"doppler personal token", "DOPPLER_TOKEN is dp.pt.Xq3LmN8vR2tY6wB1zK5pH9sD4fG7jC0aE3uI8oP2yT6 here",
         "DOPPLER_TOKEN is [X] here"},
        {"doppler service token", "use dp.st.prd.Kf8Jq2Lx9Mz4Nw7Pv3Rt6Sy1Ub5Vc0Wd8Xe2Yf4Zg7Ah3Bi9", "use [X]"},
        // A Notion internal integration token: "secret_" and 43 letters and
        // digits.
        {"notion token", "notion secret_Ab3De5Gh7Jk9Mn2Pq4St6Vw8Yz1Bc3Ef5Hi7Kl9No2R works",
         "notion [X] works"},
        {"password told in a sentence", "fyi my password is Tr0ub4dor&3 for the vpn", "fyi my password is [X] for the vpn"},
        {"password told in a sentence with a full stop", "The Wi-Fi passphrase was changed to blue-otter-42.",
         "The Wi-Fi passphrase was changed to [X]."},
    };
}

}  // namespace talix::test
