# Precompiled headers. The standard library, fmt, nlohmann-json, protobuf and
# GoogleTest headers are parsed once per group of targets instead of in every
# file: each group has a donor target that builds the precompiled header, and
# the group's targets reuse it. Only third-party and standard headers go in,
# so a change to the project's own headers never rebuilds one.
option(VELMORA_PCH "Precompile the heavy third-party headers" ON)

set(VELMORA_PCH_STD
    <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <unordered_map> <utility> <variant> <vector>)
set(VELMORA_PCH_LOCAL ${VELMORA_PCH_STD} <fmt/format.h> <nlohmann/json.hpp>)
set(VELMORA_PCH_RPC ${VELMORA_PCH_LOCAL} <google/protobuf/descriptor.pb.h>
    <google/protobuf/empty.pb.h> <google/protobuf/struct.pb.h> <google/protobuf/timestamp.pb.h>
    <google/protobuf/util/json_util.h> <grpcpp/support/status.h>)
set(VELMORA_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# velmora_pch_donor(group HEADERS ... LIBS ...): the donor of one group,
# compiled with the same options and definitions as the group's targets.
function(velmora_pch_donor group)
  cmake_parse_arguments(D "" "" "HEADERS;LIBS" ${ARGN})
  if(NOT VELMORA_PCH)
    return()
  endif()
  add_library(velmora_pch_${group} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_compile_options(velmora_pch_${group} PRIVATE ${VELMORA_WARNINGS} ${VELMORA_PCH_FLAGS})
  target_link_libraries(velmora_pch_${group} PRIVATE ${D_LIBS})
  target_precompile_headers(velmora_pch_${group} PRIVATE ${D_HEADERS})
endfunction()

# velmora_use_pch(target group): target compiles with the group's header.
function(velmora_use_pch target group)
  if(NOT VELMORA_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM velmora_pch_${group})
  target_compile_options(${target} PRIVATE ${VELMORA_PCH_FLAGS})
endfunction()

set(VELMORA_PCH_FLAGS)
if(VELMORA_PCH AND CCACHE_PROGRAM)
  # ccache caches compiles that use a precompiled header only with these.
  set(VELMORA_PCH_FLAGS -fpch-preprocess)
endif()
