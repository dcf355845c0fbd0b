// PNG encoding tuned for printed pages: large, mostly white, grey images.
//
// An opaque image whose pixels are all grey is written as 8-bit greyscale,
// anything else as 8-bit RGBA; rows use the Sub filter, and the deflate
// stream codes runs of a repeated byte as copies, which is many times faster
// than a general-purpose encoder on such pages and decodes to exactly the
// same pixels.
//
// Thread-safety: reentrant; each call owns its buffers.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/image/image.h"

namespace viza::print {

base::Result<std::string> EncodePagePNG(const base::Image& image);

}  // namespace viza::print
