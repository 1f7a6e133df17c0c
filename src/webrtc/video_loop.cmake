# The per-session video task: capture, conversion, encoding and paced sample writes.
set(QB_VIDEO_LOOP_SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_loop.cpp)
# The Windows build reads the source lists above and stops here.
if(QB_SOURCE_LISTS_ONLY)
  return()
endif()

add_library(qb_video_loop STATIC ${QB_VIDEO_LOOP_SOURCES})
target_include_directories(qb_video_loop PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qb_video_loop PUBLIC qb_core qb_runtime qb_platform qb_encoder qb_color)

qb_add_test(video_loop_test LIBS qb_video_loop)
# The loop and the real encoder feeding the WebRTC layer's track, with a Chromium viewer.
qb_add_test(rtc_key_frame_test LIBS qb_video_loop qb_rtc PkgConfig::X264 LABELS webrtc)
# How the video recovers from loss: the same, with the viewer behind a lossy link.
qb_add_test(video_recovery_test LIBS qb_video_loop qb_rtc LABELS webrtc)

# Capture, conversion and encoding of a changing X screen; draws with its own X client.
qb_add_bench(SOURCES ${CMAKE_SOURCE_DIR}/bench/pipeline_bench.cpp
             LIBS qb_video_loop qb_capture_x11 qb_color qb_encoder PkgConfig::QB_X11_CAPTURE)
