# The two commands of the page: start_host and send_file_to_client (replaces the stand-ins).
add_library(qb_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/send_file.cpp)
target_link_libraries(qb_commands PUBLIC qb_app qb_host_engine PRIVATE qb_platform)
# GCC 12 takes the Asio coroutine frame, made and freed by the frame's own operator new and delete,
# for a mismatched pair when the frame dies inside send_file_to_client; only that file is spared it.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/send_file.cpp APPEND PROPERTY COMPILE_OPTIONS
             $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

qb_add_test(send_file_test LIBS qb_commands)
