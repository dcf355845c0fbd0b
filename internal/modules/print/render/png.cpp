#include "internal/modules/print/render/png.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace viza::print {

namespace {

void Put32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void Chunk(std::string& out, const char type[4], const std::uint8_t* data, std::size_t len) {
  Put32(out, static_cast<std::uint32_t>(len));
  const std::size_t start = out.size();
  out.append(type, 4);
  if (len > 0) out.append(reinterpret_cast<const char*>(data), len);
  const auto crc =
      crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(len + 4));
  Put32(out, static_cast<std::uint32_t>(crc));
}

// A zlib stream of one fixed-Huffman deflate block that codes runs of a
// repeated byte as copies at distance 1 and everything else as literals.
// Filtered pages are mostly such runs, so this is fast and still small.
class BitWriter {
 public:
  explicit BitWriter(std::size_t reserve) { out_.reserve(reserve); }
  void Put(std::uint32_t bits, int n) {
    acc_ |= static_cast<std::uint64_t>(bits) << used_;
    used_ += n;
    while (used_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  void Align() {
    if (used_ > 0) Put(0, 8 - used_);
  }
  std::string& Out() { return out_; }

 private:
  std::string out_;
  std::uint64_t acc_ = 0;
  int used_ = 0;
};

std::uint32_t Reverse(std::uint32_t code, int n) {
  std::uint32_t r = 0;
  for (int i = 0; i < n; ++i) r |= ((code >> i) & 1) << (n - 1 - i);
  return r;
}

struct FixedCodes {
  std::uint32_t code[288];
  int bits[288];
  // Length symbol, extra bits and base for each match length 3..258.
  std::uint16_t lenSym[259];
  std::uint8_t lenExtra[259];
  std::uint16_t lenBase[259];

  FixedCodes() {
    for (int v = 0; v < 288; ++v) {
      int n;
      std::uint32_t c;
      if (v < 144)
        n = 8, c = 0x30 + v;
      else if (v < 256)
        n = 9, c = 0x190 + (v - 144);
      else if (v < 280)
        n = 7, c = v - 256;
      else
        n = 8, c = 0xC0 + (v - 280);
      code[v] = Reverse(c, n);
      bits[v] = n;
    }
    static constexpr std::uint16_t kBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::uint8_t kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (int len = 3; len <= 258; ++len) {
      int i = 28;
      while (kBase[i] > len) --i;
      lenSym[len] = static_cast<std::uint16_t>(257 + i);
      lenExtra[len] = kExtra[i];
      lenBase[len] = kBase[i];
    }
  }
};

std::string DeflateRuns(const std::uint8_t* data, std::size_t n) {
  static const FixedCodes kCodes;
  BitWriter bw(n / 16 + 64);
  bw.Put(0x78, 8);  // zlib header: deflate, 32K window
  bw.Put(0x01, 8);
  bw.Put(1, 1);  // final block
  bw.Put(1, 2);  // fixed Huffman codes
  std::size_t i = 0;
  while (i < n) {
    if (i > 0) {
      const std::uint8_t prev = data[i - 1];
      std::size_t run = 0;
      const std::size_t max = std::min<std::size_t>(258, n - i);
      // Eight bytes a step: a page is mostly long runs of one byte.
      const std::uint64_t wide = 0x0101010101010101ULL * prev;
      while (run + 8 <= max) {
        std::uint64_t v;
        std::memcpy(&v, data + i + run, 8);
        if (v != wide) break;
        run += 8;
      }
      while (run < max && data[i + run] == prev) ++run;
      if (run >= 3) {
        const int len = static_cast<int>(run);
        const int sym = kCodes.lenSym[len];
        bw.Put(kCodes.code[sym], kCodes.bits[sym]);
        if (kCodes.lenExtra[len] > 0) bw.Put(len - kCodes.lenBase[len], kCodes.lenExtra[len]);
        bw.Put(0, 5);  // distance code 0: distance 1
        i += run;
        continue;
      }
    }
    bw.Put(kCodes.code[data[i]], kCodes.bits[data[i]]);
    ++i;
  }
  bw.Put(kCodes.code[256], kCodes.bits[256]);
  bw.Align();
  const std::uint32_t adler = libdeflate_adler32(1, data, n);
  std::string& out = bw.Out();
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>(adler >> (8 * k)));
  return std::move(out);
}

}  // namespace

base::Result<std::string> EncodePagePNG(const base::Image& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
    return base::Error(
        fmt::format("invalid image {}x{} with {} bytes", img.width, img.height, img.pixels.size()));
  }
  // Each row: a filter byte (1 = Sub), then every byte minus the one a
  // pixel to its left. Greyscale is tried first, checking each pixel on the
  // way; one that is not opaque grey sends the page down the RGBA path.
  const std::size_t w = static_cast<std::size_t>(img.width);
  const std::size_t h = static_cast<std::size_t>(img.height);
  bool grey = true;
  std::size_t rowBytes = w;
  std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow) std::uint8_t[(w + 1) * h]);
  if (!raw) return base::Error("png: out of memory");
  // An opaque grey pixel as one 32-bit load sees it: R, G and B equal, A 255.
  constexpr bool kLittle = std::endian::native == std::endian::little;
  std::uint32_t mismatch = 0;
  for (std::size_t y = 0; y < h && mismatch == 0; ++y) {
    const std::uint8_t* src = img.pixels.data() + y * w * 4;
    std::uint8_t* dst = raw.get() + (w + 1) * y;
    dst[0] = 1;
    // Two plain passes the compiler can vectorise: the check, then the
    // difference to the pixel on the left.
    for (std::size_t x = 0; x < w; ++x) {
      std::uint32_t v;
      std::memcpy(&v, src + x * 4, 4);
      const std::uint32_t g = kLittle ? (v & 0xFF) : (v >> 24);
      const std::uint32_t want =
          kLittle ? (g * 0x010101U) | 0xFF000000U : (g * 0x01010100U) | 0xFFU;
      mismatch |= v ^ want;
    }
    dst[1] = src[0];
    for (std::size_t x = 1; x < w; ++x) {
      dst[1 + x] = static_cast<std::uint8_t>(src[x * 4] - src[x * 4 - 4]);
    }
  }
  if (mismatch != 0) {
    grey = false;
    rowBytes = w * 4;
    raw.reset(new (std::nothrow) std::uint8_t[(rowBytes + 1) * h]);
    if (!raw) return base::Error("png: out of memory");
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* src = img.pixels.data() + y * rowBytes;
      std::uint8_t* dst = raw.get() + (rowBytes + 1) * y;
      dst[0] = 1;
      for (std::size_t i = 0; i < rowBytes; ++i) {
        dst[1 + i] = static_cast<std::uint8_t>(src[i] - (i >= 4 ? src[i - 4] : 0));
      }
    }
  }
  const std::size_t rawLen = (rowBytes + 1) * h;

  const std::string packed = DeflateRuns(raw.get(), rawLen);
  const std::size_t packedLen = packed.size();

  std::string out;
  out.reserve(packedLen + 64);
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(img.width) >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(img.height) >> (24 - 8 * i));
  }
  ihdr[8] = 8;             // bit depth
  ihdr[9] = grey ? 0 : 6;  // greyscale or RGBA
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  Chunk(out, "IHDR", ihdr, sizeof ihdr);
  Chunk(out, "IDAT", reinterpret_cast<const std::uint8_t*>(packed.data()), packedLen);
  Chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace viza::print
