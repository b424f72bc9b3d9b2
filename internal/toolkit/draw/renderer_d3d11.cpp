#include "toolkit/draw/d3d11_seams.hpp"
#include "toolkit/draw/native_window.hpp"
#include "toolkit/draw/renderer.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_glfw.h>
#include <cstdio>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <imgui.h>
#include <iterator>
#include <wrl/client.h>

namespace toolkit::detail {

namespace {

using Microsoft::WRL::ComPtr;

// ImGui's shaders are shader model 4.0, which feature level 10_0 is the least to run:
// the 9_x levels take only the level_9 profiles.
constexpr D3D_FEATURE_LEVEL featureLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                               D3D_FEATURE_LEVEL_10_0};
// Not an sRGB format: ImGui's colours are written as they are, as the OpenGL renderer
// writes them, so both systems show the same pixels.
constexpr DXGI_FORMAT bufferFormat = DXGI_FORMAT_R8G8B8A8_UNORM;

std::string hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

std::string driverName(D3D_DRIVER_TYPE driver) {
    switch (driver) {
    case D3D_DRIVER_TYPE_HARDWARE:
        return "hardware";
    case D3D_DRIVER_TYPE_WARP:
        return "WARP";
    default:
        return "driver type " + std::to_string(static_cast<int>(driver));
    }
}

bool deviceLost(HRESULT result) {
    return result == DXGI_ERROR_DEVICE_REMOVED || result == DXGI_ERROR_DEVICE_RESET;
}

// One device with its swap chain on the window and a view of the buffer to draw into.
struct Gpu {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    ComPtr<IDXGISwapChain1> swapChain;
    ComPtr<ID3D11RenderTargetView> target;
    UINT width = 0;
    UINT height = 0;
};

// The flip model first: the compositor takes the buffer without a copy. The older blit
// model where that cannot be made (systems and Wine versions without it).
HRESULT makeSwapChain(Gpu& gpu, HWND window, std::string& failure) {
    ComPtr<IDXGIDevice> dxgiDevice;
    ComPtr<IDXGIAdapter> adapter;
    ComPtr<IDXGIFactory2> factory;
    HRESULT result = gpu.device.As(&dxgiDevice);
    if (SUCCEEDED(result)) {
        result = dxgiDevice->GetAdapter(&adapter);
    }
    if (SUCCEEDED(result)) {
        result = adapter->GetParent(IID_PPV_ARGS(&factory));
    }
    if (FAILED(result)) {
        failure = "no DXGI 1.2 factory (" + hex(result) + ")";
        return result;
    }
    DXGI_SWAP_CHAIN_DESC1 desc{}; // a size of 0 by 0 takes the window's
    desc.Format = bufferFormat;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.Scaling = DXGI_SCALING_STRETCH;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    const HRESULT flip = factory->CreateSwapChainForHwnd(gpu.device.Get(), window, &desc, nullptr,
                                                         nullptr, &gpu.swapChain);
    if (FAILED(flip)) {
        desc.BufferCount = 1;
        desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        const HRESULT blit = factory->CreateSwapChainForHwnd(gpu.device.Get(), window, &desc,
                                                             nullptr, nullptr, &gpu.swapChain);
        if (FAILED(blit)) {
            failure = "no swap chain (flip model " + hex(flip) + ", blit model " + hex(blit) + ")";
            return blit;
        }
    }
    // Otherwise Alt+Enter would have DXGI switch the window to full screen on its own.
    factory->MakeWindowAssociation(window, DXGI_MWA_NO_ALT_ENTER);
    return S_OK;
}

HRESULT makeTarget(Gpu& gpu) {
    ComPtr<ID3D11Texture2D> buffer;
    HRESULT result = gpu.swapChain->GetBuffer(0, IID_PPV_ARGS(&buffer));
    if (SUCCEEDED(result)) {
        result = gpu.device->CreateRenderTargetView(buffer.Get(), nullptr, &gpu.target);
    }
    DXGI_SWAP_CHAIN_DESC1 desc{};
    if (SUCCEEDED(result)) {
        result = gpu.swapChain->GetDesc1(&desc);
    }
    gpu.width = desc.Width;
    gpu.height = desc.Height;
    return result;
}

// A device of the first kind that d3d11Drivers() names and that can be made, with its
// swap chain and target; with why each kind failed in `failure` when none can.
bool makeGpu(Gpu& gpu, HWND window, std::string& failure) {
    std::string tried;
    for (const D3D_DRIVER_TYPE driver : d3d11Drivers()) {
        Gpu made;
        D3D_FEATURE_LEVEL level{};
        HRESULT result = D3D11CreateDevice(nullptr, driver, nullptr, 0, featureLevels,
                                           static_cast<UINT>(std::size(featureLevels)),
                                           D3D11_SDK_VERSION, &made.device, &level, &made.context);
        std::string why = "no device (" + hex(result) + ")";
        if (SUCCEEDED(result)) {
            result = makeSwapChain(made, window, why);
        }
        if (SUCCEEDED(result)) {
            result = makeTarget(made);
            why = "no render target (" + hex(result) + ")";
        }
        if (SUCCEEDED(result)) {
            gpu = std::move(made);
            return true;
        }
        tried += (tried.empty() ? "" : "; ") + driverName(driver) + ": " + why;
    }
    failure = "Direct3D 11: " + (tried.empty() ? std::string("no driver to try") : tried);
    return false;
}

} // namespace

