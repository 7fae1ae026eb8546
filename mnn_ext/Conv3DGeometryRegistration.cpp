/*
 * Reads two environment switches and, for each one that is off, registers the matching geometry
 * computer with the geometry compiler; the two registrations do not depend on each other.
 */
#include "mnn_ext/Conv3DGeometryRegistration.hpp"

#include <cstdlib>
#include <memory>

#include "mnn/core/GeometryComputer.hpp"
#include "mnn/core/GeometryConv3D.hpp"
#include "mnn/core/OpTypes.hpp"

namespace MNN {

namespace {

// On only when the variable exists and its first character is '1': "1", "10" and "1abc" count as
// on, while "0", "" and an unset variable count as off.
bool switchOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '1';
}

}  // namespace

void registerConv3DGeometry() {
  const bool skipConv3D = switchOn("ZORP_DISABLE_GEOM_CONV3D");
  const bool skipDeconv3D = switchOn("ZORP_DISABLE_GEOM_DECONV3D");
  if (!skipConv3D) {
    std::shared_ptr<GeometryComputer> comp = std::make_shared<GeometryConv3D>();
    GeometryComputer::registerGeometryComputer(comp, {OpType_Convolution3D}, Runtime::Compiler_Geometry);
  }
  if (!skipDeconv3D) {
    std::shared_ptr<GeometryComputer> comp = std::make_shared<GeometryConvTranspose3D>();
    GeometryComputer::registerGeometryComputer(comp, {OpType_ConvTranspose3D}, Runtime::Compiler_Geometry);
  }
}

}  // namespace MNN
