# What tests and benchmarks share: the doubles that stand in at the seams and the helpers that start
# real peers (relay, Chromium, Xvfb). Headers under tests/, included as "support/NAME.hpp".
add_library(qb_test_support INTERFACE)
target_include_directories(qb_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(qb_test_support INTERFACE
  QB_TEST_SUPPORT_DIR="${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(qb_test_support INTERFACE Threads::Threads)

# For users of support/relay_process.hpp: the relay binary, built before them.
add_library(qb_test_relay INTERFACE)
target_link_libraries(qb_test_relay INTERFACE qb_test_support)
target_compile_definitions(qb_test_relay INTERFACE
  QB_RELAY_BINARY="$<TARGET_FILE:quillbeam-relay>")
add_dependencies(qb_test_relay quillbeam-relay)
