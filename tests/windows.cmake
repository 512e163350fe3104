# The test suites built for Windows and run under Wine.  GoogleTest is
# built from Debian's sources with the same toolchain.  Left out: the
# terminal suite (libvterm and pseudo-terminals), the fault-injection runner
# (shared memory and fork), the property fuzzer and the crash-and-rerun
# runner (POSIX signals and processes), the path lookup table of POSIX host
# paths (setenv, chdir, realpath, symbolic links); windows_test holds the
# Windows cases instead.
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
include(GoogleTest)

add_library(test_support STATIC test_support.cc test_support_win32.cc)
target_link_libraries(test_support PUBLIC bbs_common GTest::gtest)
target_compile_definitions(test_support PUBLIC
  QUOREL_PATH="$<TARGET_FILE:quorel>"
  HALVORNE_PATH="$<TARGET_FILE:halvorne>"
  SAMPLE_TOOL_PATH="$<TARGET_FILE:make_sample_bbs>"
  BBS_UNDO_PATH="$<TARGET_FILE:bbs-undo>")

set(BBS_WINDOWS_TESTS
  host_text_test
  console_test
  record_file_test
  user_index_test
  quorel_args_test
  quorel_repair_test
  halvorne_test
  dry_run_test
  undo_journal_test
  undo_test
  undo_roundtrip_test
  second_hour_test
  windows_test)
foreach(t ${BBS_WINDOWS_TESTS})
  add_executable(${t} ${t}.cc)
  target_link_libraries(${t} PRIVATE test_support quorel_core halvorne_core GTest::gtest_main)
  add_dependencies(${t} quorel halvorne bbs-undo make_sample_bbs)
  gtest_discover_tests(${t} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endforeach()
