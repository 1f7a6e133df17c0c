#include "core/console.hpp"
#include "encoder/h264_encoder.hpp"
#include "encoder/x264_encoder.hpp"
#include "support/console_capture.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t fps = 30, bitrate = 2'500'000;
constexpr std::int64_t frame_ticks = 333'333;

using qb::test::ConsoleCapture;

// NV12 test picture: luma a diagonal gradient that moves with the frame index plus dark vertical
// stripes; chroma eight bars whose Cb and Cr differ, so a swapped or misplaced plane shows.
Bytes test_picture(std::uint32_t w, std::uint32_t h, std::uint32_t frame) {
  static constexpr std::uint8_t bars[8][2] = {{128, 128}, {44, 142},  {156, 44},  {72, 58},
                                              {184, 198}, {100, 212}, {212, 114}, {60, 200}};
  Bytes nv12(std::size_t{w} * h * 3 / 2);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      std::uint32_t v = 32 + ((r + c + 4 * frame) * 180) / (w + h + 4 * frame + 1);
      if ((c / 24) % 5 == 0)
        v /= 2;
      nv12[std::size_t{r} * w + c] = static_cast<std::uint8_t>(v);
    }
  }
  std::uint8_t *uv = nv12.data() + std::size_t{w} * h;
  for (std::uint32_t r = 0; r < h / 2; ++r) {
    for (std::uint32_t c = 0; c < w; c += 2) {
      const auto &bar = bars[(c * 8) / w];
      uv[std::size_t{r} * w + c] = bar[0];
      uv[std::size_t{r} * w + c + 1] = bar[1];
    }
  }
  return nv12;
}

struct Picture {
  int width = 0, height = 0;
  Bytes y, u, v; // tight planes
};

// Decodes Annex-B access units with h264parse ! avdec_h264 into I420 pictures.
std::vector<Picture> decode(const std::vector<Bytes> &units) {
  gst_init(nullptr, nullptr);
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(
      "appsrc name=src format=time "
      "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264 ! "
      "videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false",
      &error);
  if (!pipeline) {
    ADD_FAILURE() << "pipeline: " << (error ? error->message : "?");
    if (error)
      g_error_free(error);
    return {};
  }
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].empty())
      continue;
    GstBuffer *buffer = gst_buffer_new_memdup(units[i].data(), units[i].size());
    GST_BUFFER_PTS(buffer) = i * GST_SECOND / fps;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / fps;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));

  std::vector<Picture> pictures;
  while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      Picture p;
      p.width = GST_VIDEO_INFO_WIDTH(&info);
      p.height = GST_VIDEO_INFO_HEIGHT(&info);
      Bytes *planes[3] = {&p.y, &p.u, &p.v};
      for (int k = 0; k < 3; ++k) {
        int pw = GST_VIDEO_FRAME_COMP_WIDTH(&frame, k), ph = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, k);
        int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, k);
        auto *data = static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, k));
        for (int r = 0; r < ph; ++r)
          planes[k]->insert(planes[k]->end(), data + r * stride, data + r * stride + pw);
      }
      gst_video_frame_unmap(&frame);
      pictures.push_back(std::move(p));
    }
    gst_sample_unref(sample);
  }
  GstBus *bus = gst_element_get_bus(pipeline);
  if (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError *err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    ADD_FAILURE() << "decoder: " << (err ? err->message : "?");
    if (err)
      g_error_free(err);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return pictures;
}

double mean_abs_diff(const std::uint8_t *a, const std::uint8_t *b, std::size_t n,
                     std::size_t step_a) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += std::abs(int(a[i * step_a]) - int(b[i]));
  return n ? sum / n : 0;
}

// NAL unit types of an Annex-B byte stream, in order, with the offset of each unit's header.
std::vector<std::pair<int, std::size_t>> nal_units(const Bytes &s) {
  std::vector<std::pair<int, std::size_t>> units;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      units.emplace_back(s[i + 3] & 0x1f, i + 3);
      i += 2;
    }
  }
  return units;
}

std::vector<int> nal_types(const Bytes &s) {
  std::vector<int> types;
  for (auto [type, offset] : nal_units(s))
    types.push_back(type);
  return types;
}

