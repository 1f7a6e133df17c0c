# Application state, the session-ID draw and the command dispatcher.
set(QB_APP_SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_state.cpp)
# The Windows build reads the source lists above and stops here.
if(QB_SOURCE_LISTS_ONLY)
  return()
endif()

add_library(qb_app STATIC ${QB_APP_SOURCES})
target_link_libraries(qb_app PUBLIC qb_core qb_runtime PRIVATE qb_platform)

add_library(qb_app_dispatch STATIC ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp)
target_link_libraries(qb_app_dispatch PUBLIC qb_app qb_commands)

# The command bodies (commands.hpp) are the library qb_commands, in src/lib/commands.cmake.

qb_add_test(app_state_test LIBS qb_app_dispatch)
