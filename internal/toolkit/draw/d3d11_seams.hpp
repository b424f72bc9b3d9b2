// Two choices of the Windows renderer that a program may make its own at link time: an
// object file that defines both wins over the toolkit's member (d3d11_seams.cpp), which
// takes the GPU's device first, WARP (Windows' software rasteriser) where none can be
// made, and Present's result as it is. No user setting chooses either. The Wine tests
// link ferrovane_warp.exe with their own (tests/wine/force_warp.cpp): WARP alone, and a
// device lost once, as a driver reset loses it, which Wine cannot do.
#pragma once

#include <d3dcommon.h>
#include <span>
#include <winerror.h>

namespace toolkit::detail {

// The kinds of device to try, in order.
std::span<const D3D_DRIVER_TYPE> d3d11Drivers();
// What the renderer takes the swap chain's Present to have returned.
HRESULT d3d11Presented(HRESULT result);

} // namespace toolkit::detail
