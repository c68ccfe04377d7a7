# libskrel and the loopback streaming-server stand-in.

# The stand-in server: used by every network test and by tools; no gtest.
add_library(bramlo_standin STATIC ${CMAKE_CURRENT_SOURCE_DIR}/standin/standin.cc)
target_include_directories(bramlo_standin PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bramlo_standin PUBLIC Threads::Threads)

bramlo_test(standin_test LIBS bramlo_standin)
bramlo_test(skrel_test LIBS skrel)
bramlo_test(dict_test LIBS skrel)
bramlo_test(queue_test LIBS skrel)
bramlo_test(format_mp3_test LIBS skrel)
bramlo_test(connect_test LIBS skrel bramlo_standin)
bramlo_test(skrel_metadata_test LIBS skrel bramlo_standin)

# The public header, compiled as C.
add_executable(skrel_c_test skrel_c_test.c)
target_include_directories(skrel_c_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(skrel_c_test PRIVATE skrel)
add_test(NAME skrel_c_test COMMAND skrel_c_test)
set_tests_properties(skrel_c_test PROPERTIES TIMEOUT 30)
