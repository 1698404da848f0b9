// Fresh samples each run: credentials built from the published description
// of each format (prefix, alphabet, length) and placed as people paste them
// (shell history, configuration files, documents), and, apart from them,
// ordinary identifiers and prose with fresh random parts. The seed comes
// from TALIX_SAMPLE_SEED when set, so a run can be repeated; a test prints
// the one it used. Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/credential_sample_file.h"

namespace talix::test::fresh_samples {

struct Fresh {
    std::mt19937_64 rng;
    std::string draw(std::string_view alphabet, std::size_t n) {
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[pick(rng)]);
        return out;
    }
    std::string b(std::size_t n) {
        // Random keys hold every kind of character they can.
        std::string out = draw("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1) + draw("abcdefghijklmnopqrstuvwxyz", 1) + draw("0123456789", 1) +
                          draw("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", n - 3);
        std::shuffle(out.begin(), out.end(), rng);
        return out;
    }
    std::string hex(std::size_t n) { return draw("0123456789abcdef", n); }
    std::string b64(std::size_t n) { return b(n); }
    std::string url(std::size_t n) { return draw("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", n); }
    std::string uuid() { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); }
    std::string password() { return b(10) + draw("!#%^*_+~", 1) + b(4); }
    std::string word() {
        static const std::vector<std::string> words = {"deploy", "staging", "alice", "orders", "backup", "report", "admin"};
        return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
    }
    std::string pick(const std::vector<std::string>& of) {
        return of[std::uniform_int_distribution<std::size_t>(0, of.size() - 1)(rng)];
    }
    std::string base58check(char version) {
        std::string payload(1, version);
        for (int i = 0; i < 20; ++i) payload.push_back(static_cast<char>(rng() & 0xff));
        return sample_file_detail::base58check(payload);
    }
};

// A credential and the text it was pasted in.
struct Sample {
    std::string kind;
    std::string secret;
    std::string text;
};

using Maker = std::function<Sample(Fresh&)>;

// The surroundings a secret is pasted in: as it was, in a note, in a chat.
inline std::string placed(Fresh& f, const std::string& line) {
    return f.pick({line, "From the call:\n" + line + "\nthanks", "ok so " + line + " works now", "$ " + line});
}

