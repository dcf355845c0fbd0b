#include "internal/base/image/image.h"

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace viza::base {

namespace {

using Bytes = std::string_view;

const std::uint8_t* U8(Bytes b) { return reinterpret_cast<const std::uint8_t*>(b.data()); }

bool StartsWith(Bytes b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Checked before any pixel memory is allocated.
Status CheckSize(std::int64_t w, std::int64_t h, std::int64_t maxPixels) {
  if (w <= 0 || h <= 0) return Error(fmt::format("image has no pixels ({}x{})", w, h));
  if (w > INT_MAX / 4 || h > INT_MAX || w * h > maxPixels) {
    return WrapWithText(
        Error(kImageTooLarge),
        fmt::format("image too large: {}x{} is more than {} pixels", w, h, maxPixels));
  }
  return {};
}

// stb_image allocates a PNG data chunk at the length the chunk declares
// before reading it, so a few bytes claiming gigabytes would cost that much:
// no chunk may be longer than the whole file. (A chunk cut short by a
// truncated file is left to stb, which reads no further.)
bool PNGChunksFit(Bytes b) {
  std::size_t i = 8;
  while (i + 12 <= b.size()) {
    const std::uint8_t* q = U8(b) + i;
    std::size_t length =
        std::size_t{q[0]} << 24 | std::size_t{q[1]} << 16 | std::size_t{q[2]} << 8 | q[3];
    if (length > b.size()) return false;
    if (b.substr(i + 4, 4) == "IEND") return true;
    i += 12 + length;
  }
  return true;
}

// stb_image 2.27 mishandles two kinds of corrupt Huffman tables: a DHT
// segment declaring more than 256 codes makes it write past the table it
// builds, and a scan decoding with a table no DHT defined reads that table
// from uninitialised memory. So the segments are checked first, walked the
// way stb walks them: markers after 0xFF runs, other segments skipped by
// their length, a scan's data up to the next marker, bytes past the end read
// as 0. Returns what is wrong, or nothing.
const char* JPEGHuffmanProblem(Bytes b) {
  auto at = [&](std::size_t i) -> std::size_t { return i < b.size() ? U8(b)[i] : 0; };
  bool defined[2][4] = {};  // [DC, AC][table id]
  bool progressive = false;
  std::size_t i = 2;
  while (i < b.size()) {
    if (at(i) != 0xFF) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < b.size() && at(j) == 0xFF) ++j;
    if (j >= b.size()) break;
    std::size_t marker = at(j);
    i = j + 1;
    // A stuffed byte or a restart marker inside a scan's data.
    if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9) break;
    std::size_t length = at(i) << 8 | at(i + 1);
    if (marker == 0xC2) progressive = true;
    if (marker == 0xDA) {
      // Which tables the scan decodes with: a sequential scan both; a
      // progressive one its DC table on a first DC pass, its AC table on an
      // AC pass, none on a DC refinement.
      const std::size_t n = at(i + 2);
      const std::size_t spectralStart = at(i + 3 + 2 * n);
      const std::size_t approxHigh = at(i + 5 + 2 * n) >> 4;
      const bool dc = !progressive || (spectralStart == 0 && approxHigh == 0);
      const bool ac = !progressive || spectralStart != 0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t tables = at(i + 4 + 2 * k);
        const std::size_t td = tables >> 4, ta = tables & 15;
        if (td > 3 || ta > 3) continue;  // stb refuses these itself
        if ((dc && !defined[0][td]) || (ac && !defined[1][ta])) {
          return "decode image: scan uses an undefined Huffman table";
        }
      }
    }
    if (marker != 0xC4) {
      i += length;
      continue;
    }
    std::int64_t left = static_cast<std::int64_t>(length) - 2;
    std::size_t p = i + 2;
    while (left > 0 && p < b.size()) {
      std::size_t codes = 0;
      for (std::size_t k = 1; k <= 16; ++k) codes += at(p + k);
      if (codes > 256) return "decode image: bad DHT header";
      const std::size_t tc = at(p) >> 4, th = at(p) & 15;
      if (tc <= 1 && th <= 3) defined[tc][th] = true;
      p += 17 + codes;
      left -= static_cast<std::int64_t>(17 + codes);
    }
    i = p;
  }
  return nullptr;
}

