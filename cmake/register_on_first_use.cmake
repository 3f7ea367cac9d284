# Run after protoc: removes from each generated .pb.cc the static object that
# adds the file's descriptor to the generated pool at start-up, so a command
# that never touches the schema does not pay for it. Every first use of a file
# in the generated code (a message's reflection, an enum's or a service's
# descriptor) then calls velmora::schema::RegisterAll first, which adds all the
# files at once: the runtime would otherwise add each lazily, unlocked against
# look-ups on other threads.
#
#   cmake -DFILES="a.pb.cc;b.pb.cc" -P register_on_first_use.cmake
set(runner "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]+\\(&descriptor_table_[A-Za-z0-9_]+\\);")
set(getter "(_getter\\(\\) {\n)(  return &descriptor_table_)")
set(assign "(::PROTOBUF_NAMESPACE_ID::internal::AssignDescriptors\\(&descriptor_table_)")
set(declaration "namespace velmora::schema { void RegisterAll(); }\n")
foreach(f IN LISTS FILES)
  file(READ "${f}" text)
  string(REGEX MATCH "${runner}" found "${text}")
  if(NOT found)
    message(WARNING "${f}: no start-up registration found; it stays registered at start-up")
    continue()
  endif()
  string(REGEX MATCH "${getter}" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "${f}: no descriptor-table getter found")
  endif()
  string(REGEX REPLACE "${runner}" "" text "${text}")
  string(REGEX REPLACE "${getter}" "\\1  ::velmora::schema::RegisterAll();\n\\2" text "${text}")
  string(REGEX REPLACE "${assign}" "::velmora::schema::RegisterAll(); \\1" text "${text}")
  file(WRITE "${f}" "${declaration}${text}")
endforeach()
