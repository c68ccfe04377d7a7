# libskrel's core sources.
list(APPEND SKREL_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/skrel.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dict.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/queue.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/connect.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/format_mp3.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/metadata.cc)
