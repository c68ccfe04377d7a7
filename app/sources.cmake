# The application core: configuration, log, utilities, command line, XML file, start-up.
list(APPEND BRAMLO_APP_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/cmdline.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/config.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/log.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/setup.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/util.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/xmlconfig.cc)
set(BRAMLO_MAIN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
