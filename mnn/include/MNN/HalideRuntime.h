// Element type descriptor and raw buffer record of tensors.
#pragma once

#include <cstdint>
#include <type_traits>

typedef enum halide_type_code_t {
  halide_type_int = 0,
  halide_type_uint = 1,
  halide_type_float = 2,
  halide_type_handle = 3,
  halide_type_bfloat = 4,
} halide_type_code_t;

struct halide_type_t {
  uint8_t code;    // halide_type_code_t
  uint8_t bits;    // bits of one lane
  uint16_t lanes;  // lanes of one element

  constexpr halide_type_t() : code(halide_type_float), bits(32), lanes(1) {}
  constexpr halide_type_t(halide_type_code_t c, uint8_t b, uint16_t l = 1)
      : code(static_cast<uint8_t>(c)), bits(b), lanes(l) {}

  constexpr bool operator==(const halide_type_t& other) const {
    return code == other.code && bits == other.bits && lanes == other.lanes;
  }
  constexpr bool operator!=(const halide_type_t& other) const { return !(*this == other); }

  // Bytes of one element, rounded up to whole bytes.
  constexpr int bytes() const { return (bits + 7) / 8; }
};

template <typename T>
constexpr halide_type_t halide_type_of() {
  static_assert(std::is_arithmetic<T>::value, "halide_type_of needs an arithmetic type");
  if (std::is_floating_point<T>::value) {
    return halide_type_t(halide_type_float, static_cast<uint8_t>(8 * sizeof(T)));
  }
  if (std::is_same<T, bool>::value) {
    return halide_type_t(halide_type_uint, 1);
  }
  if (std::is_signed<T>::value) {
    return halide_type_t(halide_type_int, static_cast<uint8_t>(8 * sizeof(T)));
  }
  return halide_type_t(halide_type_uint, static_cast<uint8_t>(8 * sizeof(T)));
}

typedef struct halide_dimension_t {
  int32_t min = 0;
  int32_t extent = 0;
  int32_t stride = 0;
  uint32_t flags = 0;
} halide_dimension_t;

// Raw view of a tensor's storage: the host pointer (null when the tensor has no host storage),
// a device handle for device backends, the element type and the dimensions.
typedef struct halide_buffer_t {
  uint64_t device = 0;
  const void* device_interface = nullptr;
  uint8_t* host = nullptr;
  uint64_t flags = 0;
  halide_type_t type;
  int32_t dimensions = 0;
  halide_dimension_t* dim = nullptr;
} halide_buffer_t;
