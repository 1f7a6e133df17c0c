// The picture a viewer gets: generated desktop sequences encoded by ours (as the host runs it) and
// by ffmpeg's libx264 at the same preset, bit rate and a VBV of half a second, both decoded by
// ffmpeg and compared with their source.
// quillbeam-bench quality [SEQUENCE...] [--nv12 FILE] [--x264 name=value:...] [--every-frame]
//                         [--repeats N] [--own-rc|--abr] [--intra-refresh|--no-intra-refresh]
#include "bench_registry.hpp"
#include "core/console.hpp"
#include "desktop_sequences.hpp"
#include "encoder/x264_encoder.hpp"
#include "quality_metrics.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using qb::bench::SEQ_HEIGHT;
using qb::bench::SEQ_WIDTH;
constexpr std::uint32_t FPS = 30, BITRATE = 2'500'000;
constexpr std::size_t FRAME_BYTES = std::size_t{SEQ_WIDTH} * SEQ_HEIGHT * 3 / 2;

// The anchor, as a user would run it on the same frames.
std::string anchor_command(const std::string &out) {
  return "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv12 -s " +
         std::to_string(SEQ_WIDTH) + "x" + std::to_string(SEQ_HEIGHT) + " -r 30 -i - " +
         "-c:v libx264 -preset ultrafast -tune zerolatency -b:v 2.5M -maxrate 2.5M -bufsize 1.25M "
         "-threads 1 -profile:v baseline -f h264 '" +
         out + "'";
}

// The decoder's own planar output (I420, full or studio range alike), frame after frame.
std::string decode_command(const std::string &in) {
  return "ffmpeg -hide_banner -loglevel error -threads 1 -f h264 -i '" + in + "' -f rawvideo -";
}

// CPU of the child processes waited for so far (the anchor's ffmpeg, once closed).
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Side {
  qb::bench::Quality quality;
  std::size_t bytes = 0, largest = 0;
  std::vector<std::size_t> sizes;
  // Over the sequence's time, however many frames were coded in it.
  double kbit(std::uint32_t frames) const { return bytes * 8.0 * FPS / frames / 1000; }
};

struct Options {
  std::vector<std::string> sequences;
  qb::X264Tuning tuning = qb::default_x264_tuning(SEQ_WIDTH, SEQ_HEIGHT);
  bool every_frame = false; // a still screen's frames are all encoded, as the anchor's are
  std::string nv12_file;    // recorded frames, back to back, as the sequence "screen"
  int repeats = 45;         // repeats after a picture, as the video loop sends them
};

// Rows [top, bottom) where two NV12 frames differ, as the capturer reports them; top == bottom
// when they are the same.
std::pair<std::uint32_t, std::uint32_t> changed_rows(const std::vector<std::uint8_t> &a,
                                                     const std::vector<std::uint8_t> &b) {
  auto differs = [&](std::uint32_t r) {
    const std::size_t y = std::size_t{r} * SEQ_WIDTH;
    const std::size_t c = std::size_t{SEQ_WIDTH} * SEQ_HEIGHT + std::size_t{r / 2} * SEQ_WIDTH;
    return std::memcmp(&a[y], &b[y], SEQ_WIDTH) != 0 || std::memcmp(&a[c], &b[c], SEQ_WIDTH) != 0;
  };
  std::uint32_t top = 0, bottom = SEQ_HEIGHT;
  while (top < SEQ_HEIGHT && !differs(top))
    ++top;
  if (top == SEQ_HEIGHT)
    return {0, 0};
  while (bottom > top && !differs(bottom - 1))
    --bottom;
  return {top & ~1u, std::min(SEQ_HEIGHT, (bottom + 1) & ~1u)};
}

