# Files, OS errors, the random source and threads of a given stack, over POSIX and Linux calls.
add_library(qb_system STATIC ${CMAKE_CURRENT_LIST_DIR}/file_io.cpp ${CMAKE_CURRENT_LIST_DIR}/os_error.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/random_source.cpp ${CMAKE_CURRENT_LIST_DIR}/thread.cpp)
target_link_libraries(qb_system PUBLIC qb_core PRIVATE Threads::Threads)

qb_add_test(file_io_test LIBS qb_system)
qb_add_test(system_test LIBS qb_system)
