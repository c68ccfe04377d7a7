# The playlist module interface and the builtin file handler.
list(APPEND BRAMLO_PLAYLIST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/playlist.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/builtin.cc)
