# The two commands of the page: start_host and send_file_to_client (replaces the stand-ins).
add_library(qb_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
target_link_libraries(qb_commands PUBLIC qb_app qb_host_engine PRIVATE qb_platform)
