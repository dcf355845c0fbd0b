/*
 * Checks decoding, scaling and PNG encoding against files the tests build themselves. Some inputs
 * come from the stb, libwebp and libtiff encoders; icons, 24-bit BMPs and bare headers are
 * assembled byte by byte, so single fields can be set to values an encoder would not write. A
 * typical test makes a small Image, turns it into file bytes, passes those to DecodeImage and
 * compares the result channel by channel. The corruption tests instead start from a valid file,
 * alter a few bytes at computed offsets and expect a particular error text.
 */
#include "internal/base/image/image.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/matchers.h"

namespace viza::base::image_test {
namespace {

using testing::ErrorIs;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;

// The inverse of Image::At: 0x3080C0FF is stored as the bytes 30 80 C0 FF, each assignment keeping
// the low eight bits of its shift. Nothing checks x and y, so they must lie inside the image.
void Put(Image& img, int x, int y, std::uint32_t rgba) {
  std::uint8_t* q = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  q[0] = rgba >> 24;
  q[1] = rgba >> 16;
  q[2] = rgba >> 8;
  q[3] = rgba;
}

// A small image with distinct colours and alpha values in every pixel.
Image Sample(int w, int h) {
  Image img = NewImage(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red, green and blue stay within a byte for x up to 6 and y up to 3; larger samples would
      // spill into neighbouring channels. At (4, 2) the pixel is 160, 140, 109 with alpha 95.
      Put(img, x, y,
          static_cast<std::uint32_t>((x * 40) << 24 | (y * 70) << 16 | (x * y * 13 + 5) << 8 |
                                     (255 - x * 30 - y * 20)));
    }
  }
  return img;
}

// A failed ASSERT returns from this helper but not from the test that called it. The size checks
// come first because the loop indexes both vectors by the length of got.
void ExpectSamePixels(const Image& got, const Image& want, int tolerance = 0) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  ASSERT_EQ(got.pixels.size(), want.pixels.size());
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    // Both bytes are promoted to int before subtracting, so the difference can go negative and abs
    // sees its true size.
    ASSERT_LE(std::abs(got.pixels[i] - want.pixels[i]), tolerance)
        << "pixel " << (i / 4) % got.width << "," << (i / 4) / got.width << " channel " << i % 4;
  }
}

// ---- little-endian writers for hand-made files ------------------------------

