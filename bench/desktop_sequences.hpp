#pragma once
// Generated 1920x1080 desktop sequences in NV12, the same frame for the same index every time, so
// two encoders (and the comparison after them) can be fed identical pictures without storing them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qb::bench {

constexpr std::uint32_t SEQ_WIDTH = 1920, SEQ_HEIGHT = 1080;

class Canvas {
public:
  explicit Canvas(std::vector<std::uint8_t> &nv12) : nv12_(nv12) {}
  std::uint8_t *luma(std::uint32_t y) { return nv12_.data() + std::size_t{y} * SEQ_WIDTH; }
  std::uint8_t *chroma(std::uint32_t y) { // one row of interleaved U,V per two luma rows
    return nv12_.data() + std::size_t{SEQ_WIDTH} * SEQ_HEIGHT + std::size_t{y / 2} * SEQ_WIDTH;
  }
  // A filled rectangle, clipped to the screen; chroma by its even rows and columns.
  void fill(int x, int y, int w, int h, std::uint8_t yv, std::uint8_t u, std::uint8_t v) {
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min<int>(SEQ_WIDTH, x + w), y1 = std::min<int>(SEQ_HEIGHT, y + h);
    for (int r = y0; r < y1; ++r) {
      std::memset(luma(r) + x0, yv, std::max(0, x1 - x0));
      if (r % 2 == 0) {
        std::uint8_t *c = chroma(r);
        for (int col = x0 & ~1; col < x1; col += 2) {
          c[col] = u;
          c[col + 1] = v;
        }
      }
    }
  }

private:
  std::vector<std::uint8_t> &nv12_;
};

inline std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// 96 glyphs of 8x16 pixels (a 6x10 body of strokes, then spacing), as a terminal's font would be.
inline const std::vector<std::uint8_t> &glyph_bits() {
  static const std::vector<std::uint8_t> bits = [] {
    std::vector<std::uint8_t> g(96 * 16 * 8, 0);
    for (std::uint32_t n = 0; n < 96; ++n) {
      for (std::uint32_t r = 3; r < 13; ++r) {
        for (std::uint32_t c = 1; c < 7; ++c) {
          // Vertical and horizontal strokes, as letters have, rather than noise.
          const std::uint32_t h = mix(n, r / 3 * 8 + c / 2);
          const bool vertical = (h & 3) == 0 && (c == 1 || c == 5 || c == 3);
          const bool horizontal = (h & 12) == 0 && (r == 3 || r == 7 || r == 12);
          g[(n * 16 + r) * 8 + c] = (vertical || horizontal || (mix(n * 131 + r, c) % 7 == 0));
        }
      }
    }
    return g;
  }();
  return bits;
}

// Text at (x, y) clipped to [clip_x0, clip_x1) x [clip_y0, clip_y1): line `first_line` of a page
// on the first row of cells. Each line's length and letters follow from its number alone.
inline void draw_text(Canvas &canvas, int x, int y, int columns, int rows, std::uint32_t first_line,
                      std::uint32_t seed, std::uint8_t ink, std::uint8_t paper, int clip_y0 = 0,
                      int clip_y1 = SEQ_HEIGHT) {
  const auto &bits = glyph_bits();
  for (int row = 0; row < rows * 16; ++row) {
    const int py = y + row;
    if (py < std::max(0, clip_y0) || py >= std::min<int>(SEQ_HEIGHT, clip_y1))
      continue;
    const std::uint32_t line = first_line + row / 16;
    const int length = static_cast<int>(mix(line, seed) % (columns + 1));
    std::uint8_t *out = canvas.luma(py);
    for (int col = 0; col < columns; ++col) {
      const int px = x + col * 8;
      if (px < 0 || px + 8 > int(SEQ_WIDTH))
        continue;
      const std::uint32_t h = mix(line * 977 + col, seed);
      const bool blank = col >= length || h % 7 == 0;
      const std::uint8_t *g = &bits[((h >> 8) % 96 * 16 + row % 16) * 8];
      for (int c = 0; c < 8; ++c)
        out[px + c] = (!blank && g[c]) ? ink : paper;
    }
  }
}

// A desktop background: a soft diagonal gradient with a bluish tint.
inline void draw_background(Canvas &canvas) {
  for (std::uint32_t r = 0; r < SEQ_HEIGHT; ++r) {
    std::uint8_t *l = canvas.luma(r);
    for (std::uint32_t c = 0; c < SEQ_WIDTH; ++c)
      l[c] = static_cast<std::uint8_t>(70 + (r + c) / 40);
    if (r % 2 == 0) {
      std::uint8_t *ch = canvas.chroma(r);
      for (std::uint32_t c = 0; c < SEQ_WIDTH; c += 2) {
        ch[c] = static_cast<std::uint8_t>(150 - c / 64);
        ch[c + 1] = static_cast<std::uint8_t>(110 + r / 60);
      }
    }
  }
}

// A window: a coloured title bar, a light body of text and two buttons.
inline void draw_window(Canvas &canvas, int x, int y, int w, int h, std::uint32_t seed,
                        std::uint8_t u = 160, std::uint8_t v = 100) {
  canvas.fill(x - 1, y - 1, w + 2, h + 2, 40, 128, 128);
  canvas.fill(x, y, w, 28, 90, u, v);
  draw_text(canvas, x + 10, y + 6, std::min(40, (w - 20) / 8), 1, seed, seed + 1, 235, 90);
  canvas.fill(x, y + 28, w, h - 28, 240, 128, 128);
  draw_text(canvas, x + 12, y + 40, (w - 24) / 8, (h - 90) / 16, seed * 7, seed, 30, 240, y + 28,
            y + h - 50);
  canvas.fill(x + w - 200, y + h - 40, 80, 28, 200, 140, 120);
  canvas.fill(x + w - 100, y + h - 40, 80, 28, 120, 170, 90);
}

