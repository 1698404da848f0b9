// A tree whose page misses two of the settings it reads.
#include <cstdlib>

constexpr const char* TABLE_SETTING = "TALIX_TABLE_SETTING";

const char* read_inline() { return std::getenv("TALIX_UNDOCUMENTED_SETTING"); }
const char* read_named() { return std::getenv(TABLE_SETTING); }
const char* read_documented() { return std::getenv("TALIX_DOCUMENTED_SETTING"); }

// Given to a child, never read here.
void launch(Command& command) {
    command.env("TALIX_CHILD_ONLY", "1");
    command.env_remove("TALIX_CHILD_REMOVED");
    // Given to a child and read too: a setting.
    command.env("TALIX_PASSED_ON", std::getenv("TALIX_PASSED_ON"));
}

// A keyring item's service and a prefix.
constexpr const char* SERVICE = "TALIX_OS_SOME_SECRET";
constexpr const char* PREFIX = "TALIX_CANARY_";
