// Registration of the compiled-in schema files with the protobuf runtime.
//
// The generated files do not add themselves to the generated pool at start-up
// (see cmake/register_on_first_use.cmake); every first use in them calls
// RegisterAll instead. The runtime adds a file lazily without a lock shared
// with its look-ups, so a file added while another thread looks one up
// corrupts its index: all of them are added together, once, before any
// look-up can run.
#pragma once

#include <span>

#include <google/protobuf/generated_message_reflection.h>

namespace velmora::schema {

// Adds every compiled-in schema file to the generated pool, once per process;
// safe from any thread, and from inside the runtime's own first use of a file.
void RegisterAll();

// Every compiled-in schema file: the velmora/v1 files and the public ones they
// and the health check import.
std::span<const google::protobuf::internal::DescriptorTable* const> Tables();

}  // namespace velmora::schema
