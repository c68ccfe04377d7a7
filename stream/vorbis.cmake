# Ogg Vorbis input, track metadata and metadata updates.
list(APPEND BRAMLO_STREAM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/metadata.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/update.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/vorbis.cc
)
