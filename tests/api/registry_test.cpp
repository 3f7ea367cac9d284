// The descriptor registry, the enum name tables and the call descriptions of
// the stub layer.
#include "api/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "api/enums.h"
#include "api/stub.h"
#include "api/system_service.h"
#include "google/api/field_behavior.pb.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/common.pb.h"

namespace velmora::api {
namespace {

// Checks that schema files, messages and services can be found by name, that enum tables map names
// to numbers and back, and that a MethodSpec turns three names into a full call description. Many
// checks compare addresses rather than contents: descriptors, tables and call descriptions must be
// the same objects however they are reached. Unknown names are covered as well, giving a null
// pointer from the look-ups and an error from CallUnary.
TEST(Registry, EverySchemaFileIsRegisteredUnderItsName) {
  for (const char* name : {
           "velmora/v1/access_policy.proto",
           "velmora/v1/admin.proto",
           "velmora/v1/apikey.proto",
           "velmora/v1/background_job.proto",
           "velmora/v1/common.proto",
           "velmora/v1/credentials.proto",
           "velmora/v1/decision_model.proto",
           "velmora/v1/embedder.proto",
           "velmora/v1/extension.proto",
           "velmora/v1/llm.proto",
           "velmora/v1/memory.proto",
           "velmora/v1/ocr.proto",
           "velmora/v1/ping.proto",
           "velmora/v1/reranker.proto",
           "velmora/v1/service_identity.proto",
           "velmora/v1/space.proto",
           "velmora/v1/system.proto",
           "velmora/v1/user.proto",
       }) {
    const auto* f = SchemaFile(name);
    // Stops the test at the first absent file, because the next check reads through the pointer.
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->package(), "velmora.v1") << name;
  }
  EXPECT_EQ(File_velmora_v1_common_proto(), SchemaFile("velmora/v1/common.proto"));
  EXPECT_EQ(File_velmora_v1_system_proto()->service(0)->full_name(), "velmora.v1.SystemService");
  EXPECT_EQ(SchemaFile("velmora/v1/nothing.proto"), nullptr);
}

TEST(Registry, LookupsByFullName) {
  // A nested message is found by a name that includes its outer message, and belongs to the outer
  // message's file.
  ASSERT_NE(FindMessage("velmora.v1.ChunkingConfig.RecursiveChunking"), nullptr);
  EXPECT_EQ(FindMessage("velmora.v1.ChunkingConfig.RecursiveChunking")->file(),
            File_velmora_v1_common_proto());
  const auto* service = FindService("velmora.v1.SystemService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file(), File_velmora_v1_system_proto());
  EXPECT_EQ(FindService("velmora.v1.Nope"), nullptr);
  EXPECT_EQ(FindMessage("velmora.v1.Nope"), nullptr);
}

TEST(Registry, FieldBehaviorIsReadable) {
  const auto* d = FindMessage("velmora.v1.GetServerInfoResponse");
  ASSERT_NE(d, nullptr);
  const auto& opts = d->FindFieldByName("version")->options();
  // The option is a protobuf extension: it is readable here because its generated code is linked
  // in. Otherwise its bytes would remain unknown fields and the size would be 0.
  ASSERT_EQ(opts.ExtensionSize(google::api::field_behavior), 1);
  EXPECT_EQ(opts.GetExtension(google::api::field_behavior, 0), google::api::REQUIRED);
}

TEST(EnumTables, NamesAndValues) {
  EXPECT_EQ(ProviderType_value().at("PROVIDER_TYPE_GEMINI"), 9);
  // Keys are the full value names as the schema spells them; a shortened name is not found.
  EXPECT_EQ(ProviderType_value().count("GEMINI"), 0u);
  EXPECT_EQ(DocumentProcessingStage_name().at(5),
            "DOCUMENT_PROCESSING_STAGE_GENERATING_EMBEDDINGS");
  EXPECT_EQ(DocumentProcessingStage_name().count(42), 0u);
  EXPECT_EQ(ChunkingConfig_SeparatorKeepStrategy_value().at("KEEP_END"), 3);
  EXPECT_EQ(BackgroundJobStatus_name().at(5), "BACKGROUND_JOB_CANCELED");
  EXPECT_EQ(VelmoraStatusCode_name().size(), 25u);
  // Equal addresses show that each call returns the same table, not a fresh copy.
  EXPECT_EQ(&ProviderType_value(), &ProviderType_value());
}

TEST(EnumString, UnknownNumbersPrintAsDigits) {
  EXPECT_EQ(String(v1::MODALITY_IMAGE), "MODALITY_IMAGE");
  EXPECT_EQ(String(v1::CREDENTIAL_KIND_GCP_ADC), "CREDENTIAL_KIND_GCP_ADC");
  // Proto3 enums are open, so a number without a name is still a legal value and String falls back
  // to its decimal digits, with a minus sign when negative.
  EXPECT_EQ(String(static_cast<v1::VelmoraStatusCode>(8000)), "8000");
  EXPECT_EQ(String(static_cast<v1::DocumentProcessingStage>(-3)), "-3");

  // A number the schema does not name survives decoding and encoding.
  v1::VelmoraStatus st;
  st.set_code(static_cast<v1::VelmoraStatusCode>(8000));
  v1::VelmoraStatus back;
  ASSERT_TRUE(back.ParseFromString(st.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.code()), 8000);
  EXPECT_EQ(String(back.code()), "8000");
}

TEST(MethodSpec, DescriptionOfGetServerInfo) {
  const net::CallSpec& spec = systemServiceGetServerInfoSpec.Get();
  EXPECT_EQ(spec.procedure, "/velmora.v1.SystemService/GetServerInfo");
  EXPECT_EQ(spec.kind, net::StreamKind::kUnary);
  EXPECT_EQ(spec.idempotency, net::IdempotencyLevel::kUnknown);
  // Compares pointers: the call description refers to the registry's own method descriptor.
  EXPECT_EQ(spec.schema,
            FindService("velmora.v1.SystemService")->FindMethodByName("GetServerInfo"));
}

TEST(MethodSpec, StreamKindsComeFromTheSchema) {
  // Only the file, service and method names are given, so the stream kind has to be read from the
  // method's descriptor.
  MethodSpec retrieve{"velmora/v1/memory.proto", "MemoryService", "RetrieveMemory"};
  MethodSpec ping{"velmora/v1/ping.proto", "PingService", "Ping"};
  EXPECT_EQ(retrieve.Get().kind, net::StreamKind::kServerStream);
  EXPECT_EQ(ping.Get().kind, net::StreamKind::kBidiStream);
  // An unknown method still yields a call description, with its procedure path but a null schema.
  // CallUnary turns that into an error naming the path, so the default-made client is enough here.
  MethodSpec missing{"velmora/v1/system.proto", "SystemService", "Missing"};
  EXPECT_EQ(missing.Get().schema, nullptr);
  auto r = CallUnary<v1::GetServerInfoResponse>(net::RPCClient(), net::Context(), missing,
                                                v1::GetServerInfoRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no schema for procedure /velmora.v1.SystemService/Missing");
}

TEST(MethodSpec, BuiltOnceAcrossThreads) {
  // A fresh local holder, so no earlier test can have built its description and the threads really
  // compete for the first Get.
  MethodSpec holder{"velmora/v1/system.proto", "SystemService", "GetServerInfo"};
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the elements never move.
  std::vector<const net::CallSpec*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] { seen[i] = &holder.Get(); });
  }
  // Joining first makes every thread's write visible to the checks that follow.
  for (auto& t : threads) t.join();
  for (const auto* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(s->procedure, "/velmora.v1.SystemService/GetServerInfo");
  }
}

}  // namespace
}  // namespace velmora::api
