// The one rasteriser of printed output: labels, the label test page and
// receipts, each drawn into a PNG of exactly the printer's size in dots.
//
// Thread-safety: a Renderer holds the embedded font bytes, read-only after
// NewRenderer, and a pool of font sessions (faces and the glyphs drawn with
// them) kept between calls; each call takes a session of its own and makes
// its own image, so any number of threads may render with one Renderer at
// once.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/modules/print/model/receipt_config.h"
#include "internal/modules/print/model/receipt_payload.h"
#include "internal/modules/print/render/barcode.h"
#include "internal/modules/print/render/receipt_sections.h"
#include "internal/modules/print/render/text.h"

namespace viza::print {

inline constexpr base::Sentinel kReceiptTooLong{
    "receipt exceeds supported page length; split the document"};
inline constexpr base::Sentinel kReceiptLayoutOverflow{"receipt layout exceeded measured height"};

class Renderer {
 public:
  // A label of int(mm ÷ 25.4 × DPI) pixels each way. A logo that cannot be
  // decoded or a barcode that cannot be made leaves its zone empty. Fails
  // only with "encode PNG: %w" (a size with no pixels among the causes).
  base::Result<std::string> RenderLabel(const LabelPayload& payload, const LabelSpec& spec) const;

  // The label test page; at least 100 × 100 pixels. Never fails.
  std::string RenderTestPage(double widthMM, double heightMM, int dpi) const;

  // A receipt as wide as the printable width and as tall as its content
  // (at least 20 mm). The payload is not changed; its money is formatted in
  // a copy. Errors: the bounds errors of validateReceiptBounds,
  // kReceiptTooLong, kReceiptLayoutOverflow, "encode receipt PNG: %w".
  base::Result<std::string> RenderReceipt(const ReceiptPayload& payload,
                                          const ReceiptConfig& config) const;

  const FontFiles& Fonts() const { return fonts_; }

 private:
  friend base::Result<std::unique_ptr<Renderer>> NewRendererFromFonts(const FontFiles& fonts,
                                                                      ReceiptLinks links);
  Renderer(const FontFiles& fonts, ReceiptLinks links);

  struct SessionPool;
  // A session of the pool for one call, given back when the call ends.
  class Session {
   public:
    explicit Session(const Renderer& r) : r_(r), session_(r.takeSession()) {}
    ~Session() { r_.giveBack(std::move(session_)); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    FontSession& fonts() { return *session_; }

   private:
    const Renderer& r_;
    std::unique_ptr<FontSession> session_;
  };
  std::unique_ptr<FontSession> takeSession() const;
  void giveBack(std::unique_ptr<FontSession> s) const;

  FontFiles fonts_;
  ReceiptLinks links_;
  // Opening the faces and drawing each glyph once per page cost more than
  // the rest of a small receipt.
  std::shared_ptr<SessionPool> sessions_;
};

// A renderer with the embedded Inter Regular, Inter Bold and Noto Sans.
// Fails with "load fonts: parse <face>: %w".
base::Result<std::unique_ptr<Renderer>> NewRenderer(ReceiptLinks links = {});
// The same from other font bytes, which must outlive the renderer.
base::Result<std::unique_ptr<Renderer>> NewRendererFromFonts(const FontFiles& fonts,
                                                             ReceiptLinks links = {});

// The profile with defaults for values of 0 or less: DPI 203, paper 80 mm,
// margin 3 mm, logo 15 mm. The printable width and NaNs stay as they are.
ReceiptConfig receiptConfigWithDefaults(ReceiptConfig config);

// The receipt frame over given sections and a filled profile: measure all,
// check the page budget (24,000,000 pixels) before any image exists, draw,
// encode.
base::Result<std::string> renderReceiptSections(const Sections& sections,
                                                const ReceiptConfig& filled, FontSession& fonts);

// The sample receipt of receipt printers' test prints, dated now in the
// store's zone, in the store's currency (an ISO code; empty: "$").
ReceiptPayload TestReceiptPayload(std::string_view currency = {});

}  // namespace viza::print
