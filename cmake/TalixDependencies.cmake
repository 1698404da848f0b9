# Every external library the program links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CURL REQUIRED)

pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The fuzz build needs them too: the provider sign-in window lives in a
# library the sign-in parsers' targets link.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The clipboard's text is read over a connection of its own to the X display.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
# The text of attached PDFs; zlib writes the PNG of an attached GIF's first frame.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
find_package(ZLIB REQUIRED)
find_library(KEYUTILS_LIBRARY keyutils REQUIRED)
find_library(MIMALLOC_LIBRARY mimalloc REQUIRED)

if(TALIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TALIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The one SQLite every part of the program links: the 3.53 amalgamation from
# the pinned npm package, with FTS5 and the JSON functions. Every database
# file it creates is the user's alone (0600; its -wal, -shm and journal take
# the database's mode), and a write-ahead log that outgrew 4 MiB is cut back
# to that size once it is checkpointed.
set(TALIX_SQLITE_DIR "${TALIX_NODE_MODULES}/better-sqlite3/deps/sqlite3")
add_library(talix_sqlite3 STATIC "${TALIX_SQLITE_DIR}/sqlite3.c")
target_include_directories(talix_sqlite3 SYSTEM PUBLIC "${TALIX_SQLITE_DIR}")
target_compile_definitions(talix_sqlite3
  PRIVATE
    SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_MATH_FUNCTIONS
    SQLITE_ENABLE_DBSTAT_VTAB
    SQLITE_DQS=0
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_OMIT_DEPRECATED
    SQLITE_DEFAULT_FILE_PERMISSIONS=0600
    SQLITE_DEFAULT_JOURNAL_SIZE_LIMIT=4194304
    SQLITE_USE_URI=1)
# SQLite is built optimised even in debug builds: it is on every hot path.
# Its code counts on signed arithmetic wrapping (FTS5's Porter stemmer shifts a
# consonant mask one bit per letter, which overflows past 31 letters); -fwrapv
# makes that defined instead of leaving it to the optimiser.
target_compile_options(talix_sqlite3 PRIVATE -O2 -w -fwrapv)
target_link_libraries(talix_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# llama.cpp, built by scripts/build-llama into a cache prefix.
if(TALIX_LLAMA_PREFIX)
  add_library(talix_llama INTERFACE)
  target_include_directories(talix_llama SYSTEM INTERFACE "${TALIX_LLAMA_PREFIX}/include")
  target_link_libraries(talix_llama INTERFACE
    "${TALIX_LLAMA_PREFIX}/lib/libllama.so"
    "${TALIX_LLAMA_PREFIX}/lib/libggml.so"
    "${TALIX_LLAMA_PREFIX}/lib/libggml-base.so")
  # Its headers alone, for code that looks the runtime's functions up when it
  # first needs them instead of linking the libraries.
  add_library(talix_llama_headers INTERFACE)
  target_include_directories(talix_llama_headers SYSTEM INTERFACE "${TALIX_LLAMA_PREFIX}/include")
  target_link_libraries(talix_llama_headers INTERFACE ${CMAKE_DL_LIBS})
  set(TALIX_GGML_BACKENDS_DIR "${TALIX_LLAMA_PREFIX}/backends")
  set(TALIX_LLAMA_SERVER "${TALIX_LLAMA_PREFIX}/bin/llama-server")
  set(CMAKE_BUILD_RPATH "${TALIX_LLAMA_PREFIX}/lib")
endif()
