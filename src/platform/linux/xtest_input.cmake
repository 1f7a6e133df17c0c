# The X11 input simulator (XTest) and the XDG Downloads folder.
pkg_check_modules(QB_XTEST REQUIRED IMPORTED_TARGET x11 xtst)
add_library(qb_xtest_input STATIC ${CMAKE_CURRENT_LIST_DIR}/xtest_input_simulator.cpp)
target_link_libraries(qb_xtest_input PUBLIC qb_core PRIVATE qb_x11_monitor PkgConfig::QB_XTEST Threads::Threads)

add_library(qb_downloads_folder STATIC ${CMAKE_CURRENT_LIST_DIR}/downloads_folder.cpp)
target_link_libraries(qb_downloads_folder PUBLIC qb_core)

qb_add_test(downloads_folder_test LIBS qb_downloads_folder)
qb_add_test(xtest_input_simulator_test LIBS qb_remote_input PkgConfig::QB_XTEST LABELS x11)

# Capture and pointer together on a private Xorg with two monitors (skipped without root or the
# Xorg dummy driver).
qb_add_test(x11_primary_monitor_test LIBS qb_capture_x11 qb_remote_input PkgConfig::QB_XTEST LABELS x11)

add_library(qb_memory STATIC ${CMAKE_CURRENT_LIST_DIR}/memory.cpp)
target_include_directories(qb_memory PUBLIC ${CMAKE_SOURCE_DIR}/src)
qb_add_test(memory_test LIBS qb_memory)
