#include "common/credential_shapes.h"

#include "crypto/sha256.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talix::credential_shapes {

namespace {

// The patterns are matched byte by byte (Latin-1), so invalid UTF-8 cannot
// stop a match and every position is a valid place to resume. They are
// therefore written in ASCII only: white space is the ASCII set, `\b` is
// RE2's ASCII word boundary (right for these ASCII-only tokens), and a
// non-ASCII byte counts as an ordinary non-token character.
// The rules that find a bare run start at a word boundary, like the vendor
// rules, so that at one place the first row of the table wins (a vendor's
// longer shape before a bare run, a near-miss before the broad rules). A
// near-miss must end where its token ends: the character after it is kept
// and is where the search resumes.
#define TALIX_RUN_START R"(()\b)"
#define TALIX_RUN_END "($|[^A-Za-z0-9+/_-])"

// The words that name a credential, as the last part of a longer name
// ("DB_PASSWORD", "spring.datasource.password", "x-api-key") or after a
// qualifying word joined by a space, "-", "_" or nothing ("API key",
// "clientSecret", "auth_token"). "_" is a word character, so a boundary
// alone would miss the longer names.
#define TALIX_NAME_CHAIN R"(\b(?:[a-z0-9]{0,40}[_.-]){0,6})"
#define TALIX_STRONG_WORD                                                                                    \
    R"((?:(?:api|access|secret|private|client|auth|refresh|session|signing|encryption|master|app|bot|deploy|)" \
    R"(webhook|license|consumer|oauth|id|bearer|personal[ _-]?access|service[ _-]?account)[ _-]?)"          \
    R"((?:key|token|secret)|(?:client[_-]?)?key[_-]?data|token|secret|password|passphrase|passcode|passwd|)" \
    R"([a-z0-9]{0,12}(?:password|passwd)|pass|pwd|credentials?|creds|bearer))"
#define TALIX_WEAK_WORD R"((?:key|auth))"
#define TALIX_ASSIGN R"(["']?[\t ]*(?:=>|:=|[:=])[\t ]*["']?)"
// Not starting with "-", so "private_key: -----BEGIN ..." is left to the
// key block's rule, which replaces the body between its armour lines.
#define TALIX_ASSIGNED_VALUE R"([^\t-\r "'`,;&}\[<>-][^\t-\r "'`,;&}\[<>]{5,512})"
#define TALIX_TOLD R"([\t ]+(?:is|was|are)(?:[\t ]+(?:now|still|set[\t ]+to|changed[\t ]+to))?[\t ]*:?[\t ]+["'`]?)"
#define TALIX_TOLD_VALUE R"([^\t-\r "'`,;\[<][^\t-\r "'`,;<]{1,510}[^\t-\r "'`,;.:)<])"
// A command line's words before a flag, on one line and within one command.
#define TALIX_SAME_COMMAND R"([^\n|;&]{0,200}?[\t ])"
// A name that says credential, in a looser sense than the assignment rule's
// (any part of a longer name: "secret_key_base", "HEC_TOKEN", "hapikey"),
// so its value must look like one (ShapeCheck::credential_value).
#define TALIX_LOOSE_NAME                                                                                     \
    R"((?i)(\b[a-z0-9_.-]{0,40}(?:key|token|secret|passw(?:or)?d|pwd|pass|auth|credentials?|creds|sig|)"       \
    R"(signature|salt|hmac|pat|session|cookie)(?:[_.-]?[a-z0-9]{0,12})["']?[\t ]*(?:=>|:=|[:=])[\t ]*["'`]?))"
// Shorthand for a keep row's end: the token ends there.


constexpr auto SHAPES = std::to_array<CredentialShape>({
    // PEM blocks and the armoured PGP secret key ("... PRIVATE KEY BLOCK").
    {"private_key_block",
     R"((-----BEGIN[A-Z0-9 ]{0,40} PRIVATE KEY(?: BLOCK)?-----)(?:[^-]|-[^-])+(-----END[A-Z0-9 ]{0,40} PRIVATE KEY(?: BLOCK)?-----)?)", ShapeCheck::none, ShapeAction::redact, "-----BEGIN"},
    // Key files whose armour is not a PEM private key's: an OpenVPN static
    // or tls-crypt key, an SSH2 (RFC 4716) private key with its header
    // lines kept, a minisign secret key, a Tor onion service's key (as
    // ADD_ONION takes it, or its key file in base64), the private parts of
    // an RSA key in .NET's XML and of a JWK.
    {"openvpn_key_block",
     R"((-----BEGIN OpenVPN [A-Za-z0-9 -]{1,40}-----)(?:[^-]|-[^-])+(-----END OpenVPN [A-Za-z0-9 -]{1,40}-----)?)", ShapeCheck::none, ShapeAction::redact, "-----BEGIN OpenVPN"},
    {"ssh2_private_key_block",
     R"((---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----(?:\r?\n[A-Za-z-]{1,40}:[^\r\n]{0,200})*)(?:[^-]|-[^-])+(---- END SSH2 ENCRYPTED PRIVATE KEY ----)?)", ShapeCheck::none, ShapeAction::redact, "---- BEGIN SSH2"},
    {"minisign_secret_key",
     R"((untrusted comment:[^\r\n]{0,120}secret key[^\r\n]{0,80}\r?\n)[A-Za-z0-9+/]{40,}={0,2}())", ShapeCheck::none, ShapeAction::redact, "untrusted comment:"},
    {"onion_service_key", R"((\bED25519-V3:)[A-Za-z0-9+/]{86}={0,2}())"},
    {"onion_service_key_file", R"(()\bPT0gZWQyNTUxOXYxLXNlY3JldDogdHlwZTAgPT0[A-Za-z0-9+/]*={0,2}())"},
    {"xml_private_key_part",
     R"((<(?:D|P|Q|DP|DQ|InverseQ)>)[A-Za-z0-9+/=\t\r\n ]{16,}(</(?:D|P|Q|DP|DQ|InverseQ)>))"},
    {"jwk_private_member", R"re(("(?:d|p|q|dp|dq|qi|k)"[\t ]*:[\t ]*")[A-Za-z0-9_-]{20,}={0,2}("))re",
     ShapeCheck::secretish},
    // Wallet keys by their encodings: a WIF private key and an extended
    // private key (Base58Check), a Nostr secret key (bech32), a key file's
    // JSON array of its bytes.
    {"wif_private_key", TALIX_RUN_START R"([59KLc][1-9A-HJ-NP-Za-km-z]{50,51})" TALIX_RUN_END, ShapeCheck::wif},
    // In an output descriptor the key's derivation path follows it ("/84h/...").
    {"extended_private_key", TALIX_RUN_START R"([xtyzuvYZUV]prv[1-9A-HJ-NP-Za-km-z]{100,112})" R"((/[0-9]|$|[^A-Za-z0-9+/_-]))",
     ShapeCheck::base58check},
    {"nostr_secret_key", TALIX_RUN_START R"(nsec1[02-9ac-hj-np-z]{58})" TALIX_RUN_END, ShapeCheck::bech32},
    {"byte_array_key", R"((\[)[\t-\r ]*(?:[0-9]{1,3}[\t-\r ]*,[\t-\r ]*){31,63}[0-9]{1,3}[\t-\r ]*(\]))",
     ShapeCheck::byte_values},
    // The base64 of "openssh-key-v1", the body of an OpenSSH key without its
    // armour lines, with the base64 lines that follow it.
    {"openssh_key_body", R"(()b3BlbnNzaC1rZXktdjE[A-Za-z0-9+/=]*(?:\r?\n[A-Za-z0-9+/=]{16,})*())"},
    // Key files of other tools: a PuTTY key's private lines and its MAC, an
    // htpasswd line's hash (the user name is kept), a .netrc entry's password
    // (on one line or over several), a PHP configuration's secret constant.
    {"putty_private_lines", R"((Private-Lines:[\t ]*[0-9]{1,4}\r?\n)[A-Za-z0-9+/=]+(?:\r?\n[A-Za-z0-9+/=]+)*())"},
    {"putty_private_mac", R"((Private-MAC:[\t ]*)[0-9a-fA-F]{40,128}())"},
    {"htpasswd_hash", R"((\b[A-Za-z0-9._-]{1,64}:)\$(?:apr1|2[abxy]|1|5|6|y|argon2id?)\$[./A-Za-z0-9$=,+-]{16,}())"},
    {"netrc_password",
     R"((?i)(\b(?:machine[\t-\r ]+[^\t-\r ]+|default)(?:[\t-\r ]+(?:login|account|port)[\t-\r ]+[^\t-\r ]+){0,3}[\t-\r ]+password[\t-\r ]+)[^\t-\r ]+())"},
    // A .netrc entry's password on a line of its own, as an entry over
    // several lines gives it (and as a line-by-line screen sees it).
    {"netrc_password_line", R"((?i)((?:^|\n)[\t ]*password[\t ]+)[^\t-\r ]{1,512}([\t ]*(?:\r?\n|$)))",
     ShapeCheck::secretish},
    {"php_secret_constant",
     R"((?i)(\bdefine\([\t ]*["'][A-Za-z0-9_]*(?:password|secret|key|salt|token)["'][\t ]*,[\t ]*["'])[^"'\t-\r]{4,}(["']))"},
    // What only looks like a secret and is none: public by design, or
    // an identifier whose make-up is random. Each is claimed whole here, so
    // no broader rule below sees a part of it.
    // Crypto payment addresses: a legacy Bitcoin address (its Base58Check
    // checksum holds), a SegWit one, an Ethereum one (0x and 40 hex; the
    // mixed case of a checksummed one is its EIP-55 checksum).
    {"keep_bitcoin_address", TALIX_RUN_START R"([13][1-9A-HJ-NP-Za-km-z]{25,34})" TALIX_RUN_END, ShapeCheck::base58check,
     ShapeAction::keep},
    {"keep_segwit_address", TALIX_RUN_START R"((?:bc|tb|ltc)1[02-9ac-hj-np-z]{11,71})" TALIX_RUN_END, ShapeCheck::none,
     ShapeAction::keep},
    {"keep_ethereum_address", TALIX_RUN_START R"(0x[0-9a-fA-F]{40})" TALIX_RUN_END, ShapeCheck::none,
     ShapeAction::keep},
    // Fingerprints and checksums: an SSH host key's ("SHA256:..."), a Go
    // module's ("h1:..." of go.sum), a content id of IPFS (v0 "Qm...", v1
    // "bafy...").
    {"keep_ssh_fingerprint", R"(()\b(?:SHA256:[A-Za-z0-9+/]{43}=?|MD5(?::[0-9a-f]{2}){16})())", ShapeCheck::none,
     ShapeAction::keep},
    {"keep_go_sum_hash", R"(()\bh1:[A-Za-z0-9+/]{43}=())", ShapeCheck::none, ShapeAction::keep},
    {"keep_ipfs_cid", TALIX_RUN_START R"((?:Qm[1-9A-HJ-NP-Za-km-z]{44}|baf[a-z2-7]{50,60}))" TALIX_RUN_END,
     ShapeCheck::none, ShapeAction::keep},
    // A value a tool keeps encrypted in the file (SOPS: "ENC[AES256_GCM,
    // data:...,iv:...,tag:...,type:str]"): ciphertext, whatever name it is
    // under.
    {"keep_sops_value",
     R"(()\bENC\[[A-Z0-9_]{2,32},data:[A-Za-z0-9+/=]*,iv:[A-Za-z0-9+/=]*,tag:[A-Za-z0-9+/=]*,type:[a-z]{1,16}\]())",
     ShapeCheck::none, ShapeAction::keep},
    // A content security policy's quoted nonce or hash source, which every
    // page it serves carries.
    {"keep_csp_source", R"(()'(?:nonce|sha256|sha384|sha512)-[A-Za-z0-9+/_-]{8,}={0,2}'())", ShapeCheck::none,
     ShapeAction::keep},
    // An image, font or media file inlined as a data: URI.
    {"keep_data_uri",
     R"((?i)()\bdata:(?:(?:image|font|audio|video)/[a-z0-9.+-]{1,64}|application/(?:font-woff2?|x-font-[a-z0-9]{1,16}|vnd\.ms-fontobject|pdf))(?:;[a-z0-9-]{1,32}=[^;,\s]{0,64}){0,4};base64,[A-Za-z0-9+/]*={0,2}())",
     ShapeCheck::none, ShapeAction::keep},
    // A mail header's encoded word ("=?UTF-8?B?...?=").
    {"keep_encoded_word", R"(()=\?[A-Za-z0-9_.-]{1,40}\?[BbQq]\?[^?\s]{0,1000}\?=())", ShapeCheck::none,
     ShapeAction::keep, "=?"},
    // Addresses meant to be shared: documents, files, boards, playlists,
    // channels. A password inside such an address is found first (the URL
    // rule below stands before it at the same place).
    {"keep_share_link",
     R"((?i)()\bhttps?://(?:(?:docs|drive|sheets|slides|forms|calendar|photos)\.google\.com|(?:www\.)?notion\.(?:so|site)|[a-z0-9-]{1,63}\.notion\.site|open\.spotify\.com|(?:www\.)?miro\.com|(?:www\.)?figma\.com|(?:www\.|m\.|music\.)?youtube\.com|youtu\.be|(?:www\.)?loom\.com/share|(?:www\.)?canva\.com/design|(?:www\.)?dropbox\.com/(?:scl|s|sh))/[^\s"'<>`\\\])]{0,1000}())",
     ShapeCheck::none, ShapeAction::keep},
    // A YouTube channel id ("UC" and 22 URL-safe characters).
    {"keep_youtube_channel_id", TALIX_RUN_START R"(UC[A-Za-z0-9_-]{21}[AQgw])" TALIX_RUN_END, ShapeCheck::none,
     ShapeAction::keep},
    // Object ids of payment and model APIs, and a publishable key, which a
    // web page carries by design. A PaymentIntent's client secret ("..._secret_
    // ...") is no id and is left to the rules below.
    {"keep_object_id",
     TALIX_RUN_START
     R"((?:pk_(?:live|test)_|(?:pi|ch|py|re|in|ii|il|price|prod|cus|sub|si|pm|src|tok|txn|po|tr|evt|seti|acct|ba|card|cs_(?:live|test)|file|link|plink|promo|cn|dp|du|ic|iv|or|pr|qt|sched|txi|we|bt|msg|toolu|srvtoolu|req|run|call|asst|thread|batch|resp|chatcmpl|ftjob|vs|cmpl|user|usr|org|team|prj|proj|project|srv|dpl|img|doc|ws|env|cust|ord|order|item|sku|node|pod|job|task|build)[_-])[A-Za-z0-9]{8,255})" TALIX_RUN_END,
     ShapeCheck::none, ShapeAction::keep},
    // A storage service's request ids, sent in every reply's headers.
    {"keep_amz_request_id",
     R"((?i)()\bx-amz-(?:id-2|request-id|cf-id)["']?[\t ]*[:=][\t ]*["']?[A-Za-z0-9+/=_-]{1,256}())",
     ShapeCheck::none, ShapeAction::keep},
    // The key id and secret the AWS documentation prints in its examples.
    {"keep_aws_example_key",
     TALIX_RUN_START R"((?:(?:AKIA|ASIA)[A-Z0-9]{9}EXAMPLE|[A-Za-z0-9/+]{30}EXAMPLEKEY))" TALIX_RUN_END,
     ShapeCheck::none, ShapeAction::keep},
    // A public key given under its name (a WireGuard peer's "PublicKey =").
    {"keep_public_key_value",
     R"((?i)()\bpublic[_ -]?key["']?[\t ]*[:=][\t ]*["']?[A-Za-z0-9+/]{32,1000}={0,2}())", ShapeCheck::none,
     ShapeAction::keep},
    // Public by design: a JWK's public members, a CAPTCHA's site key under
    // its name, a map SDK's public token.
    {"keep_jwk_public_member", R"re(()"(?:n|e|x|y)"[\t ]*:[\t ]*"[A-Za-z0-9_-]{1,1000}"())re", ShapeCheck::none,
     ShapeAction::keep, "\"n\"|\"e\"|\"x\"|\"y\""},
    {"keep_site_key",
     R"((?i)()\b(?:data-)?(?:[a-z0-9]{1,20}[_-])?site[_-]?key["']?[\t ]*[:=][\t ]*["']?[A-Za-z0-9_-]{20,64}())",
     ShapeCheck::none, ShapeAction::keep},
    {"keep_map_public_token", TALIX_RUN_START R"(pk\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})" TALIX_RUN_END,
     ShapeCheck::none, ShapeAction::keep},
    // Incoming webhooks: whoever holds the address can post. The path after
    // the fixed part is the secret; the host is kept so the text still says
    // what it was.
    {"slack_webhook",
     R"((?i)(\bhttps?://hooks\.slack\.com/(?:services|workflows|triggers)/)[A-Za-z0-9_/-]{20,}())"},
    {"discord_webhook",
     R"((?i)(\bhttps?://(?:(?:ptb|canary)\.)?discord(?:app)?\.com/api/(?:v[0-9]{1,2}/)?webhooks/[0-9]{17,20}/)[A-Za-z0-9_-]{60,}())"},
    // Any other hook address: a path after a hook word ("/hooks/",
    // "/webhookb2/", "/build_hooks/", ".../with/key/"), or any path on a
    // host named for hooks, when a segment of it is random.
    {"webhook_path",
     R"((?i)(\bhttps?://[a-z0-9.-]{1,253}(?::[0-9]{1,5})?(?:/[^\t-\r /?#"'<>]{1,100}){0,8}?/(?:hooks?|webhooks?|webhookb2|build_hooks|deploy_hooks|incoming|key)/)[^\t-\r ?#"'<>]{6,600}())",
     ShapeCheck::hook_path},
    {"webhook_host",
     R"((?i)(\bhttps?://(?:[a-z0-9-]{1,63}\.){0,4}(?:hooks?|webhooks?|maker)\.(?:[a-z0-9-]{1,63}\.){0,4}[a-z]{2,24}(?::[0-9]{1,5})?/)[^\t-\r ?#"'<>]{6,600}())",
     ShapeCheck::hook_path},
    // The user part may be empty ("redis://:secret@host"); a password
    // pasted unescaped may hold a "#", which the "@" after it shows is
    // no fragment.
    {"url_password", R"((?i)(\b[a-z][a-z0-9+.-]{1,15}://[^\t-\r /?#@:]{0,256}:)[^\t-\r /?@]{1,256}(@))",
     ShapeCheck::not_template, ShapeAction::redact, "://"},
    // A key or token given as an address's query parameter ("?hapikey=",
    // "&access_token="), when its value looks like one.
    {"url_secret_parameter",
     R"((?i)([?&;](?:[a-z]{0,12}api[_-]?key|access[_-]?token|auth[_-]?token|token|key|auth|secret|client[_-]?secret|password|passwd|pwd)=)[^\t-\r "'&#<>;]{8,512}())",
     ShapeCheck::credential_value},
    // Signed URLs: whoever holds the address has the access it signs.
    {"signed_url_signature",
     R"((?i)([?&;](?:x-amz-signature|x-amz-security-token|x-goog-signature|x-goog-credential|x-signature|sig|signature|sv_sig)=)[^\t-\r "'&#<>]{8,}())"},
    {"aws_access_key_id", R"(()\b(?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|APKA)[A-Z0-9]{16}\b())"},
    {"aws_secret_labelled",
     R"((?i)(\baws_?(?:secret_?access_?key|secret_?key|session_?token)["']?[\t ]*[:=][\t ]*["']?)[A-Za-z0-9/+=]{16,1000}())",
     ShapeCheck::not_example_key},
    {"azure_account_key", R"((?i)(\b(?:AccountKey|SharedAccessKey)[\t ]*=[\t ]*)[A-Za-z0-9+/]{16,}={0,2}())"},
    {"azure_ad_client_secret", R"(()\b[A-Za-z0-9_~.]{3}[0-9]Q~[A-Za-z0-9_~.-]{31,34}())"},
    {"github_pat", R"(()\bgithub_pat_[A-Za-z0-9_]{22,}())"},
    {"github_token", R"(()\bgh[pousr]_[A-Za-z0-9]{30,}())"},
    // Personal, pipeline trigger, deploy, runner, OAuth application and
    // other GitLab tokens, and the runner registration token.
    {"gitlab_token",
     R"(()\b(?:gl(?:pat|ptt|dt|rt|soat|cbt|ft|imt|agent|oas|ffct|wt)-[A-Za-z0-9_-]{20,}|GR1348941[A-Za-z0-9_-]{20,})())"},
    {"stripe_key", R"(()\b(?:(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}|whsec_[A-Za-z0-9]{24,})())"},
    {"slack_token", R"(()\b(?:xox[abposre]|xapp)-[A-Za-z0-9-]{10,}())"},
    {"google_api_key", R"(()\bAIza[0-9A-Za-z_-]{30,}())"},
    // OAuth access and refresh tokens and client secrets of Google's sign-in.
    {"google_oauth_access_token", R"(()\bya29\.[0-9A-Za-z_-]{30,}())"},
    {"google_oauth_refresh_token", R"(()\b1//0[0-9A-Za-z_-]{40,}())"},
    {"google_oauth_client_secret", R"(()\bGOCSPX-[0-9A-Za-z_-]{28}())"},
    // Personal, service, CLI, service-account and SCIM/audit tokens; a
    // service token may carry its environment's name as a dotted part.
    {"doppler_token", R"(()\bdp\.(?:pt|st|ct|sa|scim|audit)\.[A-Za-z0-9._-]{40,}())"},
    // Internal integration tokens, old and new.
    {"notion_token", R"(()\b(?:secret_[A-Za-z0-9]{43}|ntn_[0-9]{11}[A-Za-z0-9]{35})\b())"},
    {"hugging_face_token", R"(()\b(?:hf_[A-Za-z0-9]{30,}|api_org_[A-Za-z]{34})())"},
    {"npm_token", R"(()\bnpm_[A-Za-z0-9]{36,}())"},
    {"pypi_token", R"(()\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}())"},
    {"openai_key", R"(()\bsk-[A-Za-z0-9_-]{16,}())"},
    {"xai_key", R"(()\bxai-[A-Za-z0-9]{40,}())"},
    {"perplexity_key", R"(()\bpplx-[A-Za-z0-9]{40,}())"},
    {"replicate_token", R"(()\br8_[A-Za-z0-9]{30,}())"},
    {"elevenlabs_key", R"(()\bsk_[0-9a-f]{48}\b())"},
    {"sendgrid_key", R"(()\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43,}())"},
    {"twilio_api_key", R"(()\bSK[0-9a-fA-F]{32}\b())"},
    {"shopify_token", R"(()\bshp(?:at|ss|ca|pa)_[0-9a-fA-F]{32}\b())"},
    {"digitalocean_token", R"(()\bdo[opr]_v1_[0-9a-f]{64}\b())"},
    {"databricks_token", R"(()\bdapi[0-9a-f]{32}(?:-[0-9])?\b())"},
    {"mailgun_key", R"(()\bkey-[0-9a-f]{32}\b())"},
    {"mailchimp_key", R"(()\b[0-9a-f]{32}-us[0-9]{1,2}\b())"},
    {"postman_key", R"(()\bPMAK-[0-9a-f]{24}-[0-9a-f]{34}\b())"},
    // Atlassian API tokens and Bitbucket app passwords.
    {"atlassian_token", R"(()\b(?:ATATT3[A-Za-z0-9_=-]{50,}|ATBB[A-Za-z0-9_=.-]{28,})())"},
    {"groq_key", R"(()\bgsk_[A-Za-z0-9]{48,}())"},
    {"linear_key", R"(()\blin_api_[A-Za-z0-9]{40}\b())"},
    {"square_token", R"(()\b(?:sq0(?:atp|csp)-[A-Za-z0-9_-]{22,}|EAAA[A-Za-z0-9_-]{60,})())"},
    {"facebook_access_token", R"(()\bEAA[A-Z][A-Za-z0-9]{90,}())"},
    {"firebase_cloud_messaging_key", R"(()\bAAAA[A-Za-z0-9_-]{7}:APA91b[A-Za-z0-9_-]{100,}())"},
    {"twitter_bearer_token", R"(()\bA{21}[A-Za-z0-9%]{30,}())"},
    // The bot's numeric id, a colon and the secret, which always begins "AA".
    // Also inside the API's addresses ("/bot<token>/sendMessage").
    {"telegram_bot_token", R"((\b(?:bot)?)[0-9]{8,10}:AA[A-Za-z0-9_-]{33}())"},
    {"discord_bot_token", R"(()\b[MNO][A-Za-z0-9_-]{23,25}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,38}())",
     ShapeCheck::has_digit},
    {"age_secret_key", R"(()\bAGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}\b())"},
    // Secrets managers and vaults.
    {"vault_token", R"(()\bhv[sb]\.[A-Za-z0-9_-]{24,}())"},
    {"vault_legacy_token", R"(()\bs\.[A-Za-z0-9]{24}\b())", ShapeCheck::has_digit},
    {"one_password_token",
     R"(()\b(?:ops_eyJ[A-Za-z0-9+/]{100,}={0,3}|A3-[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}\b)())"},
    {"infisical_token", R"(()\bst\.[0-9a-f-]{36}\.[0-9a-f]{32}\.[0-9a-f]{32}\b())"},
    {"planetscale_token", R"(()\bpscale_(?:pw|tkn|oauth)_[A-Za-z0-9_=.-]{32,64}())"},
    // Observability services.
    {"grafana_token", R"(()\b(?:gl(?:sa|c)_[A-Za-z0-9+/_=]{32,}|eyJrIjoi[A-Za-z0-9+/=]{40,})())"},
    {"sentry_token", R"(()\bsntry[su]_[A-Za-z0-9+/=_]{40,}())"},
    {"dynatrace_token", R"(()\bdt0c01\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{64}())"},
    {"new_relic_key", R"(()\bNR(?:AK|II|JS|AA)-[A-Za-z0-9-]{19,40}())"},
    {"langsmith_key", R"(()\blsv2_(?:pt|sk)_[0-9a-f]{32}_[0-9a-f]{10}\b())"},
    // Container registries, package hosts and build services.
    {"docker_hub_token", R"(()\bdckr_(?:pat|oat)_[A-Za-z0-9_-]{20,}())"},
    {"artifactory_token", R"(()\b(?:AKCp[A-Za-z0-9]{69}|cmVmdGtu[A-Za-z0-9]{56})\b())"},
    {"nuget_key", R"(()\boy2[a-z0-9]{43}\b())"},
    {"rubygems_key", R"(()\brubygems_[0-9a-f]{48}\b())"},
    {"pulumi_token", R"(()\bpul-[0-9a-f]{40}\b())"},
    {"sonarqube_token", R"(()\bsq[upa]_[0-9a-f]{40}\b())"},
    {"buildkite_token", R"(()\bbkua_[0-9a-f]{40}\b())"},
    {"circleci_token", R"(()\bCCIPAT_[A-Za-z0-9]{22}_[0-9a-f]{40}\b())"},
    {"terraform_cloud_token", R"(()\b[A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=-]{60,70}())"},
    {"octopus_deploy_key", R"(()\bAPI-[A-Z0-9]{26}\b())", ShapeCheck::has_digit},
    // Platform hosts and cloud services.
    {"supabase_key", R"(()\b(?:sbp_[0-9a-f]{40}\b|sb_secret_[A-Za-z0-9_-]{24,})())"},
    {"fly_token", R"(()\bf[om][12][ar]?_[A-Za-z0-9_+/=-]{40,}())"},
    {"heroku_key",
     R"(()\bHRKU-(?:AA[A-Za-z0-9_-]{58}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)())"},
    // Azure DevOps personal access tokens: the new form carries "AZDO" at a
    // fixed place; the old one is 52 of a small alphabet and is told by the
    // word before it.
    {"azure_devops_pat", R"(()\b[A-Za-z0-9]{76}AZDO[A-Za-z0-9]{4}\b())"},
    {"azure_devops_pat_told",
     R"((?i)(\b(?:pat|personal[ _-]access[ _-]token|azure[ _-]?devops|devops|ado)[^\n]{0,60}?)\b[a-z2-7]{52}\b())"},
    {"alibaba_access_key", R"(()\bLTAI[A-Za-z0-9]{20}\b())"},
    {"cloudflare_origin_ca_key", R"(()\bv1\.0-[0-9a-f]{24}-[0-9a-f]{146}\b())"},
    {"yandex_key", R"(()\b(?:AQVN[A-Za-z0-9_-]{35,38}|t1\.[A-Za-z0-9_-]+={0,2}\.[A-Za-z0-9_-]{86}={0,2})())"},
    {"yandex_cloud_key", R"(()\bYC[A-Za-z0-9_-]{38}\b())", ShapeCheck::has_digit},
    {"tailscale_key", R"(()\btskey-(?:auth|api|client|scim|webhook)-[A-Za-z0-9]{6,}-[A-Za-z0-9]{20,}())"},
    {"salesforce_access_token", R"(()\b00D[A-Za-z0-9]{12,15}![A-Za-z0-9._]{80,}())"},
    // Other services' keys whose bodies a broader rule would not know (hex,
    // fixed lengths, no separator).
    {"dropbox_token", R"(()\bsl\.[A-Za-z0-9._=-]{130,}())"},
    {"airtable_token", R"(()\bpat[A-Za-z0-9]{14}\.[0-9a-f]{64}\b())"},
    {"mapbox_secret_token", R"(()\b(?:sk|tk)\.eyJ[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}())"},
    {"contentful_token", R"(()\bCFPAT-[A-Za-z0-9_-]{43}())"},
    {"flutterwave_key", R"(()\bFLWSECK(?:_TEST)?-[a-hA-H0-9]{12,32}(?:-X)?())"},
    {"easypost_key", R"(()\bEZ[AT]K[A-Za-z0-9]{54}())"},
    {"brevo_key", R"(()\bxkeysib-[0-9a-f]{64}-[A-Za-z0-9]{16}())"},
    {"shippo_token", R"(()\bshippo_(?:live|test)_[0-9a-fA-F]{40}\b())"},
    {"intra42_secret", R"(()\bs-s4t2(?:ud|af)-[0-9a-f]{64}\b())"},
    {"hubspot_token", R"(()\bpat-(?:na|eu)[0-9]-[0-9a-f-]{36}\b())"},
    {"asana_token", R"(()\b[0-9]/[0-9]{10,20}(?:/[0-9]{10,20})?:[A-Za-z0-9]{32}\b())"},
    {"resend_key", R"(()\bre_[A-Za-z0-9]{8}_[A-Za-z0-9]{24}\b())"},
    {"figma_token", R"(()\bfig[dou]_[A-Za-z0-9_-]{40,128}())"},
    {"lob_key", R"(()\b(?:live|test)_[0-9a-f]{35}\b())"},
    {"jwt", R"(()\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}())"},
    // "Basic" credentials are base64 of "user:password".
    {"basic_authorization", R"((?i)(\bauthorization["']?[\t ]*:[\t ]*["']?basic[\t ]+)[A-Za-z0-9+/]{8,}={0,2}())"},
    // The header as a proxy's directive gives it: its name, then its quoted
    // value ("proxy_set_header Authorization "Basic ..."").
    {"authorization_directive",
     R"((?i)(\b(?:proxy-)?authorization["']?[\t ]+["'](?:basic|bearer|token)[\t ]+)[A-Za-z0-9._~+/=-]{8,128}(["']))",
     ShapeCheck::credential_value},
    // With or without white space after the word ("Bearer<token>" glued).
    {"bearer_token", R"((?i)(\bbearer[\t ]*)[A-Za-z0-9._~+/-]{16,1000}={0,3}())", ShapeCheck::has_digit},
    // A .NET setting named as a password ("<add key="SmtpPassword" value="...">"),
    // before the assignment rows, which would take its "key=" first.
    {"xml_password_setting",
     R"((?i)(\bkey="[^"\n]{0,64}(?:password|passwd|secret|token|apikey|api[_-]key)[^"\n]{0,64}"[\t ]+value=")[^"$\n]{4,512}("))",
     ShapeCheck::told_secret_word},
    // A name that says the value is a credential, then ":", "=" or "=>",
    // then a value; one already replaced ("[...") is left alone.
    {"credential_assignment", "(?i)(" TALIX_NAME_CHAIN TALIX_STRONG_WORD TALIX_ASSIGN ")" TALIX_ASSIGNED_VALUE "()",
     ShapeCheck::not_describing_word},
    // "key" and "auth" name many things that are no secret ("sort key:
    // name"), so their value must look like one.
    {"credential_assignment_common_word",
     "(?i)(" TALIX_NAME_CHAIN TALIX_WEAK_WORD TALIX_ASSIGN ")" TALIX_ASSIGNED_VALUE "()", ShapeCheck::secretish},
    // A 64-digit hex secret (webhook secrets, HMAC and API keys) named as one
    // by a word just before it: "the token is <hex>", "secret for it: <hex>".
    // Without such a word the same digits are a SHA-256 (a commit, a file's
    // digest) and stay. The words between are short connecting ones, or any
    // three words closed by ":" or "=", so nothing else is kept in between.
    // After the assignment rule, which takes "token: <value>" whole first.
    {"hex_secret_labelled",
     R"((?i)(\b(?:[a-z0-9]+[_.-])*(?:token|secret|password|passwd|passphrase|credentials?|api[_ -]?key|(?:private|secret|access|encryption)[_ -]?key)(?:s|_[a-z0-9_]{1,24})?["']?(?:(?:[\t ]+(?:is|was|of|for|the|my|our|your|this|here|value)){0,3}[\t ]+|(?:[\t ]+[a-z]{1,12}){0,3}[\t ]*[:=][\t ]*)["']?)[0-9a-f]{64}\b())"},
    // A password told in a sentence: "my password is hunter2", "the Wi-Fi
    // password was changed to ...". The word that follows is the secret
    // unless it is one of the words that describe a password instead
    // ("the password is required"); a full stop, colon or closing bracket at
    // its end is the sentence's, not the password's.
    {"password_in_prose",
     R"((?i)(\b(?:password|passphrase|passcode|passwd|pw|pwd)[\t ]+(?:is|was|->|=>)(?:[\t ]+(?:now|still|set[\t ]+to|changed[\t ]+to))?[\t ]*:?[\t ]+["'`]?)[^\t-\r "'`,;\[][^\t-\r "'`,;]{1,254}[^\t-\r "'`,;.:)]())",
     ShapeCheck::not_describing_word},
    // The same told of what it is for ("the new password for the shared
    // mailbox is ..."), and in other languages ("das Passwort ist ...",
    // "mot de passe du routeur : ...", "la contrase\u00f1a ... es ...").
    {"password_for_phrase_told",
     R"((?i)(\b(?:password|passphrase|passcode|passwd|pw|pwd)[\t ]+(?:for|of|on|to)(?:[\t ]+[A-Za-z][A-Za-z0-9._-]{0,20}){1,4}[\t ]+(?:is|was)(?:[\t ]+(?:now|still|set[\t ]+to|changed[\t ]+to))?[\t ]*:?[\t ]+["'`]?)[^\t-\r "'`,;\[][^\t-\r "'`,;]{1,62}[^\t-\r "'`,;.:)]())",
     ShapeCheck::told_secret_word},
    {"password_in_other_language",
     R"((?i)(\b(?:passwort|kennwort|mot[\t ]+de[\t ]+passe|contrase(?:\xc3\xb1|n)a|senha|wachtwoord|lozinka|has(?:\xc5\x82|l)o)(?:[\t ]+[^\t-\r :]{1,20}){0,3}?(?:[\t ]+(?:ist|lautet|war|es|era|est|is|\xc3\xa9)[\t ]*:?|[\t ]*[:=])[\t ]+["'`]?)[^\t-\r "'`,;\[][^\t-\r "'`,;]{1,62}[^\t-\r "'`,;.:)]())",
     ShapeCheck::told_secret_word},
    // "pw" is too short a word for the assignment rows: its value must
    // look like a secret ("root pw = ...").
    {"pw_assignment", R"((?i)(\b(?:[a-z0-9]{1,20}[_ .-])?pw[\t ]*[:=][\t ]*["']?)[^\t-\r "'`,;]{4,64}())",
     ShapeCheck::secret_word},
    // Any other credential told in a sentence ("the API key is ...", "my
    // token is ...") or quoted after its name ("token 'abc...'"): the value
    // must look like one, since "the key is in the drawer" tells none.
    {"credential_in_prose",
     "(?i)(" TALIX_NAME_CHAIN "(?:" TALIX_STRONG_WORD "|" TALIX_WEAK_WORD ")" TALIX_TOLD ")" TALIX_TOLD_VALUE "()",
     ShapeCheck::secretish},
    {"credential_quoted",
     "(?i)(" TALIX_NAME_CHAIN "(?:" TALIX_STRONG_WORD "|" TALIX_WEAK_WORD R"()[\t ]+["'`])[^\t-\r "'`]{8,512}(["'`]))",
     ShapeCheck::secretish},
    // Passwords on command lines: a client's password flag, a user and
    // password given together, and the generic long flags.
    {"mysql_password_flag",
     R"((\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlsh|mariadb|mariadb-dump)\b)" TALIX_SAME_COMMAND
     R"(-p)[^\t-\r "'|;&<>$-][^\t-\r "'|;&<>]{2,255}())", ShapeCheck::none, ShapeAction::redact, "mysql|mariadb"},
    {"command_user_password",
     R"((\b(?:curl|wget|http|lftp|smbclient|ftp)\b)" TALIX_SAME_COMMAND
     R"((?:-u|--(?:[a-z]{1,12}-)?user|-U)(?:=|[\t ]*)["']?[^\t-\r "':]{1,64}:)[^\t-\r "'@]{1,256}())",
     ShapeCheck::not_reference, ShapeAction::redact, "curl|wget|http|ftp|smbclient"},
    {"sshpass_password", R"((\bsshpass\b)" TALIX_SAME_COMMAND R"(-p[\t ]*["']?)[^\t-\r "']{1,256}())", ShapeCheck::none, ShapeAction::redact, "sshpass"},
    {"redis_cli_password",
     R"((\bredis-cli\b)" TALIX_SAME_COMMAND R"((?:-a|--pass|--askpass)[\t ]+["']?)[^\t-\r "'$-][^\t-\r "']{0,255}())", ShapeCheck::none, ShapeAction::redact, "redis-cli"},
    // An LDAP tool's bind password, and ldappasswd's old and new ones, found
    // at their flags (the command named before them on the line) so that
    // each of a command's passwords is.
    {"ldap_password_flag", R"(((?:^|[\t ])-(?:w[\t ]*|[as][\t ]+)["']?)[^\t-\r "'$-][^\t-\r "']{0,255}())",
     ShapeCheck::ldap_password_flag},
    // A password a SQL statement sets ("IDENTIFIED BY '...'", "IDENTIFIED
    // WITH <plugin> BY '...'", Oracle's unquoted form).
    {"sql_identified_by",
     R"((?i)(\bidentified[\t ]+(?:with[\t ]+[a-z0-9_]{1,40}[\t ]+)?by[\t ]+(?:password[\t ]+)?["']?)[^\t-\r "';]{1,128}(["']?))",
     ShapeCheck::password_value},
    {"registry_login_password",
     R"((\b(?:docker|podman|nerdctl|buildah|skopeo|helm|oras|crane)\b[^\n|;&]{0,80}?\blogin\b)" TALIX_SAME_COMMAND
     R"((?:-p|--password)(?:=|[\t ]+)["']?)[^\t-\r "'$-][^\t-\r "']{0,255}())", ShapeCheck::none, ShapeAction::redact, "login"},
    {"oracle_user_password",
     R"((\b(?:sqlplus|sqlcl|sql|rman|expdp|impdp|sqlldr)[\t ]+(?:-[A-Za-z]+[\t ]+){0,3}["']?[A-Za-z][A-Za-z0-9_$#]{0,63}/)[^\t-\r "'@/]{1,128}(@|[\t ]|$))", ShapeCheck::none, ShapeAction::redact, "sql|rman|expdp|impdp"},
    {"password_flag",
     R"((?i)((?:^|[\t ])--?(?:[a-z]{0,16}-|store|key|src|srcstore|srckey|dest|deststore|destkey|new|old|http|proxy|db|admin|root|bind|smtp|ftp|sasl|ldap|keystore|truststore|rpc|wallet)?(?:password|passwd|passphrase|passcode|pass|pwd|passin|passout|token|api-?key|secret|client-secret|auth-token|access-token)(?:=|[\t ]+)["']?)[^\t-\r "'|;&<>$-][^\t-\r "'|;&<>]{3,255}())",
     ShapeCheck::flag_value},
    // A password flag after a user flag, in either case and glued or not
    // ("-U sa -P ...", "-u admin -p..."); a port after "-p" stays.
    {"user_then_password_flag",
     R"(((?:^|[\t ])-(?:u|U|l|-user|-username)(?:[\t ]+|=)["']?[^\t-\r "'|;&<>-][^\t-\r "'|;&<>]{0,127}["']?(?:[\t ]+[^\n|;&]{0,120}?)?[\t ]-[pP](?:[\t ]+|=)?["']?)[^\t-\r "'|;&<>$-][^\t-\r "'|;&<>]{2,255}())",
     ShapeCheck::password_value},
    // A user and password joined by "%" (the SMB tools) or "," (lftp).
    {"user_joined_password",
     R"(((?:^|[\t ])(?:-U|-u|--user(?:name)?)(?:=|[\t ]+)["']?[A-Za-z0-9._\\@-]{1,64}[%,])[^\t-\r "',]{1,256}())",
     ShapeCheck::password_value},
    // Passwords of archive tools ("7z -p...", "zip -P ...").
    {"archive_password_flag",
     R"((\b(?:7z|7za|7zz|7zr|rar|unrar)\b[^\n|;&]{0,200}?[\t ]-p)[^\t-\r "'|;&<>$-][^\t-\r "'|;&<>]{2,255}())",
     ShapeCheck::password_value, ShapeAction::redact, "7z|rar"},
    {"zip_password_flag",
     R"((\b(?:zip|unzip|zipcloak)\b[^\n|;&]{0,200}?[\t ]-P[\t ]+["']?)[^\t-\r "'|;&<>$-][^\t-\r "'|;&<>]{2,255}())",
     ShapeCheck::password_value, ShapeAction::redact, "zip"},
    // Any tool's login subcommand with a password flag ("az login ... -p",
    // "cf login ... -p", "oc login ... -p").
    {"cli_login_password",
     R"(((?:^|[\t ])login\b[^\n|;&]{0,200}?[\t ](?:-p|-P|--password|--pass)(?:=|[\t ]+)["']?)[^\t-\r "'$<-][^\t-\r "']{0,255}())",
     ShapeCheck::password_value, ShapeAction::redact, "login"},
    // Positional passwords of account commands.
    {"account_command_password",
     R"((\b(?:htpasswd(?:[\t ]+-[a-zA-Z]+)*?[\t ]+-[a-zA-Z]*b[a-zA-Z]*(?:[\t ]+-[a-zA-Z]+)*[\t ]+[^\t-\r ]+[\t ]+[^\t-\r ]+|rabbitmqctl[\t ]+(?:add_user|change_password)[\t ]+[^\t-\r ]+|net[\t ]+user[\t ]+[^\t-\r /]+)[\t ]+["']?)[^\t-\r "'/*][^\t-\r "']{2,255}())",
     ShapeCheck::password_value},
    // A user and password given to a login call ("ftp.login('user', '...')",
    // "ftp_login($conn, 'user', '...')").
    {"login_call_password",
     R"(((?:\.|\b)(?:login|ftp_login|authenticate)\([\t ]*(?:\$[A-Za-z_][A-Za-z0-9_]*[\t ]*,[\t ]*)?["'][^"'\r\n]{1,64}["'][\t ]*,[\t ]*["'])[^"'\r\n]{1,128}(["']))",
     ShapeCheck::password_value},
    {"net_use_password",
     R"((\bnet[\t ]+use[\t ]+(?:[A-Za-z]:[\t ]+|\*[\t ]+)?\\\\[^\t-\r ]+[\t ]+)[^\t-\r "'/*][^\t-\r "']{2,255}([\t ]+/user:))",
     ShapeCheck::password_value},
    // The password argument before a mail client's authentication type
    // ("SMTP.start(..., 'user', '...', :login)").
    {"auth_type_password", R"((,[\t ]*["'])[^"'\r\n]{1,128}(["'][\t ]*,[\t ]*:(?:login|plain|cram_md5)\b))",
     ShapeCheck::password_value},
    // A password fed to a command on its standard input.
    {"piped_password",
     R"((\b(?:echo|printf)(?:[\t ]+-[neE]{1,3})?(?:[\t ]+(?:'[^'\n]{0,12}'|"[^"\n]{0,12}"))??[\t ]+["']?)[^\t-\r "'|]{1,256}(["']?[\t ]*\|[\t ]*(?:sudo[\t ]+(?:-[A-Za-z]+[\t ]+)*-S|sudo[\t ]+--stdin|passwd[\t ]+--stdin|chpasswd|[a-z0-9_.-]{1,20}[\t ]+(?:[^\n|;&]{0,80}?[\t ])?--password-stdin|kinit|smbpasswd)))",
     ShapeCheck::password_value, ShapeAction::redact, "echo|printf"},
    {"here_string_password",
     R"(((?:\b(?:chpasswd|sudo[\t ]+(?:-[A-Za-z]+[\t ]+)*-S[^\n|;&<]{0,80}?|passwd[\t ]+--stdin[^\n|;&<]{0,40}?)|[\t ]--(?:password-stdin|passphrase-stdin|token-stdin|with-token)[^\n|;&<]{0,80}?)[\t ]*<<<[\t ]*["']?(?:[^\t-\r "':]{1,64}:)?)[^\t-\r "']{1,256}())",
     ShapeCheck::password_value, ShapeAction::redact, "<<<"},
    // A Windows tool's password switch ("/p:...", "/password:...").
    {"windows_password_switch",
     R"(((?:^|[\t ])/(?:p|pass|password|pwd)[:=]["']?)[^\t-\r "'|;&<>$][^\t-\r "'|;&<>]{2,127}())",
     ShapeCheck::password_value},
    // A Wi-Fi password as the word before it on a connection command gives
    // it ("nmcli dev wifi connect <ssid> password ..."), or by position
    // ("wpa_passphrase <ssid> ...").
    {"wifi_command_password",
     R"((\b(?:nmcli\b[^\n|;&]{0,80}?[\t ](?:password|wifi-sec\.psk|802-1x\.password)|wpa_passphrase[\t ]+["']?[^\t-\r "']{1,32}["']?)[\t ]+["']?)[^\t-\r "'|;&<>$-][^\t-\r "'|;&<>]{2,63}())",
     ShapeCheck::password_value},
    // A plain-text string made a SecureString ("ConvertTo-SecureString
    // '...' -AsPlainText"), the flag after it or before it.
    {"securestring_plain_text",
     R"(((?i:\bConvertTo-SecureString)[\t ]+(?:-String[\t ]+)?["'])[^"'\r\n]{1,128}(["'][\t ]+(?:-Force[\t ]+)?(?i:-AsPlainText)))",
     ShapeCheck::password_value},
    {"securestring_plain_text_flag_first",
     R"(((?i:\bConvertTo-SecureString)(?:[\t ]+-(?i:Force))?[\t ]+(?i:-AsPlainText)(?:[\t ]+-(?i:Force))?[\t ]+(?:-String[\t ]+)?["'])[^"'\r\n]{1,128}(["']))",
     ShapeCheck::password_value},
    // A password chat services take as a command ("/msg NickServ IDENTIFY
    // [account] ..."): after an account at the line's end, else the word.
    {"nickserv_account_password",
     R"((?mi)(\b(?:nickserv|ns)[\t ]+identify[\t ]+[^\t-\r ]{1,64}[\t ]+)[^\t-\r ]{1,128}([\t ]*\r?$))",
     ShapeCheck::password_value},
    {"nickserv_password", R"((?i)(\b(?:nickserv|ns)[\t ]+identify[\t ]+)[^\t-\r ]{1,128}())",
     ShapeCheck::password_value},
    // A user and password given to an HTTP client as a pair
    // ("auth=("user", "...")", "HTTPBasicAuth("user", "...")").
    {"auth_pair_password",
     R"((\b(?:auth[\t ]*=[\t ]*\(?|(?:HTTPBasicAuth|HTTPDigestAuth|HttpNtlmAuth|BasicAuth)\(|[A-Za-z_.]{0,40}(?:Credentials?|PasswordAuthentication|AuthenticationToken)[\t ]*\()[\t ]*["'][^"'\r\n]{1,40}["'][\t ]*,[\t ]*["'])[^"'\r\n]{1,64}(["']))",
     ShapeCheck::password_value},
    // A database connection's password as its third argument
    // ("new PDO('dsn', 'user', '...')", "mysqli_connect('host', 'user', '...')").
    {"connection_argument_password",
     R"((\b(?:new[\t ]+(?:PDO|mysqli)|[A-Za-z_]{0,30}(?:connect|Connect)(?:ion)?)[\t ]*\([\t ]*["'][^"'\r\n]{0,80}["'][\t ]*,[\t ]*["'][^"'\r\n]{0,40}["'][\t ]*,[\t ]*["'])[^"'\r\n]{1,64}(["']))",
     ShapeCheck::password_value},
    // Passwords in configuration forms: a .pgpass line, an XML element or
    // a .NET setting named as one, a YAML block scalar, a value split over
    // quoted parts.
    // A configuration line of a directive that names a password and its
    // value alone ("requirepass ...", "bindpw ...", "auth_pass ...", a
    // replica's "...auth ...", a user list's "user <name> ...password ..."),
    // or a password key and "=" alone on its line ("AuthPass=..."), a
    // proxy's stats login, a mail relay's password map, a PPP secrets line,
    // a login file of two lines, a Wi-Fi key, a Wi-Fi QR code, a SCRAM
    // verifier.
    {"directive_password",
     R"((?i)((?:^|\n)[\t ]*(?:(?:[a-z][a-z0-9_-]{0,30})?(?:pass|passwd|password|pw|pwd|secret|authtok)[a-z0-9_-]{0,10}|[a-z][a-z0-9_-]{0,30}auth|user[\t ]+[^\t-\r ]{1,64}[\t ]+(?:[a-z]{1,16}-)?password)[\t ]+["']?)[^\t-\r "'=:#][^\t-\r "']{2,255}(["']?[\t ]*(?:\r?\n|$)))",
     ShapeCheck::password_value},
    {"password_key_line",
     R"((?i)((?:^|\n)[\t ]*(?:[a-z][a-z0-9_-]{0,30})?(?:pass|passwd|password|pw|pwd|secret)[\t ]*=[\t ]*["']?)[^\t-\r "'=:#][^\t-\r "']{2,255}(["']?[\t ]*(?:\r?\n|$)))",
     ShapeCheck::password_value},
    {"stats_auth_password", R"(((?:^|[\t ])stats[\t ]+auth[\t ]+[^\t-\r :]{1,64}:)[^\t-\r ]{1,256}())",
     ShapeCheck::password_value},
    // A credential variable set by a directive without "=" ("SetEnv DB_PASS
    // ...", csh's "setenv", a Dockerfile's "ENV NAME value", fish's "set -x").
    {"env_directive_password",
     R"(((?:^|[\t\n ;])(?:SetEnv|setenv|ENV|set[\t ]+-[gxU]{1,3})[\t ]+(?i:[A-Za-z0-9_]{0,32}(?:pass|passwd|password|pwd|passphrase|secret|token|api_?key|auth_?key))[\t ]+["']?)[^\t-\r "'=$-][^\t-\r "']{2,127}())",
     ShapeCheck::password_value},
    {"relay_password_map",
     R"(((?:^|\n)[\t ]*(?:\[[A-Za-z0-9.-]{1,253}\]|[A-Za-z0-9-]{1,63}(?:\.[A-Za-z0-9-]{1,63})+)(?::[0-9]{1,5})?[\t ]+[^\t-\r :]{1,128}:)[^\t-\r ]{1,256}([\t ]*(?:\r?\n|$)))",
     ShapeCheck::password_value},
    {"ppp_secrets_line",
     R"(((?:^|\n)[\t ]*["']?[^\t-\r "'#*]{1,64}["']?[\t ]+(?:\*|["']?[A-Za-z0-9._-]{1,64}["']?)[\t ]+["']?)[^\t-\r "']{1,256}(["']?[\t ]+\*[\t ]*(?:\r?\n|$)))",
     ShapeCheck::password_value},
    {"login_file_lines",
     R"(((?:auth-user-pass|\bcat[\t ]+[^\t-\r ]{0,200}(?:auth|login|pass|cred|secret)[^\t-\r ]{0,60})[^\n]{0,80}\r?\n[\t ]*[^\t-\r ]{1,128}\r?\n[\t ]*)[^\t-\r ]{4,256}([\t ]*(?:\r?\n|$)))",
     ShapeCheck::password_value},
    {"wifi_psk",
     R"((?i)((?:^|[\t-\r ;{])(?:psk|wpa[_-]psk|wpa_passphrase)[\t ]*=[\t ]*["']?)[^\t-\r "']{8,64}(["']?))",
     ShapeCheck::not_describing_word},
    // An IPsec secrets line's key or password (" : PSK "..."").
    {"ipsec_secret",
     R"(((?:^|[\t ]):[\t ]*(?:PSK|EAP|XAUTH|NTLM)[\t ]+["']?)[^\t-\r "'#][^\t-\r "']{2,127}(["']?))",
     ShapeCheck::password_value},
    // An SNMP user's passphrases: the one after the digest's name, and the
    // privacy one after the cipher's.
    {"snmp_user_auth",
     R"((\bcreateUser[\t ]+(?:-e[\t ]+[0-9A-Fa-fx]{2,66}[\t ]+)?[^\t-\r ]{1,32}[\t ]+(?:MD5|SHA(?:-?(?:224|256|384|512))?)[\t ]+["']?)[^\t-\r "']{8,128}())",
     ShapeCheck::password_value},
    {"snmp_user_privacy", R"(((?:^|[\t "'])(?:DES|AES(?:-?(?:128|192|256))?)[\t ]+["']?)[^\t-\r "']{8,128}())",
     ShapeCheck::snmp_privacy},
    // A connection pooler's user list: a quoted user and its quoted
    // password alone on a line.
    {"quoted_user_list_line",
     R"((?m)(^[\t ]*"[^"\t-\r ]{1,64}"[\t ]+")[^"\r\n]{1,128}("[\t ]*\r?$))",
     ShapeCheck::told_secret_word},
    // A user's password in a key-value store's access list ("user worker on
    // >... ~jobs:*", "ACL SETUSER worker on >..."), at its ">" so that each
    // of a user's passwords is found.
    {"acl_user_password", R"(([\t ]>)[^\t-\r ]{1,256}())", ShapeCheck::acl_password},
    // A network device's secrets ("enable secret 0 ...", "username admin
    // privilege 15 password 0 ...", a BGP neighbour's password, OSPF and
    // key-chain keys, a TACACS+ or RADIUS key), the type digit kept.
    {"device_config_secret",
     R"((?mi)(^[\t ]*(?:enable[\t ]+(?:secret|password)|username[\t ]+[^\t-\r ]{1,64}(?:[\t ]+privilege[\t ]+[0-9]{1,2})?[\t ]+(?:secret|password)|neighbor[\t ]+[^\t-\r ]{1,64}[\t ]+password|(?:ip[\t ]+ospf[\t ]+)?authentication-key|(?:ip[\t ]+ospf[\t ]+)?message-digest-key[\t ]+[0-9]{1,3}[\t ]+md5|key-string|(?:tacacs|radius)-server[\t ]+key)(?:[\t ]+level[\t ]+[0-9]{1,2})?(?:[\t ]+[0-9])?[\t ]+)[^\t-\r ]{1,128}([\t ]*\r?$))",
     ShapeCheck::password_value},
    // A wallet's private key in a deployment tool's network settings
    // ("accounts: ["0x<64 hex>"]"), where a hash is never given.
    {"accounts_private_key",
     R"((?i)(\baccounts["']?[\t ]*:[\t ]*\[[\t ]*["'])(?:0x)?[0-9a-fA-F]{64}(["']))"},
    // Chat: a user and password joined by ":" told for a login ("use
    // ops:... for the grafana login", "log in as admin:...").
    {"told_login_pair",
     R"((?i)(\b(?:use|try|(?:log|sign)[\t ]?in[\t ]+(?:with|as|using))[\t ]+[A-Za-z0-9._@-]{1,32}:)[^\t-\r :/@"'`]{4,64}())",
     ShapeCheck::told_pair},
    // Chat: a SIM's or a device's PIN and PUK, a door's or an alarm's code.
    {"pin_code",
     R"((\b(?:PUK2?|PIN2?|(?i:pin[\t -]?code|unlock[\t ]+code|door[\t ]+code|alarm[\t ]+code|safe[\t ]+code))(?:[\t ]+(?i:is|was|code|number))?[\t ]*[:=]?[\t ]*)[0-9]{4,12}\b())"},
    // An app password as mail services show it, four groups of four
    // letters, quoted after a password's name ("smtp_pass = "abcd efgh ...").
    {"grouped_app_password_assignment",
     R"((?i)(\b[a-z0-9_.-]{0,40}(?:pass|passwd|password|secret)["']?[\t ]*[:=][\t ]*["'])[a-z]{4}(?:[ -][a-z]{4}){3}(["']))"},
    {"wifi_qr_password", R"((\bWIFI:(?:[^;\n]{0,64};){0,8}?P:)(?:\\.|[^;\\\r\n]){1,63}(;))", ShapeCheck::none, ShapeAction::redact, "WIFI:"},
    {"scram_verifier",
     R"((\bSCRAM-SHA-(?:1|256|512)\$[0-9]{1,7}:)[A-Za-z0-9+/=]{8,}\$[A-Za-z0-9+/=]{16,}:[A-Za-z0-9+/=]{16,}())", ShapeCheck::none, ShapeAction::redact, "SCRAM-SHA-"},
    {"pgpass_line",
     R"(((?:^|[\t-\r ])(?:\*|[A-Za-z0-9][A-Za-z0-9.-]{0,252}|/[^\t-\r :]{1,100}):(?:[0-9]{1,5}|\*):[^\t-\r :]{1,63}:[^\t-\r :]{1,63}:)[^\t-\r ]{1,256}())",
     ShapeCheck::pgpass_value},
    {"xml_password_element",
     R"((?i)(<(?:[a-z0-9_.-]{1,32}:)?[a-z0-9_.-]{0,32}(?:password|passwd|passphrase|secret|token|api[_-]?key|apikey|credentials?)[a-z0-9_.-]{0,32}>)[^<$\t-\r ][^<]{0,511}(</))",
     ShapeCheck::not_describing_word},
    {"yaml_password_block",
     R"((?i)(\b[a-z0-9_.-]{0,40}(?:password|passwd|secret|token|passphrase|credentials?|api[_-]?key)["']?[\t ]*:[\t ]*[|>][-+0-9]{0,2}[\t ]*\r?\n[\t ]+)[^\t-\r ][^\r\n]{0,1000}())"},
    {"credential_assignment_split",
     "(?i)(" TALIX_NAME_CHAIN TALIX_STRONG_WORD R"(["']?[\t ]*(?:=>|[:=])[\t ]*)(?:"[^"\n]{1,100}"|'[^'\n]{1,100}')(?:[\t ]*[+.]?[\t ]*(?:"[^"\n]{1,100}"|'[^'\n]{1,100}')){1,6}())"},
    // Cookies that carry a session: the value after a session cookie's name
    // in a Cookie or Set-Cookie header, or given on its own.
    {"session_cookie",
     R"((?i)(\b(?:phpsessid|jsessionid|aspsessionid[a-z]{0,8}|asp\.net_sessionid|connect\.sid|sessionid|session_id|sessid|sid|session|laravel_session|_[a-z0-9]{1,32}_session|remember_token|remember_user_token|__secure-next-auth\.session-token|next-auth\.session-token|__host-[a-z0-9_-]{0,32}session[a-z0-9_-]{0,16})=)[^\t-\r "';,]{8,1000}())",
     ShapeCheck::credential_value},
    // A CMS's or framework's logged-in cookie, whose name alone says so
    // (over HTTPS Drupal's name gains an "S").
    {"cms_session_cookie",
     R"((?i)(\b(?:wordpress_logged_in_[0-9a-f]{32}|S?SESS[0-9a-f]{32}|\.aspnetcore\.(?:cookies|session|identity\.application))=)[^\t-\r "';,]{8,1000}())"},
    // A list of recovery or backup codes after its name, each with a digit
    // somewhere in it or made of groups joined by "-", in any letter case.
    {"recovery_codes",
     R"((?i)(\b(?:recovery|backup|2fa|mfa|two[ -]factor|emergency)[ _-]?(?:codes?|keys?)\b[^\n]{0,40}?[:\n][\t\r\n ]*)(?:[A-Za-z0-9-]*[0-9][A-Za-z0-9-]*|[A-Za-z0-9]{3,8}(?:-[A-Za-z0-9]{3,8})+)(?:[\t\r\n ,;.)]+(?:[A-Za-z0-9-]*[0-9][A-Za-z0-9-]*|[A-Za-z0-9]{3,8}(?:-[A-Za-z0-9]{3,8})+))+())"},
    // One recovery key in groups joined by "-" after its name (a disk
    // encryption's eight groups of six digits, an account's groups of four).
    {"recovery_key_grouped",
     R"((?i)(\brecovery[ _-]?key\b[^\n]{0,60}?[:=\n][\t\r\n ]*)[A-Z0-9]{4,6}(?:-[A-Z0-9]{4,6}){3,9}\b())",
     ShapeCheck::has_digit},
    // An authenticator's setup key as it is shown to type in: base32 in
    // groups of four after the word for it.
    {"authenticator_setup_key",
     R"((?i)(\b(?:setup|secret|manual|otp|totp|2fa|mfa|authenticator)[ _-]?(?:key|code|secret)\b[^\n]{0,40}?[:=]?[\t ]*)[a-z2-7]{4}(?:[\t ][a-z2-7]{4}){3,15}\b())",
     ShapeCheck::base32_groups},
    // A token split across quoted parts ("ghp_" + "...").
    {"split_prefixed_token",
     R"((["'])(?:[a-z][a-z0-9]{1,9}[_-]){1,3}["'][\t ]*\+?[\t ]*["'][A-Za-z0-9_-]{12,}(["']))",
     ShapeCheck::mixed_body},
    // A key given to a client positionally ("Client('...')", "new Api('...')").
    {"positional_key", R"(([(,][\t ]*["'])[A-Za-z0-9_+/=.:-]{16,200}(["']))", ShapeCheck::positional_key},
    // Chat: a login and its password ("router login: admin / ...").
    {"login_and_password",
     R"((?i)(\b(?:login|log-in|sign-in|signin|creds|credentials)(?:[\t ]+(?:for|of|to|on)(?:[\t ]+[A-Za-z][A-Za-z0-9._-]{0,20}){1,4})?(?:[\t ]+(?:is|are|was))?[\t ]*[:=]?[\t ]+[^\t-\r /:]{1,64}[\t ]*/[\t ]*)[^\t-\r /"'`]{3,256}())",
     ShapeCheck::password_value},
    // Chat: a credential word and a few words saying what it is for, then a
    // colon and a word that looks like a secret ("wifi pass for the cabin:
    // ...", "root password on the NAS: ...").
    {"credential_for_phrase",
     "(?i)(" TALIX_NAME_CHAIN "(?:" TALIX_STRONG_WORD R"re(|pw)(?:[\t ]+[a-z][a-z0-9-]{0,15}){1,4}[\t ]*(?::|->|=>|\xe2\x86\x92)[\t ]+["'`]?))re"
     R"([^\t-\r "'`,;\[<][^\t-\r "'`,;<]{4,254}[^\t-\r "'`,;.:)<])" "()",
     ShapeCheck::secret_word},
    // Phrases: a wallet's recovery words (12 to 24 words after the word for
    // them) and an Apple app-specific password.
    {"mnemonic_phrase",
     R"((?i)(\b(?:mnemonic|seed[ _-]?phrase|seed[ _-]?words|recovery[ _-]?phrase|secret[ _-]?recovery[ _-]?phrase|backup[ _-]?phrase|wallet[ _-]?words)["']?[^\n:=]{0,24}[:=]?[\t ]*["']?)(?:(?:[a-z]{3,8}[\t ]+){23}[a-z]{3,8}|(?:[a-z]{3,8}[\t ]+){20}[a-z]{3,8}|(?:[a-z]{3,8}[\t ]+){17}[a-z]{3,8}|(?:[a-z]{3,8}[\t ]+){14}[a-z]{3,8}|(?:[a-z]{3,8}[\t ]+){11}[a-z]{3,8})\b())"},
    {"app_specific_password",
     R"((?i)(\bapp[ _-]?(?:specific[ _-])?password\b[^\n]{0,60}?)\b(?:[a-z]{4}(?:-[a-z]{4}){3}|[a-z]{4}(?: [a-z]{4}){3})\b())"},
    // A user and a password given as "u: ... p: ...".
    {"user_then_p_shorthand",
     R"((?i)(\bu(?:ser)?[\t ]*:[\t ]*[^\t-\r ]{1,64}[\t ,;/|]+p[\t ]*:[\t ]*)[^\t-\r ]{4,64}())",
     ShapeCheck::password_value},
    // Any other Authorization header's scheme and value ("Splunk <uuid>").
    {"authorization_header",
     R"((?i)(\b(?:proxy-)?authorization["']?[\t ]*:[\t ]*["']?(?:(?:bearer|token)[\t ]*|[a-z][a-z0-9_-]{0,20}[\t ]+))[A-Za-z0-9._~+/=:-]{8,1000}())",
     ShapeCheck::credential_value},
    // A value under a name that says credential in a looser sense, when it
    // looks like one (hex, a UUID, mixed letters and digits).
    {"named_credential_value", TALIX_LOOSE_NAME R"([A-Za-z0-9_.+/~=:-]{8,512}())", ShapeCheck::credential_value},
    // The base64 entries of a Kubernetes Secret's data, whatever their names.
    {"kubernetes_secret_data",
     R"((\b[A-Za-z0-9._-]{1,253}:[\t ]+["']?)[A-Za-z0-9+/]{8,1000}={0,2}(["']?(?:[\t\r\n ]|$)))",
     ShapeCheck::kubernetes_secret},
    // What only looks like a secret, kept whole before the broad rules
    // below (and the random-run layer after the table) see a part of it:
    // public key and certificate blocks, SSH public keys, subresource-
    // integrity hashes. Hex digests, git ids, UUIDs and image digests are
    // kept by the broad rules' own checks (is_hex_near_miss).
    {"keep_public_block",
     R"(()-----BEGIN [A-Z0-9 ]{0,40}(?:PUBLIC KEY|CERTIFICATE|SIGNATURE|X509 CRL)(?: BLOCK)?-----(?:[A-Za-z0-9+/=\t\r\n :.]|\\[nr])+-----END [A-Z0-9 ]{1,60}-----())",
     ShapeCheck::none, ShapeAction::keep},
    {"keep_ssh_public_key",
     TALIX_RUN_START
     R"((?:ssh-(?:rsa|dss|ed25519|ed448)|ecdsa-sha2-nistp(?:256|384|521)|sk-(?:ssh-ed25519|ecdsa-sha2-nistp256)@openssh\.com)[\t ]+AAAA[A-Za-z0-9+/]+={0,3})" TALIX_RUN_END,
     ShapeCheck::none, ShapeAction::keep},
    {"keep_sri_hash", TALIX_RUN_START R"(sha(?:256|384|512)-[A-Za-z0-9+/]{43,}={0,2})" TALIX_RUN_END,
     ShapeCheck::none, ShapeAction::keep},
    // A UUID after a short prefix that names a key ("api-<uuid>",
    // "key_<uuid>"); after any other prefix it is an object's id.
    {"prefixed_uuid_key",
     R"(()\b(?:[A-Za-z][A-Za-z0-9]{1,9}[_-]){1,3}[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b())",
     ShapeCheck::key_prefix},
    // Any other vendor's token: a short prefix in one letter case, up to
    // three more short parts (a version's digits among them), then a long
    // random or hex body ("xyz_live_...", "abc-...", "ab_sk_<hex>",
    // "abc.<hex>"), perhaps after a short random part ("ab_<id>_<body>")
    // or as the parts of a path ("abc-sdk-1/<body>/<body>").
    {"prefixed_token",
     R"(()\b(?:[a-z][a-z0-9]{1,9}|[A-Z][A-Z0-9]{1,9})(?:[_.-](?:[a-z][a-z0-9]{0,9}|[A-Z][A-Z0-9]{0,9}|[0-9]{1,3})){0,3}(?:[_.-](?:[A-Za-z0-9]{1,16}_)?|/)[A-Za-z0-9]{20,512}())",
     ShapeCheck::mixed_body},
});

