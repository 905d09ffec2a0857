#include "app/widgets/blur.h"

#include <QRgb>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace tessard::app {

QVector<float> gaussianKernel(double sigma) {
  if (sigma <= 0) return {1.0f};
  const int radius = static_cast<int>(std::ceil(3.0 * sigma));
  QVector<float> k(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    const double v = std::exp(-(i * i) / (2.0 * sigma * sigma));
    k[i + radius] = static_cast<float>(v);
    sum += v;
  }
  for (float& v : k) v = static_cast<float>(v / sum);
  return k;
}

namespace {

// Pixels of four float channel sums (alpha, red, green, blue).
struct Sums {
  float c[4];
};

inline void addTap(Sums& s, float f, const float* p) {
  s.c[0] += f * p[0];
  s.c[1] += f * p[1];
  s.c[2] += f * p[2];
  s.c[3] += f * p[3];
}

inline void store(float* out, const Sums& s) { std::copy(s.c, s.c + 4, out); }

// out[x] = sum over i of k[i] * taps[i][x], for n pixels: each channel's sum starts at zero and
// takes the taps one by one in kernel order, as a plain per-pixel loop does, so the result is
// the same to the bit. Eight pixels at a time keep the sums in registers (one vector each).
void convolve(float* __restrict out, const float* const* taps, const float* k, int count, int n) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    Sums s[8] = {};
    for (int i = 0; i < count; ++i) {
      const float f = k[i];
      const float* p = taps[i] + x * 4;
      addTap(s[0], f, p);
      addTap(s[1], f, p + 4);
      addTap(s[2], f, p + 8);
      addTap(s[3], f, p + 12);
      addTap(s[4], f, p + 16);
      addTap(s[5], f, p + 20);
      addTap(s[6], f, p + 24);
      addTap(s[7], f, p + 28);
    }
    for (int j = 0; j < 8; ++j) store(out + (x + j) * 4, s[j]);
  }
  for (; x < n; ++x) {
    Sums s = {};
    for (int i = 0; i < count; ++i) addTap(s, k[i], taps[i] + x * 4);
    store(out + x * 4, s);
  }
}

// toFloats: a pixel as four floats (alpha, red, green, blue). toPixel: such channel sums back as
// premultiplied ARGB, each rounded half away from zero (as lround) and clamped to 0..255, then
// each colour to at most the alpha. The rounding is exact without a double: trunc(v) +
// (v - trunc(v) >= 0.5), the difference exact for sums below 2^23.
#if defined(__SSE2__) || defined(_M_X64)
inline void toFloats(float* f, QRgb p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bgra =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(p)), zero), zero);
  _mm_storeu_ps(f, _mm_cvtepi32_ps(_mm_shuffle_epi32(bgra, _MM_SHUFFLE(0, 1, 2, 3))));
}

inline QRgb toPixel(const float* p) {
  const __m128 v = _mm_loadu_ps(p);
  __m128i t = _mm_cvttps_epi32(v);
  const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
  t = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f))));  // mask is -1
  // In memory order (blue, green, red, alpha), each at most the alpha; the packs clamp to bytes.
  const __m128i bgra = _mm_shuffle_epi32(t, _MM_SHUFFLE(0, 1, 2, 3));
  const __m128i alpha = _mm_shuffle_epi32(t, 0);
  const __m128i over = _mm_cmpgt_epi32(bgra, alpha);
  const __m128i c = _mm_or_si128(_mm_and_si128(over, alpha), _mm_andnot_si128(over, bgra));
  const __m128i words = _mm_packs_epi32(c, c);
  return static_cast<QRgb>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}
#else
inline void toFloats(float* f, QRgb p) {
  f[0] = qAlpha(p);
  f[1] = qRed(p);
  f[2] = qGreen(p);
  f[3] = qBlue(p);
}

inline int toByte(float v) {
  const int t = static_cast<int>(v);
  return std::clamp(t + (v - static_cast<float>(t) >= 0.5f), 0, 255);
}
inline QRgb toPixel(const float* p) {
  const int a = toByte(p[0]);
  return qRgba(std::min(toByte(p[1]), a), std::min(toByte(p[2]), a), std::min(toByte(p[3]), a), a);
}
#endif

// The runs [begin, end) of indices within [from, to) where live(i) holds, in order.
template <typename Live, typename Run> void forEachRun(int from, int to, Live live, Run run) {
  for (int i = from; i < to;) {
    if (!live(i)) {
      ++i;
      continue;
    }
    const int begin = i;
    while (i < to && live(i)) ++i;
    run(begin, i);
  }
}

