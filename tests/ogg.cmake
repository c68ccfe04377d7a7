# The Ogg format plug-in and its Vorbis and Theora timing.  The fixtures are
# encoded at test time.
add_library(bramlo_ogg_fixtures STATIC ogg_fixtures.cc)
target_link_libraries(bramlo_ogg_fixtures PUBLIC PkgConfig::OGG PkgConfig::VORBISENC
                      PkgConfig::VORBIS PkgConfig::THEORA)
bramlo_test(ogg_timing_test LIBS skrel bramlo_ogg_fixtures)
bramlo_test(ogg_format_test LIBS skrel bramlo_ogg_fixtures)
bramlo_test(ogg_stream_test LIBS skrel bramlo_ogg_fixtures bramlo_standin)
