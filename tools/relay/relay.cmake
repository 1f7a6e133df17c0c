# quillbeam-relay: the WebSocket signaling relay used by ./run.sh and the tests (tooling, not part
# of the program).
add_executable(quillbeam-relay ${CMAKE_CURRENT_LIST_DIR}/relay.cpp)
target_link_libraries(quillbeam-relay PRIVATE qb_core qb_runtime Threads::Threads)
set_target_properties(quillbeam-relay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

qb_add_test(relay_test LIBS qb_test_relay)
