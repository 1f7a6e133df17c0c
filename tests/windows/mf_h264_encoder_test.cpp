// The Media Foundation encoder's per-frame work against a scripted transform: the input sample it
// builds, how it drains, and its answers to the transform's statuses. Samples and buffers are the
// system's own (mfplat).
#include "platform/windows/com.hpp"
#include "platform/windows/mf_h264_encoder.hpp"

#include "core/console.hpp"
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace qb {
namespace {

using Bytes = std::vector<std::uint8_t>;
// One answer of ProcessOutput: bytes written into the caller's buffer, or a failure.
using Output = std::variant<Bytes, HRESULT>;

struct InputSeen {
  LONGLONG time = 0;
  LONGLONG duration = 0;
  Bytes bytes;
};

class ScriptedTransform final : public IMFTransform {
public:
  DWORD buffer_size = 0;
  HRESULT input_result = S_OK;
  std::deque<Output> outputs; // answered in turn; NEED_MORE_INPUT once they run out
  std::vector<InputSeen> inputs;
  std::vector<DWORD> buffer_capacities;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG refs() const { return refs_; }

  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO *info) override {
    *info = {};
    info->cbSize = buffer_size;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample *sample, DWORD) override {
    EXPECT_EQ(stream, 0u);
    if (FAILED(input_result))
      return input_result;
    InputSeen seen;
    sample->GetSampleTime(&seen.time);
    sample->GetSampleDuration(&seen.duration);
    IMFMediaBuffer *buffer = nullptr;
    if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
      BYTE *data = nullptr;
      DWORD length = 0;
      buffer->Lock(&data, nullptr, &length);
      seen.bytes.assign(data, data + length);
      buffer->Unlock();
      buffer->Release();
    }
    inputs.push_back(std::move(seen));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER *out,
                                          DWORD *status) override {
    EXPECT_EQ(count, 1u);
    *status = 0;
    IMFMediaBuffer *buffer = nullptr;
    if (out->pSample && SUCCEEDED(out->pSample->GetBufferByIndex(0, &buffer))) {
      DWORD capacity = 0;
      buffer->GetMaxLength(&capacity);
      buffer_capacities.push_back(capacity);
    }
    HRESULT hr = MF_E_TRANSFORM_NEED_MORE_INPUT;
    if (!outputs.empty()) {
      Output next = outputs.front();
      outputs.pop_front();
      if (auto *failure = std::get_if<HRESULT>(&next)) {
        hr = *failure;
      } else if (buffer) {
        auto &bytes = std::get<Bytes>(next);
        BYTE *data = nullptr;
        buffer->Lock(&data, nullptr, nullptr);
        std::copy(bytes.begin(), bytes.end(), data);
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
        hr = S_OK;
      }
    }
    if (buffer)
      buffer->Release();
    return hr;
  }

  // Not used by the encoder's per-frame work.
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD *, DWORD *, DWORD *, DWORD *) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD *, DWORD *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD *, DWORD, DWORD *) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO *) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes **) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes **) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes **) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType **) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD, IMFMediaType **) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType *, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType *, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType **) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType **) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override {
    return E_NOTIMPL;
  }

private:
  ULONG refs_ = 1;
};

class MfEncoder : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE)));
    set_console_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { set_console_sink({}); }

  Result<Bytes> encode(std::uint32_t fps, const Bytes &frame, std::int64_t timestamp) {
    auto encoder = win::make_mf_h264_encoder(&transform, fps);
    return encoder->encode(frame, timestamp);
  }

  ScriptedTransform transform;
  std::vector<std::string> lines;
  const Bytes frame = Bytes(4 * 2 * 3 / 2, 0x5A);
};

TEST_F(MfEncoder, TheInputSampleCarriesTheFrameItsTimeAndDuration) {
  const std::pair<std::uint32_t, LONGLONG> cases[] = {
      {30, 333'333}, {25, 400'000}, {1, 10'000'000}};
  for (auto [fps, duration] : cases) {
    transform.inputs.clear();
    ASSERT_TRUE(encode(fps, frame, 7'000'000));
    ASSERT_EQ(transform.inputs.size(), 1u);
    EXPECT_EQ(transform.inputs[0].time, 7'000'000);
    EXPECT_EQ(transform.inputs[0].duration, duration);
    EXPECT_EQ(transform.inputs[0].bytes, frame);
  }
}

TEST_F(MfEncoder, OutputBuffersHaveTheStreamsSizeOrOneMebibyte) {
  const std::pair<DWORD, DWORD> cases[] = {{0, 1'048'576}, {4096, 4096}};
  for (auto [named, used] : cases) {
    transform.buffer_size = named;
    transform.buffer_capacities.clear();
    ASSERT_TRUE(encode(30, frame, 0));
    ASSERT_FALSE(transform.buffer_capacities.empty());
    for (DWORD capacity : transform.buffer_capacities)
      EXPECT_GE(capacity, used);
  }
}

TEST_F(MfEncoder, EverythingDeliveredDuringTheCallComesOutInOrder) {
  // Two outputs left over from earlier frames, then one after this frame's input.
  transform.outputs = {Bytes{1, 2}, Bytes{3}, HRESULT(MF_E_TRANSFORM_NEED_MORE_INPUT), Bytes{4, 5}};
  auto out = encode(30, frame, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(MfEncoder, NothingDeliveredIsAnEmptySuccess) {
  auto out = encode(30, frame, 0);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST_F(MfEncoder, ARefusedFrameIsDroppedQuietly) {
  transform.input_result = MF_E_NOTACCEPTING;
  transform.outputs = {Bytes{9}};
  auto out = encode(30, frame, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Bytes{9});
  EXPECT_TRUE(transform.inputs.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(MfEncoder, OtherInputFailuresFailTheCallAndDropWhatWasDrained) {
  transform.input_result = E_FAIL;
  transform.outputs = {Bytes{9}};
  auto out = encode(30, frame, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), win::hresult_error(E_FAIL).display());
  EXPECT_TRUE(out.error().display().ends_with("(0x80004005)"));
}

TEST_F(MfEncoder, OutputStatusesEndTheDrainWithTheirLines) {
  const std::pair<HRESULT, std::string> cases[] = {
      {MF_E_TRANSFORM_STREAM_CHANGE, "MFT requested stream change! Ignoring for now."},
      {E_UNEXPECTED,
       "ProcessOutput unexpected error: " + win::hresult_error(E_UNEXPECTED).display()},
  };
  for (auto [status, line] : cases) {
    lines.clear();
    // The first drain ends at the status; the second delivers the bytes.
    transform.outputs = {HRESULT(status), Bytes{7}};
    auto out = encode(30, frame, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, Bytes{7});
    EXPECT_EQ(lines, std::vector<std::string>{line});
  }
}

TEST_F(MfEncoder, TheEncoderHoldsOneReferenceWhileItLives) {
  ULONG before = transform.refs();
  {
    auto encoder = win::make_mf_h264_encoder(&transform, 30);
    EXPECT_EQ(transform.refs(), before + 1);
  }
  EXPECT_EQ(transform.refs(), before);
}

} // namespace
} // namespace qb
