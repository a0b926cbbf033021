# Screen recording (Linux only for now): the recorder, which sees no toolkit,
# and its Linux backend, X11 frames encoded through FFmpeg's libraries.
# Included by CMakeLists.txt after the program's own libraries.

pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavfilter libswscale libavutil)
pkg_check_modules(X11_RECORD REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes)

file(GLOB RECORDING_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/recording/*.cpp)
add_library(vorel_recording STATIC ${RECORDING_SOURCES})
target_include_directories(vorel_recording PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vorel_recording PUBLIC Threads::Threads)

file(GLOB RECORD_BACKEND_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/linux/record/*.cpp)
add_library(vorel_record_linux STATIC ${RECORD_BACKEND_SOURCES})
target_link_libraries(vorel_record_linux PUBLIC vorel_recording PkgConfig::LIBAV PkgConfig::X11_RECORD)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "MSVC")
  target_compile_options(vorel_recording PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_compile_options(vorel_record_linux PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endif()

if(VOREL_BUILD_TESTS OR VOREL_BUILD_BENCH)
  # Drivers for the recording tests and the benchmark; not installed.
  add_executable(vorel-record-probe ${CMAKE_SOURCE_DIR}/tests/record/record_probe.cpp)
  target_link_libraries(vorel-record-probe PRIVATE vorel_record_linux)
  add_executable(vorel-record-pattern ${CMAKE_SOURCE_DIR}/tests/record/pattern_window.cpp)
  target_link_libraries(vorel-record-pattern PRIVATE PkgConfig::X11_RECORD)
endif()

if(VOREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB RECORDING_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/record/*_test.cpp)
  add_executable(vorel_recording_tests ${RECORDING_UNIT_TESTS})
  target_link_libraries(vorel_recording_tests PRIVATE vorel_recording GTest::gtest GTest::gtest_main)
  gtest_discover_tests(vorel_recording_tests PROPERTIES TIMEOUT 120 LABELS unit DISCOVERY_TIMEOUT 60)
  # The real recorder on the real X server, its files read back by ffmpeg.
  add_test(NAME record_x11 COMMAND ${Python3_EXECUTABLE} -m pytest -q -x ${CMAKE_SOURCE_DIR}/tests/record/test_record_x11.py
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/record)
  set_tests_properties(record_x11 PROPERTIES TIMEOUT 600 LABELS desktop
    ENVIRONMENT "VOREL_RECORD_PROBE=$<TARGET_FILE:vorel-record-probe>;VOREL_RECORD_PATTERN=$<TARGET_FILE:vorel-record-pattern>")
endif()