// stb reads bytes past the end of a BMP as zeros, so a few hundred bytes
// claiming a million-pixel row would decode into a cap-sized blank image.
// An uncompressed BMP must hold its pixel rows; the last row may lack its
// padding. Headers too short to tell are left to stb.
bool BMPPixelsFit(Bytes b) {
  auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = v << 8 | U8(b)[at + k];
    return v;
  };
  if (b.size() < 26) return true;
  const std::uint64_t offset = le(10, 4);
  const std::uint64_t header = le(14, 4);
  std::uint64_t width = 0, height = 0, bpp = 0, compression = 0;
  if (header == 12) {
    width = le(18, 2);
    height = le(20, 2);
    bpp = le(24, 2);
  } else {
    if (b.size() < 34) return true;
    width = le(18, 4);
    const auto h = static_cast<std::int32_t>(le(22, 4));
    height = h < 0 ? -static_cast<std::int64_t>(h) : h;
    bpp = le(28, 2);
    compression = le(30, 4);
  }
  // RLE and embedded JPEG or PNG data are compressed: no size to check.
  if (compression != 0 && compression != 3 && compression != 6) return true;
  if (width == 0 || height == 0 || bpp == 0 || width > 0x7FFFFFFF) return true;
  const std::uint64_t rowBits = width * bpp;
  const std::uint64_t stride = (rowBits + 31) / 32 * 4;
  const std::uint64_t need = offset + stride * (height - 1) + (rowBits + 7) / 8;
  return need <= b.size();
}

Result<Image> DecodeStb(Bytes b, std::int64_t maxPixels) {
  if (b.size() > INT_MAX) return WrapWithText(Error(kImageTooLarge), "image too large: file size");
  const int len = static_cast<int>(b.size());
  // stb's own header reader gives up on big PNGs with a vague reason, so the
  // size in IHDR is checked here first.
  if (b.size() >= 24 && StartsWith(b, std::string_view("\x89PNG", 4)) &&
      b.substr(12, 4) == "IHDR") {
    auto be32 = [&](std::size_t at) {
      const std::uint8_t* q = U8(b) + at;
      return std::uint32_t{q[0]} << 24 | std::uint32_t{q[1]} << 16 | std::uint32_t{q[2]} << 8 |
             q[3];
    };
    BASE_TRY(CheckSize(be32(16), be32(20), maxPixels));
  }
  if (StartsWith(b, std::string_view("\x89PNG", 4)) && !PNGChunksFit(b)) {
    return Error("decode image: PNG chunk longer than the file");
  }
  if (StartsWith(b, "\xFF\xD8")) {
    if (const char* problem = JPEGHuffmanProblem(b)) return Error(problem);
  }
  if (StartsWith(b, "BM") && !BMPPixelsFit(b)) {
    return Error("decode image: BMP pixel data past the end of the file");
  }
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(U8(b), len, &w, &h, &comp) == 0) {
    return Error(fmt::format("decode image: {}", stbi_failure_reason()));
  }
  BASE_TRY(CheckSize(w, h, maxPixels));
  std::unique_ptr<stbi_uc, void (*)(void*)> data(
      stbi_load_from_memory(U8(b), len, &w, &h, &comp, 4), stbi_image_free);
  if (data == nullptr) return Error(fmt::format("decode image: {}", stbi_failure_reason()));
  Image img{w, h, {}};
  img.pixels.assign(data.get(), data.get() + static_cast<std::size_t>(w) * h * 4);
  return img;
}