void Le16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x12345678 is written as 78 56 34 12.
void Le32(std::string& s, std::uint32_t v) {
  Le16(s, v & 0xFFFF);
  Le16(s, v >> 16);
}
// PNG stores its lengths and dimensions high byte first, unlike the BMP and ICO fields.
void Be32(std::string& s, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// A BMP DIB as stored inside an icon: header height doubled, rows bottom-up,
// colour rows then the AND mask. bpp 24 or 32, or 8 with a palette.
std::string IconDib(const Image& img, int bpp, const std::vector<bool>& transparentMask,
                    bool writeAlpha = true) {
  // The fields below add up to the 40 bytes announced in the first one. transparentMask is indexed
  // by y * w + x and must hold at least w * h entries.
  std::string s;
  const int w = img.width, h = img.height;
  Le32(s, 40);
  Le32(s, static_cast<std::uint32_t>(w));
  // DecodeIconDib halves this height to get the image rows; the other half stands for the mask
  // rows.
  Le32(s, static_cast<std::uint32_t>(h * 2));
  Le16(s, 1);
  Le16(s, static_cast<unsigned>(bpp));
  Le32(s, 0);
  Le32(s, 0);
  Le32(s, 0);
  Le32(s, 0);
  Le32(s, bpp == 8 ? 256 : 0);
  Le32(s, 0);
  // Palette entries are four bytes in blue, green, red order plus a filler. The indices are single
  // bytes, so an image of more than 256 pixels would not get a colour per pixel.
  if (bpp == 8) {
    // Palette index i holds the i-th pixel's colour.
    for (int i = 0; i < 256; ++i) {
      std::uint32_t c = i < w * h ? img.At(i % w, i / w) : 0;
      s += static_cast<char>((c >> 8) & 0xFF);
      s += static_cast<char>((c >> 16) & 0xFF);
      s += static_cast<char>((c >> 24) & 0xFF);
      s += '\0';
    }
  }
  // Rows are padded to 32 bits: 3 pixels at 24 bits are 72 bits, which rounds up to 12 bytes, 9 of
  // colour and 3 of padding.
  const int stride = ((w * bpp + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < w; ++x) {
      std::uint32_t c = img.At(x, y);
      if (bpp == 8) {
        row += static_cast<char>(y * w + x);
        continue;
      }
      row += static_cast<char>((c >> 8) & 0xFF);
      row += static_cast<char>((c >> 16) & 0xFF);
      row += static_cast<char>((c >> 24) & 0xFF);
      // Writing zero for every alpha makes the decoder treat the channel as unused and fall back
      // to the mask.
      if (bpp == 32) row += static_cast<char>(writeAlpha ? c & 0xFF : 0);
    }
    row.resize(stride, '\0');
    s += row;
  }
  const int maskStride = ((w + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::string row(maskStride, '\0');
    for (int x = 0; x < w; ++x) {
      // The leftmost pixel is the highest bit, so x = 1 sets 0x40. The decoder shifts by 7 - x % 8
      // to read it back.
      if (transparentMask[y * w + x]) row[x / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
    s += row;
  }
  return s;
}

// w, h and bits go into the icon directory, where the decoder uses them to choose an entry. They
// need not agree with data, whose own header decides the decoded size.
struct IconEntry {
  int w, h, bits;
  std::string data;
};

std::string Ico(const std::vector<IconEntry>& entries) {
  std::string s;
  Le16(s, 0);
  Le16(s, 1);
  Le16(s, static_cast<unsigned>(entries.size()));
  // Image data starts after the 6-byte header and one 16-byte record per entry, so at 38 for two
  // entries.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const IconEntry& e : entries) {
    // The directory has one byte per dimension, and 0 stands for 256.
    s += static_cast<char>(e.w >= 256 ? 0 : e.w);
    s += static_cast<char>(e.h >= 256 ? 0 : e.h);
    s += '\0';
    s += '\0';
    Le16(s, 1);
    Le16(s, static_cast<unsigned>(e.bits));
    Le32(s, static_cast<std::uint32_t>(e.data.size()));
    Le32(s, offset);
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  // The data must follow in the order of the directory loop, since the offsets were summed in that
  // order.
  for (const IconEntry& e : entries) s += e.data;
  return s;
}

// A 24-bit BMP file, rows bottom-up and padded to four bytes.
std::string Bmp24(const Image& img) {
  // A 3-pixel row takes 9 bytes and is padded to 12, so a 3x2 file is 54 + 24 = 78 bytes. The
  // corruption test relies on these numbers.
  const int stride = ((img.width * 3 + 3) / 4) * 4;
  std::string s = "BM";
  Le32(s, static_cast<std::uint32_t>(54 + stride * img.height));
  Le32(s, 0);
  Le32(s, 54);
  Le32(s, 40);
  Le32(s, static_cast<std::uint32_t>(img.width));
  Le32(s, static_cast<std::uint32_t>(img.height));
  Le16(s, 1);
  Le16(s, 24);
  // Fills the remaining 24 header bytes. The first of these fields is the compression, and zero
  // there makes BMPPixelsFit check the rows against the file size.
  for (int i = 0; i < 6; ++i) Le32(s, 0);
  for (int y = img.height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < img.width; ++x) {
      std::uint32_t c = img.At(x, y);
      row += static_cast<char>((c >> 8) & 0xFF);
      row += static_cast<char>((c >> 16) & 0xFF);
      row += static_cast<char>((c >> 24) & 0xFF);
    }
    row.resize(stride, '\0');
    s += row;
  }
  return s;
}

// A PNG of just the signature and an IHDR chunk: enough for a header reader.
std::string PngHeaderOnly(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  Be32(s, 13);
  s += "IHDR";
  Be32(s, w);
  Be32(s, h);
  // The explicit length keeps the zero bytes; without it the string would end after two.
  s += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  Be32(s, 0);                                   // CRC, not checked by the reader
  return s;
}

// Takes a copy, so the caller's image keeps its alpha. It gives the expected result for formats
// written without an alpha channel.
Image Opaque(Image img) {
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

std::string Jpeg(const Image& img) {
  std::string out;
  // The writer may deliver the file in several pieces, so the callback appends. Alpha is not
  // stored in a JPEG, hence the opaque images passed here.
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size);
      },
      &out, img.width, img.height, 4, img.pixels.data(), 100);
  return out;
}

std::string WebPLossless(const Image& img) {
  // libwebp allocates this buffer, which has to be released with WebPFree once copied. Its simple
  // lossless call may alter colours under fully transparent pixels, so an exact comparison needs
  // nonzero alpha; Sample(3, 2) goes no lower than 175.
  std::uint8_t* data = nullptr;
  std::size_t size =
      WebPEncodeLosslessRGBA(img.pixels.data(), img.width, img.height, img.width * 4, &data);
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

// Writes a TIFF through libtiff into a temporary file and reads it back.
std::string Tiff(const Image& img, bool withAlpha) {
  // The process id and the alpha flag keep test processes running at once, and the two variants,
  // from sharing a file.
  std::string path = (std::filesystem::temp_directory_path() /
                      fmt::format("viza-image-test-{}-{}.tif", ::getpid(), withAlpha))
                         .string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return "";
  const int channels = withAlpha ? 4 : 3;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, img.height);
  if (withAlpha) {
    // Declares the alpha as not premultiplied, matching Image. libtiff multiplies it in when it
    // produces its RGBA raster, and DecodeTiff divides it out again.
    std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  for (int y = 0; y < img.height; ++y) {
    std::vector<std::uint8_t> row;
    for (int x = 0; x < img.width; ++x) {
      for (int k = 0; k < channels; ++k) row.push_back(img.pixels[(y * img.width + x) * 4 + k]);
    }
    TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
  }
  // Closing writes out the pending data and the directory, so it must come before the file is read
  // back.
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(path);
  return ss.str();
}

TEST(ImageTest, PngRoundTripIsExactAndDeterministic) {
  Image img = Sample(5, 3);
  auto png = EncodePNG(img);
  ASSERT_THAT(png, IsOk());
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  EXPECT_EQ(*EncodePNG(img), *png);
  auto back = DecodeImage(*png);
  ASSERT_THAT(back, IsOk());
  ExpectSamePixels(*back, img);
}

TEST(ImageTest, GrayPngIsOneChannelAndKeepsEverySample) {
  std::vector<std::uint8_t> gray;
  // The largest sample is 23 * 11 = 253, so no value wraps and all 24 differ.
  for (int i = 0; i < 6 * 4; ++i) gray.push_back(static_cast<std::uint8_t>(i * 11));
  auto png = EncodeGrayPNG(6, 4, gray);
  ASSERT_THAT(png, IsOk());
  // IHDR colour type 0: grayscale, 8 bits.
  ASSERT_GT(png->size(), 26u);
  // The signature takes 8 bytes, the chunk length and type 8 more, and width and height another 8,
  // which puts the bit depth at 24 and the colour type at 25.
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 0);
  auto back = DecodeImage(*png);
  ASSERT_THAT(back, IsOk());
  ASSERT_EQ(back->width, 6);
  ASSERT_EQ(back->height, 4);
  for (int i = 0; i < 6 * 4; ++i) {
    const std::uint32_t v = gray[i];
    // Decoding asks stb for four channels, so one gray sample comes back as equal red, green and
    // blue with full alpha.
    EXPECT_EQ(back->At(i % 6, i / 6), v << 24 | v << 16 | v << 8 | 0xFF) << i;
  }
  EXPECT_THAT(EncodeGrayPNG(6, 4, std::span(gray).first(23)),
              HasErrorText("invalid grayscale image 6x4 with 23 bytes"));
  // Zero samples do match 0 * 4, so it is the test for a positive width that refuses this one.
  EXPECT_THAT(EncodeGrayPNG(0, 4, {}), HasErrorText("invalid grayscale image 0x4 with 0 bytes"));
}

TEST(ImageTest, EachFormatDecodesByContent) {
  struct Case {
    std::string name;
    std::string bytes;
    Image want;
    int tolerance;
  };
  Image sample = Sample(3, 2);
  Image opaque = Opaque(sample);
  // A single flat colour keeps JPEG's loss down to rounding, which a tolerance of 3 covers.
  Image flat = NewImage(8, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) Put(flat, x, y, 0x3080C0FF);
  }
  const std::vector<Case> cases = {
      {"png", *EncodePNG(sample), sample, 0},
      {"bmp 24-bit", Bmp24(opaque), opaque, 0},
      {"jpeg", Jpeg(flat), flat, 3},
      {"webp lossless", WebPLossless(sample), sample, 0},
      {"tiff rgb", Tiff(opaque, false), opaque, 0},
      // Unpremultiplying the libtiff raster costs a little precision.
      {"tiff rgba", Tiff(sample, true), sample, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tiff returns an empty string when it cannot create its file; stopping here keeps that apart
    // from a decoding failure.
    ASSERT_FALSE(c.bytes.empty());
    auto got = DecodeImage(c.bytes);
    ASSERT_THAT(got, IsOk());
    ExpectSamePixels(*got, c.want, c.tolerance);

    // The cap is applied to every format before decoding.
    auto capped = DecodeImage(c.bytes, std::int64_t{c.want.width} * c.want.height - 1);
    // The cap is one below the pixel count: a 3x2 image is 6 pixels against a limit of 5.
    EXPECT_THAT(capped, ErrorIs(kImageTooLarge));
  }
}

TEST(ImageTest, IconPicksLargestEntryPngOrDib) {
  Image small = Sample(2, 2);
  Image big = Sample(4, 3);
  std::vector<bool> noMask(16, false);
  auto png = *EncodePNG(big);
  // The larger entry comes second, so it has to replace the first choice, 12 pixels against 4, and
  // its PNG signature sends it to DecodeStb.
  auto got = DecodeImage(Ico({{2, 2, 32, IconDib(small, 32, noMask)}, {4, 3, 32, png}}));
  ASSERT_THAT(got, IsOk());
  ExpectSamePixels(*got, big);

  // Now the larger entry comes first and must survive the comparison with the second; it holds a
  // DIB and goes to DecodeIconDib.
  got = DecodeImage(Ico({{4, 3, 32, IconDib(big, 32, noMask)}, {2, 2, 32, png}}));
  ASSERT_THAT(got, IsOk());
  ExpectSamePixels(*got, big);
}

TEST(ImageTest, IconDibAlphaAndMask) {
  Image img = Sample(3, 2);  // 3 wide: rows need padding at 24 bits and in the mask
  // Transparent where the mask says so, opaque elsewhere.
  std::vector<bool> mask = {true, false, false, false, true, false};
  Image masked = Opaque(img);
  for (int i = 0; i < 6; ++i) {
    if (mask[i]) masked.pixels[i * 4 + 3] = 0;
  }
  struct Case {
    std::string name;
    std::string dib;
    Image want;
  };
  // The first case carries the mask too, but its nonzero alpha values make the decoder ignore it.
  for (const Case& c : std::vector<Case>{
           {"32-bit BGRA uses its alpha", IconDib(img, 32, mask), img},
           {"32-bit with no alpha uses the mask", IconDib(img, 32, mask, false), masked},
           {"24-bit uses the mask", IconDib(img, 24, mask), masked},
           {"8-bit palette uses the mask", IconDib(img, 8, mask), masked},
       }) {
    SCOPED_TRACE(c.name);
    // The directory says 32 bits for every case; the depth used for decoding comes from the DIB's
    // own header.
    auto got = DecodeImage(Ico({{3, 2, 32, c.dib}}));
    ASSERT_THAT(got, IsOk());
    ExpectSamePixels(*got, c.want);
  }
}

TEST(ImageTest, HugeHeaderRefusedBeforeDecoding) {
  // Only a header: decoding would fail on missing data, so kImageTooLarge
  // shows the size was refused first.
  EXPECT_THAT(DecodeImage(PngHeaderOnly(20000, 20000)), ErrorIs(kImageTooLarge));

  // Exactly the 40 header bytes, enough to pass the length check. The stored height of 40000
  // halves to 20000, and 400 million pixels exceed the default cap of 40 million.
  std::string dib;
  Le32(dib, 40);
  Le32(dib, 20000);
  Le32(dib, 40000);
  Le16(dib, 1);
  Le16(dib, 32);
  dib += std::string(24, '\0');
  // Zeros in the directory claim 256x256, so the refusal has to come from the size in the DIB
  // header.
  auto ico = DecodeImage(Ico({{0, 0, 32, dib}}));
  EXPECT_THAT(ico, ErrorIs(kImageTooLarge));
  EXPECT_THAT(ico.error().Message(), HasSubstr("20000x20000"));
}

TEST(ImageTest, RefusedAndBrokenInput) {
  // The literal ends at its first zero byte when converted to a string_view, but the six-byte
  // signature is all that gets examined.
  EXPECT_THAT(DecodeImage("GIF89a\x01\x00\x01\x00"), ErrorIs(kUnsupportedImage));
  EXPECT_THAT(DecodeImage("GIF89a\x01\x00\x01\x00"),
              testing::HasErrorText("GIF images are not supported"));
  // An empty input matches no signature and falls through to the unknown-format result.
  EXPECT_THAT(DecodeImage(""), ErrorIs(kUnsupportedImage));
  EXPECT_THAT(DecodeImage("plain text"), ErrorIs(kUnsupportedImage));

  std::string png = *EncodePNG(Sample(4, 4));
  std::string webp = WebPLossless(Sample(4, 4));
  std::string tiff = Tiff(Opaque(Sample(4, 4)), false);
  std::string ico = Ico({{4, 4, 32, IconDib(Sample(4, 4), 32, std::vector<bool>(16))}});
  struct Truncated {
    const std::string* full;
    const char* err;
  };
  for (const Truncated& c : {
           Truncated{&png, "decode image: outofdata"},
           Truncated{&webp, "decode WebP: invalid data"},
           Truncated{&tiff, "decode TIFF: image: Can not read TIFF directory"},
           Truncated{&ico, "decode ICO: entry out of bounds"},
       }) {
    SCOPED_TRACE(c.full->substr(0, 4));
    // The intact icon is 22 + 120 = 142 bytes. Half of it leaves 49 bytes after offset 22, fewer
    // than the 120 its directory entry declares.
    EXPECT_THAT(DecodeImage(c.full->substr(0, c.full->size() / 2)), HasErrorText(c.err));
  }
}

// Corrupt files the decoder library would mishandle are refused before it
// sees them: a DHT segment with more than 256 codes (it would write past its
// table), a scan using a table never defined (it would read uninitialised
// memory), a PNG chunk claiming more bytes than the file has (it would
// allocate them), a BMP whose rows lie past the end of the file (it would
// decode zeros up to the pixel cap).
TEST(ImageTest, CorruptSegmentsRefusedBeforeTheDecoder) {
  std::string jpeg = Jpeg(Opaque(Sample(4, 4)));
  std::size_t dht = jpeg.find("\xFF\xC4");
  ASSERT_NE(dht, std::string::npos);
  std::string badDHT = jpeg;
  // After the marker come two length bytes and one table id byte, so the 16 code counts start at
  // dht + 5. Setting each to 0x20 declares 16 * 32 = 512 codes.
  for (int k = 0; k < 16; ++k) badDHT[dht + 5 + k] = static_cast<char>(0x20);

  // The luminance AC table relabelled as a second DC table: the scan then
  // decodes with an AC table nothing defined.
  std::string noACTable = jpeg;
  std::size_t firstCodes = 0;
  for (int k = 0; k < 16; ++k) firstCodes += static_cast<std::uint8_t>(jpeg[dht + 5 + k]);
  // A table is its id byte, 16 counts and one byte per code. With 12 codes in the first, the
  // second would start at dht + 33.
  const std::size_t second = dht + 4 + 17 + firstCodes;
  ASSERT_EQ(static_cast<std::uint8_t>(jpeg[second]), 0x10) << "the second table is AC table 0";
  // Changing just the id byte leaves the segment's lengths intact, so the walk still reaches the
  // scan and fails there.
  noACTable[second] = '\0';

  std::string png = *EncodePNG(Sample(4, 4));
  std::size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string longChunk = png;
  // The chunk length is the four bytes before the type. 0x4E000000 is 1,308,622,208, far more than
  // the file holds.
  longChunk.replace(idat - 4, 4, std::string("\x4E\x00\x00\x00", 4));

  const Image bmpImage = Opaque(Sample(3, 2));
  std::string bmp = Bmp24(bmpImage);  // rows of 9 bytes padded to 12
  std::string wideBmp = bmp;
  // Two rows of this width are about 2.1 million pixels, under the default cap, so the size limit
  // alone would let the file through.
  wideBmp.replace(18, 4, std::string("\x06\x00\x10\x00", 4));  // 1,048,582 wide
  // BMPPixelsFit needs 54 + 12 + 9 = 75 bytes, the last row counted without padding, and this
  // leaves 74.
  std::string shortBmp = bmp.substr(0, bmp.size() - 4);        // the last row lacks a byte

  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"DHT with 512 codes", badDHT, "decode image: bad DHT header"},
      {"scan with an undefined AC table", noACTable,
       "decode image: scan uses an undefined Huffman table"},
      {"PNG data chunk of 1.3 GB", longChunk, "decode image: PNG chunk longer than the file"},
      {"BMP of 78 bytes claiming a million-pixel row", wideBmp,
       "decode image: BMP pixel data past the end of the file"},
      {"BMP cut inside its last row", shortBmp,
       "decode image: BMP pixel data past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(DecodeImage(c.bytes), HasErrorText(c.err));
  }
  // The intact originals show that the refusals above come from the altered bytes.
  EXPECT_THAT(DecodeImage(jpeg), IsOk()) << "the intact JPEG still decodes";
  EXPECT_THAT(DecodeImage(png), IsOk()) << "the intact PNG still decodes";
  // Dropping 3 of the 78 bytes leaves exactly the 75 required, the smallest length accepted.
  auto unpadded = DecodeImage(bmp.substr(0, bmp.size() - 3));
  ASSERT_THAT(unpadded, IsOk()) << "a last row without its padding still decodes";
  EXPECT_EQ(unpadded->pixels, bmpImage.pixels);
}

