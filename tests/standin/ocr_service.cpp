// velmora.v1.OcrService: the stand-in recognises nothing. Without a scenario it
// answers every document with one page whose markdown names the document's
// size; tests script the pages they need (recognised and failed ones) as
// canned replies in the scenario file.
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "standin/server.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/ocr.pb.h"

namespace velmora::standin {

void RegisterOcrService(Registry& registry) {
  registry.Add(Procedure("OcrService", "OcrDocument"), [](const Call&, const Requests& reqs) {
    if (reqs.empty() || static_cast<const v1::OcrDocumentRequest&>(*reqs[0]).content().empty()) {
      return Answer(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "content is required"));
    }
    const auto& req = static_cast<const v1::OcrDocumentRequest&>(*reqs[0]);
    auto resp = std::make_unique<v1::OcrDocumentResponse>();
    resp->set_detected_format(req.format() == v1::INPUT_FORMAT_UNSPECIFIED ? v1::INPUT_FORMAT_PNG
                                                                           : req.format());
    resp->set_page_count(1);
    auto* page = resp->add_pages();
    page->set_page_index(req.has_start_page() ? req.start_page() : 0);
    if (req.include_markdown()) {
      page->mutable_page()->set_markdown("# Page\n\nA document of " +
                                         std::to_string(req.content().size()) + " bytes.");
    } else {
      page->mutable_page();
    }
    return Answer(std::move(resp));
  });
}

}  // namespace velmora::standin