Result<Image> DecodeWebP(Bytes b, std::int64_t maxPixels) {
  int w = 0, h = 0;
  if (WebPGetInfo(U8(b), b.size(), &w, &h) == 0) return Error("decode WebP: invalid data");
  BASE_TRY(CheckSize(w, h, maxPixels));
  Image img = NewImage(w, h);
  if (WebPDecodeRGBAInto(U8(b), b.size(), img.pixels.data(), img.pixels.size(), w * 4) == nullptr) {
    return Error("decode WebP: invalid data");
  }
  return img;
}

// ---- TIFF from memory -------------------------------------------------------

struct MemFile {
  Bytes data;
  toff_t pos = 0;
  std::string error;
};

tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (f->pos >= f->data.size() || n <= 0) return 0;
  auto take = std::min<toff_t>(static_cast<toff_t>(n), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, take);
  f->pos += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->data.size() : 0;
  f->pos = base + off;
  return f->pos;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

int TiffOnError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* f = static_cast<MemFile*>(user);
  if (f->error.empty()) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, format, args);
    f->error = buf;
  }
  return 1;
}
int TiffOnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<Image> DecodeTiff(Bytes b, std::int64_t maxPixels) {
  MemFile file{b};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(),
                                                                    TIFFOpenOptionsFree);
  if (opts == nullptr) return Error("decode TIFF: out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), TiffOnError, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), TiffOnWarning, &file);
  auto fail = [&](std::string_view what) {
    return Error(fmt::format("decode TIFF: {}", file.error.empty() ? what : file.error));
  };
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpenExt("image", "rm", &file, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                        TiffMap, TiffUnmap, opts.get()),
      TIFFClose);
  if (tif == nullptr) return fail("invalid data");
  std::uint32_t w = 0, h = 0;
  if (TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) != 1 ||
      TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) != 1) {
    return fail("no image size");
  }
  BASE_TRY(CheckSize(w, h, maxPixels));
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  if (TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0) != 1) {
    return fail("cannot read pixels");
  }
  std::uint16_t extra = 0;
  std::uint16_t* extraKinds = nullptr;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra, &extraKinds);
  // The RGBA interface hands back alpha-premultiplied colour.
  const bool premultiplied = extra > 0;
  Image img = NewImage(static_cast<int>(w), static_cast<int>(h));
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint32_t p = raster[i];
    std::uint8_t a = static_cast<std::uint8_t>(TIFFGetA(p));
    std::uint8_t c[3] = {static_cast<std::uint8_t>(TIFFGetR(p)),
                         static_cast<std::uint8_t>(TIFFGetG(p)),
                         static_cast<std::uint8_t>(TIFFGetB(p))};
    for (int k = 0; k < 3; ++k) {
      int v = c[k];
      if (premultiplied && a < 255) v = a == 0 ? 0 : std::min(255, (v * 255 + a / 2) / a);
      img.pixels[i * 4 + k] = static_cast<std::uint8_t>(v);
    }
    img.pixels[i * 4 + 3] = a;
  }
  return img;
}

// ---- ICO --------------------------------------------------------------------

constexpr std::string_view kPngMagic("\x89PNG\r\n\x1a\n", 8);

