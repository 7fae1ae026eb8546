/*
 * Turns MATLAB arguments into the pipeline's values: text, a 3x4 or 4x4 affine, model names and
 * the options struct. Rejected input goes through argument_error, which throws ArgumentError with
 * a zorpize identifier, while parse_decimal_int throws standard exceptions instead. parse_options
 * reads a field only when it is present and non-empty. It converts numbers through saturate_trunc,
 * so out-of-range or NaN values give defined results, and sets the matching *_set flags so that
 * later presets can tell what the caller chose.
 */
#include "mex/args.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace zorp {
namespace {

// Suffixes of the one model-name rewrite: a bare "<name>_fp16.onnx" becomes "<name>_fp32.mnn".
const std::string kOnnxHalfSuffix = "_fp16.onnx";
const std::string kMnnFloatSuffix = "_fp32.mnn";

// Conversion of an option's number to an integer field: truncation toward zero, saturated at
// the field's range, NaN giving 0, so that no conversion is undefined.
template <typename T>
T saturate_trunc(double v) {
  // Example for int32_t: 3.9 gives 3, -3.9 gives -3 and 1e20 gives INT32_MAX. For uint64_t the
  // maximum becomes 2^64 as a double, so v >= hi catches everything at or above it before the
  // cast.
  if (std::isnan(v)) return 0;
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Names the class of a value that number() rejects, for the error message; every other non-numeric
// class is reported as "not a number".
const char* class_text(const mxArray* v) {
  if (mxIsCell(v)) return "a cell array";
  if (mxIsStruct(v)) return "a struct";
  if (mxIsFunctionHandle(v)) return "a function handle";
  return "not a number";
}

class OptionReader {
 public:
  // Only fields of the struct's first element are read; opts_ is not owned and must outlive the
  // reader.
  explicit OptionReader(const mxArray* opts) : opts_(opts) {}

  // The key's value, or null when the field is absent or empty.
  const mxArray* field(const char* key) const {
    const mxArray* f = mxGetField(opts_, 0, key);
    if (f == nullptr || mxIsEmpty(f)) return nullptr;
    return f;
  }

  // The number of a value: the real part of its first element. Only numeric, logical and char
  // values have one; anything else is reported under the key's identifier.
  static double number(const mxArray* f, const char* key, const char* id = "zorpize:opts") {
    // A char value's number is its first character's code, so '1' reads as 49.
    if (!(mxIsNumeric(f) || mxIsLogical(f) || mxIsChar(f))) {
      argument_error(id, std::string("opts.") + key + " must be a number (got " + class_text(f) + ")");
    }
    return mxGetScalar(f);
  }

  // Any nonzero number is true, so 0.5 or -1 turns a flag on.
  static bool flag(const mxArray* f, const char* key) { return number(f, key) != 0; }

 private:
  const mxArray* opts_;
};

// Text "N" sets only the device index, while "P:N" sets platform P and device N; "1:0" gives
// platform 1 and device 0. Bad digits throw from parse_decimal_int.
void read_device_text(const std::string& text, EngineOptions& engine) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    engine.gpu = parse_decimal_int(text);
  } else {
    engine.gpu_platform = parse_decimal_int(text.substr(0, colon));
    engine.gpu = parse_decimal_int(text.substr(colon + 1));
  }
}

}  // namespace

void argument_error(const char* id, std::string message) {
  throw ArgumentError{id, std::move(message)};
}

int32_t parse_decimal_int(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // errno is cleared first because strtol sets it only on overflow; end == begin means no digits
  // were read, as for "" or "abc".
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin) throw std::invalid_argument("invalid stoi argument");
  // The int32 bounds matter where long is 64 bits: "3000000000" parses without ERANGE but does not
  // fit int32_t.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<int32_t>(v);
}

// The buffer holds every element plus a terminator; a nonzero return from mxGetString is reported
// as an argument error, and the result ends at the first NUL.
std::string read_string_arg(const mxArray* value) {
  if (!mxIsChar(value)) argument_error("zorpize:type", "expected a char array");
  const size_t n = mxGetNumberOfElements(value);
  std::vector<char> buffer(n + 1, '\0');
  if (mxGetString(value, buffer.data(), n + 1) != 0) {
    argument_error("zorpize:string", "failed to read string argument");
  }
  return std::string(buffer.data());
}