#undef TALIX_RUN_START
#undef TALIX_RUN_END
#undef TALIX_NAME_CHAIN
#undef TALIX_STRONG_WORD
#undef TALIX_WEAK_WORD
#undef TALIX_ASSIGN
#undef TALIX_ASSIGNED_VALUE
#undef TALIX_TOLD
#undef TALIX_TOLD_VALUE
#undef TALIX_SAME_COMMAND
#undef TALIX_LOOSE_NAME

// The rows are not matched as one alternation: an automaton of the whole
// table is too large for RE2's DFA, which then gives up for the NFA on
// every search, and random printable text makes even the DFA build a new
// state at almost every byte. Instead the rows are packed, in table order,
// into groups whose automata stay small, and each group finds its own
// leftmost candidate; the leftmost of those, and at one place the first
// row in table order, is what one alternation of the whole table would
// have found. Each row alone, compiled too, gives the groups of the match
// once its place is known.
struct Compiled {
    struct Group {
        std::unique_ptr<RE2> regex;
        std::size_t first = 0;  // the group's rows are [first, last)
        std::size_t last = 0;
        // When every row of the group names the words one of which its
        // matches hold: all of those words. A text without any of them
        // has no match of the group, so it is not searched (a search for a
        // few words is far cheaper than a pass of the group's automaton).
        std::vector<std::string_view> needs;
    };
    std::vector<std::unique_ptr<RE2>> rows;
    std::vector<Group> groups;
};

