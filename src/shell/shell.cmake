# The window shell on Qt WebEngine; the only place that includes Qt.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets WebEngineCore WebEngineWidgets WebChannel)

add_library(qb_shell STATIC ${CMAKE_CURRENT_LIST_DIR}/shell.cpp ${CMAKE_CURRENT_LIST_DIR}/qt_shell.hpp)
set_target_properties(qb_shell PROPERTIES AUTOMOC ON)
target_include_directories(qb_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qb_shell PUBLIC qb_core qb_shell_access
                      PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets Qt6::WebEngineCore
                              Qt6::WebEngineWidgets Qt6::WebChannel)

# The real program under Xvfb, driven over the DevTools protocol.
qb_add_test(shell_test LIBS qb_core X11 Threads::Threads)
target_compile_definitions(shell_test PRIVATE QB_PROGRAM="$<TARGET_FILE:quillbeam>"
                                              QB_RELAY="${CMAKE_BINARY_DIR}/quillbeam-relay"
                                              QB_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(shell_test quillbeam)
add_dependencies(shell_test quillbeam-relay)
