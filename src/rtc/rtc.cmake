# The WebRTC layer over GStreamer's webrtcbin; the only module that sees GStreamer.
pkg_check_modules(QB_GST REQUIRED IMPORTED_TARGET gstreamer-webrtc-1.0 gstreamer-sdp-1.0
                  gstreamer-app-1.0 gstreamer-sctp-1.0 gstreamer-rtp-1.0)
add_library(qb_rtc STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_connection.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/link_watch.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/sdp_text.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/data_channel.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/sample_track.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/dtls_certificate.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/bundle_offer.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/retransmission.cpp)
target_include_directories(qb_rtc PUBLIC ${CMAKE_SOURCE_DIR}/src)
# The headers that name GStreamer types refuse to compile anywhere but here.
target_compile_definitions(qb_rtc PRIVATE QB_RTC_INTERNAL GST_USE_UNSTABLE_API)
find_package(OpenSSL REQUIRED)
target_link_libraries(qb_rtc PUBLIC qb_core qb_runtime PRIVATE PkgConfig::QB_GST OpenSSL::Crypto)

# The text the host reads from offers and writes into answers.
qb_add_test(sdp_text_test LIBS qb_rtc LABELS webrtc)

# Against a real Chromium viewer; its test pictures come from x264.
pkg_check_modules(QB_RTC_TEST_X264 REQUIRED IMPORTED_TARGET x264)
qb_add_test(rtc_test LIBS qb_rtc PkgConfig::QB_RTC_TEST_X264 LABELS webrtc)
qb_add_test(rtc_data_channel_test LIBS qb_rtc PkgConfig::QB_RTC_TEST_X264 LABELS webrtc)

# The host stopping as a viewer's channels open, with the decoder's stream tasks slow to start
# (preloaded, so not in the sanitizer builds, whose runtime must be the first library).
if(QB_SANITIZE STREQUAL "")
  add_library(qb_slow_sctp_stream_start MODULE ${QB_TESTS_DIR}/support/slow_sctp_stream_start.cpp)
  target_link_libraries(qb_slow_sctp_stream_start PRIVATE PkgConfig::QB_GST ${CMAKE_DL_LIBS})
  add_dependencies(qb_test_programs qb_slow_sctp_stream_start)
  add_test(NAME rtc_stop_as_streams_open_slowly
           COMMAND rtc_test --gtest_filter=RtcWithChromium.AHostThatStopsAsTheChannelsOpenStopsCleanly)
  set_tests_properties(rtc_stop_as_streams_open_slowly PROPERTIES LABELS webrtc
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:qb_slow_sctp_stream_start>")
endif()

# The layer's guards around GStreamer, tested from inside the layer.
qb_add_test(rtc_guards_test LIBS qb_rtc PkgConfig::QB_GST LABELS webrtc)
target_compile_definitions(rtc_guards_test PRIVATE QB_RTC_INTERNAL GST_USE_UNSTABLE_API)

qb_add_test(bundle_offer_test LIBS qb_rtc)

# The ordered delivery of a channel's messages, without GStreamer.
qb_add_test(message_queue_test LIBS qb_rtc)
