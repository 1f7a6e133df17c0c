# Remote input and file reception on the viewer's data channels.
add_library(qb_remote_input STATIC ${CMAKE_CURRENT_LIST_DIR}/remote_input.cpp)
target_link_libraries(qb_remote_input PUBLIC qb_core qb_runtime qb_platform)

add_library(qb_file_receiver STATIC ${CMAKE_CURRENT_LIST_DIR}/file_receiver.cpp)
target_link_libraries(qb_file_receiver PUBLIC qb_core qb_runtime qb_platform)

qb_add_test(remote_input_test LIBS qb_remote_input)
qb_add_test(file_receiver_test LIBS qb_file_receiver)
