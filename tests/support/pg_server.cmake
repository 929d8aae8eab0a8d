# The throwaway PostgreSQL server (pg_server.h) as a library of its own,
# without GoogleTest: the tests' cluster and the benchmarks both use it.
# Included from tests/support and from bench/control, whichever comes first.
if(NOT TARGET vesk_pg_server)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TEST_LIBPQ REQUIRED IMPORTED_TARGET libpq)
  add_library(vesk_pg_server STATIC ${CMAKE_CURRENT_LIST_DIR}/pg_server.cpp)
  target_include_directories(vesk_pg_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  # Where the first server's fresh data folder is kept for later ones to copy.
  target_compile_definitions(vesk_pg_server PRIVATE
    VESK_PG_TEMPLATE_DIR="${CMAKE_BINARY_DIR}/tests/pg-template")
  target_link_libraries(vesk_pg_server PUBLIC PkgConfig::TEST_LIBPQ)
endif()
