# The shell's access tables and call routing: plain C++, no Qt.
add_library(qb_shell_access STATIC ${CMAKE_CURRENT_LIST_DIR}/access.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/routing.cpp)
target_link_libraries(qb_shell_access PUBLIC qb_core)
target_include_directories(qb_shell_access PUBLIC ${CMAKE_SOURCE_DIR}/src)

qb_add_test(permissions_test LIBS qb_shell_access)