int run_sequence(const qb::bench::DesktopSequence &sequence, const Options &options,
                 const std::string &dir) {
  const std::string ours_path = dir + "/ours.h264", anchor_path = dir + "/anchor.h264";
  qb::set_console_sink([](std::string_view) {});
  auto encoder = qb::create_x264_encoder(SEQ_WIDTH, SEQ_HEIGHT, FPS, BITRATE, options.tuning);
  qb::set_console_sink({});
  if (!encoder) {
    std::fprintf(stderr, "quality: %s\n", encoder.error().display().c_str());
    return 1;
  }
  FILE *anchor = popen(anchor_command(anchor_path).c_str(), "w");
  FILE *ours_file = std::fopen(ours_path.c_str(), "wb");
  if (!anchor || !ours_file) {
    std::fprintf(stderr, "quality: cannot start ffmpeg or write %s\n", ours_path.c_str());
    return 1;
  }
  Side ours, theirs;
  std::vector<std::uint8_t> frame(FRAME_BYTES), last(FRAME_BYTES);
  std::vector<double> ms;
  // As the video loop does: an unchanged screen is sent again twice after a picture, then once a
  // second; between them the viewer keeps showing the last picture it decoded.
  std::vector<std::uint32_t> shown(sequence.frames); // our coded frame the viewer shows
  std::uint32_t coded = 0, last_coded_at = 0;
  int repeats_left = 0;
  std::int64_t timestamp = 0;
  for (std::uint32_t f = 0; f < sequence.frames; ++f) {
    sequence.draw(frame, f);
    if (std::fwrite(frame.data(), 1, frame.size(), anchor) != frame.size()) {
      std::fprintf(stderr, "quality: ffmpeg stopped taking frames\n");
      return 1;
    }
    bool fresh = true;
    if (f > 0) {
      const auto [top, bottom] = changed_rows(last, frame);
      fresh = top != bottom;
      if (!fresh && !options.every_frame && repeats_left == 0 && f - last_coded_at < FPS) {
        shown[f] = coded - 1;
        continue;
      }
      if (fresh)
        (*encoder)->next_frame_changed_rows(top, bottom);
      else
        (*encoder)->next_frame_is_repeat();
    }
    repeats_left = fresh ? options.repeats : repeats_left > 0 ? repeats_left - 1 : 0;
    const double t0 = thread_cpu_ms();
    auto out = (*encoder)->encode(frame, timestamp);
    ms.push_back(thread_cpu_ms() - t0);
    timestamp += 333'333;
    if (!out) {
      std::fprintf(stderr, "quality: %s\n", out.error().display().c_str());
      return 1;
    }
    if (out->empty()) {
      std::fprintf(stderr, "quality: frame %u gave no output\n", f);
      return 1;
    }
    ours.sizes.push_back(out->size());
    std::fwrite(out->data(), 1, out->size(), ours_file);
    shown[f] = coded++;
    last_coded_at = f;
    std::swap(frame, last);
  }
  std::fclose(ours_file);
  const double anchor_cpu0 = children_cpu_ms();
  const int anchor_status = pclose(anchor);
  const double anchor_cpu_ms = children_cpu_ms() - anchor_cpu0;
  if (anchor_status != 0) {
    std::fprintf(stderr, "quality: the ffmpeg anchor failed\n");
    return 1;
  }
  theirs.sizes = qb::bench::access_unit_sizes(anchor_path);

  // Both decoded side by side, each frame against its regenerated source.
  FILE *ours_dec = popen(decode_command(ours_path).c_str(), "r");
  FILE *theirs_dec = popen(decode_command(anchor_path).c_str(), "r");
  std::vector<std::uint8_t> a(FRAME_BYTES), b(FRAME_BYTES);
  std::uint32_t decoded = 0, ours_read = 0;
  for (; decoded < sequence.frames; ++decoded) {
    bool ok = std::fread(b.data(), 1, FRAME_BYTES, theirs_dec) == FRAME_BYTES;
    while (ok && ours_read <= shown[decoded]) {
      ok = std::fread(a.data(), 1, FRAME_BYTES, ours_dec) == FRAME_BYTES;
      ++ours_read;
    }
    if (!ok)
      break;
    sequence.draw(frame, decoded);
    ours.quality.add(frame, a, SEQ_WIDTH, SEQ_HEIGHT);
    theirs.quality.add(frame, b, SEQ_WIDTH, SEQ_HEIGHT);
  }
  pclose(ours_dec);
  pclose(theirs_dec);
  if (decoded != sequence.frames) {
    std::fprintf(stderr, "quality: %s: %u of %u frames decoded\n", sequence.name.c_str(), decoded,
                 sequence.frames);
    return 1;
  }
  if (theirs.sizes.size() != sequence.frames) {
    std::fprintf(stderr, "quality: %s: the anchor coded %zu of %u frames\n", sequence.name.c_str(),
                 theirs.sizes.size(), sequence.frames);
    return 1;
  }
  for (Side *side : {&ours, &theirs}) {
    for (std::size_t s : side->sizes) {
      side->bytes += s;
      side->largest = std::max(side->largest, s);
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("quality: %s ours %.2f dB / %.3f ssim at %.0f kbit/s, largest %zu B; anchor %.2f dB "
              "/ %.3f ssim at %.0f kbit/s, largest %zu B\n",
              sequence.name.c_str(), ours.quality.psnr(), ours.quality.ssim(),
              ours.kbit(sequence.frames), ours.largest, theirs.quality.psnr(),
              theirs.quality.ssim(), theirs.kbit(sequence.frames), theirs.largest);
  double ours_ms = 0;
  for (double m : ms)
    ours_ms += m;
  std::fprintf(stderr,
               "(%s: CPU a frame of the sequence: our encoder %.2f ms, the anchor's whole ffmpeg "
               "%.2f ms; ours min/median/max %.2f/%.2f/%.2f ms a coded frame)\n",
               sequence.name.c_str(), ours_ms / sequence.frames, anchor_cpu_ms / sequence.frames,
               ms.front(), ms[ms.size() / 2], ms.back());
  std::fflush(stdout);
  return 0;
}

// Frames recorded from a screen; frame f is read again whenever it is drawn.
int recorded_sequence(const Options &options, const std::string &dir) {
  FILE *in = std::fopen(options.nv12_file.c_str(), "rb");
  std::error_code error;
  const auto bytes = std::filesystem::file_size(options.nv12_file, error);
  int status = 1;
  if (!in || error || bytes < FRAME_BYTES) {
    std::fprintf(stderr, "quality: cannot read frames from %s\n", options.nv12_file.c_str());
  } else {
    const qb::bench::DesktopSequence screen{
        "screen", static_cast<std::uint32_t>(bytes / FRAME_BYTES),
        [in](std::vector<std::uint8_t> &nv12, std::uint32_t f) {
          if (fseeko(in, off_t(f) * off_t(FRAME_BYTES), SEEK_SET) != 0 ||
              std::fread(nv12.data(), 1, FRAME_BYTES, in) != FRAME_BYTES)
            std::fill(nv12.begin(), nv12.end(), 0);
        }};
    status = run_sequence(screen, options, dir);
  }
  if (in)
    std::fclose(in);
  std::filesystem::remove_all(dir, error);
  return status;
}

int quality_bench(const std::vector<std::string> &args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--x264" && i + 1 < args.size())
      options.tuning.options = args[++i];
    else if (args[i] == "--nv12" && i + 1 < args.size())
      options.nv12_file = args[++i];
    else if (args[i] == "--repeats" && i + 1 < args.size())
      options.repeats = std::stoi(args[++i]);
    else if (args[i] == "--every-frame")
      options.every_frame = true;
    else if (args[i] == "--own-rc" || args[i] == "--abr")
      options.tuning.own_rate_control = args[i] == "--own-rc";
    else if (args[i] == "--intra-refresh" || args[i] == "--no-intra-refresh")
      options.tuning.intra_refresh = args[i] == "--intra-refresh";
    else
      options.sequences.push_back(args[i]);
  }
  char dir_template[] = "/tmp/qb-quality-XXXXXX";
  if (!mkdtemp(dir_template)) {
    std::fprintf(stderr, "quality: cannot make a folder: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string dir = dir_template;
  int status = 0;
  if (!options.nv12_file.empty())
    return recorded_sequence(options, dir);
  for (const auto &sequence : qb::bench::desktop_sequences()) {
    if (!options.sequences.empty() && std::find(options.sequences.begin(), options.sequences.end(),
                                                sequence.name) == options.sequences.end())
      continue;
    if (run_sequence(sequence, options, dir) != 0)
      status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}

} // namespace

QB_BENCH("quality", quality_bench);