// A group's automaton (in RE2's program instructions) and the memory its
// DFA may use: measured on random printable, base64 and ascii85 text, where
// larger groups make the DFA's states explode, and on prose, where each
// group costs one more pass over the text.
constexpr int GROUP_PROGRAM_SIZE = 3000;
constexpr std::int64_t GROUP_MAX_MEM = 8 << 20;

[[noreturn]] void invalid_table(std::string_view name, const std::string& error) {
    std::fprintf(stderr, "valid credential shapes: %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                 error.c_str());
    std::abort();
}

const Compiled& compiled() {
    static const Compiled* const instance = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        options.set_max_mem(GROUP_MAX_MEM);
        auto* made = new Compiled;
        std::string text;
        int size = 0;
        std::size_t first = 0;
        const auto close_group = [&](std::size_t last) {
            auto regex = std::make_unique<RE2>(text, options);
            if (!regex->ok()) invalid_table(SHAPES[first].name, regex->error());
            std::vector<std::string_view> needs;
            for (std::size_t i = first; i < last && (i == first || !needs.empty()); ++i) {
                if (SHAPES[i].needs.empty()) {
                    needs.clear();
                    break;
                }
                for (std::string_view words = SHAPES[i].needs; !words.empty();) {
                    const std::size_t bar = std::min(words.find('|'), words.size());
                    needs.push_back(words.substr(0, bar));
                    words.remove_prefix(std::min(bar + 1, words.size()));
                }
            }
            made->groups.push_back({std::move(regex), first, last, std::move(needs)});
            text.clear();
            size = 0;
            first = last;
        };
        for (std::size_t i = 0; i < SHAPES.size(); ++i) {
            auto row = std::make_unique<RE2>(std::string(SHAPES[i].pattern), options);
            if (!row->ok() || row->NumberOfCapturingGroups() != 2) invalid_table(SHAPES[i].name, row->error());
            if (!text.empty() && size + row->ProgramSize() > GROUP_PROGRAM_SIZE) close_group(i);
            if (!text.empty()) text.push_back('|');
            text.append("(?:").append(SHAPES[i].pattern).append(")");
            size += row->ProgramSize();
            made->rows.push_back(std::move(row));
        }
        close_group(SHAPES.size());
        return made;
    }();
    return *instance;
}

