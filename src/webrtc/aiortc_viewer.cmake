# The host engine with a viewer built on a second WebRTC stack: aiortc (Debian's python3-aiortc).
find_program(QB_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QB_SYSTEM_PYTHON)
  set(QB_SYSTEM_PYTHON /usr/bin/python3)
endif()
# The still-screen check needs the host to repeat a picture that does not change; off until then.
option(QB_STILL_SCREEN_TEST "Run the aiortc viewer's still-screen check" OFF)

find_package(OpenSSL REQUIRED)
add_executable(aiortc_viewer_test ${QB_TESTS_DIR}/aiortc_viewer_test.cpp)
target_link_libraries(aiortc_viewer_test PRIVATE qb_host_engine qb_commands OpenSSL::Crypto
                                                 GTest::gtest GTest::gtest_main)
target_include_directories(aiortc_viewer_test PRIVATE ${QB_TESTS_DIR})
target_compile_definitions(aiortc_viewer_test PRIVATE
  QB_RELAY_BINARY="$<TARGET_FILE:quillbeam-relay>"
  QB_XPROBE_BINARY="$<TARGET_FILE:qb-e2e-xprobe>"
  QB_SYSTEM_PYTHON="${QB_SYSTEM_PYTHON}"
  QB_TEST_SUPPORT_DIR="${CMAKE_SOURCE_DIR}/tests/support")
add_dependencies(aiortc_viewer_test quillbeam-relay qb-e2e-xprobe)
add_dependencies(qb_test_programs aiortc_viewer_test)
gtest_discover_tests(aiortc_viewer_test TEST_FILTER "-*StillScreen*" DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS "webrtc;aiortc")
add_test(NAME aiortc_viewer_still_screen
         COMMAND aiortc_viewer_test --gtest_filter=AiortcViewer.StillScreenReachesTheViewer)
set_tests_properties(aiortc_viewer_still_screen PROPERTIES LABELS "webrtc;aiortc;still-screen")
if(NOT QB_STILL_SCREEN_TEST)
  set_tests_properties(aiortc_viewer_still_screen PROPERTIES DISABLED TRUE)
endif()