std::unique_ptr<qb::H264Encoder> make_encoder(std::uint32_t w, std::uint32_t h) {
  auto encoder = qb::H264Encoder::create(w, h, fps, bitrate);
  if (!encoder) {
    ADD_FAILURE() << encoder.error().display();
    return nullptr;
  }
  return std::move(*encoder);
}

struct Size {
  std::uint32_t w, h;
};

class EncodeDecode : public testing::TestWithParam<Size> {};

TEST_P(EncodeDecode, DecodedPicturesMatchTheSource) {
  ConsoleCapture console;
  auto [w, h] = GetParam();
  auto encoder = make_encoder(w, h);
  ASSERT_TRUE(encoder);
  constexpr std::uint32_t frames = 8;
  std::vector<Bytes> sources, units;
  for (std::uint32_t f = 0; f < frames; ++f) {
    sources.push_back(test_picture(w, h, f));
    auto out = encoder->encode(sources.back(), f * frame_ticks);
    ASSERT_TRUE(out) << out.error().display();
    // No delay: every call returns the frame it was given.
    EXPECT_FALSE(out->empty()) << "frame " << f;
    units.push_back(std::move(*out));
  }
  auto pictures = decode(units);
  ASSERT_EQ(pictures.size(), frames);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const auto &p = pictures[f];
    ASSERT_EQ(p.width, int(w));
    ASSERT_EQ(p.height, int(h));
    const Bytes &src = sources[f];
    const std::uint8_t *uv = src.data() + std::size_t{w} * h;
    std::size_t chroma = std::size_t{w / 2} * (h / 2);
    ASSERT_EQ(p.u.size(), chroma);
    EXPECT_LT(mean_abs_diff(src.data(), p.y.data(), std::size_t{w} * h, 1), 3.0) << "Y frame " << f;
    EXPECT_LT(mean_abs_diff(uv, p.u.data(), chroma, 2), 3.0) << "Cb frame " << f;
    EXPECT_LT(mean_abs_diff(uv + 1, p.v.data(), chroma, 2), 3.0) << "Cr frame " << f;
    // The same comparison with Cb and Cr exchanged is far off: the tolerance tells them apart.
    EXPECT_GT(mean_abs_diff(uv + 1, p.u.data(), chroma, 2), 20.0) << "frame " << f;
  }
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"Successfully configured H.264 Software Encoder libx264!"});
}

// Sizes that are and are not whole macroblocks.
INSTANTIATE_TEST_SUITE_P(Encoder, EncodeDecode,
                         testing::Values(Size{640, 360}, Size{322, 242}, Size{1920, 1080}),
                         [](const auto &info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

TEST(Encoder, FirstOutputIsConstrainedBaselineSpsPpsThenIdr) {
  ConsoleCapture console;
  auto encoder = make_encoder(640, 360);
  ASSERT_TRUE(encoder);
  auto out = encoder->encode(test_picture(640, 360, 0), 0);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_GE(out->size(), 8u);
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 4), (Bytes{0, 0, 0, 1}));
  auto units = nal_units(*out);
  ASSERT_GE(units.size(), 3u);
  EXPECT_EQ(units[0].first, 7); // SPS
  EXPECT_EQ(units[1].first, 8); // PPS
  auto types = nal_types(*out);
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "no IDR slice";
  EXPECT_EQ(std::find(types.begin(), types.end(), 1), types.end()) << "non-IDR slice first";
  // profile_idc 66 (baseline) with constraint_set1: constrained baseline.
  std::size_t sps = units[0].second;
  EXPECT_EQ((*out)[sps + 1], 66);
  EXPECT_TRUE((*out)[sps + 2] & 0x40);
}

// A changing screen gets one IDR and no other unless a viewer asks: a viewer that cannot decode
// asks for one.
TEST(Encoder, AChangingScreenGetsOnlyTheFirstIdr) {
  ConsoleCapture console;
  auto encoder = make_encoder(320, 240);
  ASSERT_TRUE(encoder);
  for (std::uint32_t f = 0; f < 200; ++f) {
    auto out = encoder->encode(test_picture(320, 240, f), f * frame_ticks);
    ASSERT_TRUE(out) << out.error().display();
    auto types = nal_types(*out);
    const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    EXPECT_EQ(idr, f == 0) << "frame " << f;
  }
}

