# The ground every module stands on: errors, console lines, UTF-8 and the build settings. It
# depends on nothing of ours.
set(QB_CORE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/error.cpp ${CMAKE_CURRENT_LIST_DIR}/console.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp)
# The Windows build reads the source lists above and stops here.
if(QB_SOURCE_LISTS_ONLY)
  return()
endif()

add_library(qb_core STATIC ${QB_CORE_SOURCES})
target_include_directories(qb_core PUBLIC ${CMAKE_SOURCE_DIR}/src)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/core/build_settings.hpp @ONLY)
target_include_directories(qb_core PUBLIC ${CMAKE_BINARY_DIR}/generated)

qb_add_test(utf8_test LIBS qb_core)
