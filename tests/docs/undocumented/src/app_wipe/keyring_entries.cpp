constexpr const char* SOME_SECRET = "TALIX_OS_SOME_SECRET";
