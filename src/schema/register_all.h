// Registration of the compiled-in schema files with the protobuf runtime.
//
// The generated files are compiled as protoc writes them. In the program, the
// static registration of every schema file (the runtime's own included) is
// deferred past start-up (see deferred_runtime_files.cpp), so that a local
// command never pays for it; a command that talks to the server calls
// RegisterAll on the main thread before it starts any thread, and then builds
// what it calls (api::BuildCalls). Elsewhere (the stand-in, tests, tools) the
// files register themselves before main, and RegisterAll has nothing of them
// left to do.
#pragma once

#include <span>
#include <string_view>

#include <google/protobuf/generated_message_reflection.h>

namespace velmora::schema {

// Adds every compiled-in schema file to the generated pool's database, once
// per process; building descriptors and reflection is left to their first
// use, which the runtime makes safe on any thread once every file is added.
// Called on the main thread before any other thread uses the schema. Memory
// that runs out midway throws std::bad_alloc, from this call and every later
// one: a half-registered runtime is never registered over again.
void RegisterAll();

// Every compiled-in schema file: the velmora/v1 files and the public ones they
// and the health check import.
std::span<const google::protobuf::internal::DescriptorTable* const> Tables();

// The compiled-in file of that name: one of Tables(), or in the program one of
// the runtime's own files; nullptr for any other.
const google::protobuf::internal::DescriptorTable* TableOf(std::string_view filename);

// Keeps a file's static registration for RegisterAll, which then registers it
// with registerFile (before main, on one thread); false when no room is left,
// and the file must register itself at once.
bool Defer(const google::protobuf::internal::DescriptorTable* table,
           void (*registerFile)(const google::protobuf::internal::DescriptorTable*));

}  // namespace velmora::schema