// Words that follow "the password is" to describe it, not to give it. Only
// a value made of letters alone is looked up.
constexpr std::array<std::string_view, 76> DESCRIBING_WORDS = {
    "a",         "accepted",  "also",      "always",    "an",        "at",        "bad",       "being",
    "blank",     "case",      "changed",   "cleared",   "correct",   "deleted",   "different", "displayed",
    "empty",     "encrypted", "entered",   "expired",   "false",     "fine",      "for",       "from",      "generated",
    "good",      "hashed",    "hidden",    "in",        "incorrect", "invalid",   "it",        "kept",
    "known",     "logged",    "long",      "managed",   "mandatory", "missing",   "my",        "needed",
    "never",     "no",        "none",      "not",       "null",      "of",        "ok",        "on",
    "only",      "optional",  "our",       "printed",   "protected", "random",    "rejected",  "removed",
    "required",  "reset",     "rotated",   "safe",      "same",      "saved",     "secure",    "sent",
    "set",       "short",     "shown",     "stored",    "strong",    "the",       "too",       "true",
    "wrong",     "yes",       "off",
};

bool is_describing_word(std::string_view secret) {
    std::string lowered;
    for (char c : secret) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return false;
        lowered.push_back(c);
    }
    return std::find(DESCRIBING_WORDS.begin(), DESCRIBING_WORDS.end(), lowered) != DESCRIBING_WORDS.end();
}

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// What a whole token is made of, when a match is widened to it: letters,
// digits and the base64 and URL-safe signs, and a dot or tilde only between
// two of those (a sentence's full stop after a key is not the key's).
bool is_whole_token_char(std::string_view text, std::size_t at, bool forward) {
    const char c = text[at];
    if (is_alnum(c) || c == '_' || c == '-' || c == '+' || c == '/' || c == '=') return true;
    if (c != '.' && c != '~') return false;
    const std::size_t next = forward ? at + 1 : at - 1;
    if (forward ? next >= text.size() : at == 0) return false;
    return is_alnum(text[next]);
}

