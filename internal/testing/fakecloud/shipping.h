// The shipping side of the fake cloud: the store's carrier labels, listed
// and fetched one by one, and (for a cloud that also hosts the files) the
// label PDFs themselves.
//
//   auto cloud = FakeCloud::Start();
//   FakeShipping shipping(*cloud);
//   shipping.AddLabel({.ShipmentPublicID = "shp_1", .Carrier = "DHL",
//                      .LabelFormat = "zpl", .LabelZPL = "^XA^XZ"});
//
// GET /v1/api/viza/shipping/labels/ answers the labels in the order they
// were added; GET /v1/api/viza/shipping/labels/{id}/ one label, 404 for an
// unknown id. While a failure status is set, both answer it.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

struct ShippingLabel {
  std::string ShipmentPublicID;
  std::string TrackingNumber;
  std::string Carrier;
  std::string CreatedAt;
  bool Printed = false;
  std::string LabelFormat;
  std::string LabelZPL;
  std::string LabelURL;
};

class FakeShipping {
 public:
  explicit FakeShipping(FakeCloud& cloud);
  FakeShipping(const FakeShipping&) = delete;
  FakeShipping& operator=(const FakeShipping&) = delete;

  // Adds a label, or replaces the one with the same shipment id in place.
  void AddLabel(ShippingLabel label);
  // Puts a new label at the top of the list, where the cloud lists the
  // newest.
  void AddLabelFirst(ShippingLabel label);
  // Marks a label printed, as the cloud does once a print is reported.
  void SetPrinted(const std::string& shipmentPublicID, bool printed);
  // Every shipping request answers this status with {"detail": ...} while
  // it is not 0.
  void Fail(int status);
  // Serves `body` as a PDF at `path` of the same cloud (a label file host).
  void ServeFile(std::string path, std::string body);
  // The label file URL of `path` on this cloud.
  std::string FileURL(std::string_view path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeCloud& cloud_;
};

// A small valid one-page PDF with `text` on it, for a label file host.
std::string LabelPDF(std::string_view text);

}  // namespace viza::testing::fakecloud
