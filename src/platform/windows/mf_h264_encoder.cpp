// H.264 through the first synchronous Media Foundation encoder transform the system lists.
#include "platform/windows/mf_h264_encoder.hpp"

#include "core/console.hpp"
#include "platform/windows/com.hpp"

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <cstring>

namespace qb {
namespace {

using win::ComRef;
using win::hresult_failure;

constexpr DWORD DEFAULT_OUTPUT_BUFFER = 1 << 20;
constexpr UINT32 ENUM_FLAGS =
    MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER;
static_assert(ENUM_FLAGS == 0x51);

std::unexpected<Error> no_object() { return std::unexpected(Error::system(0, "")); }

UINT64 pack(std::uint32_t high, std::uint32_t low) { return (UINT64{high} << 32) | low; }

class MfH264Encoder final : public H264Encoder {
public:
  MfH264Encoder(ComRef<IMFTransform> transform, std::uint64_t frame_duration)
      : transform_(std::move(transform)), frame_duration_(frame_duration) {}

  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12,
                                           std::int64_t timestamp) override;
  void request_key_frame() override { key_frame_requested_ = true; }
  // The transform has no cheaper coding for a picture sent again; it is encoded as any other.
  void next_frame_is_repeat() override {}
  void next_frame_changed_rows(std::uint32_t, std::uint32_t) override {}
  // Appends every output the transform has ready.
  Result<> drain_output(std::vector<std::uint8_t> &output);

private:
  // Asks the transform for an IDR at its next input; an encoder without the codec interface keeps
  // its own key-frame rhythm.
  void force_key_frame();

  ComRef<IMFTransform> transform_;
  std::uint64_t frame_duration_;
  bool key_frame_requested_ = false;
};

Result<ComRef<IMFSample>> sample_with_buffer(DWORD size, ComRef<IMFMediaBuffer> &buffer) {
  ComRef<IMFSample> sample;
  HRESULT hr = MFCreateSample(sample.put());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!sample)
    return no_object();
  hr = MFCreateMemoryBuffer(size, buffer.put());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!buffer)
    return no_object();
  hr = sample->AddBuffer(buffer.get());
  if (FAILED(hr))
    return hresult_failure(hr);
  return sample;
}

Result<std::vector<std::uint8_t>> MfH264Encoder::encode(std::span<const std::uint8_t> nv12,
                                                        std::int64_t timestamp) {
  auto length = static_cast<DWORD>(nv12.size());
  ComRef<IMFMediaBuffer> buffer;
  auto sample = sample_with_buffer(length, buffer);
  if (!sample)
    return std::unexpected(sample.error());
  BYTE *data = nullptr;
  HRESULT hr = buffer->Lock(&data, nullptr, nullptr);
  if (FAILED(hr))
    return hresult_failure(hr);
  if (length > 0)
    std::memcpy(data, nv12.data(), length);
  hr = buffer->Unlock();
  if (FAILED(hr))
    return hresult_failure(hr);
  if (hr = buffer->SetCurrentLength(length); FAILED(hr))
    return hresult_failure(hr);
  if (hr = (*sample)->SetSampleTime(timestamp); FAILED(hr))
    return hresult_failure(hr);
  if (hr = (*sample)->SetSampleDuration(static_cast<LONGLONG>(frame_duration_)); FAILED(hr))
    return hresult_failure(hr);

  std::vector<std::uint8_t> output;
  if (auto drained = drain_output(output); !drained)
    return std::unexpected(drained.error());
  if (key_frame_requested_)
    force_key_frame();
  hr = transform_->ProcessInput(0, sample->get(), 0);
  // A transform that is not accepting loses this frame; the stream goes on with the next one.
  if (FAILED(hr) && hr != MF_E_NOTACCEPTING)
    return hresult_failure(hr);
  if (auto drained = drain_output(output); !drained)
    return std::unexpected(drained.error());
  return output;
}

void MfH264Encoder::force_key_frame() {
  key_frame_requested_ = false;
  ComRef<ICodecAPI> codec;
  if (FAILED(transform_->QueryInterface(IID_ICodecAPI, codec.put_void())) || !codec)
    return;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = 1;
  codec->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &value);
}

