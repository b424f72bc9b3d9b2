// Linked into ferrovane_warp.exe only: in place of the toolkit's own order (the GPU's
// driver first), Windows' software device alone, so that the Wine tests draw on it too.
#include "toolkit/draw/d3d11_drivers.hpp"

namespace toolkit::detail {

std::span<const D3D_DRIVER_TYPE> d3d11Drivers() {
    static constexpr D3D_DRIVER_TYPE drivers[] = {D3D_DRIVER_TYPE_WARP};
    return drivers;
}

} // namespace toolkit::detail