enum class CharClass { upper, lower, digit, other };

CharClass class_of(char c) {
    if (c >= 'A' && c <= 'Z') return CharClass::upper;
    if (c >= 'a' && c <= 'z') return CharClass::lower;
    if (c >= '0' && c <= '9') return CharClass::digit;
    return CharClass::other;
}

struct Makeup {
    bool upper = false, lower = false, digit = false;
    std::size_t letters = 0, digits = 0;
    // Maximal runs of one class: a name's words make long runs of lower-case
    // letters, random text changes class about every other character.
    std::size_t runs = 0;
};

Makeup makeup_of(std::string_view text) {
    Makeup m;
    std::optional<CharClass> last;
    for (char c : text) {
        const CharClass k = class_of(c);
        if (!last || *last != k) ++m.runs;
        last = k;
        m.upper |= k == CharClass::upper;
        m.lower |= k == CharClass::lower;
        m.digit |= k == CharClass::digit;
        if (k == CharClass::digit) ++m.digits;
        if (k == CharClass::upper || k == CharClass::lower) ++m.letters;
    }
    return m;
}

bool changes_class_often(const Makeup& m, std::size_t length, std::size_t per_run_tenths) {
    return m.runs > 0 && length * 10 <= m.runs * per_run_tenths;
}

// Calls `visit` with each maximal run of letters and digits in `text`, left
// to right, until it returns true; says whether it did.
template <typename Visit>
bool any_alnum_run(std::string_view text, Visit visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_alnum(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_alnum(text[end])) ++end;
        if (visit(text.substr(i, end - i))) return true;
        i = end;
    }
    return false;
}

// The longest run of letters and digits in `text`.
std::string_view longest_alnum_run(std::string_view text) {
    std::string_view best;
    any_alnum_run(text, [&](std::string_view run) {
        if (run.size() > best.size()) best = run;
        return false;
    });
    return best;
}

bool has_digit_char(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The near-misses of the broad rules: hex alone, in one letter case, with
// or without "0x", whole or in groups joined by "-" (MD5 to SHA-512
// digests, git ids, UUIDs, the hex of an image digest). Hex is a secret
// only when a word names it as one, which the rules above the broad ones
// see first.
bool is_hex_near_miss(std::string_view run) {
    if (run.starts_with("0x") || run.starts_with("0X")) run.remove_prefix(2);
    bool lower = false, upper = false, digit = false;
    for (char c : run) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c >= 'a' && c <= 'f')
            lower = true;
        else if (c >= 'A' && c <= 'F')
            upper = true;
        else if (c != '-')
            return false;
    }
    return (digit || lower || upper) && !(lower && upper);
}

bool looks_secretish(std::string_view value) {
    if (value.size() < 8 || is_describing_word(value)) return false;
    const Makeup m = makeup_of(value);
    if (m.digits > 0 && m.letters > 0) return true;
    return value.size() >= 20 && m.upper && m.lower;
}

char lower_of(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_lower_word(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Whether `visit` holds for every part of `value` between `separator`s
// (empty parts too), left to right, stopping at the first that fails.
template <typename Visit>
bool every_part(std::string_view value, char separator, Visit visit) {
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t end = value.find(separator, i);
        if (end == std::string_view::npos) end = value.size();
        if (!visit(value.substr(i, end - i))) return false;
        i = end + 1;
    }
    return true;
}

// A name made of words: parts joined by "_", "-" or "." that are each
// lower-case letters (a version's digits at the end allowed) or digits
// alone, as "user_profile_v2" or "created_at".
bool is_word_name(std::string_view value) {
    std::size_t words = 0;
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t end = i;
        while (end < value.size() && value[end] != '_' && value[end] != '-' && value[end] != '.') ++end;
        std::string_view part = value.substr(i, end - i);
        if (part.empty()) return false;
        std::size_t letters = 0;
        while (letters < part.size() && part[letters] >= 'a' && part[letters] <= 'z') ++letters;
        for (std::size_t j = letters; j < part.size(); ++j)
            if (part[j] < '0' || part[j] > '9') return false;
        if (letters >= 3) ++words;
        i = end + 1;
    }
    return words > 0;
}

