set(QB_RUNTIME_SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp)
# The Windows build reads the source lists above and stops here.
if(QB_SOURCE_LISTS_ONLY)
  return()
endif()

add_library(qb_runtime STATIC ${QB_RUNTIME_SOURCES})
target_include_directories(qb_runtime PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qb_runtime PUBLIC Threads::Threads)
target_compile_options(qb_runtime PUBLIC -pthread)

qb_add_test(runtime_test LIBS qb_runtime)
