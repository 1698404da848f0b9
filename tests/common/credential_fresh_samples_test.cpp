// Fresh credential and ordinary samples each run (their generator is
// support/credential_fresh_samples.h) through the shared table and the
// text redaction. The seed is printed; TALIX_SAMPLE_SEED repeats a run.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/credential_shapes.h"
#include "common/redaction.h"
#include "support/credential_fresh_samples.h"

namespace talix {
namespace {

using credential_shapes::redact_credentials;
using namespace test::fresh_samples;

// Fresh credentials of every kind, several of each: at most 3 in 100 may
// come back in clear, through the shared table and the text redaction.
TEST(FreshCredentialSamples, AtMostThreeInAHundredAreKeptInClear) {
    const FreshSet set = fresh_set(run_seed(), 5);
    SCOPED_TRACE("TALIX_SAMPLE_SEED=" + std::to_string(set.seed));
    StoreTally shaped{"shared table"}, text{"text redaction"};
    for (const Sample& s : set.secrets) {
        shaped.secret(s, redact_credentials(s.text, "[X]"));
        text.secret(s, redact_credentials_in_text(s.text));
    }
    for (const StoreTally* tally : {&shaped, &text}) {
        std::cout << tally->report() << "\n";
        EXPECT_TRUE(tally->within_target()) << tally->report();
    }
}

// Ordinary text with fresh random parts comes back unchanged from every
// screen, and no yes/no screen takes it for a credential.
TEST(FreshOrdinarySamples, NoOrdinaryTextIsChanged) {
    const FreshSet set = fresh_set(run_seed(), 5);
    SCOPED_TRACE("TALIX_SAMPLE_SEED=" + std::to_string(set.seed));
    for (const OrdinarySample& s : set.ordinary) {
        SCOPED_TRACE(s.kind + ": " + s.text);
        EXPECT_EQ(redact_credentials(s.text, "[X]"), s.text);
        EXPECT_FALSE(credential_shapes::contains_credential(s.text));
        EXPECT_EQ(redact_credentials_in_text(s.text), s.text);
    }
}

}  // namespace
}  // namespace talix