TEST(ImageTest, ResizeKeepsFlatColourAndAvoidsTransparentBleed) {
  Image flat = NewImage(8, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) Put(flat, x, y, 0x336699FF);
  }
  auto small = ResizeCatmullRom(flat, 4, 3);
  ASSERT_THAT(small, IsOk());
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(small->At(x, y), 0x336699FFu);
  }

  // Left half invisible red, right half opaque blue: no red may show.
  Image edge = NewImage(8, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 8; ++x) Put(edge, x, y, x < 4 ? 0xFF000000 : 0x0000FFFF);
  }
  // Each output pixel covers 8 / 3 input columns, so the middle one spans the boundary at x = 4
  // and mixes both halves.
  auto half = ResizeCatmullRom(edge, 3, 1);
  ASSERT_THAT(half, IsOk());
  bool sawPartial = false;
  for (int x = 0; x < 3; ++x) {
    std::uint32_t p = half->At(x, 0);
    // Pixels with zero alpha are skipped because their colour cannot be seen; the limit of 1 on
    // red allows for rounding.
    if ((p & 0xFF) != 0) {
      EXPECT_LE(p >> 24, 1u) << fmt::format("{:08x}", p);
    }
    sawPartial = sawPartial || ((p & 0xFF) > 0 && (p & 0xFF) < 255);
  }
  // Without a partly transparent pixel the red check would never have met a real blend of the two
  // halves.
  EXPECT_TRUE(sawPartial);

  EXPECT_THAT(ResizeCatmullRom(flat, 0, 3), HasErrorText("image has no pixels (0x3)"));
  // The source is checked before the target size, so an empty image is reported even though 2x2 is
  // acceptable.
  EXPECT_THAT(ResizeCatmullRom(Image{}, 2, 2), HasErrorText("invalid image 0x0 with 0 bytes"));
  EXPECT_THAT(EncodePNG(Image{2, 2, {}}), HasErrorText("invalid image 2x2 with 0 bytes"));
}

}  // namespace
}  // namespace viza::base::image_test
