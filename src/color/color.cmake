# BGRA to NV12 conversion: plain loops that -O3 vectorises for the baseline target (color.cpp), and
# AVX2 and AVX-512 kernels chosen at run time (color_avx2.cpp, color_avx512.cpp). -ffp-contract=off
# keeps every float operation separately rounded, so all of them give exactly the scalar bytes.
set(QB_COLOR_SOURCES ${CMAKE_CURRENT_LIST_DIR}/color.cpp ${CMAKE_CURRENT_LIST_DIR}/color_avx2.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/color_avx512.cpp)
set_source_files_properties(${QB_COLOR_SOURCES} PROPERTIES COMPILE_OPTIONS "-O3;-ffp-contract=off")
# The Windows build reads the source lists above and stops here.
if(QB_SOURCE_LISTS_ONLY)
  return()
endif()

add_library(qb_color STATIC ${QB_COLOR_SOURCES})
target_include_directories(qb_color PUBLIC ${CMAKE_SOURCE_DIR}/src)

qb_add_test(color_test LIBS qb_color)
set_source_files_properties(${QB_TESTS_DIR}/color_test.cpp PROPERTIES COMPILE_OPTIONS
                            "-ffp-contract=off")
qb_add_bench(SOURCES ${CMAKE_SOURCE_DIR}/bench/color_bench.cpp LIBS qb_color yuv)
