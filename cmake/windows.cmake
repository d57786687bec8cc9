# Windows build settings: one self-contained executable that needs only the
# DLLs every Windows installation has.

# No MinGW runtime DLLs (libstdc++, libgcc_s, libwinpthread) beside the .exe.
target_link_options(tq-submit PRIVATE -static -static-libgcc -static-libstdc++)
target_link_libraries(tq-platform PUBLIC winhttp)

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  target_link_options(tq-submit PRIVATE -s)
endif()

# Debian's nlohmann_json package points its target at /usr/include, whose C
# library headers would shadow MinGW's. The compiler gets a directory that
# holds only a link to the nlohmann headers instead (nothing is copied).
if(CMAKE_CROSSCOMPILING AND TARGET nlohmann_json::nlohmann_json)
  get_target_property(tqJsonIncludes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  set(tqJsonOnly ${CMAKE_BINARY_DIR}/nlohmann_json-include)
  foreach(dir IN LISTS tqJsonIncludes)
    if(EXISTS ${dir}/nlohmann/json.hpp)
      file(MAKE_DIRECTORY ${tqJsonOnly})
      file(CREATE_LINK ${dir}/nlohmann ${tqJsonOnly}/nlohmann SYMBOLIC)
      set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                            INTERFACE_INCLUDE_DIRECTORIES ${tqJsonOnly})
      break()
    endif()
  endforeach()
endif()
