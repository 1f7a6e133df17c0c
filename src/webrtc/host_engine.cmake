# The host session engine: signaling loop, sessions, candidates and data-channel routing.
add_library(qb_host_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/host_engine.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/engine_inbox.cpp)
target_link_libraries(qb_host_engine PUBLIC qb_rtc qb_signaling qb_remote_input
                                            qb_file_receiver qb_video_loop)
# GCC 12 takes the Asio coroutine frame, made and freed by the frame's own operator new and delete,
# for a mismatched pair in the signaling loop; only this file is spared it.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/host_engine.cpp APPEND PROPERTY COMPILE_OPTIONS
             $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

find_package(OpenSSL REQUIRED)
qb_add_test(host_engine_test LIBS qb_host_engine qb_commands qb_test_relay OpenSSL::Crypto
            LABELS webrtc)

# quillbeam-bench transfer: 64 MiB each way through the real stack, and Chromium to Chromium.
qb_add_bench(SOURCES ${CMAKE_SOURCE_DIR}/bench/transfer_bench.cpp
             LIBS qb_host_engine qb_commands qb_test_relay)

# The engine's state machine over the relay, with a fake WebRTC stack and scripted video.
qb_add_test(host_engine_state_test LIBS qb_host_engine qb_test_relay)

# A relay gone silent (packets dropped in a private namespace) is noticed and found again.
qb_add_test(host_engine_silent_relay_test LIBS qb_host_engine qb_test_relay)

# How the engine lets go of its session (stopped, aborted, left, flooded), with the same doubles.
qb_add_test(host_engine_stop_test LIBS qb_host_engine qb_test_relay)

# Offer and candidate bursts from a raw client, with the real stack and a Chromium viewer.
qb_add_test(host_engine_burst_test LIBS qb_host_engine qb_commands qb_test_relay OpenSSL::Crypto
            LABELS webrtc)
