# SQLite, compiled into the programs from the amalgamation that scripts/setup fetches and
# checks (a pinned release, 3.51.3 or later; never committed). Debian's libsqlite3 is not
# used for our own calls: its 3.40.1 has the WAL-reset bug.
set(VANTREL_SQLITE_DIR ${PROJECT_SOURCE_DIR}/third_party/sqlite)
if(NOT EXISTS ${VANTREL_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${VANTREL_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "SQLite's sources are missing from ${VANTREL_SQLITE_DIR}: run scripts/setup")
endif()

add_library(vantrel_sqlite STATIC ${VANTREL_SQLITE_DIR}/sqlite3.c)
# Third-party code: its warnings are not ours to fix (and must not fail a -Werror build).
target_compile_options(vantrel_sqlite PRIVATE -w)
target_compile_definitions(vantrel_sqlite
  PRIVATE
    SQLITE_THREADSAFE=1
    # Nothing reads the memory statistics; kept, they take one process-wide mutex on
    # every SQLite allocation.
    SQLITE_DEFAULT_MEMSTATUS=0
    # A double-quoted name is never read as a string.
    SQLITE_DQS=0
  PUBLIC
    # The program's SQLite stays its own: never exported, so it cannot take the place of
    # the libsqlite3 that the desktop's web view loads, nor that one the place of ours.
    "SQLITE_API=__attribute__((visibility(\"hidden\")))"
)
target_include_directories(vantrel_sqlite SYSTEM PUBLIC ${VANTREL_SQLITE_DIR})
target_link_libraries(vantrel_sqlite PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
