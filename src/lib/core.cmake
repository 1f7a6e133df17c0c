# Core helpers shared by every module: errors and console lines.
add_library(qb_core STATIC ${CMAKE_CURRENT_LIST_DIR}/error.cpp ${CMAKE_CURRENT_LIST_DIR}/console.cpp)
target_include_directories(qb_core PUBLIC ${CMAKE_SOURCE_DIR}/src)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/lib/build_settings.hpp @ONLY)
target_include_directories(qb_core PUBLIC ${CMAKE_BINARY_DIR}/generated)