Result<> MfH264Encoder::drain_output(std::vector<std::uint8_t> &output) {
  MFT_OUTPUT_STREAM_INFO info{};
  HRESULT hr = transform_->GetOutputStreamInfo(0, &info);
  if (FAILED(hr))
    return hresult_failure(hr);
  DWORD size = info.cbSize ? info.cbSize : DEFAULT_OUTPUT_BUFFER;

  for (;;) {
    ComRef<IMFMediaBuffer> buffer;
    auto sample = sample_with_buffer(size, buffer);
    if (!sample)
      return std::unexpected(sample.error());

    MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = 0;
    out.pSample = sample->get();
    DWORD status = 0;
    hr = transform_->ProcessOutput(0, 1, &out, &status);
    if (out.pEvents)
      out.pEvents->Release();
    if (FAILED(hr)) {
      if (hr == MF_E_TRANSFORM_STREAM_CHANGE)
        console_line("MFT requested stream change! Ignoring for now.");
      else if (hr != MF_E_TRANSFORM_NEED_MORE_INPUT)
        console_line("ProcessOutput unexpected error: " + win::hresult_error(hr).display());
      return {};
    }

    BYTE *data = nullptr;
    DWORD current = 0;
    hr = buffer->Lock(&data, nullptr, &current);
    if (FAILED(hr))
      return hresult_failure(hr);
    output.insert(output.end(), data, data + current);
    hr = buffer->Unlock();
    if (FAILED(hr))
      return hresult_failure(hr);
  }
}

Result<ComRef<IMFMediaType>> media_type() {
  ComRef<IMFMediaType> type;
  HRESULT hr = MFCreateMediaType(type.put());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!type)
    return no_object();
  return type;
}

// Runs the attribute settings in order and stops at the first failure.
template <class... Steps> Result<> all_of(Steps... steps) {
  HRESULT hr = S_OK;
  ((SUCCEEDED(hr) ? (hr = steps(), 0) : 0), ...);
  if (FAILED(hr))
    return hresult_failure(hr);
  return {};
}

} // namespace

std::unique_ptr<H264Encoder> win::make_mf_h264_encoder(IMFTransform *transform, std::uint32_t fps) {
  ComRef<IMFTransform> owned;
  transform->AddRef();
  *owned.put() = transform;
  return std::make_unique<MfH264Encoder>(std::move(owned), 10'000'000ull / fps);
}

H264EncoderNames h264_encoder_names() {
  return {"Media Foundation H.264 Encoder", "Hardware Encoder"};
}

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint32_t bitrate) {
  if (fps == 0)
    return fail("The frame rate must be at least 1");
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_LITE);
  if (FAILED(hr))
    return hresult_failure(hr);

  MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate **activates = nullptr;
  UINT32 count = 0;
  hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, ENUM_FLAGS, &input, &output, &activates, &count);
  if (FAILED(hr))
    return hresult_failure(hr);
  if (count == 0 || !activates) {
    if (activates)
      CoTaskMemFree(activates);
    return fail("No encoder found");
  }
  ComRef<IMFTransform> transform;
  hr = activates[0]->ActivateObject(__uuidof(IMFTransform), transform.put_void());
  for (UINT32 i = 0; i < count; ++i)
    activates[i]->Release();
  CoTaskMemFree(activates);
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!transform)
    return no_object();

  const UINT64 frame_size = pack(width, height);
  const UINT64 frame_rate = pack(fps, 1);
  auto out_type = media_type();
  if (!out_type)
    return std::unexpected(out_type.error());
  IMFMediaType *o = out_type->get();
  if (auto set =
          all_of([&] { return o->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video); },
                 [&] { return o->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264); },
                 [&] { return o->SetUINT32(MF_MT_AVG_BITRATE, bitrate); },
                 [&] { return o->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive); },
                 [&] { return o->SetUINT64(MF_MT_FRAME_SIZE, frame_size); },
                 [&] { return o->SetUINT64(MF_MT_FRAME_RATE, frame_rate); },
                 [&] { return transform->SetOutputType(0, o, 0); });
      !set)
    return std::unexpected(set.error());

  auto in_type = media_type();
  if (!in_type)
    return std::unexpected(in_type.error());
  IMFMediaType *i = in_type->get();
  if (auto set =
          all_of([&] { return i->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video); },
                 [&] { return i->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12); },
                 [&] { return i->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive); },
                 [&] { return i->SetUINT64(MF_MT_FRAME_SIZE, frame_size); },
                 [&] { return i->SetUINT64(MF_MT_FRAME_RATE, frame_rate); },
                 [&] { return i->SetUINT32(MF_MT_DEFAULT_STRIDE, width); },
                 [&] { return transform->SetInputType(0, i, 0); });
      !set)
    return std::unexpected(set.error());

  console_line("Successfully configured H.264 Hardware Encoder MFT!");
  return win::make_mf_h264_encoder(transform.get(), fps);
}

} // namespace qb
