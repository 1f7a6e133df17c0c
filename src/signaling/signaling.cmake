# Signaling: message texts and rules, the WebSocket client (the module's one Beast unit) and the
# outgoing writer.
add_library(qb_signaling STATIC ${CMAKE_CURRENT_LIST_DIR}/signaling.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/websocket_client.cpp)
target_link_libraries(qb_signaling PUBLIC qb_core qb_runtime)

qb_add_test(signaling_test LIBS qb_signaling)
