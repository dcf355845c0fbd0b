// Rendering cost of the printed documents: a 40-line customer receipt at
// 80 mm / 203 dpi and a 60 × 40 mm product label with an EAN-13, each drawn
// and PNG-encoded; and the page encoder alone on the images of a one-line
// sale's receipt (what a drained print job renders) and the 40-line one.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "internal/base/image/image.h"
#include "internal/modules/print/render/png.h"
#include "internal/modules/print/render/renderer.h"

namespace {

using viza::print::LabelPayload;
using viza::print::LabelSpec;
using viza::print::ReceiptConfig;
using viza::print::ReceiptLineItem;
using viza::print::ReceiptPayload;
using viza::print::Renderer;

// Times the receipt and label renderer as a whole, then the PNG page encoder by itself. The
// benchmarks share one renderer, built on first use during setup and so outside the timed loops.
// For the encoder, a receipt is rendered and its PNG decoded back to pixels, which EncodePage then
// encodes repeatedly. A failure in setup prints its message and aborts, while one inside a loop is
// reported through the benchmark state.
const Renderer& SharedRenderer() {
  static const auto renderer = [] {
    auto r = viza::print::NewRenderer();
    if (!r.ok()) {
      std::cerr << r.error().Message() << "\n";
      std::abort();
    }
    return std::move(*r);
  }();
  return *renderer;
}

// Fixed text, so every run draws the same receipt. Quantities cycle through 1, 2 and 3 as i grows.
ReceiptPayload FortyLineReceipt() {
  ReceiptPayload p;
  p.store_name = "Brisko Viza Market";
  p.store_address = "123 Sample Street, Lagos";
  p.store_phone = "+234 1 555 0100";
  p.order_id = "S-2026-000123";
  p.order_date = "2026-03-05 14:07";
  p.cashier_name = "Ada";
  p.currency = "NGN";
  for (int i = 0; i < 40; ++i) {
    ReceiptLineItem l;
    l.name = "Item number " + std::to_string(i + 1) + " with a longer name";
    l.quantity = std::to_string(i % 3 + 1);
    l.unit_price = "1250.5";
    l.total = std::to_string((i % 3 + 1) * 1250) + ".50";
    p.line_items.push_back(std::move(l));
  }
  // The closing figures agree with each other: 75000 + 5625 = 80625, and 81000 received leaves 375
  // change.
  p.subtotal = "75000";
  p.tax_amount = "5625";
  p.tax_label = "VAT";
  p.total = "80625";
  p.payments.push_back({"Cash", "81000"});
  p.amount_received = "81000";
  p.change = "375";
  p.footer_text = "Thank you for your visit!";
  return p;
}

void BM_RenderReceipt40Lines(benchmark::State& state) {
  const Renderer& r = SharedRenderer();
  const ReceiptPayload p = FortyLineReceipt();
  // These values are positional and are repeated in BM_EncodeReceipt40LinesPage. Change both
  // together, or the encoder benchmark no longer works on the page drawn here.
  const ReceiptConfig cfg{80, 0, 203, 3, 15};
  for (auto _ : state) {
    auto png = r.RenderReceipt(p, cfg);
    if (!png.ok()) state.SkipWithError(png.error().Message().c_str());
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_RenderReceipt40Lines)->Unit(benchmark::kMillisecond);

void BM_RenderLabelEAN13(benchmark::State& state) {
  const Renderer& r = SharedRenderer();
  LabelPayload p;
  p.ProductName = "Organic Whole Milk 1L";
  p.Price = "1,250.00";
  p.Description = "Fresh from local farms. Keep refrigerated.";
  p.BarcodeType = "ean13";
  // Twelve digits, without the check digit that EAN-13 derives from them: 17 + 3 * 22 = 83, so the
  // thirteenth is 7.
  p.BarcodeData = "590123412345";
  p.BatchNumber = "BATCH 42";
  p.PrintDate = "2026-03-05";
  // At 203 dpi this comes to about 480 by 320 dots.
  const LabelSpec spec{60, 40, 203, "column"};
  for (auto _ : state) {
    auto png = r.RenderLabel(p, spec);
    if (!png.ok()) state.SkipWithError(png.error().Message().c_str());
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_RenderLabelEAN13)->Unit(benchmark::kMillisecond);

// Holds the same values as Sale(1) in bench/queue_overhead_bench.cpp, so keep the two in step if
// their figures are to be compared.
ReceiptPayload OneLineSale() {
  ReceiptPayload p;
  p.store_id = "store-1";
  p.sale_id = "sale-1";
  p.store_name = "Corner Shop";
  p.order_id = "order-1";
  p.order_date = "2026-12-15T10:00:00Z";
  p.currency = "EUR";
  p.line_items = {ReceiptLineItem{"", "Coffee", "1", "2.50", "2.50"}};
  p.total = "2.50";
  return p;
}

// The page as the renderer drew it: its PNG decoded again.
viza::base::Image ReceiptPage(const ReceiptPayload& p, const ReceiptConfig& cfg) {
  auto png = SharedRenderer().RenderReceipt(p, cfg);
  if (!png.ok()) {
    std::cerr << png.error().Message() << "\n";
    std::abort();
  }
  // The renderer returns an encoded PNG, while EncodePagePNG needs pixels. PNG is lossless, so
  // decoding restores the page as it was drawn.
  auto img = viza::base::DecodeImage(*png);
  if (!img.ok()) {
    std::cerr << img.error().Message() << "\n";
    std::abort();
  }
  return std::move(*img);
}

void EncodePage(benchmark::State& state, const viza::base::Image& img) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = viza::print::EncodePagePNG(img);
    if (!png.ok()) state.SkipWithError(png.error().Message().c_str());
    // The image does not change between passes, so the size from the last one serves as the
    // reported figure.
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  // The width is converted first, so the multiplication is done in double and a tall page cannot
  // overflow an int.
  state.counters["pixels"] = static_cast<double>(img.width) * img.height;
}

void BM_EncodeSaleReceiptPage(benchmark::State& state) {
  // The page is rendered and decoded before EncodePage is entered, and the temporary image lives
  // until that call returns.
  EncodePage(state, ReceiptPage(OneLineSale(), ReceiptConfig{}));
}
BENCHMARK(BM_EncodeSaleReceiptPage)->Unit(benchmark::kMicrosecond);

void BM_EncodeReceipt40LinesPage(benchmark::State& state) {
  EncodePage(state, ReceiptPage(FortyLineReceipt(), ReceiptConfig{80, 0, 203, 3, 15}));
}
BENCHMARK(BM_EncodeReceipt40LinesPage)->Unit(benchmark::kMicrosecond);

}  // namespace
