// Which kinds of Direct3D 11 device the Windows renderer tries, in order. The toolkit's
// own definition (d3d11_drivers.cpp) takes the GPU's driver first and WARP, Windows'
// software rasteriser, where no GPU device can be made. A program may link its own
// definition instead (an object file wins over the library's member): the Wine tests
// force WARP that way, since no user setting may choose it.
#pragma once

#include <d3dcommon.h>
#include <span>

namespace toolkit::detail {

std::span<const D3D_DRIVER_TYPE> d3d11Drivers();

} // namespace toolkit::detail