Affine read_affine(const mxArray* value) {
  if (mxIsComplex(value)) argument_error("zorpize:affine", "affine must be real");
  if (mxGetNumberOfDimensions(value) != 2) argument_error("zorpize:affine", "affine must be a 2D matrix");
  const auto* dims = mxGetDimensions(value);
  const long long rows = static_cast<long long>(dims[0]);
  const long long cols = static_cast<long long>(dims[1]);
  if (!((rows == 3 || rows == 4) && cols == 4)) {
    argument_error("zorpize:affine", "affine must be 3x4 or 4x4 (got " + std::to_string(rows) + "x" +
                                         std::to_string(cols) + ")");
  }
  const mxClassID cls = mxGetClassID(value);
  // Sparse storage holds only the non-zeros, so it cannot be read as a dense matrix.
  if ((cls != mxDOUBLE_CLASS && cls != mxSINGLE_CLASS) || mxIsSparse(value)) {
    argument_error("zorpize:affine", "affine must be single or double");
  }
  Affine a;
  for (long long i = 0; i < rows; ++i) {
    for (long long j = 0; j < 4; ++j) {
      // MATLAB stores matrices column by column, so element (i, j) is at i + rows*j; in a 3x4
      // matrix (1, 2) is at 7. A 3x4 input fills only three rows, and the fourth stays as Affine
      // constructs it.
      const long long at = i + rows * j;
      // Double data is read through mxGetPr and narrowed to float; single data is read directly.
      a.m[i][j] = cls == mxDOUBLE_CLASS ? static_cast<float>(mxGetPr(value)[at])
                                        : static_cast<const float*>(mxGetData(value))[at];
    }
  }
  return a;
}

std::string normalize_model_spec(const std::string& spec) {
  // Only a bare name is rewritten, because a '/' or '\' marks a path, which is kept as given.
  // "net_fp16.onnx" becomes "net_fp32.mnn", while "dir/net_fp16.onnx" is unchanged.
  const size_t n = kOnnxHalfSuffix.size();
  if (spec.size() >= n && spec.compare(spec.size() - n, n, kOnnxHalfSuffix) == 0 &&
      spec.find_first_of("/\\") == std::string::npos) {
    return spec.substr(0, spec.size() - n) + kMnnFloatSuffix;
  }
  return spec;
}

// A model specification given as text: a row (or column) of characters. A char matrix of
// several rows and columns would be read column by column into one garbled name.
static std::string read_model_spec(const mxArray* value) {
  if (mxIsChar(value) && !mxIsEmpty(value) &&
      (mxGetNumberOfDimensions(value) != 2 || (mxGetM(value) != 1 && mxGetN(value) != 1))) {
    std::string shape;
    const mwSize* dims = mxGetDimensions(value);
    for (mwSize d = 0; d < mxGetNumberOfDimensions(value); ++d) {
      shape += (d == 0 ? "" : "x") + std::to_string(static_cast<unsigned long long>(dims[d]));
    }
    argument_error("zorpize:models",
                   "a model given as a char array must be a single row of text (got a " + shape +
                       " char array); give several models as a cellstr");
  }
  return normalize_model_spec(read_string_arg(value));
}

std::vector<std::string> read_models(const mxArray* value) {
  std::vector<std::string> models;
  // An empty value of any class, [] or {} alike, gives an empty list.
  if (mxIsEmpty(value)) return models;
  if (mxIsChar(value)) {
    models.push_back(read_model_spec(value));
    return models;
  }
  if (mxIsCell(value)) {
    const size_t n = mxGetNumberOfElements(value);
    for (size_t i = 0; i < n; ++i) {
      // mxGetCell gives null for an element never assigned, which is reported like a non-char
      // element.
      const mxArray* cell = mxGetCell(value, i);
      if (cell == nullptr) argument_error("zorpize:type", "expected a char array");
      models.push_back(read_model_spec(cell));
    }
    return models;
  }
  // argument_error never returns, so no final return is needed.
  argument_error("zorpize:models", "models must be a char array, cellstr, or [] for default");
}

