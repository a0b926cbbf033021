# The portable core every build of the program compiles: the folders that see
# no toolkit, and the sources generated from the certificate bundle and the
# page's texts. Included by CMakeLists.txt and cmake/windows.cmake after
# Python3 is found.

# The roots the HTTP client trusts, carried inside the program.
set(CA_BUNDLE /etc/ssl/certs/ca-certificates.crt)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/ca_roots.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed.py
          ${CMAKE_BINARY_DIR}/generated/ca_roots.cpp vorel::ca_roots /etc/ssl/certs ${CA_BUNDLE}
  DEPENDS ${CA_BUNDLE} ${CMAKE_SOURCE_DIR}/scripts/embed.py
  VERBATIM)

# The texts the page and the tray share, one table for both.
set(UI_MESSAGES ${CMAKE_SOURCE_DIR}/ui/src/messages.json)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/ui_messages.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed.py
          ${CMAKE_BINARY_DIR}/generated/ui_messages.cpp vorel::ui_messages ${CMAKE_SOURCE_DIR}/ui/src ${UI_MESSAGES}
  DEPENDS ${UI_MESSAGES} ${CMAKE_SOURCE_DIR}/scripts/embed.py
  VERBATIM)

# vorel_core_sources(<var> PLATFORM posix|windows)
# A file named *_posix.cpp or *_windows.cpp is one platform's half of a pair:
# the build takes its own half.
function(vorel_core_sources out)
  cmake_parse_arguments(ARG "" "PLATFORM" "" ${ARGN})
  set(halves posix windows)
  if(NOT ARG_PLATFORM IN_LIST halves)
    message(FATAL_ERROR "vorel_core_sources: PLATFORM must be one of ${halves}, not '${ARG_PLATFORM}'")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/core/*.cpp
    ${CMAKE_SOURCE_DIR}/src/app/*.cpp
    ${CMAKE_SOURCE_DIR}/src/capture/*.cpp
    ${CMAKE_SOURCE_DIR}/src/settings/*.cpp
    ${CMAKE_SOURCE_DIR}/src/hosting/*.cpp
    ${CMAKE_SOURCE_DIR}/src/cli/*.cpp
    ${CMAKE_SOURCE_DIR}/src/support/*.cpp)
  list(REMOVE_ITEM halves ${ARG_PLATFORM})
  foreach(other IN LISTS halves)
    list(FILTER sources EXCLUDE REGEX "_${other}\\.cpp$")
  endforeach()
  list(APPEND sources ${CMAKE_BINARY_DIR}/generated/ca_roots.cpp ${CMAKE_BINARY_DIR}/generated/ui_messages.cpp)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
