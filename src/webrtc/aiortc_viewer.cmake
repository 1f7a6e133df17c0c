# The host engine with a viewer built on a second WebRTC stack: aiortc (Debian's python3-aiortc).
find_program(QB_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QB_SYSTEM_PYTHON)
  set(QB_SYSTEM_PYTHON /usr/bin/python3)
endif()
find_package(OpenSSL REQUIRED)
add_executable(aiortc_viewer_test ${QB_TESTS_DIR}/aiortc_viewer_test.cpp)
target_link_libraries(aiortc_viewer_test PRIVATE qb_host_engine qb_commands qb_test_relay
                                                 OpenSSL::Crypto GTest::gtest GTest::gtest_main)
target_compile_definitions(aiortc_viewer_test PRIVATE
  QB_XPROBE_BINARY="$<TARGET_FILE:qb-e2e-xprobe>"
  QB_SYSTEM_PYTHON="${QB_SYSTEM_PYTHON}")
add_dependencies(aiortc_viewer_test qb-e2e-xprobe)
add_dependencies(qb_test_programs aiortc_viewer_test)
gtest_discover_tests(aiortc_viewer_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "webrtc;aiortc")
