# The allocator's set-up: large blocks freed on any thread go back to the system.
add_library(qb_memory STATIC ${CMAKE_CURRENT_LIST_DIR}/memory.cpp)
target_include_directories(qb_memory PUBLIC ${CMAKE_SOURCE_DIR}/src)

qb_add_test(memory_test LIBS qb_memory)