inline std::vector<std::pair<std::string, Maker>> secret_makers() {
    std::vector<std::pair<std::string, Maker>> m;
    auto add = [&](std::string kind, std::function<std::pair<std::string, std::string>(Fresh&)> make) {
        m.emplace_back(kind, [kind, make](Fresh& f) {
            auto [secret, line] = make(f);
            return Sample{kind, secret, placed(f, line)};
        });
    };
    // Shell history.
    add("mysql -p", [](Fresh& f) { auto s = f.password(); return std::pair{s, "mysql -u root -p" + s + " " + f.word()}; });
    add("curl -u", [](Fresh& f) { auto s = f.password(); return std::pair{s, "curl -u " + f.word() + ":" + s + " https://api.example.com/v1"}; });
    add("sshpass", [](Fresh& f) { auto s = f.password(); return std::pair{s, "sshpass -p '" + s + "' ssh deploy@10.0.0.4"}; });
    add("redis-cli -a", [](Fresh& f) { auto s = f.b(24); return std::pair{s, "redis-cli -h cache -a " + s + " ping"}; });
    add("PGPASSWORD", [](Fresh& f) { auto s = f.password(); return std::pair{s, "PGPASSWORD=" + s + " psql -h db -U app"}; });
    add("docker login", [](Fresh& f) { auto s = f.password(); return std::pair{s, "docker login -u " + f.word() + " --password " + s + " registry.example.com"}; });
    add("docker login -p", [](Fresh& f) { auto s = f.password(); return std::pair{s, "docker login registry.example.com -u bot -p " + s}; });
    add("sqlplus", [](Fresh& f) { auto s = f.b(12); return std::pair{s, "sqlplus scott/" + s + "@orcl"}; });
    add("--token flag", [](Fresh& f) { auto s = f.url(40); return std::pair{s, "gh-tool sync --token=" + s}; });
    // Configuration files.
    add(".pgpass", [](Fresh& f) { auto s = f.password(); return std::pair{s, "db.internal:5432:app:" + f.word() + ":" + s}; });
    add("maven password", [](Fresh& f) { auto s = f.password(); return std::pair{s, "<server><id>nexus</id><username>ci</username><password>" + s + "</password></server>"}; });
    add("yaml block password", [](Fresh& f) { auto s = f.password(); return std::pair{s, "db:\n  password: |\n    " + s + "\n"}; });
    add("toml pass", [](Fresh& f) { auto s = f.password(); return std::pair{s, "[smtp]\npass = \"" + s + "\""}; });
    add("SMTP_PASS", [](Fresh& f) { auto s = f.password(); return std::pair{s, "SMTP_PASS=" + s}; });
    add("kafka jaas", [](Fresh& f) { auto s = f.password(); return std::pair{s, "sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required username=\"" + f.word() + "\" password=\"" + s + "\";"}; });
    add("rails secret_key_base", [](Fresh& f) { auto s = f.hex(128); return std::pair{s, "secret_key_base: " + s}; });
    add("splunk hec", [](Fresh& f) { auto s = f.uuid(); return std::pair{s, "curl -H \"Authorization: Splunk " + s + "\" https://hec.example.com:8088/services/collector"}; });
    add("hubspot hapikey", [](Fresh& f) { auto s = f.uuid(); return std::pair{s, "https://api.hubapi.com/contacts/v1/lists?hapikey=" + s}; });
    add("heroku HRKU uuid", [](Fresh& f) { auto s = "HRKU-" + f.uuid(); return std::pair{s, "HEROKU_API_KEY=" + s}; });
    add("azure devops pat", [](Fresh& f) { auto s = f.draw("abcdefghijklmnopqrstuvwxyz234567", 52); return std::pair{s, "AZURE_DEVOPS_EXT_PAT=" + s}; });
    add("azure devops pat told", [](Fresh& f) { auto s = f.draw("abcdefghijklmnopqrstuvwxyz234567", 52); return std::pair{s, "my Azure DevOps PAT is " + s}; });
    add("split value", [](Fresh& f) { auto a = f.b(6), b2 = f.b(6); return std::pair{a, "DB_PASSWORD='" + a + "'\"" + b2 + "\""}; });
    add("kubernetes secret", [](Fresh& f) { auto s = f.b64(32) + "=="; return std::pair{s, "apiVersion: v1\nkind: Secret\nmetadata:\n  name: app\ndata:\n  DB_URL: " + s + "\n"}; });
    add("kubernetes secret pass", [](Fresh& f) { auto s = f.b64(20) + "=="; return std::pair{s, "kind: Secret data: DB_PASS: " + s}; });
    add("cookie session", [](Fresh& f) { auto s = f.url(32); return std::pair{s, "Cookie: theme=dark; sessionid=" + s + "; lang=en"}; });
    add("set-cookie", [](Fresh& f) { auto s = f.b(40); return std::pair{s, "Set-Cookie: PHPSESSID=" + s + "; path=/; HttpOnly"}; });
    add("bip39 mnemonic", [](Fresh& f) {
        std::string words;
        for (int i = 0; i < 12; ++i) words += (i ? " " : "") + f.pick({"abandon", "ability", "zoo", "wrist", "lunar", "orbit", "cactus", "tiger", "humble", "vivid"});
        return std::pair{words, "seed phrase: " + words};
    });
    add("apple app-specific", [](Fresh& f) { auto a = f.draw("abcdefghijklmnopqrstuvwxyz", 4); auto s = a + "-" + f.draw("abcdefghijklmnopqrstuvwxyz", 4) + "-" + f.draw("abcdefghijklmnopqrstuvwxyz", 4) + "-" + f.draw("abcdefghijklmnopqrstuvwxyz", 4); return std::pair{s, "app-specific password for notarytool: " + s}; });
    // Vendor formats and documents.
    add("github pat", [](Fresh& f) { auto s = "ghp_" + f.b(36); return std::pair{s, "export GITHUB_TOKEN=" + s}; });
    add("stripe secret", [](Fresh& f) { auto s = "sk_live_" + f.b(24); return std::pair{s, "Stripe key " + s}; });
    add("aws pair", [](Fresh& f) { auto s = f.b(40); return std::pair{s, "AKIA" + f.draw("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16) + " " + s}; });
    add("api key told", [](Fresh& f) { auto s = f.b(32); return std::pair{s, "The API key is " + s}; });
    add("password told", [](Fresh& f) { auto s = f.password(); return std::pair{s, "wifi password: " + s}; });
    add("client secret json", [](Fresh& f) { auto s = f.url(40); return std::pair{s, "{\"client_secret\": \"" + s + "\"}"}; });
    add("bearer header", [](Fresh& f) { auto s = f.url(48); return std::pair{s, "Authorization: Bearer " + s}; });
    add("database url", [](Fresh& f) { auto s = f.b(20); return std::pair{s, "postgres://app:" + s + "@db:5432/app"}; });
    add("slack token", [](Fresh& f) { auto s = "xoxb-" + f.draw("0123456789", 12) + "-" + f.b(24); return std::pair{s, "SLACK_BOT_TOKEN=" + s}; });
    // More shell history: passwords given to tools as flags and variables.
    add("mysqldump --password", [](Fresh& f) { auto s = f.password(); return std::pair{s, "mysqldump --user=" + f.word() + " --password=" + s + " shop > shop.sql"}; });
    add("wget --http-password", [](Fresh& f) { auto s = f.password(); return std::pair{s, "wget --http-user=" + f.word() + " --http-password=" + s + " https://files.example.com/a.tgz"}; });
    add("openssl -pass pass:", [](Fresh& f) { auto s = f.password(); return std::pair{s, "openssl enc -aes-256-cbc -in db.tar -out db.enc -pass pass:" + s}; });
    add("ldapsearch -w", [](Fresh& f) { auto s = f.password(); return std::pair{s, "ldapsearch -x -D cn=admin,dc=example,dc=com -w " + s + " -b dc=example,dc=com"}; });
    add("docker -e POSTGRES_PASSWORD", [](Fresh& f) { auto s = f.password(); return std::pair{s, "docker run -d -e POSTGRES_PASSWORD=" + s + " postgres:16"}; });
    add("netrc", [](Fresh& f) { auto s = f.password(); return std::pair{s, "machine api.example.com login " + f.word() + " password " + s}; });
    add("basic auth header", [](Fresh& f) { auto s = f.b64(28) + "=="; return std::pair{s, "Authorization: Basic " + s}; });
    add("x-api-key header", [](Fresh& f) { auto s = f.b(32); return std::pair{s, "curl -H 'X-API-Key: " + s + "' https://api.example.com/v2/items"}; });
    // Vendor formats by their published prefixes.
    add("gitlab pat in a remote", [](Fresh& f) { auto s = "glpat-" + f.url(20); return std::pair{s, "git remote set-url origin https://oauth2:" + s + "@gitlab.com/acme/app.git"}; });
    add("npmrc auth token", [](Fresh& f) { auto s = "npm_" + f.b(36); return std::pair{s, "//registry.npmjs.org/:_authToken=" + s}; });
    add("pypi token", [](Fresh& f) { auto s = "pypi-AgEIcHlwaS5vcmc" + f.url(60); return std::pair{s, "[pypi]\nusername = __token__\npassword = " + s}; });
    add("openai project key", [](Fresh& f) { auto s = "sk-proj-" + f.url(48); return std::pair{s, "OPENAI_API_KEY=" + s}; });
    add("anthropic key", [](Fresh& f) { auto s = "sk-ant-api03-" + f.url(93) + "AA"; return std::pair{s, "ANTHROPIC_API_KEY=" + s}; });
    add("sendgrid key", [](Fresh& f) { auto s = "SG." + f.url(22) + "." + f.url(43); return std::pair{s, "sendgrid.setApiKey('" + s + "')"}; });
    add("twilio auth token", [](Fresh& f) { auto s = f.hex(32); return std::pair{s, "TWILIO_AUTH_TOKEN=" + s}; });
    add("google oauth client secret", [](Fresh& f) { auto s = "GOCSPX-" + f.url(28); return std::pair{s, "client secret " + s}; });
    add("shopify access token", [](Fresh& f) { auto s = "shpat_" + f.hex(32); return std::pair{s, "X-Shopify-Access-Token: " + s}; });
    add("digitalocean token", [](Fresh& f) { auto s = "dop_v1_" + f.hex(64); return std::pair{s, "doctl auth init -t " + s}; });
    add("vault token", [](Fresh& f) { auto s = "hvs." + f.b(24); return std::pair{s, "export VAULT_TOKEN=" + s}; });
    add("databricks token", [](Fresh& f) { auto s = "dapi" + f.hex(32); return std::pair{s, "DATABRICKS_TOKEN=" + s}; });
    add("telegram bot token", [](Fresh& f) { auto s = f.draw("0123456789", 10) + ":AA" + f.url(33); return std::pair{s, "https://api.telegram.org/bot" + s + "/sendMessage"}; });
    add("age secret key", [](Fresh& f) { auto s = "AGE-SECRET-KEY-1" + f.draw("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 58); return std::pair{s, "# created: 2026-01-01\n" + s}; });
    add("wireguard private key", [](Fresh& f) { auto s = f.b64(43) + "="; return std::pair{s, "[Interface]\nPrivateKey = " + s + "\nAddress = 10.0.0.2/32"}; });
    add("jwt secret in .env", [](Fresh& f) { auto s = f.url(32); return std::pair{s, "JWT_SECRET=" + s}; });
    add("terraform client_secret", [](Fresh& f) { auto s = f.url(34); return std::pair{s, "  client_secret = \"" + s + "\""}; });
    return m;
}

// Ordinary identifiers and prose, each with fresh random parts, that no
// screen may change.
inline std::vector<std::pair<std::string, std::function<std::string(Fresh&)>>> ordinary_makers() {
    return {
        {"google doc", [](Fresh& f) { return "see https://docs.google.com/document/d/1" + f.url(43) + "/edit?usp=sharing"; }},
        {"google drive", [](Fresh& f) { return "https://drive.google.com/file/d/1" + f.url(32) + "/view"; }},
        {"google sheet", [](Fresh& f) { return "https://docs.google.com/spreadsheets/d/1" + f.url(43) + "/edit#gid=0"; }},
        {"notion page", [](Fresh& f) { return "https://www.notion.so/acme/Roadmap-" + f.hex(32); }},
        {"spotify playlist", [](Fresh& f) { return "https://open.spotify.com/playlist/" + f.b(22) + "?si=" + f.hex(16); }},
        {"miro board", [](Fresh& f) { return "https://miro.com/app/board/" + f.url(10) + "=/"; }},
        {"figma file", [](Fresh& f) { return "https://www.figma.com/file/" + f.b(22) + "/Design-System"; }},
        {"bitcoin legacy", [](Fresh& f) { return "send to " + f.base58check(0); }},
        {"ethereum checksummed", [](Fresh& f) { return "0x" + f.draw("0123456789abcdefABCDEF", 40); }},
        {"ssh fingerprint", [](Fresh& f) { return "ED25519 key fingerprint is SHA256:" + f.b64(43) + "."; }},
        {"go.sum", [](Fresh& f) { return "golang.org/x/text v0.14.0 h1:" + f.b64(43) + "="; }},
        {"data uri image", [](Fresh& f) { return "<img src=\"data:image/png;base64,iVBORw0KGgo" + f.b64(80) + "==\">"; }},
        {"data uri font", [](Fresh& f) { return "src: url(data:font/woff2;base64," + f.b64(120) + ") format('woff2');"; }},
        {"rfc 2047 subject", [](Fresh& f) { return "Subject: =?UTF-8?B?" + f.b64(40) + "?="; }},
        {"youtube channel", [](Fresh& f) { return "https://www.youtube.com/channel/UC" + f.url(21) + "A"; }},
        {"youtube channel id", [](Fresh& f) { return "channel UC" + f.url(21) + "w"; }},
        {"ipfs cid", [](Fresh& f) { return "ipfs://Qm" + f.draw("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", 44); }},
        {"stripe payment intent", [](Fresh& f) { return "refund pi_" + f.b(24); }},
        {"stripe charge", [](Fresh& f) { return "charge ch_" + f.b(24) + " failed"; }},
        {"stripe price", [](Fresh& f) { return "price_" + f.b(24); }},
        {"stripe publishable", [](Fresh& f) { return "Stripe('pk_live_" + f.b(24) + "')"; }},
        {"s3 x-amz-id-2", [](Fresh& f) { return "x-amz-id-2: " + f.b64(76) + "="; }},
        {"aws example key id", [](Fresh&) { return std::string("aws_access_key_id = AKIAIOSFODNN7EXAMPLE"); }},
        {"password required", [](Fresh&) { return std::string("password: required"); }},
        {"password ask", [](Fresh&) { return std::string("Password: ask the office"); }},
        {"form says", [](Fresh&) { return std::string("The form says password: required."); }},
        {"anthropic message id", [](Fresh& f) { return "msg_01" + f.b(22); }},
        {"git commit", [](Fresh& f) { return "merged " + f.hex(40) + " into main"; }},
        {"uuid", [](Fresh& f) { return "request " + f.uuid() + " failed"; }},
        {"prose", [](Fresh& f) { return "The " + f.word() + " job ran at 04:00 and the report is on the shared drive."; }},
        {"ssh public key", [](Fresh& f) { return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + f.b64(43) + " " + f.word() + "@laptop"; }},
        {"image digest", [](Fresh& f) { return "image: ghcr.io/acme/app@sha256:" + f.hex(64); }},
        {"npm integrity", [](Fresh& f) { return "\"integrity\": \"sha512-" + f.b64(86) + "==\""; }},
        {"subresource integrity", [](Fresh& f) { return "<script src=\"/app.js\" integrity=\"sha384-" + f.b64(64) + "\" crossorigin></script>"; }},
        {"git lfs pointer", [](Fresh& f) { return "version https://git-lfs.github.com/spec/v1\noid sha256:" + f.hex(64) + "\nsize 1048576"; }},
        {"wireguard public key", [](Fresh& f) { return "[Peer]\nPublicKey = " + f.b64(43) + "=\nEndpoint = vpn.example.com:51820"; }},
        {"pgp fingerprint", [](Fresh& f) {
            std::string out = "Key fingerprint = ";
            for (int i = 0; i < 10; ++i) out += (i ? (i == 5 ? "  " : " ") : "") + f.draw("0123456789ABCDEF", 4);
            return out;
        }},
        {"bech32 address", [](Fresh& f) { return "pay to bc1q" + f.draw("qpzry9x8gf2tvdw0s3jn54khce6mua7l", 38); }},
        {"github commit link", [](Fresh& f) { return "fixed in https://github.com/acme/app/commit/" + f.hex(40); }},
        {"aws arn", [](Fresh& f) { return "arn:aws:iam::" + f.draw("0123456789", 12) + ":role/" + f.word(); }},
        {"gerrit change id", [](Fresh& f) { return "Change-Id: I" + f.hex(40); }},
        {"nix store path", [](Fresh& f) { return "/nix/store/" + f.draw("0123456789abcdfghijklmnpqrsvwxyz", 32) + "-openssl-3.0.13"; }},
        {"project link with uuid", [](Fresh& f) { return "https://app.example.com/projects/" + f.uuid() + "/settings"; }},
        {"status link", [](Fresh& f) { return "https://x.com/acme/status/1" + f.draw("0123456789", 18); }},
        {"short maps link", [](Fresh& f) { return "https://maps.app.goo.gl/" + f.b(17); }},
        {"password policy prose", [](Fresh&) { return std::string("The password must be at least 12 characters long."); }},
        {"token expiry prose", [](Fresh&) { return std::string("Your access token expires in 30 days; rotate it from the settings page."); }},
    };
}

inline std::uint64_t run_seed() {
    if (const char* given = std::getenv("TALIX_SAMPLE_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

struct OrdinarySample {
    std::string kind;
    std::string text;
};

// One run's samples: `per_kind` of every credential kind and of every
// ordinary kind, drawn from `seed`.
struct FreshSet {
    std::uint64_t seed = 0;
    std::vector<Sample> secrets;
    std::vector<OrdinarySample> ordinary;
};

inline FreshSet fresh_set(std::uint64_t seed, int per_kind = 3) {
    FreshSet set;
    set.seed = seed;
    Fresh f{std::mt19937_64(seed)};
    for (const auto& [kind, make] : secret_makers())
        for (int i = 0; i < per_kind; ++i) set.secrets.push_back(make(f));
    for (const auto& [kind, make] : ordinary_makers())
        for (int i = 0; i < per_kind; ++i) set.ordinary.push_back({kind, make(f)});
    return set;
}

// Whether `shown` holds `secret` in clear: whole, or cut at the end of a
// shortened copy (a title or an excerpt) while at least 8 of its
// characters are still there.
inline bool shows_secret(std::string_view shown, std::string_view secret) {
    if (shown.find(secret) != std::string_view::npos) return true;
    for (std::size_t k = std::min(secret.size(), shown.size()); k >= 8; --k)
        if (shown.ends_with(secret.substr(0, k))) return true;
    return false;
}

// What one derived store did with a run's samples: the credentials it kept
// in clear and the ordinary texts it did not give back as they were.
struct StoreTally {
    explicit StoreTally(std::string name) : store(std::move(name)) {}

    std::string store;
    std::size_t secrets = 0;
    std::size_t ordinary = 0;
    std::vector<std::string> kept;
    std::vector<std::string> changed;

    void secret(const Sample& sample, std::string_view shown) {
        ++secrets;
        if (shows_secret(shown, sample.secret)) kept.push_back(sample.kind + ": " + std::string(shown));
    }
    // `expected` is the sample as this store shows text it leaves alone.
    void plain(const OrdinarySample& sample, std::string_view expected, std::string_view shown) {
        ++ordinary;
        if (shown != expected)
            changed.push_back(sample.kind + ": " + std::string(expected) + "\n    became: " + std::string(shown));
    }
    // At most 3 in 100 credentials in clear and no ordinary text changed.
    bool within_target() const { return kept.size() * 100 <= secrets * 3 && changed.empty(); }
    // The counts alone: for a set that must stay unread by whoever mends the
    // rules, so which of its rows slipped through is never shown.
    std::string counts() const {
        return store + ": " + std::to_string(kept.size()) + " of " + std::to_string(secrets) +
               " credentials kept in clear, " + std::to_string(changed.size()) + " of " + std::to_string(ordinary) +
               " ordinary texts changed";
    }
    std::string report() const {
        std::string out = counts();
        for (const auto& k : kept) out += "\n  kept " + k;
        for (const auto& c : changed) out += "\n  changed " + c;
        return out;
    }
};

}  // namespace talix::test::fresh_samples