bool is_uuid(std::string_view v) {
    if (v.size() != 36) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (v[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

bool is_hex(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// An entry's name of three fields or more joined by ":", each a name of
// words, a small number or a UUID ("0:openai:default:<uuid>", as keyring
// entries and ids are named): a secret among them would be none of those.
bool is_entry_name(std::string_view value) {
    std::size_t fields = 0;
    const bool named = every_part(value, ':', [&](std::string_view field) {
        ++fields;
        const bool number = !field.empty() && field.size() <= 5 &&
                            std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
        return number || is_uuid(field) || (!field.empty() && is_word_name(field));
    });
    return named && fields >= 3;
}

// A value given after a credential word that looks like one, not like a
// word, a name or a placeholder.
bool looks_like_credential_value(std::string_view value, std::string_view rest) {
    while (!value.empty() && (value.back() == '.' || value.back() == ':' || value.back() == ')')) value.remove_suffix(1);
    if (value.size() < 8 || is_describing_value(value, rest)) return false;
    if (value.front() == '$' || value.front() == '<' || value.front() == '{' || value.front() == '%') return false;
    if (is_uuid(value) || (value.size() >= 16 && is_hex(value))) return true;
    if (is_word_name(value)) return false;
    // A path or an address is no value of a credential.
    if (value.find("://") != std::string_view::npos || value.front() == '/') return false;
    const Makeup m = makeup_of(value);
    if (m.letters > 0 && m.digits > 0) return changes_class_often(m, value.size(), 45);
    return value.size() >= 16 && m.upper && m.lower && changes_class_often(m, value.size(), 35);
}

// Base58Check: the decoded bytes end in the first four bytes of the double
// SHA-256 of the rest. The payload without the checksum, or nothing.
std::optional<std::vector<std::uint8_t>> base58check_payload(std::string_view text) {
    static constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::vector<std::uint8_t> bytes;  // big-endian, grown as digits come
    for (char c : text) {
        const auto digit = ALPHABET.find(c);
        if (digit == std::string_view::npos) return std::nullopt;
        unsigned carry = static_cast<unsigned>(digit);
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
            carry += 58u * *it;
            *it = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.insert(bytes.begin(), static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    for (std::size_t i = 0; i < text.size() && text[i] == '1'; ++i) bytes.insert(bytes.begin(), 0);
    if (bytes.size() < 5) return std::nullopt;
    const std::string_view payload(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 4);
    const auto first = crypto::sha256(payload);
    const auto second =
        crypto::sha256(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
    if (!std::equal(second.begin(), second.begin() + 4, bytes.end() - 4)) return std::nullopt;
    bytes.resize(bytes.size() - 4);
    return bytes;
}

bool base58check_holds(std::string_view text) { return base58check_payload(text).has_value(); }

// A WIF private key: version 0x80 (0xef on test networks), the 32 bytes of
// the key and, for a compressed public key, one more byte 0x01.
bool is_wif_key(std::string_view text) {
    const auto payload = base58check_payload(text);
    if (!payload || (payload->front() != 0x80 && payload->front() != 0xef)) return false;
    return payload->size() == 33 || (payload->size() == 34 && payload->back() == 0x01);
}

// BIP 173: the checksum of the data part under the human-readable part.
bool bech32_holds(std::string_view text) {
    static constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    const std::size_t separator = text.rfind('1');
    if (separator == std::string_view::npos || separator == 0 || text.size() - separator < 7) return false;
    static constexpr std::uint32_t GENERATOR[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t check = 1;
    const auto step = [&](unsigned value) {
        const std::uint32_t top = check >> 25;
        check = ((check & 0x1ffffff) << 5) ^ value;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) check ^= GENERATOR[i];
    };
    for (std::size_t i = 0; i < separator; ++i) step(static_cast<unsigned char>(text[i]) >> 5);
    step(0);
    for (std::size_t i = 0; i < separator; ++i) step(static_cast<unsigned char>(text[i]) & 31);
    for (std::size_t i = separator + 1; i < text.size(); ++i) {
        const auto value = CHARSET.find(lower_of(text[i]));
        if (value == std::string_view::npos) return false;
        step(static_cast<unsigned>(value));
    }
    return check == 1;
}

// Numbers of a JSON array as random bytes give them: all of 0 to 255, and
// spread over the range, not a list of small counts or one value repeated.
bool looks_like_byte_array(std::string_view text) {
    std::size_t count = 0, large = 0;
    std::array<bool, 256> seen{};
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        if (value > 255) return false;
        ++count;
        if (value >= 100) ++large;
        if (!seen[value]) ++distinct;
        seen[value] = true;
    }
    return count >= 32 && large * 3 >= count && distinct * 2 >= count;
}

// Whether a Kubernetes document's header of `kind` ("kind: Secret") stands
// in the 2 KiB before `at`, not closed by a document break ("---") after it.
bool inside_kubernetes_kind(std::string_view text, std::size_t at, std::string_view kind) {
    const std::size_t from = at > 2048 ? at - 2048 : 0;
    const std::string_view window = text.substr(from, at - from);
    const std::size_t header = window.rfind(kind);
    if (header == std::string_view::npos) return false;
    const std::size_t end = header + kind.size();
    if (end < window.size() && is_alnum(window[end])) return false;
    return window.find("\n---", header) == std::string_view::npos;
}

// The words of a prefix or of the text before a value, lower-cased, that
// say credential: whole short words ("key", "pat", "sig") or longer words
// containing one ("DB_PASSWORD", "apiToken").
bool says_credential(std::string_view text) {
    static constexpr std::array<std::string_view, 22> WHOLE = {
        "key",  "keys", "pat",  "sig",  "pwd",  "pass", "pw",     "auth",  "creds", "salt", "hmac",
        "sk",   "rk",   "live", "prod", "test", "sec",  "bearer", "cookie", "sid",  "jwt",  "tkn"};
    static constexpr std::array<std::string_view, 11> INSIDE = {
        "token", "secret", "passw", "credential", "apikey", "privatekey", "accesskey", "signature", "session",
        "oauth", "passphrase"};
    return any_alnum_run(text, [](std::string_view run) {
        std::string word;
        for (char c : run) word.push_back(lower_of(c));
        // An AWS key id before a bare secret names it as one.
        if (word.size() == 20 && (word.starts_with("akia") || word.starts_with("asia"))) return true;
        for (std::string_view w : WHOLE)
            if (word == w) return true;
        for (std::string_view w : INSIDE)
            if (word.find(w) != std::string::npos) return true;
        return false;
    });
}

// The parts of a token's prefix, split at "_", "-", "." and "/", each
// lower-cased, until `visit` returns true; says whether it did.
template <typename Visit>
bool any_prefix_part(std::string_view prefix, Visit visit) {
    std::size_t i = 0;
    while (i < prefix.size()) {
        std::size_t end = prefix.find_first_of("_-./", i);
        if (end == std::string_view::npos) end = prefix.size();
        std::string part;
        for (char c : prefix.substr(i, end - i)) part.push_back(lower_of(c));
        if (!part.empty() && visit(part)) return true;
        i = end + 1;
    }
    return false;
}

// A prefix that names a key: a credential word, or a part that says API or
// SDK, which a vendor's key carries where an object's id names its kind.
bool prefix_names_key(std::string_view prefix) {
    if (says_credential(prefix)) return true;
    return any_prefix_part(prefix, [](const std::string& part) { return part == "api" || part == "sdk"; });
}

// Hex after a short prefix: a vendor's key when it is long (32 digits or
// more) and its prefix, a token of its own, says secret or is one short
// abbreviation before "_" or "."; never after a prefix that names a
// digest, a commit, an id or a file named by its digest, whose hex is what
// the prefix says.
bool is_prefixed_hex_key(std::string_view prefix, std::string_view body, char before) {
    if (body.size() < 32 || prefix.empty()) return false;
    // The last parts of a longer dotted or joined name are no prefix.
    if (before == '.' || before == '_' || before == '-' || before == '/' || before == ':') return false;
    const Makeup m = makeup_of(body);
    if (m.digits == 0 || m.letters == 0) return false;
    static constexpr std::array<std::string_view, 30> DIGEST_OR_ID = {
        "sha",  "sha1",   "sha224", "sha256", "sha384", "sha512",   "md5", "hash", "digest", "commit",
        "rev",  "git",    "blake2", "blake3", "crc32",  "etag",     "checksum", "id", "uid", "guid",
        "oid",  "object", "blob",   "tree",   "file",   "img",      "image", "cache", "tmp", "tx"};
    if (any_prefix_part(prefix, [](const std::string& part) {
            return std::find(DIGEST_OR_ID.begin(), DIGEST_OR_ID.end(), part) != DIGEST_OR_ID.end();
        }))
        return false;
    if (says_credential(prefix)) return true;
    // A vendor's own prefix is a short abbreviation ("ab_", "xyz."); ids
    // name their kind in words, often dotted ("request.app.<hex>",
    // "import.<hex>").
    const char separator = prefix.back();
    const std::string_view name = prefix.substr(0, prefix.size() - 1);
    return (separator == '_' || separator == '.') && name.size() >= 2 && name.size() <= 4 &&
           std::all_of(name.begin(), name.end(), is_alnum);
}

// The text on `at`'s line within CONTEXT_BYTES before it.
std::string_view context_before(std::string_view text, std::size_t at) {
    const std::size_t from = at > CONTEXT_BYTES ? at - CONTEXT_BYTES : 0;
    std::string_view window = text.substr(from, at - from);
    const std::size_t line = window.rfind('\n');
    if (line != std::string_view::npos) window.remove_prefix(line + 1);
    return window;
}

// The words that say what a random run at `at` is: the text on its line
// before it, but in a Cookie header only the pair's own name ("Cookie:
// prefs=<base64>" holds settings, "Cookie: sid=..." a session).
std::string_view run_context(std::string_view text, std::size_t at) {
    const std::string_view context = context_before(text, at);
    if (!context.ends_with('=')) return context;
    const std::size_t name_end = context.size() - 1;
    std::size_t name_start = name_end;
    while (name_start > 0 && (is_alnum(context[name_start - 1]) || context[name_start - 1] == '_' ||
                              context[name_start - 1] == '-' || context[name_start - 1] == '.'))
        --name_start;
    if (name_start == name_end) return context;
    std::string_view before = context.substr(0, name_start);
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
    if (before.empty() || (before.back() != ':' && before.back() != ';')) return context;
    std::string lowered;
    for (char c : before) lowered.push_back(lower_of(c));
    return lowered.find("cookie") != std::string::npos ? context.substr(name_start) : context;
}

// Random letters and digits, as a key's body is: both letter cases and
// digits changing class about every other character; or, in one letter
// case, at least 32 letters and digits with a letter hex does not have.
bool is_random_body(std::string_view body) {
    const Makeup m = makeup_of(body);
    if (m.digits == 0 || m.letters == 0) return false;
    if (m.upper && m.lower) return body.size() >= 20 && changes_class_often(m, body.size(), 25);
    if (body.size() < 32 || is_hex_near_miss(body)) return false;
    return changes_class_often(m, body.size(), 30);
}

// A part of a name in code made of words: "CharField", "SECRET_KEY",
// "getenv", "db_password", "Uint8Array", never a single letter between
// others ("aB3", "xY9k"), which random text is full of.
bool is_wordy_name(std::string_view part) {
    std::size_t i = 0;
    bool any = false;
    while (i < part.size()) {
        const char c = part[i];
        std::size_t end = i + 1;
        if (c == '_') {
            i = end;
            continue;
        }
        if (c >= '0' && c <= '9') {
            while (end < part.size() && part[end] >= '0' && part[end] <= '9') ++end;
            if (end - i > 5) return false;
        } else if (c >= 'A' && c <= 'Z') {
            while (end < part.size() && part[end] >= 'A' && part[end] <= 'Z') ++end;
            // "HTTPServer": the last capital starts the next word.
            if (end - i > 1 && end < part.size() && part[end] >= 'a' && part[end] <= 'z') --end;
            while (end < part.size() && part[end] >= 'a' && part[end] <= 'z') ++end;
            if (end - i < 2) return false;
            any = true;
        } else if (c >= 'a' && c <= 'z') {
            while (end < part.size() && part[end] >= 'a' && part[end] <= 'z') ++end;
            if (end - i < 2) return false;
            any = true;
        } else {
            return false;
        }
        i = end;
    }
    return any;
}

bool is_identifier_char(char c) { return is_alnum(c) || c == '_' || c == '$'; }

// A command's name as shells write it: a capitalised verb and noun joined
// by "-" ("Read-Host"), or words joined so with a capital inside one of
// them ("ConvertTo-SecureString", "Get-ADUser"); a passphrase of more
// plain words ("Correct-Horse-Battery") is neither.
bool is_hyphenated_code_name(std::string_view value) {
    if (value.find('-') == std::string_view::npos) return false;
    bool inner_capital = false;
    std::size_t parts = 0;
    const bool words = every_part(value, '-', [&](std::string_view part) {
        if (part.empty() || !is_wordy_name(part) || part.front() < 'A' || part.front() > 'Z') return false;
        inner_capital |= std::any_of(part.begin() + 1, part.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        ++parts;
        return true;
    });
    return words && (inner_capital || parts == 2);
}

// A name in code, "os.environ", "std::env::var", "self->key": parts made of
// words joined by ".", "::" or "->". Returns where it ends (0: none).
std::size_t code_name_length(std::string_view text) {
    std::size_t i = 0;
    while (true) {
        const std::size_t from = i;
        if (i >= text.size() || !(is_identifier_char(text[i]) && !(text[i] >= '0' && text[i] <= '9'))) return 0;
        while (i < text.size() && is_identifier_char(text[i])) ++i;
        std::string_view part = text.substr(from, i - from);
        while (!part.empty() && part.front() == '$') part.remove_prefix(1);
        if (!part.empty() && !is_wordy_name(part)) return 0;
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("::") || rest.starts_with("->"))
            i += 2;
        else if (rest.starts_with(".") && rest.size() > 1 && is_identifier_char(rest[1]))
            i += 1;
        else
            return i;
    }
}

bool contains_word(std::string_view lowered, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

// A placeholder in a key's place: masked or all one letter ("********",
// "XXXX...", "sk-xxxxxxxx"), or words without digits that ask for the key
// ("your_api_key_here", "change-me-in-production").
bool is_placeholder_secret(std::string_view value) {
    std::size_t run = 0, longest = 0, masked = 0;
    char last = 0;
    for (char c : value) {
        const bool mask = c == 'x' || c == 'X' || c == '*' || c == '#';
        run = mask && c == last ? run + 1 : (mask ? 1 : 0);
        longest = std::max(longest, run);
        last = c;
        if (mask || static_cast<unsigned char>(c) >= 0x80) ++masked;
    }
    if (longest >= 6 || (value.size() >= 3 && masked == value.size())) return true;
    // "sk-...", "ghp_\xe2\x80\xa6": the rest of a key left out.
    if (value.find("...") != std::string_view::npos || value.find("\xe2\x80\xa6") != std::string_view::npos) return true;
    // Words that ask for a key hold no digit; a random body that happens to
    // spell one (a key block's base64) does.
    if (has_digit_char(value)) return false;
    std::string lowered;
    for (char c : value) lowered.push_back(lower_of(c));
    return contains_word(lowered, {"your", "changeme", "change-me", "change_me", "changeit", "replace", "placeholder",
                                   "redacted", "example", "dummy", "insert_", "insert-"});
}

// A type where code declares a credential's field or parameter
// ("password: str", "secret: string", "pub password: SecretString").
bool is_type_name(std::string_view value) {
    while (!value.empty() && (value.back() == ')' || value.back() == ';' || value.back() == '?')) value.remove_suffix(1);
    static constexpr std::array<std::string_view, 18> TYPES = {
        "str",    "string", "String",  "&str",  "bytes",   "[]byte",   "Buffer",    "number", "any",
        "unknown", "char*", "SecretStr", "SecretString", "SecretBytes", "SensitiveString", "Optional[str]",
        "Option<String>", "SecureString"};
    return std::find(TYPES.begin(), TYPES.end(), value) != TYPES.end();
}

// A password where a command or a configuration line takes one.
bool looks_like_password(std::string_view value, std::string_view rest, char before) {
    if (value.size() < 4 || is_describing_value(value, rest)) return false;
    // A port, a port mapping, a version, an address.
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' || c == '/'; }))
        return false;
    if (is_lower_word(value)) return false;
    // "password:" is the next entry's label, not its value.
    if (value.back() == ':' && is_lower_word(value.substr(0, value.size() - 1))) return false;
    // "hunter2;": a statement of code giving a variable's value.
    if (value.size() > 1 && value.back() == ';' && !(value.front() >= '0' && value.front() <= '9') &&
        std::all_of(value.begin(), value.end() - 1, [](char c) { return is_identifier_char(c) && c != '$'; }))
        return false;
    // After "=" a word of letters alone in one case or capitalised is a
    // setting's value ("True", "NONE"), not a password.
    if (before == '=' && std::all_of(value.begin(), value.end(), [](char c) { return class_of(c) != CharClass::other &&
                                                                                   class_of(c) != CharClass::digit; })) {
        const Makeup word = makeup_of(value);
        if (word.runs <= 2 && !(word.runs == 2 && class_of(value.front()) == CharClass::lower)) return false;
    }
    const bool glued = before != ' ' && before != '\t' && before != '=' && before != '"' && before != '\'' &&
                       before != ':' && before != '%' && before != ',' && before != '/' && before != '\n';
    if (!glued) return true;
    const Makeup m = makeup_of(value);
    return m.digits > 0 || (m.upper && m.lower) || m.letters + m.digits < value.size();
}

// A segment of a hook address's path that only a random key has.
bool has_random_segment(std::string_view path) {
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find_first_of("/@", i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(i, end - i);
        const Makeup m = makeup_of(segment);
        if (is_uuid(segment)) return true;
        if (segment.size() >= 16 && is_hex(segment) && m.digits > 0 && m.letters > 0) return true;
        const std::string_view body = longest_alnum_run(segment);
        if (body.size() >= 16 && makeup_of(body).digits > 0 && makeup_of(body).letters > 0 &&
            changes_class_often(makeup_of(body), body.size(), 35))
            return true;
        i = end + 1;
    }
    return false;
}

// Automation services whose hook addresses carry short ids.
bool says_hook_host(std::string_view address) {
    std::string lowered;
    for (char c : address) lowered.push_back(lower_of(c));
    return contains_word(lowered, {"hooks.zapier.com/", "maker.ifttt.com/"});
}

// A string given to a call that is a key: random letters and digits, or
// 32 hex digits or more with letters and digits (not a UUID's short parts).
bool is_random_key_value(std::string_view value) {
    if (is_placeholder_secret(value) || is_public_by_design(value)) return false;
    const std::string_view body = longest_alnum_run(value);
    if (body.size() >= 32 && is_hex(body)) return makeup_of(body).digits > 0 && makeup_of(body).letters > 0;
    return body.size() >= 16 && is_random_body(body);
}

// The name called before the argument list that `upto` ends inside (on one
// line, within 200 bytes): a constructor ("new Api(", "Client("), or a name
// that says client, key or SDK; never one that decodes, hashes, compares
// or prints its argument.
bool called_name_says_client(std::string_view upto, bool outer = false) {
    const std::size_t from = upto.size() > 200 ? upto.size() - 200 : 0;
    std::string_view window = upto.substr(from);
    if (const std::size_t line = window.rfind('\n'); line != std::string_view::npos) window.remove_prefix(line + 1);
    int depth = 0;
    std::size_t open = std::string_view::npos;
    for (std::size_t i = window.size(); i-- > 0;) {
        if (window[i] == ')') ++depth;
        if (window[i] == '(' && depth-- == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos) return false;
    std::size_t name_start = open;
    while (name_start > 0 && (is_identifier_char(window[name_start - 1]) || window[name_start - 1] == '.' ||
                              window[name_start - 1] == ':'))
        --name_start;
    const std::string_view name = window.substr(name_start, open - name_start);
    if (name.empty()) return false;
    std::string lowered;
    for (char c : name) lowered.push_back(lower_of(c));
    // A key made from a seed or read from its encoding ("NewKeyFromSeed(",
    // "PrivateKey.from_hex(") is a key whatever the call's other words.
    if (contains_word(lowered, {"privatekey", "private_key", "secretkey", "secret_key", "signingkey", "signing_key", "keyfromseed",
                                "key_from_seed", "fromseed", "from_seed"}))
        return true;
    // A decoder's argument ("mustHex(...)", "bytes.fromhex(...)") is what
    // the call around it takes: one level out, that call says.
    if (!outer && contains_word(lowered, {"hex", "decode", "base64", "b64"}))
        return called_name_says_client(window.substr(0, name_start), true);
    if (contains_word(lowered, {"from", "decode", "encode", "hash", "sha", "md5", "uuid", "objectid", "base64", "b64", "hex",
                                "parse", "assert", "expect", "equal", "log", "print", "color", "date", "url", "path",
                                "match", "test", "format", "require", "import", "translate"}))
        return false;
    const std::size_t last_dot = name.rfind('.');
    const char first = name[last_dot == std::string_view::npos ? 0 : last_dot + 1];
    const std::string_view before = window.substr(0, name_start);
    if ((first >= 'A' && first <= 'Z') || before.ends_with("new ")) return true;
    if (contains_word(lowered, {"client", "init", "connect", "auth", "api", "sdk", "login", "configure", "setup",
                                "credential", "key", "token", "secret"}))
        return true;
    // A call whose result is kept as a client ("const client = vendor(...)").
    std::string_view target = before;
    while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) target.remove_suffix(1);
    if (!target.ends_with('=') || target.ends_with("==") || target.ends_with("!=")) return false;
    target.remove_suffix(1);
    while (!target.empty() && (target.back() == ' ' || target.back() == '\t' || target.back() == ':')) target.remove_suffix(1);
    std::size_t target_start = target.size();
    while (target_start > 0 && (is_identifier_char(target[target_start - 1]) || target[target_start - 1] == '.'))
        --target_start;
    std::string assigned;
    for (char c : target.substr(target_start)) assigned.push_back(lower_of(c));
    return contains_word(assigned, {"client", "sdk", "api"});
}

// Whether the word that holds `at` (white space and quotes around it)
// begins as a secrets manager's address does: a credential word inside
// one ("arn:aws:secretsmanager:...:secret:...") names where a secret is
// kept, not what it is.
bool inside_stored_secret_name(std::string_view text, std::size_t at) {
    std::size_t from = at;
    while (from > 0 && text[from - 1] != ' ' && text[from - 1] != '\t' && text[from - 1] != '\n' &&
           text[from - 1] != '"' && text[from - 1] != '\'' && text[from - 1] != '=' && at - from < 256)
        --from;
    return names_stored_secret(text.substr(from, at - from));
}

// Whether the line holding `at` names `command` before `at` (within 256
// bytes): a flag or an argument there is the command's.
bool line_before_holds(std::string_view text, std::size_t at, std::string_view command) {
    const std::size_t from = at > 256 ? at - 256 : 0;
    std::string_view window = text.substr(from, at - from);
    if (const std::size_t line = window.rfind('\n'); line != std::string_view::npos) window.remove_prefix(line + 1);
    return window.find(command) != std::string_view::npos;
}

// Whether a word after "pw" is told in a sentence: the name before "pw"
// is a word joined by a space ("root pw = ..."), the word is letters with
// digits, and no code goes on after it (";", a call, a member).
bool told_after_spaced_name(std::string_view prefix, std::string_view word, std::string_view rest) {
    std::string lowered;
    for (char c : prefix) lowered.push_back(lower_of(c));
    const std::size_t pw = lowered.find(" pw");
    if (pw == std::string::npos || pw == 0 || !is_alnum(lowered[pw - 1])) return false;
    if (!std::all_of(word.begin(), word.end(), is_alnum) || !has_digit_char(word)) return false;
    return rest.empty() || rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r' ||
           ((rest.front() == ',' || rest.front() == '.' || rest.front() == '!') && (rest.size() == 1 || !is_alnum(rest[1])));
}

// Whether the line holding `at` is a key-value store's access list entry
// before it: the line begins "user " or gives "ACL SETUSER".
bool in_access_list_line(std::string_view text, std::size_t at) {
    const std::size_t from = at > 256 ? at - 256 : 0;
    std::string_view window = text.substr(from, at - from);
    if (const std::size_t line = window.rfind('\n'); line != std::string_view::npos) window.remove_prefix(line + 1);
    else if (from > 0) return false;
    std::string lowered;
    for (char c : window) lowered.push_back(lower_of(c));
    std::string_view line = lowered;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line.starts_with("user ") || lowered.find("acl setuser ") != std::string::npos;
}

// Whether a told pair's words begin "use" or "try" ("use ops:... for the
// grafana login"), which say a login only with what it is for after it.
bool starts_with_use_or_try(std::string_view prefix) {
    return prefix.size() > 3 && (lower_of(prefix[0]) == 'u' || lower_of(prefix[0]) == 't') &&
           (prefix[3] == ' ' || prefix[3] == '\t');
}

// Whether `rest` goes on, on its line, with what a pair is for: "for",
// "to" or "on", up to three words, then a word that says a login.
bool told_for_a_login(std::string_view rest) {
    rest = rest.substr(0, 120);
    rest = rest.substr(0, rest.find('\n'));
    std::string lowered;
    for (char c : rest) lowered.push_back(lower_of(c));
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < lowered.size() && words.size() < 6) {
        while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < lowered.size() && lowered[end] != ' ' && lowered[end] != '\t') ++end;
        if (end > i) words.push_back(std::string_view(lowered).substr(i, end - i));
        i = end;
    }
    if (words.empty() || (words[0] != "for" && words[0] != "to" && words[0] != "on")) return false;
    for (std::size_t w = 1; w < words.size(); ++w) {
        std::string_view word = words[w];
        while (!word.empty() && !is_alnum(word.back())) word.remove_suffix(1);
        for (std::string_view purpose : {"login", "log-in", "signin", "sign-in", "account", "creds", "credentials",
                                         "access", "console", "dashboard"})
            if (word == purpose) return true;
    }
    return false;
}

// Whether an LDAP client is the command on the line before `at`.
bool names_ldap_tool(std::string_view text, std::size_t at) {
    if (!line_before_holds(text, at, "ldap")) return false;
    for (std::string_view tool : {"ldapsearch", "ldapmodify", "ldapadd", "ldapdelete", "ldapwhoami", "ldappasswd",
                                  "ldapcompare", "ldapmodrdn", "ldapexop"})
        if (line_before_holds(text, at, tool)) return true;
    return false;
}

// A template's or a document's stand-in for a value: "<password>",
// "${DB_PASS}", "{{ pass }}", "%(pass)s", "$PASS".
bool is_template_value(std::string_view value) {
    if (value.empty()) return false;
    if (value.front() == '<') return value.find('>') != std::string_view::npos;
    if (value.starts_with("${") || value.starts_with("{{") || value.starts_with("%(") || value.starts_with("$(")) return true;
    return value.front() == '$' && value.size() > 1 &&
           std::all_of(value.begin() + 1, value.end(), [](char c) { return is_identifier_char(c) && c != '$'; });
}

// Whether a flag's name says password (not a secret's or a token's name).
bool is_space_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool flag_names_password(std::string_view flag) {
    std::string lowered;
    for (char c : flag) lowered.push_back(lower_of(c));
    return contains_word(lowered, {"pass", "pwd"});
}

// Whether the value at `secret_start` is a psql variable (":'name'",
// ":"name"") after a credential word: the script's variable, given when
// it runs.
bool is_psql_variable(std::string_view text, std::size_t secret_start, std::string_view secret) {
    if (secret_start < 3) return false;
    const char quote = text[secret_start - 1];
    if ((quote != '\'' && quote != '"') || text[secret_start - 2] != ':' ||
        (text[secret_start - 3] != ' ' && text[secret_start - 3] != '\t'))
        return false;
    while (!secret.empty() && secret.back() == quote) secret.remove_suffix(1);
    return !secret.empty() && !(secret.front() >= '0' && secret.front() <= '9') &&
           std::all_of(secret.begin(), secret.end(), [](char c) { return is_identifier_char(c) && c != '$'; });
}

// Whether the value at `value_start` after the name at `name_start` is no
// secret for where it stands (see the header).
bool value_kept_in_place(std::string_view text, std::size_t name_start, std::size_t value_start) {
    std::size_t at = value_start;
    if (at < text.size() && (text[at] == '\'' || text[at] == '"') && at > 0 && text[at - 1] == ':') ++at;
    // The value's word, within the longest a value after a name takes.
    const std::size_t limit = std::min(text.size(), at + 512);
    std::size_t end = at;
    while (end < limit && !is_space_char(text[end]) && text[end] != ';' && text[end] != ',') ++end;
    const std::string_view value = text.substr(at, end - at);
    if (is_psql_variable(text, at, value)) return true;
    // A long flag that names a secret or a token, not a password
    // ("--secret=stripe-key"): a name of words is the stored secret's name.
    if (name_start >= 2 && text[name_start - 1] == '-' && text[name_start - 2] == '-' &&
        !flag_names_password(text.substr(name_start, value_start - name_start)) && is_word_name(value))
        return true;
    // A sealed secret's data is ciphertext only its cluster can open. Only
    // a long value is looked up, so the look back is rare.
    return value.size() >= 24 && inside_kubernetes_kind(text, name_start, "kind: SealedSecret");
}

// Groups of base32 (white space between) that random bytes give, not a
// sentence's words of four letters: one group at least holds a digit or
// none of the vowels a word has.
bool looks_like_base32_groups(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        const std::string_view group = text.substr(i, end - i);
        const bool digit = has_digit_char(group);
        const bool vowel = std::any_of(group.begin(), group.end(), [](char c) {
            const char l = lower_of(c);
            return l == 'a' || l == 'e' || l == 'i' || l == 'o' || l == 'u' || l == 'y';
        });
        if (!group.empty() && (digit || !vowel)) return true;
        i = end;
    }
    return false;
}

// The port of a .pgpass line's kept fields ("host:port:db:user:"): "*" or
// a number a port can be.
bool pgpass_port_holds(std::string_view fields) {
    while (!fields.empty() && (fields.front() == ' ' || fields.front() == '\t' || fields.front() == '\n' ||
                               fields.front() == '\r'))
        fields.remove_prefix(1);
    const std::size_t colon = fields.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view port = fields.substr(colon + 1, fields.find(':', colon + 1) - colon - 1);
    if (port == "*") return true;
    return !port.empty() && std::strtol(std::string(port).c_str(), nullptr, 10) <= 65535;
}

// A Cookie header's value given as pairs ("_ga=GA1.2...; lang=de"): each
// pair's name says whether its value is a session (the session cookie rows
// judge it there), not the header's name.
bool is_cookie_pair(std::string_view name, std::string_view value) {
    std::string lowered;
    for (char c : name) lowered.push_back(lower_of(c));
    if (lowered.find("cookie") == std::string::npos) return false;
    const std::size_t equals = value.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 >= value.size()) return false;
    return std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(equals),
                       [](char c) { return is_identifier_char(c) || c == '-' || c == '.'; });
}

// `text` is the whole text, the match starts at `start` and its secret is
// [secret_start, secret_end).
bool passes_check(ShapeCheck check, std::string_view text, std::size_t start, std::size_t secret_start,
                  std::size_t secret_end) {
    const std::string_view secret = text.substr(secret_start, secret_end - secret_start);
    const std::string_view rest = text.substr(secret_end);
    if (is_placeholder_secret(secret)) return false;
    const bool value_after_name = check == ShapeCheck::credential_value || check == ShapeCheck::pgpass_value ||
                                  check == ShapeCheck::secretish || check == ShapeCheck::flag_value ||
                                  check == ShapeCheck::not_describing_word || check == ShapeCheck::password_value;
    if (value_after_name && check != ShapeCheck::password_value &&
        names_public_value(text.substr(start, secret_start - start)))
        return false;
    if (value_after_name && start < secret_start && inside_stored_secret_name(text, start)) return false;
    if (value_after_name && kept_where_it_stands(text, start, secret_start)) return false;
    // "SecretKey::from_slice": a scope in code, no name and its value.
    if (value_after_name && secret_start > 0 && text[secret_start - 1] == ':' && secret.starts_with(':')) return false;
    // A long flag's name ("--secret=..."): the flag rows, which start before
    // it, have judged its value.
    if (value_after_name && check != ShapeCheck::flag_value && start >= 2 && text[start - 1] == '-' &&
        text[start - 2] == '-')
        return false;
    switch (check) {
        case ShapeCheck::none:
            return true;
        case ShapeCheck::aws_secret: {
            if (secret.size() != 40) return false;
            // The first part of a dotted token (a JWT's header) is not one.
            if (rest.size() >= 2 && rest[0] == '.' && is_token_char(rest[1])) return false;
            const Makeup m = makeup_of(secret);
            return m.upper && m.lower && m.digit;
        }
        case ShapeCheck::has_digit:
            return has_digit_char(secret);
        case ShapeCheck::not_describing_word:
            return !is_describing_value(secret, rest);
        case ShapeCheck::flag_value:
            if (is_describing_value(secret, rest)) return false;
            return flag_names_password(text.substr(start, secret_start - start)) || !is_word_name(secret);
        case ShapeCheck::not_template:
            return !is_template_value(secret);
        case ShapeCheck::ldap_password_flag: {
            // "-w" binds (any LDAP client); "-a" and "-s" are ldappasswd's
            // old and new passwords.
            const std::size_t dash = text.find('-', start);
            if (dash + 1 < secret_start && text[dash + 1] == 'w') return names_ldap_tool(text, start);
            return line_before_holds(text, start, "ldappasswd") &&
                   looks_like_password(secret, rest, secret_start > 0 ? text[secret_start - 1] : ' ');
        }
        case ShapeCheck::acl_password:
            return in_access_list_line(text, start) &&
                   looks_like_password(secret, rest, secret_start > 0 ? text[secret_start - 1] : ' ');
        case ShapeCheck::told_pair:
            return looks_like_password(secret, rest, ':') &&
                   (!starts_with_use_or_try(text.substr(start, secret_start - start)) || told_for_a_login(rest));
        case ShapeCheck::secretish:
            // A call or a lookup after "key =" names the key it makes.
            return looks_secretish(secret) && !is_reference_or_placeholder(secret, rest);
        case ShapeCheck::mixed_body: {
            const std::string_view body = longest_alnum_run(secret);
            const Makeup m = makeup_of(body);
            if (m.digits == 0 || m.letters == 0) return false;
            const std::string_view prefix = secret.substr(0, static_cast<std::size_t>(body.data() - secret.data()));
            if (is_hex_near_miss(body)) return is_prefixed_hex_key(prefix, body, start > 0 ? text[start - 1] : ' ');
            if (!changes_class_often(m, body.size(), 30)) return false;
            const bool path = prefix.ends_with('/');
            if (says_credential(prefix) || (!path && says_credential(context_before(text, start)))) return true;
            // A short prefix before a body this random is a vendor's token,
            // named or not; a path's random part is one only under a prefix
            // that names a key.
            if (path && !prefix_names_key(prefix)) return false;
            return is_random_body(body) && !names_public_value(prefix);
        }
        case ShapeCheck::credential_value:
            if (is_cookie_pair(text.substr(start, secret_start - start), secret)) return false;
            return looks_like_credential_value(secret, rest);
        case ShapeCheck::pgpass_value:
            return pgpass_port_holds(text.substr(start, secret_start - start)) &&
                   looks_like_credential_value(secret, rest);
        case ShapeCheck::not_reference:
            return !is_reference_or_placeholder(secret, rest);
        case ShapeCheck::snmp_privacy:
            return line_before_holds(text, start, "createUser") &&
                   looks_like_password(secret, rest, secret_start > 0 ? text[secret_start - 1] : ' ');
        case ShapeCheck::base32_groups:
            return looks_like_base32_groups(secret);
        case ShapeCheck::base58check:
            return base58check_holds(secret);
        case ShapeCheck::kubernetes_secret: {
            const Makeup m = makeup_of(secret);
            return m.digits + m.letters >= 8 && (m.digit || m.upper) && inside_kubernetes_kind(text, start, "kind: Secret");
        }
        case ShapeCheck::not_example_key:
            return !secret.ends_with("EXAMPLE") && !secret.ends_with("EXAMPLEKEY");
        case ShapeCheck::password_value:
            return looks_like_password(secret, rest, secret_start > 0 ? text[secret_start - 1] : ' ');
        case ShapeCheck::wif:
            return is_wif_key(secret);
        case ShapeCheck::bech32:
            return bech32_holds(secret);
        case ShapeCheck::byte_values:
            return looks_like_byte_array(secret);
        case ShapeCheck::hook_path:
            return has_random_segment(secret) || says_hook_host(text.substr(start, secret_start - start));
        case ShapeCheck::positional_key:
            return is_random_key_value(secret) && called_name_says_client(text.substr(0, start + 1));
        case ShapeCheck::secret_word:
            // A name in code or an entry's key ("DB_PASS:") names a value;
            // but after a name of two words ("root pw = ..."), which no
            // language has, a word with digits and no code after it is told.
            if (rest.starts_with(":")) return false;
            if ((is_wordy_name(secret) && !told_after_spaced_name(text.substr(start, secret_start - start), secret, rest)) ||
                is_hyphenated_code_name(secret))
                return false;
            return looks_like_secret_word(secret, rest);
        case ShapeCheck::told_secret_word:
            return looks_like_secret_word(secret, rest);
        case ShapeCheck::key_prefix: {
            // A prefix inside a longer name or a path ("dir/auth-<uuid>")
            // names a file or an entry, not a key.
            const char before = start > 0 ? text[start - 1] : ' ';
            if (before == '.' || before == '_' || before == '-' || before == '/' || before == ':') return false;
            return prefix_names_key(secret.substr(0, secret.size() - 36));
        }
    }
    return false;
}

// One credential found in `text`: where the whole match lies, the spans
// kept before and after the secret, and the secret.
struct Found {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view before;
    std::string_view after;
    std::size_t secret_start = 0;
    std::size_t secret_end = 0;
};

// The last layer, after the table: a long random run of letters and digits
// (base64 and its URL form too, a bare AWS secret among them) that no row
// claimed. It is found here rather than by the pattern, so that a run whose
// make-up fails is judged once, whatever else matches inside it: the cost
// stays linear in the text.
bool is_run_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }
bool is_word_byte(char c) { return is_alnum(c) || c == '_'; }

bool contains_credential_once(std::string_view text);

// Whether a run of the base64 alphabet (either form, padding optional) of
// 24 characters or more decodes to printable text that holds a credential.
// One level only: what it decodes to is not decoded again.
bool decodes_to_credential(std::string_view run) {
    thread_local bool decoding = false;
    if (decoding || run.size() < 24) return false;
    std::string out;
    out.reserve(run.size() * 3 / 4);
    unsigned acc = 0, bits = 0;
    std::size_t printable = 0;
    for (char c : run) {
        unsigned v;
        if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A');
        else if (c >= 'a' && c <= 'z') v = static_cast<unsigned>(c - 'a' + 26);
        else if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0' + 52);
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else break;  // "=" padding
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            const char byte = static_cast<char>((acc >> bits) & 0xff);
            if ((byte >= ' ' && byte <= '~') || byte == '\n' || byte == '\r' || byte == '\t') ++printable;
            out.push_back(byte);
        }
    }
    if (out.size() < 16 || printable * 10 < out.size() * 9) return false;
    decoding = true;
    const bool found = contains_credential_once(out);
    decoding = false;
    return found;
}

