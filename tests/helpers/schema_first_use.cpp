// schema_first_use: the program's schema start-up in a process of its own,
// linked as the program links it (the schema's registration deferred).
//
//   schema_first_use local     runs `version` and `--help`, then reports the
//                              schema files in the generated pool (none
//                              expected), registers as a server command does
//                              and reports them again (first saying so when
//                              this build registers them before main)
//   schema_first_use threads   registers as a server command does, then makes
//                              first uses of velmora types and of the
//                              runtime's well-known types on 16 threads at once
//   schema_first_use calls ARGS...
//                              builds what the command ARGS calls, as its start
//                              does, then runs it (with the process's own
//                              environment) and reports the schema files
//                              whose descriptors or reflection that start
//                              built ("built at start: " and the files), then
//                              those the run built after it ("built later: ")
//
// Ends with status 0 when every use found what it looked for.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/registry.h"
#include "app/root.h"
#include "schema/register_all.h"
#include "velmora/v1/decision_model.pb.h"
#include "velmora/v1/memory.pb.h"
#include "velmora/v1/space.pb.h"

namespace {

namespace pb = google::protobuf;

constexpr const char* kFiles[] = {"velmora/v1/space.proto", "velmora/v1/memory.proto",
                                  "google/protobuf/struct.proto",
                                  "google/protobuf/timestamp.proto"};

int inPool() {
  int n = 0;
  for (const char* f : kFiles) {
    if (pb::DescriptorPool::generated_pool()->FindFileByName(f) != nullptr) ++n;
  }
  return n;
}

int local() {
#ifndef VELMORA_SCHEMA_REGISTRATION_DEFERRED
  std::printf("registered before main\n");
#endif
  std::ostringstream out, err;
  for (const char* command : {"version", "--help"}) {
    if (velmora::app::Run({command}, {nullptr, &out, &err}) != 0) {
      std::fprintf(stderr, "%s failed: %s\n", command, err.str().c_str());
      return 1;
    }
  }
  const int before = inPool();
  velmora::api::EnsureSchemaRegistered();
  const int after = inPool();
  std::printf("after local commands: %d\nafter registration: %d\n", before, after);
  return before == 0 && after == int(std::size(kFiles)) ? 0 : 1;
}

bool json(const pb::Message& m, std::string_view expected) {
  std::string text;
  return pb::util::MessageToJsonString(m, &text).ok() && text == expected;
}

int threads() {
  velmora::api::EnsureSchemaRegistered();
  std::vector<std::function<bool()>> uses = {
      [] {
        pb::Struct s;
        (*s.mutable_fields())["k"].set_string_value("v");
        return json(s, R"({"k":"v"})");
      },
      [] {
        pb::Struct s;
        return pb::util::JsonStringToMessage(R"({"a":[1,true,null]})", &s).ok() &&
               s.fields().at("a").list_value().values_size() == 3;
      },
      [] {
        pb::Timestamp t;
        t.set_seconds(1);
        return json(t, R"("1970-01-01T00:00:01Z")");
      },
      [] { return pb::Timestamp::descriptor()->field_count() == 2; },
      [] {
        pb::Duration d;
        d.set_seconds(3);
        return json(d, R"("3s")");
      },
      [] { return pb::Duration::descriptor()->FindFieldByName("nanos") != nullptr; },
      [] {
        pb::Any any;
        pb::StringValue v;
        v.set_value("x");
        pb::StringValue back;
        return any.PackFrom(v) && any.UnpackTo(&back) && back.value() == "x";
      },
      [] { return pb::Any::descriptor()->full_name() == "google.protobuf.Any"; },
      [] {
        pb::StringValue v;
        v.set_value("s");
        return json(v, R"("s")");
      },
      [] { return velmora::v1::Space::descriptor()->field_count() > 0; },
      [] {
        const velmora::v1::Memory m;
        std::vector<const pb::FieldDescriptor*> set;
        m.GetReflection()->ListFields(m, &set);
        return set.empty() && m.GetDescriptor()->field_count() > 0;
      },
      [] { return velmora::v1::Space().DebugString().empty(); },
      [] { return velmora::api::FindMessage("velmora.v1.Space") != nullptr; },
      [] { return velmora::api::SchemaFile("velmora/v1/decision_model.proto") != nullptr; },
      [] {
        velmora::v1::Space s;
        std::string text;
        return pb::util::MessageToJsonString(s, &text).ok();
      },
      [] {
        return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
                   "google.protobuf.Value") != nullptr;
      },
  };
  std::barrier start(static_cast<std::ptrdiff_t>(uses.size()));
  std::atomic<int> failed = 0;
  std::vector<std::thread> running;
  for (size_t i = 0; i < uses.size(); ++i) {
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      if (!uses[i]()) {
        std::fprintf(stderr, "use %zu found nothing\n", i);
        ++failed;
      }
    });
  }
  for (auto& t : running) t.join();
  return failed == 0 ? 0 : 1;
}

// The compiled-in files whose descriptors or reflection exist now.
std::set<std::string> builtFiles() {
  std::vector<const pb::internal::DescriptorTable*> tables(velmora::schema::Tables().begin(),
                                                           velmora::schema::Tables().end());
  for (const char* runtime :
       {"google/protobuf/any.proto", "google/protobuf/duration.proto",
        "google/protobuf/empty.proto", "google/protobuf/field_mask.proto",
        "google/protobuf/struct.proto", "google/protobuf/timestamp.proto",
        "google/protobuf/wrappers.proto", "google/protobuf/descriptor.proto"}) {
    if (const auto* t = velmora::schema::TableOf(runtime)) tables.push_back(t);
  }
  std::set<std::string> out;
  // Not the pool's public handle: it builds descriptor.proto itself.
  const auto* pool = pb::DescriptorPool::internal_generated_pool();
  for (const auto* t : tables) {
    const bool reflection =
        (t->num_messages > 0 && t->file_level_metadata[0].descriptor != nullptr) ||
        (t->file_level_enum_descriptors != nullptr && t->file_level_enum_descriptors[0] != nullptr);
    if (reflection) out.insert(std::string(t->filename) + " (reflection)");
    if (pool->InternalIsFileLoaded(t->filename)) out.insert(std::string(t->filename));
  }
  return out;
}

int calls(const std::vector<std::string>& args) {
  auto root = velmora::app::NewRootCommand(args);
  velmora::app::BuildDeclaredCalls(root->Find(args));
  const std::set<std::string> atStart = builtFiles();
  std::string built;
  for (const std::string& f : atStart) built += " " + f;
  std::printf("built at start:%s\n", built.c_str());
  std::ostringstream out, err;
  const int status = velmora::app::Run(args, {nullptr, &out, &err});
  std::string later;
  for (const std::string& f : builtFiles()) {
    if (atStart.count(f) == 0) later += " " + f;
  }
  std::printf("status %d\nbuilt later:%s\n", status, later.c_str());
  std::fprintf(stderr, "%s", err.str().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (mode == "local" && argc == 2) return local();
  if (mode == "threads" && argc == 2) return threads();
  if (mode == "calls" && argc > 2) return calls(std::vector<std::string>(argv + 2, argv + argc));
  std::fprintf(stderr, "usage: schema_first_use local|threads|calls ARGS...\n");
  return 2;
}
