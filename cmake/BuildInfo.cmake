# Version and commit stamps, read from git when the build is configured.
set(VELMORA_VERSION "")
set(VELMORA_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --match "v[0-9]*.[0-9]*.[0-9]*" --abbrev=0
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE VELMORA_VERSION
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE VELMORA_COMMIT
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT VELMORA_VERSION MATCHES "^v[0-9]+\\.[0-9]+\\.[0-9]+")
  file(READ ${CMAKE_SOURCE_DIR}/VERSION file_version)
  string(STRIP "${file_version}" file_version)
  set(VELMORA_VERSION "v${file_version}")
endif()
if(NOT VELMORA_COMMIT MATCHES "^[0-9a-f]+$")
  set(VELMORA_COMMIT "0000000")
endif()
string(SUBSTRING "${VELMORA_COMMIT}" 0 7 VELMORA_COMMIT)
file(WRITE ${CMAKE_BINARY_DIR}/build_info.cpp.in
  "namespace velmora::build {\nextern const char* const kVersion = \"@VELMORA_VERSION@\";\nextern const char* const kCommit = \"@VELMORA_COMMIT@\";\n}\n")
configure_file(${CMAKE_BINARY_DIR}/build_info.cpp.in ${CMAKE_BINARY_DIR}/build_info.cpp @ONLY)
message(STATUS "velmora ${VELMORA_VERSION} (commit: ${VELMORA_COMMIT})")
