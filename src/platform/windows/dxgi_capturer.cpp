// The primary monitor through DXGI Desktop Duplication on a Direct3D 11 device.
#include "core/console.hpp"
#include "platform/desktop_capturer.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/com.hpp"
#include "platform/windows/dxgi_copy.hpp"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <string>

namespace qb {
namespace {

using win::ComRef;
using win::hresult_failure;

constexpr UINT ACQUIRE_TIMEOUT_MS = 10;

// A call that claims success but hands back nothing: code 0 without a message.
std::unexpected<Error> no_object() { return std::unexpected(Error::system(0, "")); }

// A query that claims success but hands back no interface.
std::unexpected<Error> no_interface() { return hresult_failure(E_POINTER); }

class DxgiCapturer final : public DesktopCapturer {
public:
  static Result<std::unique_ptr<DesktopCapturer>> create();

  ~DxgiCapturer() override {
    device_.reset();
    context_.reset();
    duplication_.reset();
    staging_.reset();
  }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  Result<std::vector<std::uint8_t>> capture_frame() override;

private:
  Result<std::vector<std::uint8_t>> copy_frame(IDXGIResource *resource);

  ComRef<ID3D11Device> device_;
  ComRef<ID3D11DeviceContext> context_;
  ComRef<IDXGIOutputDuplication> duplication_;
  ComRef<ID3D11Texture2D> staging_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  // The staging texture's own size, which is the acquired image's, not the desktop's.
  std::uint32_t staging_width_ = 0;
  std::uint32_t staging_height_ = 0;
};

Result<std::unique_ptr<DesktopCapturer>> DxgiCapturer::create() {
  // Already initialised in either model is fine: the result does not matter.
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  auto c = std::make_unique<DxgiCapturer>();
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  D3D_FEATURE_LEVEL obtained{};
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION,
                                 c->device_.put(), &obtained, c->context_.put());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!c->device_)
    return fail("Failed to create D3D11 Device");
  if (!c->context_)
    return fail("Failed to create D3D11 Context");

  ComRef<IDXGIDevice> dxgi_device;
  hr = c->device_->QueryInterface(__uuidof(IDXGIDevice), dxgi_device.put_void());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!dxgi_device)
    return no_interface();

  ComRef<IDXGIAdapter> adapter;
  hr = dxgi_device->GetAdapter(adapter.put());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!adapter)
    return no_object();

  ComRef<IDXGIOutput> output;
  hr = adapter->EnumOutputs(0, output.put());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!output)
    return no_object();

  ComRef<IDXGIOutput1> output1;
  hr = output->QueryInterface(__uuidof(IDXGIOutput1), output1.put_void());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!output1)
    return no_interface();

  DXGI_OUTPUT_DESC desc{};
  hr = output->GetDesc(&desc);
  if (FAILED(hr))
    return hresult_failure(hr);
  auto full_width =
      static_cast<std::uint32_t>(desc.DesktopCoordinates.right - desc.DesktopCoordinates.left);
  auto full_height =
      static_cast<std::uint32_t>(desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top);

  hr = output1->DuplicateOutput(c->device_.get(), c->duplication_.put());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!c->duplication_)
    return no_object();

  console_line("Successfully initialized DXGI Desktop Duplication on primary monitor (" +
               std::to_string(full_width) + "x" + std::to_string(full_height) + ")!");
  // Odd sizes are cropped to even: the colour conversion and the encoder need even sizes.
  c->width_ = full_width & ~1u;
  c->height_ = full_height & ~1u;
  return std::unique_ptr<DesktopCapturer>(std::move(c));
}

Result<std::vector<std::uint8_t>> DxgiCapturer::capture_frame() {
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComRef<IDXGIResource> resource;
  HRESULT hr = duplication_->AcquireNextFrame(ACQUIRE_TIMEOUT_MS, &info, resource.put());
  if (hr == DXGI_ERROR_WAIT_TIMEOUT)
    return std::vector<std::uint8_t>{};
  if (FAILED(hr))
    return hresult_failure(hr);

  // A frame is held from here on: release it on every path, so the next capture can acquire.
  auto frame = copy_frame(resource.get());
  resource.reset();
  hr = duplication_->ReleaseFrame();
  if (!frame)
    return frame;
  if (FAILED(hr))
    return hresult_failure(hr);
  return frame;
}

Result<std::vector<std::uint8_t>> DxgiCapturer::copy_frame(IDXGIResource *resource) {
  if (!resource)
    return fail("Failed to acquire DXGI resource");
  ComRef<ID3D11Texture2D> texture;
  HRESULT hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), texture.put_void());
  if (FAILED(hr))
    return hresult_failure(hr);
  if (!texture)
    return no_interface();

  if (!staging_) {
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    hr = device_->CreateTexture2D(&desc, nullptr, staging_.put());
    if (FAILED(hr))
      return hresult_failure(hr);
    if (!staging_)
      return no_object();
    staging_width_ = desc.Width;
    staging_height_ = desc.Height;
  }

  context_->CopyResource(staging_.get(), texture.get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  hr = context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr))
    return hresult_failure(hr);

  auto frame =
      win::copy_mapped_image(static_cast<const std::uint8_t *>(mapped.pData), mapped.RowPitch,
                             staging_width_, staging_height_, width_, height_);
  context_->Unmap(staging_.get(), 0);
  return frame;
}

} // namespace

std::string_view desktop_capturer_name() { return "DXGI"; }

Result<std::unique_ptr<DesktopCapturer>> create_desktop_capturer() {
  return DxgiCapturer::create();
}

} // namespace qb
