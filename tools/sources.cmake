# bramlo-sample: writes a short MP3 test track with LAME.
add_executable(bramlo-sample ${CMAKE_CURRENT_SOURCE_DIR}/sample.cc)
target_link_libraries(bramlo-sample PRIVATE lame::lame m)
