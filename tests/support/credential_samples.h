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

// The 22 shapes, each inside a sentence so that the kept text around it is
// checked too.
inline std::vector<CredentialSample> typed_credentials() {
    return {
        {"aws access key id", "use AKIAIOSFODNN7EXAMPLE for the upload", "use [X] for the upload"},
        {"aws temporary key id", "id ASIAY34FZKBOKMUTVV7A.", "id [X]."},
        {"aws secret, bare", "secret is wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY ok", "secret is [X] ok"},
        {"aws secret, labelled", "aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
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
    };
}

}  // namespace talix::test