TEST(Encoder, AKeyFrameRequestMakesTheNextFrameAnIdrWithHeaders) {
  ConsoleCapture console;
  auto encoder = make_encoder(320, 240);
  ASSERT_TRUE(encoder);
  auto has = [](const std::vector<int> &types, int type) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  // The same picture again and again, as a still desktop repeated: cheap P frames unless asked.
  const Bytes still = test_picture(320, 240, 0);
  for (std::uint32_t f = 0; f < 12; ++f) {
    auto out = encoder->encode(f < 6 ? test_picture(320, 240, f) : still, f * frame_ticks);
    ASSERT_TRUE(out) << out.error().display();
    if (f > 6) {
      EXPECT_FALSE(has(nal_types(*out), 5)) << "frame " << f;
    }
  }
  encoder->request_key_frame();
  auto key = encoder->encode(still, 13 * frame_ticks);
  ASSERT_TRUE(key) << key.error().display();
  auto types = nal_types(*key);
  ASSERT_TRUE(has(types, 5)) << "no IDR slice after the request";
  EXPECT_FALSE(has(types, 1));
  auto idr = std::find(types.begin(), types.end(), 5);
  auto sps = std::find(types.begin(), idr, 7), pps = std::find(types.begin(), idr, 8);
  EXPECT_TRUE(sps != idr && pps != idr && sps < pps);
  // One request, one IDR: the frames after it are predicted again. Told they are repeats, they
  // sharpen what the key frame left coarse, and once the picture is as fine as the rate control
  // aims for, they are skipped macroblocks.
  std::size_t last_repeat = 0;
  for (std::uint32_t f = 14; f < 40; ++f) {
    encoder->next_frame_is_repeat();
    auto out = encoder->encode(still, f * frame_ticks);
    ASSERT_TRUE(out) << out.error().display();
    last_repeat = out->size();
    EXPECT_FALSE(has(nal_types(*out), 5)) << "frame " << f;
    EXPECT_TRUE(has(nal_types(*out), 1)) << "frame " << f;
  }
  EXPECT_LT(last_repeat, 100u);
  // A key-frame request wins over the repeat.
  encoder->next_frame_is_repeat();
  encoder->request_key_frame();
  auto both = encoder->encode(still, 40 * frame_ticks);
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_TRUE(has(nal_types(*both), 5));
  EXPECT_GT(both->size(), 4 * last_repeat); // the whole picture, not skipped blocks
}