// A BMP DIB as stored in an icon: a BITMAPINFOHEADER whose height counts the
// colour rows and the AND-mask rows together, an optional palette, the
// colour rows bottom-up, then a 1-bit mask (1 = transparent).
Result<Image> DecodeIconDib(Bytes b, std::int64_t maxPixels) {
  auto bad = [](std::string_view why) { return Error(fmt::format("decode ICO: {}", why)); };
  if (b.size() < 40) return bad("truncated bitmap header");
  const std::uint8_t* p = U8(b);
  const std::uint32_t headerSize = Le32(p);
  const auto width = static_cast<std::int32_t>(Le32(p + 4));
  const auto fullHeight = static_cast<std::int32_t>(Le32(p + 8));
  const int bpp = Le16(p + 14);
  const std::uint32_t compression = Le32(p + 16);
  std::uint32_t colorsUsed = Le32(p + 32);
  if (headerSize < 40 || headerSize > b.size()) return bad("bad bitmap header");
  if (fullHeight <= 0 || fullHeight % 2 != 0) return bad("bad bitmap height");
  const std::int64_t w = width;
  const std::int64_t h = fullHeight / 2;
  BASE_TRY(CheckSize(w, h, maxPixels));
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) {
    return bad(fmt::format("unsupported bit depth {}", bpp));
  }
  if (compression != 0 && !(compression == 3 && bpp == 32)) return bad("compressed bitmap");

  std::size_t offset = headerSize;
  if (compression == 3 && headerSize == 40) offset += 12;  // the three colour masks
  if (bpp <= 8 && colorsUsed == 0) colorsUsed = 1u << bpp;
  if (bpp > 8) colorsUsed = 0;
  if (colorsUsed > 256) return bad("bad palette size");
  const std::size_t paletteAt = offset;
  offset += static_cast<std::size_t>(colorsUsed) * 4;
  const std::size_t xorStride = static_cast<std::size_t>((w * bpp + 31) / 32) * 4;
  const std::size_t andStride = static_cast<std::size_t>((w + 31) / 32) * 4;
  const std::size_t xorAt = offset;
  if (xorAt > b.size() || xorStride * h > b.size() - xorAt) return bad("truncated pixels");
  const std::size_t andAt = xorAt + xorStride * h;
  const bool hasMask = andAt <= b.size() && andStride * h <= b.size() - andAt;

  Image img = NewImage(static_cast<int>(w), static_cast<int>(h));
  bool anyAlpha = false;
  for (std::int64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = p + xorAt + xorStride * (h - 1 - y);
    std::uint8_t* out = img.pixels.data() + y * w * 4;
    for (std::int64_t x = 0; x < w; ++x, out += 4) {
      std::uint8_t bgra[4] = {0, 0, 0, 255};
      if (bpp == 32) {
        std::memcpy(bgra, row + x * 4, 4);
        anyAlpha = anyAlpha || bgra[3] != 0;
      } else if (bpp == 24) {
        std::memcpy(bgra, row + x * 3, 3);
      } else {
        const int perByte = 8 / bpp;
        const std::uint8_t byte = row[x / perByte];
        const int shift = (perByte - 1 - static_cast<int>(x % perByte)) * bpp;
        const std::uint32_t index = (byte >> shift) & ((1u << bpp) - 1);
        if (index < colorsUsed) std::memcpy(bgra, p + paletteAt + index * 4, 3);
      }
      out[0] = bgra[2];
      out[1] = bgra[1];
      out[2] = bgra[0];
      out[3] = bgra[3];
    }
  }
  // Below 32 bits, and for 32-bit icons that leave alpha all zero, the mask
  // gives transparency.
  if (bpp < 32 || !anyAlpha) {
    for (std::int64_t y = 0; y < h; ++y) {
      const std::uint8_t* row = p + andAt + andStride * (h - 1 - y);
      for (std::int64_t x = 0; x < w; ++x) {
        const bool transparent = hasMask && ((row[x / 8] >> (7 - x % 8)) & 1) != 0;
        img.pixels[(y * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return img;
}

Result<Image> DecodeIco(Bytes b, std::int64_t maxPixels) {
  if (b.size() < 6) return Error("decode ICO: truncated header");
  const std::uint8_t* p = U8(b);
  const int count = Le16(p + 4);
  if (count == 0) return Error("decode ICO: no images");
  if (b.size() < 6 + static_cast<std::size_t>(count) * 16) {
    return Error("decode ICO: truncated directory");
  }
  int best = -1;
  std::int64_t bestArea = -1;
  int bestBits = -1;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* e = p + 6 + i * 16;
    const std::int64_t w = e[0] == 0 ? 256 : e[0];
    const std::int64_t h = e[1] == 0 ? 256 : e[1];
    const int bits = Le16(e + 6);
    if (w * h > bestArea || (w * h == bestArea && bits > bestBits)) {
      best = i;
      bestArea = w * h;
      bestBits = bits;
    }
  }
  const std::uint8_t* e = p + 6 + best * 16;
  const std::size_t size = Le32(e + 8);
  const std::size_t offset = Le32(e + 12);
  if (offset > b.size() || size > b.size() - offset)
    return Error("decode ICO: entry out of bounds");
  Bytes entry = b.substr(offset, size);
  if (StartsWith(entry, kPngMagic)) return DecodeStb(entry, maxPixels);
  return DecodeIconDib(entry, maxPixels);
}

}  // namespace

std::uint32_t Image::At(int x, int y) const {
  const std::uint8_t* q = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return static_cast<std::uint32_t>(q[0]) << 24 | static_cast<std::uint32_t>(q[1]) << 16 |
         static_cast<std::uint32_t>(q[2]) << 8 | q[3];
}

Image NewImage(int width, int height) {
  Image img{width, height, {}};
  img.pixels.assign(static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0) * 4, 0);
  return img;
}

Result<Image> DecodeImage(std::string_view bytes, std::int64_t maxPixels) {
  if (StartsWith(bytes, kPngMagic) || StartsWith(bytes, "\xFF\xD8\xFF") ||
      StartsWith(bytes, "BM")) {
    return DecodeStb(bytes, maxPixels);
  }
  if (StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a")) {
    return WrapWithText(Error(kUnsupportedImage), "GIF images are not supported");
  }
  if (StartsWith(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") {
    return DecodeWebP(bytes, maxPixels);
  }
  if (StartsWith(bytes, std::string_view("II*\0", 4)) ||
      StartsWith(bytes, std::string_view("MM\0*", 4))) {
    return DecodeTiff(bytes, maxPixels);
  }
  if (StartsWith(bytes, std::string_view("\0\0\1\0", 4))) return DecodeIco(bytes, maxPixels);
  return kUnsupportedImage;
}

namespace {
Status CheckImage(const Image& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
    return Error(
        fmt::format("invalid image {}x{} with {} bytes", img.width, img.height, img.pixels.size()));
  }
  return {};
}
}  // namespace

Result<Image> ResizeCatmullRom(const Image& image, int width, int height) {
  BASE_TRY(CheckImage(image));
  BASE_TRY(CheckSize(width, height, kDefaultMaxImagePixels));
  Image out = NewImage(width, height);
  // Alpha channel 3 without the premultiplied flag: stb weights colour by
  // alpha while filtering and divides it out again.
  if (stbir_resize_uint8_generic(image.pixels.data(), image.width, image.height, 0,
                                 out.pixels.data(), width, height, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                 STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
    return Error("resize image: failed");
  }
  return out;
}

namespace {
Result<std::string> WritePNG(int width, int height, int channels, const std::uint8_t* data) {
  std::string out;
  auto sink = [](void* ctx, void* bytes, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(bytes),
                                           static_cast<std::size_t>(size));
  };
  if (stbi_write_png_to_func(sink, &out, width, height, channels, data, width * channels) == 0) {
    return Error("encode PNG: failed");
  }
  return out;
}
}  // namespace

Result<std::string> EncodePNG(const Image& image) {
  BASE_TRY(CheckImage(image));
  return WritePNG(image.width, image.height, 4, image.pixels.data());
}

Result<std::string> EncodeGrayPNG(int width, int height, std::span<const std::uint8_t> samples) {
  if (width <= 0 || height <= 0 ||
      samples.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return Error(
        fmt::format("invalid grayscale image {}x{} with {} bytes", width, height, samples.size()));
  }
  BASE_TRY(CheckSize(width, height, kDefaultMaxImagePixels));
  return WritePNG(width, height, 1, samples.data());
}

}  // namespace viza::base
