/*
 * Supplies the default device order, GPU before WARP, and hands Present's result back unchanged.
 */
#include "toolkit/draw/d3d11_seams.hpp"

namespace toolkit::detail {

std::span<const D3D_DRIVER_TYPE> d3d11Drivers() {
    static constexpr D3D_DRIVER_TYPE drivers[] = {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP};
    return drivers;
}

HRESULT d3d11Presented(HRESULT result) {
    return result;
}

} // namespace toolkit::detail