// One maximal run of run characters and the starts inside it (at a word
// boundary, as the table's rules start) from which the rest of the run is
// random, in ascending order.
struct RandomRun {
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;         // without the "=" padding
    std::size_t padded_end = 0;  // with up to three "="
    std::vector<std::size_t> random_starts;
};

// An id of its kind's capital letters and lower-case hex ("AC<32 hex>", a
// messaging service's account SID): what makes it look random is the
// kind's letters before a digest's digits.
bool is_typed_hex_id(std::string_view run) {
    std::size_t kind = 0;
    while (kind < run.size() && run[kind] >= 'A' && run[kind] <= 'Z') ++kind;
    if (kind == 0 || kind > 4 || run.size() - kind < 24) return false;
    return std::all_of(run.begin() + static_cast<std::ptrdiff_t>(kind), run.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void judge_run(std::string_view text, std::size_t at, RandomRun& run) {
    run.start = at;
    while (run.start > 0 && is_run_char(text[run.start - 1])) --run.start;
    run.end = at;
    while (run.end < text.size() && is_run_char(text[run.end])) ++run.end;
    run.padded_end = run.end;
    while (run.padded_end < text.size() && run.padded_end - run.end < 3 && text[run.padded_end] == '=')
        ++run.padded_end;
    run.random_starts.clear();
    // From the end backwards, so the make-up of every suffix is known in one
    // pass: its letter cases and digits, and its runs of one class among its
    // letters and digits (the signs between a name's words are no change of
    // class: "my-build-v2-Ab" is words, not random bytes).
    bool upper = false, lower = false, digit = false;
    std::size_t classes = 0, alnums = 0;
    std::optional<CharClass> right;
    // Looked up once a start is random: a sealed secret's data is ciphertext.
    std::optional<bool> sealed;
    for (std::size_t j = run.end; j-- > run.start;) {
        if (is_alnum(text[j])) {
            const CharClass k = class_of(text[j]);
            if (!right || *right != k) ++classes;
            right = k;
            ++alnums;
            upper |= k == CharClass::upper;
            lower |= k == CharClass::lower;
            digit |= k == CharClass::digit;
        }
        if (!is_alnum(text[j]) || (j > 0 && is_word_byte(text[j - 1]))) continue;
        const std::size_t length = run.end - j;
        bool random = length >= 24 && upper && lower && digit && alnums * 10 <= classes * 25 &&
                      !is_typed_hex_id(text.substr(j, run.end - j));
        if (!random && run.padded_end - j == 40)
            random = passes_check(ShapeCheck::aws_secret, text, j, j, run.padded_end);
        // Random make-up alone says identifier as often as secret: a word
        // of credential just before it must say which.
        if (!random || !says_credential(run_context(text, j))) continue;
        if (!sealed) sealed = inside_kubernetes_kind(text, run.start, "kind: SealedSecret");
        if (!*sealed) run.random_starts.push_back(j);
    }
    std::reverse(run.random_starts.begin(), run.random_starts.end());
    // A credential wrapped in base64 ("echo Z2hwX... | base64 -d"): the
    // run is replaced whole when what it decodes to holds one.
    const bool at_boundary = run.start == 0 || !is_word_byte(text[run.start - 1]);
    if (at_boundary && (run.random_starts.empty() || run.random_starts.front() != run.start) &&
        decodes_to_credential(text.substr(run.start, run.padded_end - run.start)))
        run.random_starts.insert(run.random_starts.begin(), run.start);
}

// The leftmost random run starting in [from, limit), as [start, end).
std::optional<std::pair<std::size_t, std::size_t>> next_random_run(std::string_view text, std::size_t from,
                                                                   std::size_t limit, RandomRun& run) {
    std::size_t at = from;
    while (at < limit && at < text.size()) {
        if (!is_run_char(text[at])) {
            ++at;
            continue;
        }
        if (!(run.start <= at && at < run.end)) judge_run(text, at, run);
        const auto it = std::lower_bound(run.random_starts.begin(), run.random_starts.end(), at);
        if (it != run.random_starts.end()) {
            if (*it < limit) return std::pair{*it, run.padded_end};
            return std::nullopt;
        }
        at = run.end;
    }
    return std::nullopt;
}

// A row's match: where it lies, which row, and the spans its two groups
// keep (a group absent is a null piece).
struct Candidate {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t row = 0;
    re2::StringPiece before;
    re2::StringPiece after;
};

// The candidates of one text, found left to right. Each group remembers
// where its next candidate starts, and searches again only once the screen
// has moved past that place, so a group's search never covers text it has
// already passed except the candidate it rejected: the cost is one pass of
// each group over the text, plus the reach of each rejected candidate,
// which every row bounds (the rows without a bound never reject).
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : text_(text), searched_from_(compiled().groups.size(), 0), next_start_(compiled().groups.size(), UNSEARCHED) {}

    // The leftmost match of any row at or after `from`, by the first row in
    // table order that matches there.
    std::optional<Candidate> next(std::size_t from) {
        const Compiled& c = compiled();
        std::size_t start = NONE;
        for (std::size_t g = 0; g < c.groups.size(); ++g) start = std::min(start, group_start(g, from));
        if (start == NONE) return std::nullopt;
        const re2::StringPiece whole(text_.data(), text_.size());
        for (std::size_t g = 0; g < c.groups.size(); ++g) {
            if (next_start_[g] != start) continue;
            for (std::size_t i = c.groups[g].first; i < c.groups[g].last; ++i) {
                std::array<re2::StringPiece, 3> groups;
                if (!c.rows[i]->Match(whole, start, text_.size(), RE2::ANCHOR_START, groups.data(), 3)) continue;
                return Candidate{.start = start,
                                 .end = start + groups[0].size(),
                                 .row = i,
                                 .before = groups[1],
                                 .after = groups[2]};
            }
        }
        // The group's own search found a row here, so one of its rows does.
        std::abort();
    }

private:
    static constexpr std::size_t NONE = std::string_view::npos;
    static constexpr std::size_t UNSEARCHED = NONE - 1;

    std::size_t group_start(std::size_t g, std::size_t from) {
        const bool known = next_start_[g] != UNSEARCHED && searched_from_[g] <= from;
        if (known && (next_start_[g] == NONE || next_start_[g] >= from)) return next_start_[g];
        const auto& needs = compiled().groups[g].needs;
        if (next_start_[g] == UNSEARCHED && !needs.empty() &&
            std::none_of(needs.begin(), needs.end(), [&](std::string_view word) { return text_.find(word) != std::string_view::npos; })) {
            searched_from_[g] = 0;
            next_start_[g] = NONE;
            return NONE;
        }
        searched_from_[g] = from;
        re2::StringPiece match;
        next_start_[g] = from <= text_.size() && compiled().groups[g].regex->Match(
                                                     re2::StringPiece(text_.data(), text_.size()), from,
                                                     text_.size(), RE2::UNANCHORED, &match, 1)
                             ? static_cast<std::size_t>(match.data() - text_.data())
                             : NONE;
        return next_start_[g];
    }

    std::string_view text_;
    std::vector<std::size_t> searched_from_;
    std::vector<std::size_t> next_start_;
};

// The leftmost credential at or after `from`, not before `floor` (where the
// text already copied ends): a row whose check passes, or a random run that
// starts before any such row. A row that fails its check is skipped by one
// byte, so a shape starting inside it is still found; a near-miss is
// skipped whole. A secret that is part of a longer token is widened to the
// whole token, so no part of one stays in clear. `scanner` is the text's,
// kept from one call to the next as `from` only grows.
std::optional<Found> find_from(std::string_view text, std::size_t from, std::size_t floor, Scanner& scanner) {
    RandomRun run;
    std::size_t random_from = from;
    const auto widened = [&](Found found) {
        if (found.after.empty()) {
            while (found.secret_end < text.size() && is_whole_token_char(text, found.secret_end, true))
                ++found.secret_end;
            found.end = found.secret_end;
        }
        if (found.before.empty()) {
            while (found.secret_start > floor && is_whole_token_char(text, found.secret_start - 1, false))
                --found.secret_start;
            found.start = found.secret_start;
        }
        return found;
    };
    while (from <= text.size()) {
        const auto candidate = scanner.next(from);
        const std::size_t start = candidate ? candidate->start : text.size() + 1;
        // A row at the same place as a random run wins: it is the narrower
        // rule, and a near-miss must keep its text.
        if (const auto random = next_random_run(text, random_from, start, run))
            return widened(Found{.start = random->first,
                                 .end = random->second,
                                 .secret_start = random->first,
                                 .secret_end = random->second});
        if (!candidate) return std::nullopt;
        const CredentialShape& shape = SHAPES[candidate->row];
        const std::size_t secret_start =
            static_cast<std::size_t>(candidate->before.data() - text.data()) + candidate->before.size();
        const std::size_t secret_end = candidate->after.data() == nullptr
                                           ? candidate->end
                                           : static_cast<std::size_t>(candidate->after.data() - text.data());
        const bool passes = passes_check(shape.check, text, start, secret_start, secret_end);
        if (passes && shape.action == ShapeAction::redact)
            return widened(Found{.start = start,
                                 .end = candidate->end,
                                 .before = std::string_view(candidate->before.data(), candidate->before.size()),
                                 .after = candidate->after.data() == nullptr
                                              ? std::string_view()
                                              : std::string_view(candidate->after.data(), candidate->after.size()),
                                 .secret_start = secret_start,
                                 .secret_end = secret_end});
        if (passes) {
            // A kept text: resume at the boundary after it, which may start a token.
            from = random_from = std::max(secret_end, start + 1);
        } else {
            from = start + 1;
            random_from = start;
        }
    }
    return std::nullopt;
}

bool contains_credential_once(std::string_view text) {
    Scanner scanner(text);
    return find_from(text, 0, 0, scanner).has_value();
}

}  // namespace

