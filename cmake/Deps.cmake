# The gRPC/protobuf stack as one interface target. Linked statically by default:
# resolving ~60 shared objects at every start costs several milliseconds, which
# local commands such as `velmora version` should not pay.
add_library(velmora_grpc_stack INTERFACE)
if(VELMORA_STATIC_GRPC)
  # OpenSSL too: the dynamic libcrypto alone costs the loader millions of
  # instructions of symbol lookups at every start.
  find_library(VELMORA_LIBSSL_A libssl.a)
  find_library(VELMORA_LIBCRYPTO_A libcrypto.a)
  if(VELMORA_LIBSSL_A AND VELMORA_LIBCRYPTO_A)
    set(VELMORA_OPENSSL_LIBS ${VELMORA_LIBSSL_A} ${VELMORA_LIBCRYPTO_A})
  else()
    set(VELMORA_OPENSSL_LIBS OpenSSL::SSL OpenSSL::Crypto)
  endif()
  # zlib too: one shared library fewer for the loader to map and relocate at
  # every start (the libraries loaded at first use bring their own).
  find_library(VELMORA_LIBZ_A libz.a)
  if(NOT VELMORA_LIBZ_A)
    set(VELMORA_LIBZ_A z)
  endif()
  pkg_check_modules(GRPC_STATIC REQUIRED grpc++ protobuf)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs --static grpc++ protobuf
                  OUTPUT_VARIABLE grpc_static_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(grpc_static_libs UNIX_COMMAND "${grpc_static_libs}")
  set(static_part)
  foreach(flag ${grpc_static_libs})
    if(flag MATCHES "^-l(ssl|crypto|z|dl|rt|atomic)$" OR flag STREQUAL "-pthread" OR flag MATCHES "^-Wl,")
      continue()
    endif()
    list(APPEND static_part ${flag})
  endforeach()
  list(REMOVE_DUPLICATES static_part)
  # Given as link items (not link options) so that they follow the objects on the line.
  target_link_libraries(velmora_grpc_stack INTERFACE
    "-Wl,--push-state,-Bstatic" "-Wl,--start-group" ${static_part} "-Wl,--end-group" "-Wl,--pop-state"
    ${VELMORA_OPENSSL_LIBS} ${VELMORA_LIBZ_A} dl rt atomic Threads::Threads)
  target_include_directories(velmora_grpc_stack SYSTEM INTERFACE ${GRPC_STATIC_INCLUDE_DIRS})
  target_compile_definitions(velmora_grpc_stack INTERFACE NOMINMAX)
else()
  target_link_libraries(velmora_grpc_stack INTERFACE gRPC::grpc++ protobuf::libprotobuf OpenSSL::SSL
                        OpenSSL::Crypto)
endif()

# Crypto and regular expressions for modules that use them directly, linked the
# same way as the stack above so that one copy of each ends up in the program.
add_library(velmora_crypto INTERFACE)
add_library(velmora_re2 INTERFACE)
if(VELMORA_STATIC_GRPC AND VELMORA_LIBCRYPTO_A)
  target_link_libraries(velmora_crypto INTERFACE ${VELMORA_LIBCRYPTO_A} dl Threads::Threads)
else()
  target_link_libraries(velmora_crypto INTERFACE OpenSSL::Crypto)
endif()
find_library(VELMORA_LIBRE2_A libre2.a)
if(VELMORA_STATIC_GRPC AND VELMORA_LIBRE2_A)
  target_link_libraries(velmora_re2 INTERFACE ${VELMORA_LIBRE2_A} Threads::Threads)
else()
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  target_link_libraries(velmora_re2 INTERFACE PkgConfig::RE2)
endif()
target_include_directories(velmora_crypto SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})
