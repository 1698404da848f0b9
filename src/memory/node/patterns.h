// The fixed table of named patterns with which node memory screens,
// normalises and reads conversation text. Each accessor compiles its pattern
// on first use (exactly once per process, other callers waiting for it) and
// returns the shared compiled form, which any thread may match at once.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/regex.h"

namespace talix::memory::node {

// The compiled-pattern type is shared with other subsystems' text rules.
using common::Captures;
using common::Pattern;
using common::translate_pattern;
using common::translate_replacement;

// A named pattern text as the table holds it (the rules of regex.h).
struct PatternText {
    std::string_view name;
    std::string_view text;
};

// Credential and secret screening.
const Pattern& jwt_pattern();
const Pattern& bearer_pattern();
const Pattern& bearer_token_pattern();
const Pattern& sk_key_pattern();
const Pattern& secret_pattern();
const Pattern& assignment_pattern();
// assignment_pattern with the value in group 3.
const Pattern& assignment_value_pattern();
const Pattern& credential_phrase_pattern();
const Pattern& sensitive_url_parameter_pattern();
const Pattern& signed_url_pattern();
const Pattern& credential_label_pattern();
const Pattern& credential_assignment_pattern();
const Pattern& entropy_token_pattern();
const Pattern& sensitive_category_pattern();

// White space, keys and characters.
const Pattern& whitespace_pattern();
const Pattern& inline_whitespace_pattern();
const Pattern& key_pattern();
const Pattern& analyzer_key_pattern();
const Pattern& non_identity_chars_pattern();
const Pattern& name_cleanup_pattern();

// Statements about the user.
const Pattern& direct_address_pattern();
const Pattern& goal_pattern();
const Pattern& task_pattern();
const Pattern& issue_goal_pattern();
const Pattern& self_email_pattern();
const Pattern& friend_name_pattern();
const Pattern& family_relationship_pattern();

// Identity claims.
const Pattern& tier2_identity_claim_pattern();
const Pattern& external_identity_claim_pattern();

// Operational noise and echoes.
const Pattern& operational_noise_pattern();
const Pattern& operational_subject_pattern();
const Pattern& echo_marker_pattern();
const Pattern& report_marker_pattern();

// The preferred-name lists, tried in order by their user.
const std::vector<Pattern>& preferred_name_patterns();
const std::vector<Pattern>& preferred_name_correction_patterns();
const std::vector<Pattern>& preferred_name_direct_correction_patterns();

// The texts of the 32 single patterns, in table order (for differential
// tests against another engine with the same rules).
std::span<const PatternText> single_pattern_texts();

}  // namespace talix::memory::node
