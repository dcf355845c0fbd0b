#include "internal/modules/print/render/png.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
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

bool IsOpaqueGrey(const base::Image& img) {
  const std::uint8_t* p = img.pixels.data();
  const std::size_t n = img.pixels.size();
  for (std::size_t i = 0; i < n; i += 4) {
    if (p[i] != p[i + 1] || p[i] != p[i + 2] || p[i + 3] != 255) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> EncodePagePNG(const base::Image& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
    return base::Error(
        fmt::format("invalid image {}x{} with {} bytes", img.width, img.height, img.pixels.size()));
  }
  const bool grey = IsOpaqueGrey(img);
  const std::size_t rowBytes = static_cast<std::size_t>(img.width) * (grey ? 1 : 4);

  // Each row: a filter byte (1 = Sub), then every byte minus the one a
  // pixel to its left.
  const std::size_t rawLen = (rowBytes + 1) * static_cast<std::size_t>(img.height);
  std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow) std::uint8_t[rawLen]);
  if (!raw) return base::Error("png: out of memory");
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* src = img.pixels.data() + static_cast<std::size_t>(y) * img.width * 4;
    std::uint8_t* dst = raw.get() + (rowBytes + 1) * y;
    dst[0] = 1;
    if (grey) {
      std::uint8_t prev = 0;
      for (int x = 0; x < img.width; ++x) {
        const std::uint8_t v = src[x * 4];
        dst[1 + x] = static_cast<std::uint8_t>(v - prev);
        prev = v;
      }
    } else {
      for (std::size_t i = 0; i < rowBytes; ++i) {
        dst[1 + i] = static_cast<std::uint8_t>(src[i] - (i >= 4 ? src[i - 4] : 0));
      }
    }
  }

  libdeflate_compressor* z = libdeflate_alloc_compressor(1);
  if (z == nullptr) return base::Error("png: out of memory");
  std::string packed(libdeflate_zlib_compress_bound(z, rawLen), '\0');
  const std::size_t packedLen =
      libdeflate_zlib_compress(z, raw.get(), rawLen, packed.data(), packed.size());
  libdeflate_free_compressor(z);
  if (packedLen == 0) return base::Error("png: compression failed");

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
