# MP3 input, ID3 tags and re-encoding.
# bramlo_test_fixtures: MP3 fixtures made with the encoder at test time, for
# every group's tests (tests/fixtures/mp3_fixture.h).
add_library(bramlo_test_fixtures STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/mp3_fixture.cc)
target_include_directories(bramlo_test_fixtures PUBLIC ${PROJECT_SOURCE_DIR}
                           ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bramlo_test_fixtures PUBLIC bramlo_stream bramlo_app lame::lame GTest::gtest m)

bramlo_test(mp3_test LIBS bramlo_test_fixtures bramlo_stream bramlo_app)
bramlo_test(id3_test LIBS bramlo_test_fixtures bramlo_stream bramlo_app)
bramlo_test(reencode_test LIBS bramlo_test_fixtures bramlo_stream bramlo_app)