// Told which rows changed, the encoder codes every macroblock those rows touch, to the band's
// edges, and leaves the others as they were: the rows it was told are unchanged keep the last
// picture even where (against what it was told) they did change, which shows it looked at them no
// more.
TEST(Encoder, RowsSaidChangedAreCodedToTheirEdgesAndTheRestAreLeftAsTheyWere) {
  ConsoleCapture console;
  constexpr std::uint32_t w = 320, h = 240;
  auto encoder = make_encoder(w, h);
  ASSERT_TRUE(encoder);
  Bytes picture = test_picture(w, h, 0);
  std::vector<Bytes> sources, units;
  auto encode = [&](std::optional<std::pair<std::uint32_t, std::uint32_t>> rows) {
    if (rows)
      encoder->next_frame_changed_rows(rows->first, rows->second);
    sources.push_back(picture);
    auto out = encoder->encode(picture, static_cast<std::int64_t>(units.size()) * frame_ticks);
    ASSERT_TRUE(out) << out.error().display();
    units.push_back(std::move(*out));
  };
  // A still picture until the quantiser has settled.
  encode(std::nullopt);
  for (int f = 1; f < 16; ++f)
    encode(std::pair{0u, 0u});
  auto paint = [&](std::uint32_t top, std::uint32_t bottom, std::uint8_t luma) {
    for (std::uint32_t r = top; r < bottom; ++r)
      std::fill_n(picture.begin() + std::ptrdiff_t{r} * w, w, luma);
  };
  // A band whose edges fall inside macroblock rows (17 and 39), said as it is.
  paint(17, 40, 250);
  const std::size_t told = units.size();
  encode(std::pair{17u, 40u});
  // Rows 100 to 120 change too, but the encoder is told nothing changed.
  paint(100, 120, 5);
  const std::size_t untold = units.size();
  encode(std::pair{0u, 0u});

  auto pictures = decode(units);
  ASSERT_EQ(pictures.size(), units.size());
  auto row_error = [&](std::size_t frame, std::uint32_t first, std::uint32_t last,
                       const Bytes &against) {
    return mean_abs_diff(against.data() + std::size_t{first} * w,
                         pictures[frame].y.data() + std::size_t{first} * w,
                         std::size_t{last - first} * w, 1);
  };
  for (std::uint32_t r : {17u, 39u})
    EXPECT_LT(row_error(told, r, r + 1, sources[told]), 3.0) << "row " << r;
  EXPECT_LT(row_error(told, 17, 40, sources[told]), 3.0);
  EXPECT_LT(row_error(told, 40, h, sources[told]), 3.0);
  // The untold rows still show the picture before them.
  EXPECT_LT(row_error(untold, 100, 120, sources[told]), row_error(untold, 100, 120, picture) / 4);
  EXPECT_LT(row_error(untold, 17, 40, sources[told]), 3.0);
}

// A screen full of small text in cells of 8x16 pixels, `scroll` lines scrolled: dark ink on a
// light ground, a space now and then. `ink(k, x, y)` draws a letter: k is the cell's hash from its
// line and column, (x, y) a pixel inside the letter's box.
template <typename Ink>
Bytes text_screen(std::uint32_t w, std::uint32_t h, std::uint32_t scroll, Ink ink) {
  Bytes nv12(std::size_t{w} * h * 3 / 2, 128);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      std::uint32_t k = ((r / 16 + scroll) * 2654435761u) ^ ((c / 8) * 40503u);
      k ^= k >> 13;
      const std::uint32_t x = c % 8, y = r % 16;
      const bool gap = k % 9 == 0 || y < 3 || y > 12 || x == 0 || x == 7;
      nv12[std::size_t{r} * w + c] = !gap && ink(k, x, y) ? 30 : 235;
    }
  }
  return nv12;
}

// Letters of one-pixel strokes (bars and stems), as a terminal shows them.
Bytes busy_text(std::uint32_t w, std::uint32_t h, std::uint32_t scroll) {
  return text_screen(w, h, scroll, [](std::uint32_t k, std::uint32_t x, std::uint32_t y) {
    return (y == 3 && (k & 1)) || (y == 7 && (k & 2)) || (y == 12 && (k & 4)) ||
           (x == 1 && (k & 8)) || (x == 5 && (k & 16)) || (x == 3 && (k & 32));
  });
}

// Cells of random dots, three pixels a bit: far denser than any text, nearly noise.
Bytes dense_dots(std::uint32_t w, std::uint32_t h, std::uint32_t scroll) {
  return text_screen(w, h, scroll, [](std::uint32_t k, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t bits = (k >> 4) * 0x9E3779B1u;
    return ((bits >> ((y - 3) * 3 + x % 3)) & 1) != 0;
  });
}

// A 1080p encoder as the host makes it (or with our rate control), telling `coded` of each frame.
std::unique_ptr<qb::H264Encoder> hd_encoder(std::vector<qb::X264FrameStats> &coded,
                                            bool own_rate_control = false) {
  auto tuning = qb::default_x264_tuning(1920, 1080);
  tuning.own_rate_control = own_rate_control;
  tuning.on_frame = [&coded](const qb::X264FrameStats &s) { coded.push_back(s); };
  auto made = qb::create_x264_encoder(1920, 1080, fps, bitrate, tuning);
  if (!made) {
    ADD_FAILURE() << made.error().display();
    return nullptr;
  }
  return std::move(*made);
}

