# The Ogg format plug-in and its Vorbis and Theora timing.
list(APPEND SKREL_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/format_ogg.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/ogg_timing.cc)