template <typename Live, typename Run> void forEachRun(int n, Live live, Run run) {
  forEachRun(0, n, live, run);
}

// The blur of the rows of out from src into dst: dst's pixel (x - out.left(), y - out.top()) for
// each pixel (x, y) of out, written only where some tap reads a pixel other than transparent (the
// rest is left as it is). The horizontal pass keeps only the rows the vertical pass reads for the
// current output row, in a ring, so its floats stay in the cache and are not fresh memory for
// every picture. Output row y is written once source rows up to y + r have been read and no
// source row above y is read again: dst may be src itself, with out its whole rect.
// A page is mostly flat colour: a pixel whose taps in a pass all read one value takes that value's
// sums, worked out once for a run of such pixels.
void blurRows(const QImage& src, const QRect& out, const QVector<float>& k, uchar* dstBits,
              qsizetype dstStride) {
  const int r = (k.size() - 1) / 2, taps = 2 * r + 1;
  const int w = src.width(), h = src.height(), ow = out.width();
  const uchar* srcBits = src.constBits();
  const qsizetype srcStride = src.bytesPerLine();
  const int y0 = std::max(out.top() - r, 0), y1 = std::min(out.bottom() + r, h - 1);
  // Distinct rows one output row reads: at most 2r + 1, the border row repeated beyond the edges.
  const int depth = std::min(taps, y1 - y0 + 1);
  const qsizetype rowFloats = static_cast<qsizetype>(ow) * 4;
  // Scratch in plain pointers: the loops below run per pixel.
  std::vector<float> ringStore(depth * rowFloats, 0.0f);
  std::vector<quint8> liveStore(static_cast<size_t>(depth) * ow, 0);
  float* const ring = ringStore.data();
  quint8* const live = liveStore.data();  // the pixel may be other than zero
  auto slotOf = [&](int row) { return (row - y0) % depth; };
  auto rowOf = [&](int row) { return ring + slotOf(row) * rowFloats; };
  auto liveOf = [&](int row) { return live + static_cast<qsizetype>(slotOf(row)) * ow; };
  // Per column, the rows before the newest one whose horizontal sums equal the newest row's.
  std::vector<int> sameStore(ow, 0);
  int* const same = sameStore.data();
  std::vector<const float*> tapStore(taps);
  const float** const tapRows = tapStore.data();
  // One source row from out.left() - r to out.right() + r, the border pixel repeated outside.
  const int span = ow + 2 * r;
  std::vector<QRgb> pixelStore(span);
  std::vector<float> lineStore(static_cast<size_t>(span) * 4);
  std::vector<int> litStore(span + 1), runEndStore(span);
  QRgb* const pixels = pixelStore.data();
  float* const line = lineStore.data();
  int* const lit = litStore.data();        // lit[i]: pixels other than transparent before index i
  int* const runEnd = runEndStore.data();  // the end of the run of equal pixels that holds index i
  const float* const kernel = k.constData();
  auto equal4 = [](const float* a, const float* b) {
    return std::memcmp(a, b, 4 * sizeof(float)) == 0;
  };
  // The sums of a pixel whose taps all read one value: convolve() itself over that one pixel, so
  // the same to the bit as any such pixel summed in a run.
  auto flatSums = [&](float* sums, const float* value) {
    std::fill(tapRows, tapRows + taps, value);
    convolve(sums, tapRows, kernel, taps, 1);
  };
  auto horizontal = [&](int y) {
    float* acc = rowOf(y);
    quint8* alive = liveOf(y);
    const QRgb* in = reinterpret_cast<const QRgb*>(srcBits + y * srcStride);
    lit[0] = 0;
    for (int i = 0; i < span; ++i) {
      const QRgb p = in[std::clamp(out.left() - r + i, 0, w - 1)];
      pixels[i] = p;
      toFloats(line + static_cast<qsizetype>(i) * 4, p);
      lit[i + 1] = lit[i] + (p != 0);
    }
    runEnd[span - 1] = span;
    for (int i = span - 2; i >= 0; --i)
      runEnd[i] = pixels[i] == pixels[i + 1] ? runEnd[i + 1] : i + 1;
    // Output x reads line indices x .. x + 2r: flat when one run holds them all.
    auto flat = [&](int x) { return runEnd[x] >= x + taps; };
    auto fill = [&](int a, int b, const float* v, quint8 isLive) {
      for (int x = a; x < b; ++x) std::copy(v, v + 4, acc + x * 4);
      std::fill(alive + a, alive + b, isLive);
    };
    const float zero[4] = {};
    for (int x = 0; x < ow;) {
      int e = x + 1;
      if (flat(x)) {
        // A pixel whose taps all read transparent pixels is transparent: zeros, as their sum gives.
        e = std::min(runEnd[x] - 2 * r, ow);
        float v[4];
        if (pixels[x] != 0) flatSums(v, line + x * 4);
        fill(x, e, pixels[x] != 0 ? v : zero, pixels[x] != 0);
      } else {
        while (e < ow && !flat(e)) ++e;
        fill(x, e, zero, 0);
        forEachRun(
            x, e, [&](int i) { return lit[i + taps] > lit[i]; },
            [&](int a, int b) {
              for (int i = 0; i < taps; ++i) tapRows[i] = line + static_cast<qsizetype>(a + i) * 4;
              convolve(acc + a * 4, tapRows, kernel, taps, b - a);
              std::fill(alive + a, alive + b, quint8(1));
            });
      }
      x = e;
    }
    if (y == y0) return;
    const float* previous = rowOf(y - 1);
    for (int x = 0; x < ow; ++x) same[x] = equal4(acc + x * 4, previous + x * 4) ? same[x] + 1 : 0;
  };
  // Per column, how many live pixels the rows of the current output row's window hold.
  std::vector<int> countStore(ow, 0);
  int* const count = countStore.data();
  int lo = y0, hi = y0 - 1;  // the window's rows
  std::vector<float> accStore(rowFloats);
  float* const acc = accStore.data();
  float lastFlat[4] = {-1, -1, -1, -1};  // the value of the last flat run, and its pixel
  QRgb lastPixel = 0;
  for (int y = out.top(); y <= out.bottom(); ++y) {
    const int wantLo = std::max(y - r, 0), wantHi = std::min(y + r, h - 1);
    // Rows leave the window before the rows that take their slots come in.
    for (; lo < wantLo; ++lo) {
      const quint8* alive = liveOf(lo);
      for (int x = 0; x < ow; ++x) count[x] -= alive[x];
    }
    for (; hi < wantHi; ++hi) {
      horizontal(hi + 1);
      const quint8* alive = liveOf(hi + 1);
      for (int x = 0; x < ow; ++x) count[x] += alive[x];
    }
    // Column x is flat when the window's distinct rows all hold the newest row's sums there.
    const int distinct = wantHi - wantLo;
    const float* newest = rowOf(wantHi);
    QRgb* dst = reinterpret_cast<QRgb*>(dstBits + (y - out.top()) * dstStride);
    forEachRun(
        ow, [&](int x) { return count[x] > 0; },
        [&](int a, int b) {
          forEachRun(
              a, b, [&](int x) { return same[x] >= distinct; },
              [&](int fa, int fb) {
                for (int x = fa; x < fb; ++x) {
                  const float* v = newest + x * 4;
                  if (!equal4(v, lastFlat)) {
                    float sums[4];
                    flatSums(sums, v);
                    std::copy(v, v + 4, lastFlat);
                    lastPixel = toPixel(sums);
                  }
                  dst[x] = lastPixel;
                }
              });
          forEachRun(
              a, b, [&](int x) { return same[x] < distinct; },
              [&](int ca, int cb) {
                for (int i = -r; i <= r; ++i)
                  tapRows[i + r] = rowOf(std::clamp(y + i, 0, h - 1)) + ca * 4;
                convolve(acc + ca * 4, tapRows, kernel, taps, cb - ca);
                for (int x = ca; x < cb; ++x) dst[x] = toPixel(acc + x * 4);
              });
        });
  }
}

}  // namespace

QImage gaussianBlur(const QImage& source, double sigma, const QRect& region) {
  const QImage src = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QRect out = region & src.rect();
  if (src.isNull() || out.isEmpty()) return QImage();
  if (sigma <= 0) return src.copy(out);
  QImage dst(out.size(), QImage::Format_ARGB32_Premultiplied);
  dst.setDevicePixelRatio(source.devicePixelRatio());
  dst.fill(Qt::transparent);
  blurRows(src, out, gaussianKernel(sigma), dst.bits(), dst.bytesPerLine());
  return dst;
}

QImage gaussianBlur(const QImage& source, double sigma) {
  if (sigma <= 0 || source.isNull())
    return source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return gaussianBlur(source, sigma, source.rect());
}

void blurInPlace(QImage& image, double sigma) {
  if (image.isNull() || sigma <= 0) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
  uchar* bits = image.bits();  // detached before the blur reads it
  blurRows(image, image.rect(), gaussianKernel(sigma), bits, image.bytesPerLine());
}

}  // namespace tessard::app