void parse_options(const mxArray* value, Options& o) {
  if (!mxIsStruct(value)) argument_error("zorpize:opts", "opts must be a struct");
  // A struct array with no elements has no first element to read: it gives no options.
  if (mxGetNumberOfElements(value) == 0) return;
  const OptionReader r(value);
  const mxArray* f = nullptr;

  if ((f = r.field("compute"))) {
    o.compute = read_string_arg(f);
    // The alias 'trt' is stored as "tensorrt", so later code sees one name.
    if (o.compute == "trt") o.compute = "tensorrt";
  }
  if ((f = r.field("thread"))) {
    o.thread = saturate_trunc<int32_t>(OptionReader::number(f, "thread"));
    o.thread_set = true;
  }
  if ((f = r.field("spacing"))) {
    const float s = static_cast<float>(OptionReader::number(f, "spacing"));
    // The value is narrowed to float first: 1e-50 becomes 0 and 1e40 becomes infinity, and both
    // are refused. !(s > 0) also refuses NaN.
    if (!std::isfinite(s) || !(s > 0.0f)) {
      argument_error("zorpize:opts", "opts.spacing must be a finite number above 0 (mm)");
    }
    o.spacing = s;
  }
  if ((f = r.field("classes"))) {
    if (mxIsChar(f)) {
      const std::string text = read_string_arg(f);
      if (text != "spm" && text != "SPM") {
        argument_error("zorpize:opts", "opts.classes string must be 'spm' (got '" + text + "')");
      }
      // The 'spm' preset fixes 18 model classes and 6 output classes; a number sets both counts to
      // the same value, with no range check here.
      o.spm = 1;
      o.num_classes = 18;
      o.out_classes = 6;
    } else {
      const int64_t k = saturate_trunc<int64_t>(OptionReader::number(f, "classes"));
      o.num_classes = k;
      o.out_classes = k;
    }
  }
  if ((f = r.field("trt_cache"))) o.trt_cache = read_string_arg(f);
  if ((f = r.field("verbose"))) o.verbose = OptionReader::flag(f, "verbose");
  if ((f = r.field("patch"))) {
    const char* msg = "opts.patch must be a [pz, py, px] double vector";
    // Any shape with exactly three dense double elements is accepted; each extent must lie in [1,
    // 2^31-1] and is truncated, so 96.7 gives 96.
    if (!mxIsDouble(f) || mxIsSparse(f) || mxGetNumberOfElements(f) != 3) {
      argument_error("zorpize:patch", msg);
    }
    const double* p = mxGetPr(f);
    for (int i = 0; i < 3; ++i) {
      if (!std::isfinite(p[i]) || p[i] < 1.0 || p[i] >= 2147483648.0) {
        argument_error("zorpize:patch", "opts.patch extents must be finite numbers from 1 to 2147483647");
      }
      o.patch[i] = static_cast<int64_t>(p[i]);
    }
    o.patch_set = true;
  }
  if ((f = r.field("cudnn_max_workspace"))) {
    o.engine.cudnn_max_workspace = saturate_trunc<int32_t>(OptionReader::number(f, "cudnn_max_workspace"));
    o.cudnn_max_workspace_set = true;
  }
  if ((f = r.field("arena_extend"))) {
    if (mxIsChar(f)) {
      const std::string text = read_string_arg(f);
      // Text gives 1 only for "same" or "kSameAsRequested" and 0 for anything else; a number gives
      // 1 when its truncation is nonzero, so 0.5 gives 0.
      o.engine.arena_extend = (text == "same" || text == "kSameAsRequested") ? 1 : 0;
    } else {
      o.engine.arena_extend = saturate_trunc<int32_t>(OptionReader::number(f, "arena_extend")) != 0 ? 1 : 0;
    }
  }
  if ((f = r.field("cudnn_algo"))) {
    std::string text = read_string_arg(f);
    // The text is upper-cased so the match ignores case, and it is stored upper-case.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text != "DEFAULT" && text != "HEURISTIC" && text != "EXHAUSTIVE") {
      argument_error("zorpize:cudnn_algo", "opts.cudnn_algo must be 'default' | 'heuristic' | 'exhaustive'");
    }
    o.engine.cudnn_algo = text;
  }
  if ((f = r.field("gpu_mem_limit"))) {
    // Negative values and NaN give 0, and values beyond the range saturate at the maximum.
    o.engine.gpu_mem_limit = saturate_trunc<uint64_t>(OptionReader::number(f, "gpu_mem_limit"));
    o.gpu_mem_limit_set = true;
  }
  // A device named by the caller is an explicit selection: it may be any OpenCL device, a CPU
  // device included, which the automatic choice never takes.
  if ((f = r.field("gpu"))) {
    o.engine.gpu_explicit = true;
    if (mxIsChar(f)) {
      read_device_text(read_string_arg(f), o.engine);
    } else {
      o.engine.gpu = saturate_trunc<int32_t>(OptionReader::number(f, "gpu"));
    }
  }
  // This is read after gpu, so a numeric gpu_platform overrides a platform taken from "P:N" text
  // in gpu.
  if ((f = r.field("gpu_platform"))) {
    o.engine.gpu_explicit = true;
    o.engine.gpu_platform = saturate_trunc<int32_t>(OptionReader::number(f, "gpu_platform"));
  }
  if ((f = r.field("mnn_fp16"))) o.engine.mnn_fp16 = OptionReader::flag(f, "mnn_fp16");
  if ((f = r.field("mnn_buffer"))) o.engine.mnn_buffer = OptionReader::flag(f, "mnn_buffer");
  if ((f = r.field("arena"))) {
    o.engine.arena = OptionReader::flag(f, "arena");
    o.arena_set = true;
  }
  if ((f = r.field("lowmem"))) o.lowmem = OptionReader::flag(f, "lowmem");
  if ((f = r.field("tpm"))) o.tpm = OptionReader::flag(f, "tpm");
  if ((f = r.field("upsample"))) o.upsample = OptionReader::flag(f, "upsample");
  if ((f = r.field("tpm_t"))) {
    const float t = static_cast<float>(OptionReader::number(f, "tpm_t", "zorpize:tpm_t"));
    // !(t > 0) also refuses NaN; a non-numeric value is reported under zorpize:tpm_t rather than
    // zorpize:opts.
    if (!(t > 0.0f)) argument_error("zorpize:tpm_t", "opts.tpm_t must be > 0");
    o.tpm_t = t;
  }
}

}  // namespace zorp
