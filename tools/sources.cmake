# add_executable(...)
