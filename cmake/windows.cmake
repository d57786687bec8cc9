# Windows build settings: one self-contained executable that needs only the
# DLLs every Windows installation has.

# No MinGW runtime DLLs (libstdc++, libgcc_s, libwinpthread) beside the .exe.
target_link_options(tq-submit PRIVATE -static -static-libgcc -static-libstdc++)
target_link_libraries(tq-platform PUBLIC bcrypt winhttp)

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  target_link_options(tq-submit PRIVATE -s)
endif()
