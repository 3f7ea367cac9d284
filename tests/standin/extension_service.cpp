// velmora.v1.ExtensionService: uploaded archives, kept whole in memory and
// handed back unchanged on download.
#include <fnmatch.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/extension.pb.h"

namespace velmora::standin {
namespace {

// Keeps extension records in a Store and their archive bytes in a separate map, joined by
// extension ID. On create, the prepare hook checks the display name, fills in the size, hash and
// status, and files the bytes. DownloadExtension reads the record first and then the map, so the
// hash it reports is the one computed at creation. The map is shared by handlers and is touched
// only under contentMu.
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, then the low four, so byte 0x3c becomes "3c" and the digest's 32 bytes
    // give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::mutex contentMu;
std::map<std::string, std::string> contents;  // by extension ID

}  // namespace

void RegisterExtensionService(Registry& registry, const ServiceOptions&) {
  static auto extensions = Store::For<v1::Extension>("extension_id");
  Resource res{.service = "ExtensionService",
               .create = "CreateExtension",
               .get = "GetExtension",
               .list = "ListExtensions",
               .remove = "DeleteExtension",
               .reqIdField = "extension_id"};
  // Refusals come before any change to the map, so a create turned down here leaves no archive
  // behind.
  res.prepare = [](const Message& m, Message* r) {
    const auto& req = static_cast<const v1::CreateExtensionRequest&>(m);
    auto* ext = static_cast<v1::Extension*>(r);
    // One display name per owner.
    const std::string owner = req.has_owner_id() ? req.owner_id() : Actor();
    // Both name and owner must match: two owners may each have a "tools" extension, but one owner
    // may not have two.
    Outcome same = extensions->Find([&](const Message& m) {
      const auto& e = static_cast<const v1::Extension&>(m);
      return e.display_name() == req.display_name() && e.owner_id() == owner;
    });
    if (same.status.ok()) {
      return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                          "extension display name already in use");
    }
    // The stored owner must equal the one searched for above, or a later create by the same caller
    // would miss this record.
    if (!req.has_owner_id()) ext->set_owner_id(owner);
    ext->set_file_size(static_cast<int64_t>(req.plugin_content().size()));
    ext->set_file_hash(sha256Hex(req.plugin_content()));
    ext->set_status("ACTIVE");
    std::lock_guard lock(contentMu);
    // The record must already carry its ID at this point, because the ID is the key that the
    // download looks up.
    contents[ext->extension_id()] = req.plugin_content();
    return grpc::Status::OK;
  };
  res.keep = [](const Message& m, const Message& r) {
    const auto& req = static_cast<const v1::ListExtensionsRequest&>(m);
    const auto& e = static_cast<const v1::Extension&>(r);
    // The filter is a case-sensitive shell pattern for the whole name: "log*" keeps "logger" but
    // not "catalog". Without a filter every record is kept.
    return !req.has_name_filter() ||
           fnmatch(req.name_filter().c_str(), e.display_name().c_str(), 0) == 0;
  };
  AddResource(registry, *extensions, res);

  AddUnary<v1::DownloadExtensionRequest>(
      registry, "ExtensionService", "DownloadExtension", [](const auto&, const auto& req) {
        Outcome found = extensions->Get(req.extension_id(), false);
        if (!found.status.ok()) return Answer(found.status);
        const auto& ext = static_cast<const v1::Extension&>(*found.record);
        auto resp = std::make_unique<v1::DownloadExtensionResponse>();
        resp->set_filename(ext.filename());
        resp->set_media_type(ext.media_type());
        resp->set_file_size(ext.file_size());
        resp->set_file_hash(ext.file_hash());
        std::lock_guard lock(contentMu);
        resp->set_plugin_content(contents[ext.extension_id()]);
        return Answer(std::move(resp));
      });
}

}  // namespace velmora::standin