std::span<const CredentialShape> table() { return SHAPES; }

bool names_stored_secret(std::string_view value) {
    std::string lowered;
    for (char c : value.substr(0, 32)) lowered.push_back(lower_of(c));
    for (std::string_view scheme : {"arn:", "op://", "vault:", "ref+", "sm://", "projects/", "secret/", "secrets/",
                                    "kv/", "azure-keyvault:", "keyvault:"})
        if (lowered.starts_with(scheme)) return true;
    return false;
}

bool is_describing_value(std::string_view value, std::string_view rest) {
    // A reference is judged whole: "$Pa55!" is no variable.
    if (is_reference_or_placeholder(value, rest) || is_public_by_design(value)) return true;
    // A sentence's punctuation after the word is not the word's, nor a
    // bracket it closes ("(using password: YES)").
    while (!value.empty() && (value.back() == '.' || value.back() == ',' || value.back() == '!' || value.back() == '?' ||
                              value.back() == ')'))
        value.remove_suffix(1);
    if (is_describing_word(value) || is_type_name(value)) return true;
    // "(leave empty to disable ...)": a remark in brackets where the value
    // would be.
    if (value.size() > 1 && value.front() == '(' &&
        std::all_of(value.begin() + 1, value.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
        return true;
    // A word of letters alone that a sentence goes on after: "ask the
    // office", "see the vault".
    std::string lowered;
    for (char c : value) lowered.push_back(lower_of(c));
    if (!is_lower_word(lowered)) return false;
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i == 0 || i >= rest.size()) return false;
    // The next word is letters, or a name that begins with digits
    // ("see 1Password").
    std::size_t end = i;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    const std::size_t letters = end;
    while (end < rest.size() && ((rest[end] >= 'a' && rest[end] <= 'z') || (rest[end] >= 'A' && rest[end] <= 'Z'))) ++end;
    return end > letters && (end == rest.size() || !is_alnum(rest[end]));
}

bool is_reference_or_placeholder(std::string_view value, std::string_view rest) {
    while (!value.empty() && (value.front() == '"' || value.front() == '\'' || value.front() == '`')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'' || value.back() == '`' || value.back() == ',' ||
                              value.back() == ';'))
        value.remove_suffix(1);
    if (value.empty()) return false;
    // Variables and templates: "$DB_PASSWORD", "${...}", "{{ ... }}",
    // "<%= ... %>", "%(name)s", "#{...}", "<YOUR_KEY>".
    const char first = value.front();
    const auto identifier_at = [&](std::size_t at) {
        std::size_t end = at;
        while (end < value.size() && is_identifier_char(value[end]) && value[end] != '$') ++end;
        return end > at && !(value[at] >= '0' && value[at] <= '9') ? end : std::string_view::npos;
    };
    if (value.starts_with("${") || value.starts_with("$(") || value.starts_with("{{") || value.starts_with("#{") ||
        value.starts_with("@{") || value.starts_with("<%") || value.starts_with("%(") ||
        (first == '<' && value.find('>') != std::string_view::npos))
        return true;
    // A YAML tag that says how the value is given ("!vault |", "!secret
    // db_password", "!Ref DbPassword"): the tag's word alone, no value.
    if (first == '!') {
        std::size_t at = value.starts_with("!!") ? 2 : 1;
        const std::size_t word = at;
        while (at < value.size() && ((value[at] >= 'a' && value[at] <= 'z') || (value[at] >= 'A' && value[at] <= 'Z'))) ++at;
        if (at > word && at == value.size()) return true;
    }
    // "$DB_PASSWORD", "%APPDATA%", "{name}": a variable and nothing else.
    if (first == '$' && (value.size() == 1 || identifier_at(1) == value.size())) return true;
    // A SQL bind variable (":new_password").
    if (first == ':' && value.size() > 1 && identifier_at(1) == value.size()) return true;
    if (first == '%' && value.size() > 2 && value.back() == '%' && identifier_at(1) == value.size() - 1) return true;
    if (first == '{' && value.size() > 2 && value.back() == '}' && identifier_at(1) == value.size() - 1) return true;
    // A format's field: "%s", "%w", "%-12v", "{}", "{0}", "{:?}".
    if (first == '%' && value.size() >= 2 && value.size() <= 6 &&
        std::all_of(value.begin() + 1, value.end() - 1, [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '+' || c == '#'; }) &&
        ((value.back() >= 'a' && value.back() <= 'z') || (value.back() >= 'A' && value.back() <= 'Z')))
        return true;
    if (first == '{' && value.size() <= 5) {
        // A value that stops at "}" leaves it to the rest ("{" then "}...").
        const bool closed = value.back() == '}' && value.size() > 1;
        const std::string_view inside = value.substr(1, value.size() - (closed ? 2 : 1));
        if ((closed || rest.starts_with("}")) &&
            std::all_of(inside.begin(), inside.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':' || c == '?'; }))
            return true;
    }
    // File paths: "~/.ssh/id_ed25519", "/run/secrets/db", "./certs/key".
    const bool path_chars = std::all_of(value.begin(), value.end(), [](char c) {
        return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '/' || c == '~' || c == '\\' || c == ':';
    });
    if (path_chars && (value.starts_with("~/") || value.starts_with("./") || value.starts_with("../") ||
                       (first == '/' && value.find('/', 1) != std::string_view::npos) || value.starts_with("file:") ||
                       (value.size() > 2 && is_alnum(first) && value[1] == ':' && value[2] == '\\')))
        return true;
    if (names_stored_secret(value) || is_entry_name(value)) return true;
    if (is_placeholder_secret(value)) return true;
    // Names in code: a call or a lookup ("os.getenv(", "os.environ" before
    // "[...]", "ENV.fetch(") or a dotted name ("settings.SECRET_KEY",
    // "var.db_password", "process.env.TOKEN").
    const std::size_t name = code_name_length(value);
    if (name > 0) {
        const std::string_view after = value.substr(name);
        if (after.empty() ? rest.starts_with("(") || rest.starts_with("[") : after.front() == '(' || after.front() == '[')
            return true;
        if (after.empty() && (value.find('.') != std::string_view::npos || value.find("::") != std::string_view::npos))
            return true;
    }
    // A path of words ("prod/payments/stripe").
    if (value.find('/') != std::string_view::npos) {
        bool words = true;
        std::size_t i = 0;
        while (i <= value.size() && words) {
            std::size_t end = value.find('/', i);
            if (end == std::string_view::npos) end = value.size();
            const std::string_view segment = value.substr(i, end - i);
            words = !segment.empty() && is_word_name(segment);
            i = end + 1;
        }
        if (words) return true;
    }
    return false;
}

bool looks_like_secret_word(std::string_view value, std::string_view rest) {
    while (!value.empty() && (value.back() == '.' || value.back() == ',' || value.back() == '!' || value.back() == '?'))
        value.remove_suffix(1);
    if (value.size() < 6 || is_describing_value(value, rest)) return false;
    const Makeup m = makeup_of(value);
    // A letter of another script ("ge\u00e4ndert") is a letter, not a sign.
    const auto foreign = static_cast<std::size_t>(
        std::count_if(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    if (m.letters > 0 && (m.digits > 0 || m.letters + m.digits + foreign < value.size())) return true;
    return value.size() >= 12 && m.upper && m.lower;
}

bool is_public_by_design(std::string_view value) {
    while (!value.empty() && (value.front() == '"' || value.front() == '\'' || value.front() == '`')) value.remove_prefix(1);
    // A map SDK's public token and a payment service's publishable key.
    return value.starts_with("pk.eyJ") || value.starts_with("pk_live_") || value.starts_with("pk_test_");
}

bool names_public_value(std::string_view name) {
    std::string lowered;
    for (char c : name) lowered.push_back(lower_of(c));
    if (contains_word(lowered, {"private", "secret"})) return false;
    return contains_word(lowered, {"public", "publishable", "sitekey", "site_key", "site-key", "pubkey", "pub_key"});
}

std::string rules_mark(std::string_view name) { return std::string(name) + ".rules-v" + std::to_string(RULES_VERSION); }

std::size_t find_example_key_id(std::string_view text, std::size_t from) {
    constexpr std::string_view EXAMPLE = "EXAMPLE";
    const auto word_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (std::size_t at = text.find("EXAMPLE", from); at != std::string_view::npos; at = text.find(EXAMPLE, at + 1)) {
        if (at < EXAMPLE_KEY_ID_LENGTH - EXAMPLE.size()) continue;
        const std::size_t start = at - (EXAMPLE_KEY_ID_LENGTH - EXAMPLE.size());
        const std::size_t end = start + EXAMPLE_KEY_ID_LENGTH;
        if (start < from || (start > 0 && word_char(text[start - 1])) || (end < text.size() && word_char(text[end])))
            continue;
        const std::string_view word = text.substr(start, EXAMPLE_KEY_ID_LENGTH);
        if (!word.starts_with("AKIA") && !word.starts_with("ASIA")) continue;
        if (std::all_of(word.begin() + 4, word.end() - EXAMPLE.size(),
                        [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
            return start;
    }
    return std::string_view::npos;
}

bool kept_where_it_stands(std::string_view text, std::size_t name_start, std::size_t value_start) {
    return name_start <= value_start && value_start <= text.size() && value_kept_in_place(text, name_start, value_start);
}

bool contains_credential(std::string_view text) { return contains_credential_once(text); }

std::string redact_credentials(std::string_view text, std::string_view replacement) {
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    bool any = false;
    Scanner scanner(text);
    while (const auto found = find_from(text, from, copied, scanner)) {
        any = true;
        out.append(text.substr(copied, found->start - copied));
        out.append(found->before);
        out.append(replacement);
        out.append(found->after);
        copied = from = found->end;
        if (found->end == found->start) ++from;  // never: every secret part is non-empty
    }
    if (!any) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace talix::credential_shapes
