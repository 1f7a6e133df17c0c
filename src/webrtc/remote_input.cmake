# Remote input and file reception on the viewer's data channels.
set(QB_REMOTE_INPUT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_input.cpp)
set(QB_FILE_RECEIVER_SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_receiver.cpp)
# The Windows build reads the source lists above and stops here.
if(QB_SOURCE_LISTS_ONLY)
  return()
endif()

add_library(qb_remote_input STATIC ${QB_REMOTE_INPUT_SOURCES})
target_link_libraries(qb_remote_input PUBLIC qb_core qb_runtime qb_platform)

add_library(qb_file_receiver STATIC ${QB_FILE_RECEIVER_SOURCES})
target_link_libraries(qb_file_receiver PUBLIC qb_core qb_runtime qb_platform)

qb_add_test(remote_input_test LIBS qb_remote_input)
qb_add_test(file_receiver_test LIBS qb_file_receiver)

# The XTest simulator under remote input, on Xvfb, and capture and pointer together on a private
# Xorg with two monitors (skipped without root or the Xorg dummy driver).
qb_add_test(xtest_input_simulator_test LIBS qb_remote_input PkgConfig::QB_XTEST LABELS x11)
qb_add_test(x11_primary_monitor_test LIBS qb_capture_x11 qb_remote_input PkgConfig::QB_XTEST LABELS x11)
