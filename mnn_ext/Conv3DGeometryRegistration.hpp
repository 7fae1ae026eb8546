// Registration of MNN's two 3-D convolution geometry computers behind environment switches.
#pragma once

namespace MNN {

// Registers GeometryConv3D for Convolution3D unless ZORP_DISABLE_GEOM_CONV3D begins with "1",
// and GeometryConvTranspose3D for ConvTranspose3D unless ZORP_DISABLE_GEOM_DECONV3D begins with
// "1". Installed with setConv3DGeometryRegistration, it runs once per process inside MNN's
// one-time registrations at the first session; the switches are read at that moment only.
void registerConv3DGeometry();

}  // namespace MNN
