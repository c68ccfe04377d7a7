# The Ogg format plug-in.
list(APPEND SKREL_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/format_ogg.cc)
