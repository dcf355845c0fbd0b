#include "internal/modules/print/render/png.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <queue>
#include <utility>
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

// Deflate, specialised for pages. Matches are only ever copies of the byte
// one pixel to the left or of the row above: a page is mostly runs of one
// grey, blank rows and rows repeated down a barcode or a rule, so these two
// find nearly everything a general matcher would, at a fraction of its cost.
// The tokens then go out in one block with Huffman codes fitted to them.
// Bits go out least significant first, 32 at a time into a buffer sized
// for the worst case up front and left unfilled: the worst case is many
// times what a page packs to, and filling it wrote all of that for each page.
class BitWriter {
 public:
  explicit BitWriter(std::size_t maxBytes) : out_(new char[maxBytes + 8]) {}
  void Put(std::uint32_t bits, int n) {
    acc_ |= static_cast<std::uint64_t>(bits) << used_;
    used_ += n;
    if (used_ >= 32) {
      const auto word = static_cast<std::uint32_t>(acc_);
      const char b[4] = {static_cast<char>(word), static_cast<char>(word >> 8),
                         static_cast<char>(word >> 16), static_cast<char>(word >> 24)};
      std::memcpy(out_.get() + at_, b, 4);
      at_ += 4;
      acc_ >>= 32;
      used_ -= 32;
    }
  }
  // Pads to a whole byte and gives the bytes written, with room for `extra`.
  std::string Finish(std::size_t extra) {
    while (used_ > 0) {
      out_[at_++] = static_cast<char>(acc_ & 0xFF);
      acc_ >>= 8;
      used_ = used_ > 8 ? used_ - 8 : 0;
    }
    std::string s;
    s.reserve(at_ + extra);
    s.assign(out_.get(), at_);
    return s;
  }

 private:
  std::unique_ptr<char[]> out_;
  std::size_t at_ = 0;
  std::uint64_t acc_ = 0;
  int used_ = 0;
};

std::uint32_t Reverse(std::uint32_t code, int n) {
  std::uint32_t r = 0;
  for (int i = 0; i < n; ++i) r |= ((code >> i) & 1) << (n - 1 - i);
  return r;
}

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr std::size_t kMaxDistance = 32768;
constexpr int kLitLenSymbols = 286;
constexpr int kDistSymbols = 30;
constexpr int kCodeLenSymbols = 19;

struct LengthTable {
  // Symbol, extra bit count and base for each match length.
  std::uint16_t sym[kMaxMatch + 1];
  std::uint8_t extra[kMaxMatch + 1];
  std::uint16_t base[kMaxMatch + 1];
  LengthTable() {
    static constexpr std::uint16_t kBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::uint8_t kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (int len = kMinMatch; len <= kMaxMatch; ++len) {
      int i = 28;
      while (kBase[i] > len) --i;
      sym[len] = static_cast<std::uint16_t>(257 + i);
      extra[len] = kExtra[i];
      base[len] = kBase[i];
    }
  }
};

struct DistanceCode {
  int sym = 0;
  int extraBits = 0;
  std::uint32_t extra = 0;
};

DistanceCode DistanceFor(std::size_t d) {
  static constexpr std::uint16_t kBase[kDistSymbols] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  int i = kDistSymbols - 1;
  while (kBase[i] > d) --i;
  const int bits = i < 4 ? 0 : (i / 2) - 1;
  return {i, bits, static_cast<std::uint32_t>(d - kBase[i])};
}

