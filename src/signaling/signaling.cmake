# Signaling: message texts and rules, the WebSocket client (the module's one Beast unit) and the
# outgoing writer.
set(QB_SIGNALING_SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/websocket_client.cpp)
# The Windows build reads the source lists above and stops here.
if(QB_SOURCE_LISTS_ONLY)
  return()
endif()

add_library(qb_signaling STATIC ${QB_SIGNALING_SOURCES})
target_link_libraries(qb_signaling PUBLIC qb_core qb_runtime)

qb_add_test(signaling_test LIBS qb_signaling)
qb_add_test(websocket_deadlines_test LIBS qb_signaling)
