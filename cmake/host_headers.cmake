# The libraries of the cross build for Windows in their header-only forms, taken from the build
# machine's own copies (Debian's -dev packages), whose headers do not depend on the system they
# compile for. Each is exposed by a link to its own folder, since the host's include folder as a
# whole would put the host's C library in front of MinGW's. The targets bear the names that the
# packages' own CMake files give, so the layers link them unchanged.
set(STAND_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the build machine keeps the header-only libraries")
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
# Folder, Debian package that brings it.
set(header_folders fmt libfmt-dev spdlog libspdlog-dev nlohmann nlohmann-json3-dev CLI libcli11-dev boost
                   libboost-dev hidapi libhidapi-dev)
while(header_folders)
  list(POP_FRONT header_folders folder package)
  if(NOT EXISTS ${STAND_HOST_INCLUDE_DIR}/${folder})
    message(FATAL_ERROR "${STAND_HOST_INCLUDE_DIR}/${folder} is missing: install ${package} (scripts/setup does)")
  endif()
  file(CREATE_LINK ${STAND_HOST_INCLUDE_DIR}/${folder} ${host_headers}/${folder} SYMBOLIC)
endwhile()

function(stand_header_library name)
  add_library(${name} INTERFACE IMPORTED)
  target_include_directories(${name} INTERFACE ${host_headers})
  target_compile_definitions(${name} INTERFACE ${ARGN})
endfunction()

stand_header_library(fmt::fmt FMT_HEADER_ONLY=1)
stand_header_library(spdlog::spdlog SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
stand_header_library(nlohmann_json::nlohmann_json)
stand_header_library(CLI11::CLI11)
stand_header_library(Boost::headers)
# hidapi's header only, as on Linux: the program loads hidapi.dll when it first needs it.
set(HIDAPI_INCLUDE_DIRS ${host_headers}/hidapi)
