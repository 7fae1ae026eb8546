// Geometry registration of 3-D convolutions. The runtime registers its two geometry computers
// (GeometryConv3D for Convolution3D, GeometryConvTranspose3D for ConvTranspose3D) through one
// replaceable entry, called once inside the one-time registrations at the first session of the
// process. A host that wants another policy installs its own entry before that first session.
#pragma once

#include <MNN/MNNDefine.h>

namespace MNN {

typedef void (*Conv3DGeometryRegistration)();

// Installs the entry; returns false (and changes nothing) once the registrations have run.
// A null entry restores the default, which registers both computers.
MNN_PUBLIC bool setConv3DGeometryRegistration(Conv3DGeometryRegistration entry);

// The default entry: registers both 3-D convolution geometry computers.
MNN_PUBLIC void registerConv3DGeometryDefault();

}  // namespace MNN