// Code lengths of at most maxBits for the given counts. Every tree gets at
// least two symbols, so that each code is complete, as inflaters require;
// the extra one is never sent.
std::vector<std::uint8_t> CodeLengths(std::vector<std::uint32_t> freq, int maxBits) {
  const int n = static_cast<int>(freq.size());
  int used = 0;
  for (std::uint32_t f : freq) used += f > 0 ? 1 : 0;
  for (int s = 0; s < n && used < 2; ++s) {
    if (freq[s] == 0) {
      freq[s] = 1;
      ++used;
    }
  }
  std::vector<std::uint8_t> len(freq.size(), 0);
  struct Node {
    std::uint64_t weight;
    int left, right;  // children, or -1 and the symbol in right
  };
  std::vector<Node> nodes;
  std::vector<int> depth;
  for (;;) {
    nodes.clear();
    using Item = std::pair<std::uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    for (int s = 0; s < n; ++s) {
      if (freq[s] == 0) continue;
      nodes.push_back({freq[s], -1, s});
      heap.push({freq[s], static_cast<int>(nodes.size()) - 1});
    }
    while (heap.size() > 1) {
      auto [wa, a] = heap.top();
      heap.pop();
      auto [wb, b] = heap.top();
      heap.pop();
      nodes.push_back({wa + wb, a, b});
      heap.push({wa + wb, static_cast<int>(nodes.size()) - 1});
    }
    // Depths from the root down: children always come before their parent.
    depth.assign(nodes.size(), 0);
    int deepest = 0;
    for (int i = static_cast<int>(nodes.size()) - 1; i >= 0; --i) {
      const Node& nd = nodes[static_cast<std::size_t>(i)];
      if (nd.left < 0) {
        len[static_cast<std::size_t>(nd.right)] = static_cast<std::uint8_t>(depth[i]);
        deepest = std::max(deepest, depth[i]);
      } else {
        depth[static_cast<std::size_t>(nd.left)] = depth[i] + 1;
        depth[static_cast<std::size_t>(nd.right)] = depth[i] + 1;
      }
    }
    if (deepest <= maxBits) return len;
    // Too deep: flatten the counts and build again.
    for (std::uint32_t& f : freq) {
      if (f > 0) f = (f + 1) / 2;
    }
  }
}

// Canonical codes for the lengths, bit-reversed for the LSB-first writer.
std::vector<std::uint32_t> Codes(const std::vector<std::uint8_t>& len) {
  int count[16] = {};
  for (std::uint8_t l : len) ++count[l];
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + static_cast<std::uint32_t>(count[bits - 1])) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> out(len.size(), 0);
  for (std::size_t s = 0; s < len.size(); ++s) {
    if (len[s] != 0) out[s] = Reverse(next[len[s]]++, len[s]);
  }
  return out;
}

// Bytes from data + i that equal those d earlier, up to max. Sixteen bytes
// a step where SSE2 is there (always on x86-64), then eight; the first
// differing byte of a step is found from the bits.
std::size_t MatchLength(const std::uint8_t* data, std::size_t i, std::size_t d, std::size_t max) {
  std::size_t k = 0;
#if defined(__SSE2__)
  while (k + 16 <= max) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + k - d));
    const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    if (same != 0xFFFF) return k + static_cast<std::size_t>(std::countr_one(same));
    k += 16;
  }
#endif
  while (k + 8 <= max) {
    std::uint64_t a, b;
    std::memcpy(&a, data + i + k, 8);
    std::memcpy(&b, data + i + k - d, 8);
    if (const std::uint64_t x = a ^ b; x != 0) {
      const int bit =
          std::endian::native == std::endian::little ? std::countr_zero(x) : std::countl_zero(x);
      return k + static_cast<std::size_t>(bit / 8);
    }
    k += 8;
  }
  while (k < max && data[i + k] == data[i + k - d]) ++k;
  return k;
}

// A token: a literal byte, or a match of length (bits 0-8) at the pixel
// distance (bit 30 clear) or the row distance (bit 30 set).
constexpr std::uint32_t kMatch = 1U << 31;
constexpr std::uint32_t kRowMatch = 1U << 30;

