/*
 * Serves a list of carrier labels and single labels from one in-memory vector, whose order is the
 * order of the list. Both routes check the failure status first and read the labels under the same
 * mutex that the setters take. Label files are separate: each is a route of its own with a fixed
 * body, which LabelPDF can supply, and FileURL gives the address to put into a label.
 */
#include "internal/testing/fakecloud/shipping.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace viza::testing::fakecloud {

struct FakeShipping::State {
  std::mutex mu;
  std::vector<ShippingLabel> labels;
  // 0 means no failure; another value is the HTTP status to answer.
  int failStatus = 0;
};

namespace {

// A list row carries no label content, so a client has to fetch the single label for its format,
// ZPL or URL.
nlohmann::json listItem(const ShippingLabel& l) {
  return {{"shipment_public_id", l.ShipmentPublicID},
          {"tracking_number", l.TrackingNumber},
          {"carrier", l.Carrier},
          {"created_at", l.CreatedAt},
          {"printed", l.Printed}};
}

nlohmann::json labelOut(const ShippingLabel& l) {
  return {{"shipment_public_id", l.ShipmentPublicID},
          {"label_format", l.LabelFormat},
          {"label_zpl", l.LabelZPL},
          {"label_url", l.LabelURL},
          {"tracking_number", l.TrackingNumber}};
}

Reply failure(int status) {
  return Reply::JSON(status, nlohmann::json{{"detail", "shipping unavailable"}}.dump());
}

}  // namespace

FakeShipping::FakeShipping(FakeCloud& cloud) : state_(std::make_shared<State>()), cloud_(cloud) {
  std::shared_ptr<State> s = state_;
  cloud.Handle("GET", "/v1/api/viza/shipping/labels/", [s](const RecordedRequest&) {
    std::lock_guard lock(s->mu);
    if (s->failStatus != 0) return failure(s->failStatus);
    nlohmann::json out = nlohmann::json::array();
    for (const ShippingLabel& l : s->labels) out.push_back(listItem(l));
    return Reply::JSON(200, out.dump());
  });
  cloud.Handle("GET", "/v1/api/viza/shipping/labels/{id}/", [s](const RecordedRequest& r) {
    std::lock_guard lock(s->mu);
    if (s->failStatus != 0) return failure(s->failStatus);
    const std::string id = r.PathValue("id");
    for (const ShippingLabel& l : s->labels) {
      // The first match wins, which matters when AddLabelFirst has put a second label with the
      // same id on top.
      if (l.ShipmentPublicID == id) return Reply::JSON(200, labelOut(l).dump());
    }
    return Reply::JSON(404, R"({"detail":"Not found."})");
  });
}

void FakeShipping::AddLabel(ShippingLabel label) {
  std::lock_guard lock(state_->mu);
  for (ShippingLabel& l : state_->labels) {
    if (l.ShipmentPublicID == label.ShipmentPublicID) {
      l = std::move(label);
      return;
    }
  }
  state_->labels.push_back(std::move(label));
}

void FakeShipping::AddLabelFirst(ShippingLabel label) {
  std::lock_guard lock(state_->mu);
  // Unlike AddLabel, this looks for no earlier label with the id, so an old one stays further
  // down.
  state_->labels.insert(state_->labels.begin(), std::move(label));
}

void FakeShipping::SetPrinted(const std::string& shipmentPublicID, bool printed) {
  std::lock_guard lock(state_->mu);
  for (ShippingLabel& l : state_->labels) {
    // Goes on after a match, so that labels sharing the id are all marked.
    if (l.ShipmentPublicID == shipmentPublicID) l.Printed = printed;
  }
}

void FakeShipping::Fail(int status) {
  std::lock_guard lock(state_->mu);
  state_->failStatus = status;
}

void FakeShipping::ServeFile(std::string path, std::string body) {
  // The handler owns the body and looks at no shared state, so files are still served while Fail
  // is set.
  cloud_.Handle("GET", std::move(path), [body = std::move(body)](const RecordedRequest&) {
    Reply r;
    r.Body = body;
    r.ContentType = "application/pdf";
    return r;
  });
}

std::string FakeShipping::FileURL(std::string_view path) const {
  return cloud_.BaseURL() + std::string(path);
}

// Builds the file front to back and notes where each object starts, because the cross-reference
// table at the end must give exact byte offsets. The page is 288 by 432 points, which is 4 by 6
// inches.
std::string LabelPDF(std::string_view text) {
  // Only letters, digits and blanks reach the content stream.
  std::string safe;
  for (char c : text) {
    // Brackets and backslashes have a meaning inside a PDF string, so "No. 7 (A)" becomes "No 7
    // A". The cast is needed because isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') safe += c;
  }
  const std::string content = fmt::format("BT /F1 18 Tf 20 100 Td ({}) Tj ET", safe);
  // The position sets the object number, index 0 being object 1, and references such as "4 0 R"
  // rely on it; reordering the list breaks them.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended; the first offset is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  // The count includes the free entry 0, so five objects give 6. Each entry must be exactly 20
  // bytes, hence the blank before the newline.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

}  // namespace viza::testing::fakecloud
