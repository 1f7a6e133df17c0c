# quillbeam-relay: the WebSocket signaling relay used by ./run.sh and the tests (tooling, not part
# of the program).
add_executable(quillbeam-relay ${CMAKE_CURRENT_LIST_DIR}/relay.cpp)
target_link_libraries(quillbeam-relay PRIVATE qb_core qb_runtime Threads::Threads)
set_target_properties(quillbeam-relay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

qb_add_test(relay_test LIBS qb_test_relay)

# Two relays behind HAProxy with tools/relay/haproxy.cfg, in a private network namespace (root).
find_program(QB_HAPROXY haproxy PATHS /usr/sbin)
find_program(QB_RELAY_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(QB_HAPROXY AND QB_RELAY_PYTHON)
  add_test(NAME relay_haproxy
           COMMAND ${QB_RELAY_PYTHON} ${QB_TESTS_DIR}/relay_haproxy_test.py
                   $<TARGET_FILE:quillbeam-relay> ${QB_HAPROXY} ${CMAKE_CURRENT_LIST_DIR}/haproxy.cfg)
  set_tests_properties(relay_haproxy PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS relay)
else()
  message(WARNING "haproxy or Debian's python3 is missing: the test relay_haproxy is left out")
endif()
