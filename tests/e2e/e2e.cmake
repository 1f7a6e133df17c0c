# End-to-end: the program as host and as viewer with the relay between them, in a private network
# namespace, driven over DevTools (tests/e2e/*.mjs), plus the benchmarks that measure that road.
pkg_check_modules(QB_E2E_X11 REQUIRED IMPORTED_TARGET x11)
find_program(QB_E2E_NODE node REQUIRED)

# The X client that draws on the host's display and reads its pointer, held keys and input events.
add_executable(qb-e2e-xprobe ${CMAKE_CURRENT_LIST_DIR}/xprobe.cpp)
target_link_libraries(qb-e2e-xprobe PRIVATE PkgConfig::QB_E2E_X11)
set_target_properties(qb-e2e-xprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_test(NAME e2e_session COMMAND ${QB_E2E_NODE} ${CMAKE_CURRENT_LIST_DIR}/session.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(
  e2e_session
  PROPERTIES TIMEOUT 420 LABELS e2e SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
             ENVIRONMENT "QB_E2E_BINARY_DIR=${CMAKE_BINARY_DIR};QB_SIGNALING_HOST=${QB_SIGNALING_HOST}")

# latency, cpu and transfer-programs in quillbeam-bench run the same driver (tests/e2e/bench.mjs);
# loss runs tests/e2e/loss.mjs.
qb_add_bench(SOURCES ${CMAKE_SOURCE_DIR}/bench/e2e_bench.cpp)
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/bench/e2e_bench.cpp
  PROPERTIES COMPILE_DEFINITIONS
             "QB_E2E_NODE=\"${QB_E2E_NODE}\";QB_E2E_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\";QB_E2E_SIGNALING_HOST=\"${QB_SIGNALING_HOST}\"")
# The programs the benchmarks drive are built with them.
add_dependencies(quillbeam-bench quillbeam quillbeam-relay qb-e2e-xprobe)
