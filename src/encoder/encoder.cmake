# H.264 encoder on libx264.
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
add_library(qb_encoder STATIC ${CMAKE_CURRENT_LIST_DIR}/x264_encoder.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/frame_detail.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/frame_quantiser.cpp)
target_include_directories(qb_encoder PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qb_encoder PUBLIC qb_core PRIVATE PkgConfig::X264)

# The test decodes what it encodes with GStreamer's avdec_h264 (test only).
pkg_check_modules(QB_ENCODER_TEST_GST REQUIRED IMPORTED_TARGET gstreamer-app-1.0 gstreamer-video-1.0)
qb_add_test(encoder_test LIBS qb_encoder PkgConfig::QB_ENCODER_TEST_GST)
qb_add_test(frame_quantiser_test LIBS qb_encoder)
qb_add_bench(SOURCES ${CMAKE_SOURCE_DIR}/bench/encoder_bench.cpp
                       ${CMAKE_SOURCE_DIR}/bench/quality_bench.cpp LIBS qb_encoder)