// Something like a film: smooth moving light, drifting shapes and a little grain.
inline void draw_video(Canvas &canvas, int x, int y, int w, int h, std::uint32_t f) {
  const double t = f / 30.0;
  const double bx = w * (0.5 + 0.35 * std::sin(t * 1.3)), by = h * (0.5 + 0.3 * std::cos(t));
  for (int r = 0; r < h; ++r) {
    std::uint8_t *l = canvas.luma(y + r) + x;
    for (int c = 0; c < w; ++c) {
      double v = 110 + 50 * std::sin(c * 0.011 + t * 0.9) * std::cos(r * 0.017 - t * 0.6) +
                 30 * std::sin((c + r) * 0.05 + t * 2.0);
      const double dx = c - bx, dy = r - by;
      if (dx * dx + dy * dy < 90.0 * 90.0)
        v = 200 - std::sqrt(dx * dx + dy * dy) * 0.8;
      v += double(mix(c + r * 4096u, f) % 9) - 4.0;
      l[c] = static_cast<std::uint8_t>(std::clamp(v, 16.0, 235.0));
    }
    if ((y + r) % 2 == 0) {
      std::uint8_t *ch = canvas.chroma(y + r) + (x & ~1);
      for (int c = 0; c < w; c += 2) {
        ch[c] = static_cast<std::uint8_t>(128 + 40 * std::sin(c * 0.006 + t));
        ch[c + 1] = static_cast<std::uint8_t>(128 + 40 * std::cos(r * 0.008 - t * 0.7));
      }
    }
  }
}

// Bounces a position within [0, span) at `speed` pixels a frame.
inline int bounce(std::uint32_t f, int speed, int start, int span) {
  const int period = 2 * span;
  const int p = (start + static_cast<int>(f) * speed) % period;
  return p < span ? p : period - p;
}

struct DesktopSequence {
  std::string name;
  std::uint32_t frames;
  std::function<void(std::vector<std::uint8_t> &nv12, std::uint32_t f)> draw;
};

inline const std::vector<DesktopSequence> &desktop_sequences() {
  static const std::vector<DesktopSequence> sequences = {
      // A terminal whose text scrolls one line a frame, a dialog moving over it.
      {"scrolling-text", 300,
       [](std::vector<std::uint8_t> &nv12, std::uint32_t f) {
         Canvas canvas(nv12);
         draw_background(canvas);
         canvas.fill(100, 60, 1400, 28, 60, 128, 128);
         canvas.fill(100, 88, 1400, 900, 24, 128, 128);
         draw_text(canvas, 108, 92, 172, 56, f, 5, 200, 24);
         draw_window(canvas, 200 + bounce(f, 7, 0, 900), 150 + bounce(f, 3, 40, 500), 520, 300, 11);
       }},
      // A text window dragged across a still desktop with other windows.
      {"dragged-window", 300,
       [](std::vector<std::uint8_t> &nv12, std::uint32_t f) {
         Canvas canvas(nv12);
         draw_background(canvas);
         draw_window(canvas, 1100, 80, 700, 500, 21, 100, 170);
         draw_window(canvas, 60 + bounce(f, 9, 0, 950), 100 + bounce(f, 5, 0, 380), 900, 600, 3);
       }},
      // A video playing in a window beside a still text window.
      {"video-window", 300,
       [](std::vector<std::uint8_t> &nv12, std::uint32_t f) {
         Canvas canvas(nv12);
         draw_background(canvas);
         draw_window(canvas, 40, 60, 600, 900, 31);
         canvas.fill(700, 200, 1024, 28 + 576, 50, 128, 128);
         draw_video(canvas, 700, 228, 1024, 576, f);
       }},
      // A whole page scrolling, eight pixel rows a frame: text, headings and pictures.
      {"page-scroll", 300,
       [](std::vector<std::uint8_t> &nv12, std::uint32_t f) {
         Canvas canvas(nv12);
         const int offset = static_cast<int>(f) * 8;
         canvas.fill(0, 0, SEQ_WIDTH, SEQ_HEIGHT, 245, 128, 128);
         // Blocks of 400 page rows: a heading, a picture on the right, then text.
         for (int block = offset / 400; block * 400 < offset + int(SEQ_HEIGHT); ++block) {
           const int top = block * 400 - offset;
           canvas.fill(200, top + 10, 900, 36, 70, 180 - block % 3 * 20, 90);
           canvas.fill(1300, top + 60, 400, 300, 0, 128, 128);
           for (int r = std::max(0, top + 60); r < std::min(int(SEQ_HEIGHT), top + 360); ++r) {
             std::uint8_t *l = canvas.luma(r);
             for (int c = 1300; c < 1700; ++c)
               l[c] = static_cast<std::uint8_t>(60 +
                                                ((c - 1300) * (r - top) / 300 + block * 40) % 150);
           }
           draw_text(canvas, 200, top + 60, 130, 18, block * 18, 9, 20, 245, 0, SEQ_HEIGHT);
         }
       }},
      // A still desktop; at frame 150 a window opens on it, then all is still again.
      {"still-change", 300,
       [](std::vector<std::uint8_t> &nv12, std::uint32_t f) {
         Canvas canvas(nv12);
         draw_background(canvas);
         draw_window(canvas, 100, 100, 800, 700, 41);
         if (f >= 150)
           draw_window(canvas, 700, 250, 1000, 650, 42, 90, 180);
       }},
  };
  return sequences;
}

} // namespace qb::bench
