# Application state, the session-ID draw and the command dispatcher.
add_library(qb_utf8 STATIC ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp)
target_link_libraries(qb_utf8 PUBLIC qb_core)

add_library(qb_app STATIC ${CMAKE_CURRENT_LIST_DIR}/app_state.cpp)
target_link_libraries(qb_app PUBLIC qb_core qb_runtime)

add_library(qb_app_dispatch STATIC ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp)
target_link_libraries(qb_app_dispatch PUBLIC qb_app qb_commands)

# The command bodies (commands.hpp) come with the host engine, as a library named qb_commands
# defined in its own fragment. Until a fragment defines it, stand-ins answer a clear error.
set(QB_COMMANDS_STUB_SOURCE ${CMAKE_CURRENT_LIST_DIR}/commands_stub.cpp)
function(qb_commands_fallback)
  if(NOT TARGET qb_commands)
    add_library(qb_commands STATIC ${QB_COMMANDS_STUB_SOURCE})
    target_link_libraries(qb_commands PUBLIC qb_app)
  endif()
endfunction()
cmake_language(DEFER CALL qb_commands_fallback)

qb_add_test(app_state_test LIBS qb_app_dispatch)
qb_add_test(utf8_test LIBS qb_utf8)
