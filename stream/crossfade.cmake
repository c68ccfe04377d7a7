#The cross - fade plug - in and the cue file.
list(APPEND BRAMLO_STREAM_SOURCES ${CMAKE_CURRENT_SOURCE_DIR} /
     crossfade.cc ${CMAKE_CURRENT_SOURCE_DIR} / cue.cc)