// The link's half-second buffer, draining at the bit rate: what it holds once it has taken a
// frame, before the frame interval drains it.
struct LinkBuffer {
  double fill = 0;
  double take(std::size_t bytes) {
    const double held = fill + bytes * 8.0;
    fill = std::max(0.0, held - double(bitrate) / fps);
    return held;
  }
};

// A 1080p screen full of small text that scrolls one line a frame, the hardest desktop there
// is: no frame is larger than the link's half-second buffer, the stream keeps to the link's rate,
// and text is coded at a quantiser a viewer can still read. Only a screen far denser than text
// takes x264's emergency quantisers above 51 (coded with a coarser dead zone).
struct ScreenCase {
  const char *name;
  Bytes (*screen)(std::uint32_t w, std::uint32_t h, std::uint32_t scroll);
  bool readable; // coded at 51 or below
};

class BusyScreen : public testing::TestWithParam<ScreenCase> {};

TEST_P(BusyScreen, AtTheHostsBitRateStaysWithinTheBufferAndTextAtQuantisersOf51OrBelow) {
  ConsoleCapture console;
  constexpr std::uint32_t w = 1920, h = 1080, frames = 45;
  std::vector<qb::X264FrameStats> coded;
  auto encoder = hd_encoder(coded);
  ASSERT_TRUE(encoder);
  std::size_t bytes = 0;
  LinkBuffer link;
  for (std::uint32_t f = 0; f < frames; ++f) {
    const Bytes nv12 = GetParam().screen(w, h, f);
    auto out = encoder->encode(nv12, f * frame_ticks);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_LE(link.take(out->size()), bitrate / 2.0) << "frame " << f;
    bytes += out->size();
  }
  ASSERT_EQ(coded.size(), frames);
  for (std::size_t f = 0; f < coded.size(); ++f) {
    if (GetParam().readable) {
      EXPECT_LE(coded[f].qp, 51) << "frame " << f;
    }
    EXPECT_EQ(coded[f].key_frame, f == 0) << "frame " << f;
  }
  EXPECT_LE(bytes * 8.0, double(bitrate) * frames / fps + bitrate / 2.0);
}

