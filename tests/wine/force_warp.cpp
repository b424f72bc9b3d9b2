// Linked into ferrovane_warp.exe only: in place of the toolkit's own choices, Windows'
// software device alone, so that the Wine tests draw on it too; and the device taken as
// lost once, at a present well after the window was first shown, so that the way back
// (a new device, ImGui's shaders and font texture made again) runs in the same test.
#include "toolkit/draw/d3d11_seams.hpp"

#include <dxgi.h>

namespace toolkit::detail {

namespace {
constexpr int lostAtPresent = 10;
int presents = 0; // the draw loop's thread only
} // namespace

std::span<const D3D_DRIVER_TYPE> d3d11Drivers() {
    static constexpr D3D_DRIVER_TYPE drivers[] = {D3D_DRIVER_TYPE_WARP};
    return drivers;
}

HRESULT d3d11Presented(HRESULT result) {
    return ++presents == lostAtPresent ? DXGI_ERROR_DEVICE_REMOVED : result;
}

} // namespace toolkit::detail
