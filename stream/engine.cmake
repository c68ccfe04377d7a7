# Main loop, input opening and the track send loop.
list(APPEND BRAMLO_STREAM_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/loop.cc ${CMAKE_CURRENT_SOURCE_DIR}/send.cc)
