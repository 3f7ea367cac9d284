# Run after protoc: removes from each generated .pb.cc the static object that
# adds the file's descriptor to the generated pool at start-up. The runtime
# then adds a file on first reflection use, and api::EnsureSchemaRegistered
# before a look-up by name, so a command that never touches the schema does
# not pay for it.
#
#   cmake -DFILES="a.pb.cc;b.pb.cc" -P register_on_first_use.cmake
set(runner "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]+\\(&descriptor_table_[A-Za-z0-9_]+\\);")
foreach(f IN LISTS FILES)
  file(READ "${f}" text)
  string(REGEX MATCH "${runner}" found "${text}")
  if(NOT found)
    message(WARNING "${f}: no start-up registration found; it stays registered at start-up")
    continue()
  endif()
  string(REGEX REPLACE "${runner}" "" text "${text}")
  file(WRITE "${f}" "${text}")
endforeach()