std::string DeflatePage(const std::uint8_t* data, std::size_t n, std::size_t pixel,
                        std::size_t row) {
  static const LengthTable kLengths;
  const bool rows = row <= kMaxDistance;
  std::vector<std::uint32_t> tokens;
  tokens.reserve(n / 16 + 64);
  std::vector<std::uint32_t> litFreq(kLitLenSymbols, 0);
  std::vector<std::uint32_t> distFreq(kDistSymbols, 0);
  const DistanceCode pixelCode = DistanceFor(pixel);
  const DistanceCode rowCode = rows ? DistanceFor(row) : DistanceCode{};
  // The first three bytes of a four-byte load: a shorter match is no match.
  constexpr std::uint32_t kThree =
      std::endian::native == std::endian::little ? 0x00FFFFFFU : 0xFFFFFF00U;
  const std::size_t from = rows ? row : pixel;
  std::size_t i = 0;
  auto literal = [&] {
    tokens.push_back(data[i]);
    ++litFreq[data[i]];
    ++i;
  };
  while (i < n) {
    // Past the first row, a byte that starts neither match is a literal at
    // once; text is mostly such bytes.
    if (i >= from && n - i >= 4) {
      std::uint32_t here, left, up = 0;
      std::memcpy(&here, data + i, 4);
      std::memcpy(&left, data + i - pixel, 4);
      if (rows) std::memcpy(&up, data + i - row, 4);
      if (((here ^ left) & kThree) != 0 && (!rows || ((here ^ up) & kThree) != 0)) {
        literal();
        continue;
      }
    }
    const std::size_t max = std::min<std::size_t>(kMaxMatch, n - i);
    std::size_t best = i >= pixel ? MatchLength(data, i, pixel, max) : 0;
    bool fromRow = false;
    if (rows && best < max && i >= row) {
      const std::size_t up = MatchLength(data, i, row, max);
      if (up > best) {
        best = up;
        fromRow = true;
      }
    }
    if (best >= kMinMatch) {
      tokens.push_back(kMatch | (fromRow ? kRowMatch : 0) | static_cast<std::uint32_t>(best));
      ++litFreq[kLengths.sym[best]];
      ++distFreq[static_cast<std::size_t>(fromRow ? rowCode.sym : pixelCode.sym)];
      i += best;
      continue;
    }
    literal();
  }
  ++litFreq[256];

  const std::vector<std::uint8_t> litLen = CodeLengths(litFreq, 15);
  const std::vector<std::uint8_t> distLen = CodeLengths(distFreq, 15);
  const std::vector<std::uint32_t> litCode = Codes(litLen);
  const std::vector<std::uint32_t> distCode = Codes(distLen);

  int hlit = kLitLenSymbols;
  while (hlit > 257 && litLen[static_cast<std::size_t>(hlit - 1)] == 0) --hlit;
  int hdist = kDistSymbols;
  while (hdist > 1 && distLen[static_cast<std::size_t>(hdist - 1)] == 0) --hdist;

  // Both trees' lengths as one sequence, run-length coded: 16 repeats the
  // last length 3-6 times, 17 and 18 give 3-10 and 11-138 zeros.
  std::vector<std::uint8_t> all(litLen.begin(), litLen.begin() + hlit);
  all.insert(all.end(), distLen.begin(), distLen.begin() + hdist);
  struct CL {
    std::uint8_t sym, extra;
  };
  std::vector<CL> cls;
  std::vector<std::uint32_t> clFreq(kCodeLenSymbols, 0);
  for (std::size_t k = 0; k < all.size();) {
    const std::uint8_t v = all[k];
    std::size_t run = 1;
    while (k + run < all.size() && all[k + run] == v) ++run;
    std::size_t left = run;
    if (v == 0) {
      while (left >= 11) {
        const std::size_t take = std::min<std::size_t>(left, 138);
        cls.push_back({18, static_cast<std::uint8_t>(take - 11)});
        left -= take;
      }
      if (left >= 3) {
        cls.push_back({17, static_cast<std::uint8_t>(left - 3)});
        left = 0;
      }
    } else {
      cls.push_back({v, 0});
      --left;
      while (left >= 3) {
        const std::size_t take = std::min<std::size_t>(left, 6);
        cls.push_back({16, static_cast<std::uint8_t>(take - 3)});
        left -= take;
      }
    }
    for (; left > 0; --left) cls.push_back({v, 0});
    k += run;
  }
  for (const CL& c : cls) ++clFreq[c.sym];
  const std::vector<std::uint8_t> clLen = CodeLengths(clFreq, 7);
  const std::vector<std::uint32_t> clCode = Codes(clLen);
  static constexpr int kOrder[kCodeLenSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};
  int hclen = kCodeLenSymbols;
  while (hclen > 4 && clLen[static_cast<std::size_t>(kOrder[hclen - 1])] == 0) --hclen;

  // At most 48 bits a token (15 + 5 + 15 + 13), and the trees' header.
  BitWriter bw(tokens.size() * 6 + 1024);
  bw.Put(0x78, 8);  // zlib header: deflate, 32K window
  bw.Put(0x01, 8);
  bw.Put(1, 1);  // final block
  bw.Put(2, 2);  // dynamic Huffman codes
  bw.Put(static_cast<std::uint32_t>(hlit - 257), 5);
  bw.Put(static_cast<std::uint32_t>(hdist - 1), 5);
  bw.Put(static_cast<std::uint32_t>(hclen - 4), 4);
  for (int k = 0; k < hclen; ++k) bw.Put(clLen[static_cast<std::size_t>(kOrder[k])], 3);
  for (const CL& c : cls) {
    bw.Put(clCode[c.sym], clLen[c.sym]);
    if (c.sym == 16) bw.Put(c.extra, 2);
    if (c.sym == 17) bw.Put(c.extra, 3);
    if (c.sym == 18) bw.Put(c.extra, 7);
  }
  for (std::uint32_t t : tokens) {
    if ((t & kMatch) == 0) {
      bw.Put(litCode[t], litLen[t]);
      continue;
    }
    const std::uint32_t len = t & 0x1FF;
    const int sym = kLengths.sym[len];
    bw.Put(litCode[static_cast<std::size_t>(sym)], litLen[static_cast<std::size_t>(sym)]);
    if (kLengths.extra[len] > 0) bw.Put(len - kLengths.base[len], kLengths.extra[len]);
    const DistanceCode& d = (t & kRowMatch) != 0 ? rowCode : pixelCode;
    bw.Put(distCode[static_cast<std::size_t>(d.sym)], distLen[static_cast<std::size_t>(d.sym)]);
    if (d.extraBits > 0) bw.Put(d.extra, d.extraBits);
  }
  bw.Put(litCode[256], litLen[256]);
  const std::uint32_t adler = libdeflate_adler32(1, data, n);
  std::string out = bw.Finish(4);
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>(adler >> (8 * k)));
  return out;
}

