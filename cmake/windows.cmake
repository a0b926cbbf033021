# The Windows build (cross-compiled with cmake/mingw-w64.cmake): the portable
# core, the Win32 backends and the command-line program. The windows with web
# views are not built here yet, so neither is the page nor anything of GTK,
# WebKit or X11.
if(NOT VOREL_MINGW_PREFIX)
  message(FATAL_ERROR "Set VOREL_MINGW_PREFIX to the prefix scripts/mingw-deps prints")
endif()
find_package(CURL CONFIG REQUIRED)
find_package(Threads REQUIRED)
# Debian's interpreter carries the test modules the bootstrap installs.
if(EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_library(vorel_json INTERFACE)
target_include_directories(vorel_json SYSTEM INTERFACE ${VOREL_MINGW_PREFIX}/include)
add_library(vorel_deflate STATIC IMPORTED)
set_target_properties(vorel_deflate PROPERTIES
  IMPORTED_LOCATION ${VOREL_MINGW_PREFIX}/lib/libdeflate.a
  INTERFACE_INCLUDE_DIRECTORIES ${VOREL_MINGW_PREFIX}/include)

include(${CMAKE_CURRENT_LIST_DIR}/core_sources.cmake)
vorel_core_sources(CORE_SOURCES PLATFORM windows)

add_library(vorel_core STATIC
  ${CORE_SOURCES})
target_include_directories(vorel_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
# UNICODE: every Win32 call takes the wide (UTF-16) form.
target_compile_definitions(vorel_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(vorel_core PUBLIC vorel_json Threads::Threads CURL::libcurl vorel_deflate)

file(GLOB_RECURSE PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/windows/*.cpp)
add_library(vorel_platform STATIC ${PLATFORM_SOURCES})
target_link_libraries(vorel_platform PUBLIC vorel_core advapi32 shell32 ole32 user32 gdi32 windowscodecs uuid)
foreach(target vorel_core vorel_platform)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endforeach()

add_executable(vorel-uploader src/main_windows.cpp)
target_link_libraries(vorel-uploader PRIVATE vorel_platform)
# One file to copy: no libstdc++, libgcc or winpthread DLLs beside it.
target_link_options(vorel-uploader PRIVATE -static -municode)

if(VOREL_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
