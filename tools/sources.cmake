# bramlo-sample: writes a short MP3 test track with LAME.
add_executable(bramlo-sample ${CMAKE_CURRENT_SOURCE_DIR}/sample.cc)
target_link_libraries(bramlo-sample PRIVATE lame::lame m)
# bramlo-floor: the CPU cost of decoding and re-encoding a file in a tight loop.
add_executable(bramlo-floor ${CMAKE_CURRENT_SOURCE_DIR}/floor.cc)
target_link_libraries(bramlo-floor PRIVATE lame::lame)
# bramlo-server: the tests' loopback streaming-server stand-in as a program.
# The stand-in's source is compiled in, so that the tool builds without the tests.
add_executable(bramlo-server ${CMAKE_CURRENT_SOURCE_DIR}/server.cc
               ${PROJECT_SOURCE_DIR}/tests/standin/standin.cc)
target_include_directories(bramlo-server PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bramlo-server PRIVATE Threads::Threads)
# bramlo-rusage: runs a command and reports its CPU seconds and peak memory from wait4.
add_executable(bramlo-rusage ${CMAKE_CURRENT_SOURCE_DIR}/rusage.cc)
# bramlo-passfloor: the floor under a pass-through mount: read, sleep until due, write.
add_executable(bramlo-passfloor ${CMAKE_CURRENT_SOURCE_DIR}/passfloor.cc)
