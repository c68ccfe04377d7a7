# Ogg Vorbis input, track metadata and metadata updates.

# Ogg Vorbis inputs made with libvorbisenc; the engine's tests use them too.
add_library(bramlo_vorbis_fixture STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/vorbis_fixture.cc)
target_include_directories(bramlo_vorbis_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bramlo_vorbis_fixture PUBLIC PkgConfig::VORBISENC PkgConfig::VORBIS
                      PkgConfig::OGG)

bramlo_test(vorbis_test LIBS bramlo_stream bramlo_app bramlo_vorbis_fixture bramlo_standin lame::lame)
bramlo_test(metadata_test LIBS bramlo_stream bramlo_app)
bramlo_test(update_test LIBS bramlo_stream bramlo_app bramlo_standin)