struct Renderer::Device {
    GLFWwindow* window = nullptr;
    HWND handle = nullptr;
    Gpu gpu;
    bool glfw = false;    // ImGui's GLFW backend runs
    bool imgui = false;   // ImGui's Direct3D backend holds gpu.device
    bool objects = false; // and has made its shaders and font texture on it

    ~Device() {
        release();
        if (glfw) {
            ImGui_ImplGlfw_Shutdown();
        }
    }

    // Everything made on the device goes, ImGui's shaders and font texture too; the
    // swap chain is gone before a new one is made for the same window.
    void release() {
        if (imgui) {
            ImGui_ImplDX11_Shutdown();
            imgui = false;
        }
        objects = false;
        if (gpu.context) {
            gpu.context->ClearState();
            gpu.context->Flush(); // destruction is deferred until the context is flushed
        }
        gpu = Gpu{};
    }

    bool make(std::string& failure) {
        if (!makeGpu(gpu, handle, failure)) {
            return false;
        }
        imgui = ImGui_ImplDX11_Init(gpu.device.Get(), gpu.context.Get());
        if (!imgui) {
            failure = "Direct3D 11: ImGui's backend did not start";
        }
        return imgui;
    }

    Shown recover(std::string& failure) {
        release();
        return make(failure) ? Shown::redraw : Shown::failed;
    }
};

Renderer::Renderer(std::unique_ptr<Device> device) : device_(std::move(device)) {}

Renderer::~Renderer() = default;

void Renderer::hintWindow() {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); // the swap chain draws, not a GL context
}

std::unique_ptr<Renderer> Renderer::start(GLFWwindow* window, std::string& failure) {
    auto device = std::make_unique<Device>();
    device->window = window;
    device->handle = static_cast<HWND>(nativeWindow(window));
    device->glfw = ImGui_ImplGlfw_InitForOther(window, false);
    if (!device->glfw) {
        failure = "ImGui's GLFW backend did not start";
        return nullptr;
    }
    if (!device->make(failure)) {
        return nullptr;
    }
    return std::make_unique<Renderer>(std::move(device));
}

void Renderer::fontsChanged() {
    if (device_->objects) {
        ImGui_ImplDX11_InvalidateDeviceObjects(); // newFrame makes them again, the atlas too
        device_->objects = false;
    }
}

bool Renderer::newFrame(std::string& failure) {
    // ImGui's own NewFrame would make these too, but without a word when D3DCompile or
    // the device refuses the shaders.
    if (!device_->objects && !ImGui_ImplDX11_CreateDeviceObjects()) {
        failure = "Direct3D 11: ImGui's shaders could not be compiled or made";
        return false;
    }
    device_->objects = true;
    ImGui_ImplDX11_NewFrame();
    return true;
}

Renderer::Shown Renderer::show(std::string& failure) {
    Device& d = *device_;
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(d.window, &width, &height);
    if (width <= 0 || height <= 0) {
        return Shown::shown; // minimised or of no size: buffers cannot be made so small
    }
    if (static_cast<UINT>(width) != d.gpu.width || static_cast<UINT>(height) != d.gpu.height) {
        // No reference to the old buffers may remain, the blit model's binding neither.
        d.gpu.context->OMSetRenderTargets(0, nullptr, nullptr);
        d.gpu.target.Reset();
        HRESULT result = d.gpu.swapChain->ResizeBuffers(
            0, static_cast<UINT>(width), static_cast<UINT>(height), DXGI_FORMAT_UNKNOWN, 0);
        if (SUCCEEDED(result)) {
            result = makeTarget(d.gpu);
        }
        if (FAILED(result)) {
            // Lost with the device, or buffers that cannot be had any more: a new
            // device, swap chain and buffers of the new size.
            return d.recover(failure);
        }
    }
    ID3D11RenderTargetView* target = d.gpu.target.Get();
    d.gpu.context->OMSetRenderTargets(1, &target, nullptr);
    constexpr float black[4] = {0, 0, 0, 1};
    d.gpu.context->ClearRenderTargetView(target, black);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    // At the display's pace. A test program may take the result for a lost device.
    const HRESULT presented = d3d11Presented(d.gpu.swapChain->Present(1, 0));
    if (deviceLost(presented)) {
        return d.recover(failure);
    }
    if (presented == DXGI_STATUS_OCCLUDED) {
        // Nothing of the window can be seen (a locked screen): Present returns at once,
        // and the window may not be told when it can be seen again.
        return Shown::hidden;
    }
    return Shown::shown;
}

} // namespace toolkit::detail