INSTANTIATE_TEST_SUITE_P(Encoder, BusyScreen,
                         testing::Values(ScreenCase{"text", busy_text, true},
                                         ScreenCase{"dense_dots", dense_dots, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The same busy screen, standing still after its first frame: the key frame is coarse enough for
// the link's buffer, and the repeats after it sharpen it, each within what the buffer has room
// for, until the picture is much closer to its source. With either rate control; ours steps the
// quantiser finer and finer.
class StillBusyScreen : public testing::TestWithParam<bool> {};

TEST_P(StillBusyScreen, RepeatsSharpenItWithinTheBuffer) {
  ConsoleCapture console;
  constexpr std::uint32_t w = 1920, h = 1080, repeats = 45;
  std::vector<qb::X264FrameStats> coded;
  auto encoder = hd_encoder(coded, GetParam());
  ASSERT_TRUE(encoder);
  const Bytes still = busy_text(w, h, 0);
  std::vector<Bytes> units;
  LinkBuffer link;
  for (std::uint32_t f = 0; f <= repeats; ++f) {
    if (f > 0)
      encoder->next_frame_is_repeat();
    auto out = encoder->encode(still, f * frame_ticks);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_LE(link.take(out->size()), bitrate / 2.0) << "frame " << f;
    units.push_back(std::move(*out));
  }
  ASSERT_EQ(coded.size(), repeats + 1);
  if (GetParam()) {
    int finest = coded[0].qp;
    for (std::size_t f = 1; f < coded.size(); ++f) {
      if (coded[f].bytes > 100) {
        EXPECT_LT(coded[f].qp, finest) << "frame " << f;
        finest = std::min(finest, coded[f].qp);
      }
    }
  }
  auto pictures = decode(units);
  ASSERT_EQ(pictures.size(), units.size());
  const double first = mean_abs_diff(pictures.front().y.data(), still.data(), w * h, 1);
  const double last = mean_abs_diff(pictures.back().y.data(), still.data(), w * h, 1);
  EXPECT_LT(last, first / 2) << "first " << first << ", last " << last;
}

INSTANTIATE_TEST_SUITE_P(Encoder, StillBusyScreen, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ours" : "x264s"; });

// Three seconds of noise (the hardest content) at 640x360, after `quiet` frames in which only a
// small box changes: the total stays within the rate plus the half-second buffer, and the quiet
// frames, however finely they were coded, do not let the switch to noise flood the link.
struct RateCase {
  const char *name;
  std::uint32_t quiet;
};

class BitRate : public testing::TestWithParam<RateCase> {};

TEST_P(BitRate, StaysNearTheBitRate) {
  ConsoleCapture console;
  constexpr std::uint32_t w = 640, h = 360, noisy = 90;
  const std::uint32_t quiet = GetParam().quiet;
  auto encoder = make_encoder(w, h);
  ASSERT_TRUE(encoder);
  std::mt19937 rng(3);
  std::size_t bytes = 0, noisy_bytes = 0;
  Bytes nv12(w * h * 3 / 2, 128);
  for (std::uint32_t f = 0; f < quiet + noisy; ++f) {
    if (f < quiet) {
      for (std::uint32_t y = 100; y < 164; ++y)
        std::fill_n(nv12.begin() + y * w + 200, 64, static_cast<std::uint8_t>(f * 37));
    } else {
      for (auto &b : nv12)
        b = static_cast<std::uint8_t>(rng());
    }
    auto out = encoder->encode(nv12, f * frame_ticks);
    ASSERT_TRUE(out) << out.error().display();
    bytes += out->size();
    if (f >= quiet)
      noisy_bytes += out->size();
  }
  const double seconds = double(quiet + noisy) / fps, buffer = bitrate / 2.0;
  EXPECT_LE(bytes * 8.0, 1.25 * bitrate * seconds + buffer);
  EXPECT_LE(noisy_bytes * 8.0, 1.25 * bitrate * noisy / fps + buffer);
  EXPECT_GE(noisy_bytes * 8.0, 0.5 * bitrate * noisy / fps);
}

INSTANTIATE_TEST_SUITE_P(Encoder, BitRate,
                         testing::Values(RateCase{"noise", 0}, RateCase{"quiet_then_noise", 60}),
                         [](const auto &info) { return std::string(info.param.name); });

struct BadArguments {
  const char *name;
  std::uint32_t w, h, fps, bitrate;
};

class RefusedArguments : public testing::TestWithParam<BadArguments> {};

TEST_P(RefusedArguments, CreationFailsWithATextAndNoLine) {
  ConsoleCapture console;
  const auto &a = GetParam();
  auto encoder = qb::H264Encoder::create(a.w, a.h, a.fps, a.bitrate);
  ASSERT_FALSE(encoder);
  EXPECT_FALSE(encoder.error().display().empty());
  EXPECT_TRUE(console.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Encoder, RefusedArguments,
                         testing::Values(BadArguments{"fps_0", 640, 360, 0, bitrate},
                                         BadArguments{"width_0", 0, 360, fps, bitrate},
                                         BadArguments{"height_0", 640, 0, fps, bitrate},
                                         BadArguments{"odd_width", 641, 360, fps, bitrate},
                                         BadArguments{"odd_height", 640, 361, fps, bitrate},
                                         BadArguments{"bitrate_0", 640, 360, fps, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Encoder, WrongFrameLengthIsRefusedAndEncoderStaysUsable) {
  ConsoleCapture console;
  constexpr std::uint32_t w = 320, h = 240;
  auto encoder = make_encoder(w, h);
  ASSERT_TRUE(encoder);
  auto frame = test_picture(w, h, 0);
  // One byte short (the buffer really ends there), one byte long, and empty.
  Bytes shorter(frame.begin(), frame.end() - 1);
  Bytes longer = frame;
  longer.push_back(0);
  for (const Bytes *bad : {&shorter, &longer}) {
    auto out = encoder->encode(*bad, 0);
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().display().empty());
  }
  EXPECT_FALSE(encoder->encode({}, 0));
  auto out = encoder->encode(frame, 0);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(out->empty());
  EXPECT_EQ(nal_types(*out).front(), 7);
}

} // namespace
