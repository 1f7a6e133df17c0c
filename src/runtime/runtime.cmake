add_library(qb_runtime STATIC ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp)
target_include_directories(qb_runtime PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qb_runtime PUBLIC Threads::Threads)
target_compile_options(qb_runtime PUBLIC -pthread)

qb_add_test(runtime_test LIBS qb_runtime)