// Whether all n bytes are 0xFF: opaque white pixels. It stops at the first
// 64 bytes that are not, so a row with ink costs little more than before.
bool AllWhite(const std::uint8_t* p, std::size_t n) {
  std::uint64_t all = ~std::uint64_t{0};
  std::size_t k = 0;
  for (; k + 64 <= n; k += 64) {
    for (std::size_t j = 0; j < 64; j += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + k + j, 8);
      all &= v;
    }
    if (all != ~std::uint64_t{0}) return false;
  }
  for (; k + 8 <= n; k += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + k, 8);
    all &= v;
  }
  for (; k < n; ++k) all &= 0xFFFFFFFFFFFFFF00ULL | p[k];
  return all == ~std::uint64_t{0};
}

}  // namespace

base::Result<std::string> EncodePagePNG(const base::Image& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
    return base::Error(
        fmt::format("invalid image {}x{} with {} bytes", img.width, img.height, img.pixels.size()));
  }
  // Each row: a filter byte (0 = none), then its pixels. The matcher finds
  // what a filter would have made of runs and repeated rows. Greyscale is
  // tried first, checking each pixel on the way; one that is not opaque grey
  // sends the page down the RGBA path.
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
    dst[0] = 0;
    // Most rows of a page are blank: one AND over the row's words finds
    // them at a fraction of the per-pixel check's cost.
    if (AllWhite(src, w * 4)) {
      std::memset(dst + 1, 0xFF, w);
      continue;
    }
    // Two plain passes the compiler can vectorise: the check, then the copy
    // of the grey. The check gathers, over the row, R^G and G^B (each pixel
    // against itself shifted a byte) and the AND of the alphas; the masks
    // are applied once at the row's end.
    std::uint32_t diff = 0;
    std::uint32_t opaque = ~0U;
    for (std::size_t x = 0; x < w; ++x) {
      std::uint32_t v;
      std::memcpy(&v, src + x * 4, 4);
      diff |= v ^ (v >> 8);
      opaque &= v;
    }
    mismatch = kLittle ? (diff & 0xFFFFU) | (~opaque & 0xFF000000U)
                       : (diff & 0xFFFF00U) | (~opaque & 0xFFU);
    for (std::size_t x = 0; x < w; ++x) dst[1 + x] = src[x * 4];
  }
  if (mismatch != 0) {
    grey = false;
    rowBytes = w * 4;
    raw.reset(new (std::nothrow) std::uint8_t[(rowBytes + 1) * h]);
    if (!raw) return base::Error("png: out of memory");
    for (std::size_t y = 0; y < h; ++y) {
      std::uint8_t* dst = raw.get() + (rowBytes + 1) * y;
      dst[0] = 0;
      std::memcpy(dst + 1, img.pixels.data() + y * rowBytes, rowBytes);
    }
  }
  const std::size_t rawLen = (rowBytes + 1) * h;

  const std::string packed = DeflatePage(raw.get(), rawLen, grey ? 1 : 4, rowBytes + 1);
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
