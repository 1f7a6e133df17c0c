# Core helpers shared by every module: errors and console lines.
add_library(qb_core STATIC ${CMAKE_CURRENT_LIST_DIR}/error.cpp ${CMAKE_CURRENT_LIST_DIR}/console.cpp)
target_include_directories(qb_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
