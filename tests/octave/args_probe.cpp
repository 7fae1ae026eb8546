// Test-only MEX exposing the argument readers:
//   s = zorp_args_probe('options', opts)   the Options record as a struct of doubles and texts
//   c = zorp_args_probe('models', models)  the model list as a cellstr
//   a = zorp_args_probe('affine', affine)  the Affine as a 4x4 single matrix
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "mex/args.hpp"

namespace {

using Field = std::pair<const char*, mxArray*>;

// Builds a 1x1 struct whose fields follow the order of the pairs; each value array is handed to
// the struct, which then owns it.
mxArray* make_struct(const std::vector<Field>& fields) {
  std::vector<const char*> names;
  for (const auto& f : fields) names.push_back(f.first);
  mxArray* s = mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data());
  for (const auto& f : fields) mxSetField(s, 0, f.first, f.second);
  return s;
}

mxArray* num(double v) { return mxCreateDoubleScalar(v); }

mxArray* options_struct(const zorp::Options& o) {
  // The three patch extents are returned as a 1x3 row of doubles.
  mxArray* patch = mxCreateDoubleMatrix(1, 3, mxREAL);
  for (int i = 0; i < 3; ++i) mxGetPr(patch)[i] = static_cast<double>(o.patch[i]);
  const zorp::EngineOptions& e = o.engine;
  // Every scalar, the *_set flags included, becomes a double, and every text becomes a char array,
  // so the caller can compare fields directly.
  return make_struct({
      {"compute", mxCreateString(o.compute.c_str())},
      {"thread", num(o.thread)},
      {"patch", patch},
      {"spacing", num(o.spacing)},
      {"num_classes", num(static_cast<double>(o.num_classes))},
      {"out_classes", num(static_cast<double>(o.out_classes))},
      {"spm", num(o.spm)},
      {"trt_cache", mxCreateString(o.trt_cache.c_str())},
      {"verbose", num(o.verbose)},
      {"cudnn_max_workspace", num(e.cudnn_max_workspace)},
      {"arena_extend", num(e.arena_extend)},
      {"cudnn_algo", mxCreateString(e.cudnn_algo.c_str())},
      {"gpu_mem_limit", num(static_cast<double>(e.gpu_mem_limit))},
      {"gpu", num(e.gpu)},
      {"gpu_platform", num(e.gpu_platform)},
      {"gpu_explicit", num(e.gpu_explicit)},
      {"mnn_fp16", num(e.mnn_fp16)},
      {"mnn_buffer", num(e.mnn_buffer)},
      {"arena", num(e.arena)},
      {"tpm", num(o.tpm)},
      {"tpm_t", num(o.tpm_t)},
      {"upsample", num(o.upsample)},
      {"lowmem", num(o.lowmem)},
      {"patch_set", num(o.patch_set)},
      {"thread_set", num(o.thread_set)},
      {"arena_set", num(o.arena_set)},
      {"cudnn_max_workspace_set", num(o.cudnn_max_workspace_set)},
      {"gpu_mem_limit_set", num(o.gpu_mem_limit_set)},
  });
}

void probe(mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // Exactly two inputs are required: the probe name and the value it parses.
  if (nrhs != 2) zorp::argument_error("probe:nrhs", "probe(what, value)");
  const std::string what = zorp::read_string_arg(prhs[0]);
  if (what == "options") {
    zorp::Options o;
    zorp::parse_options(prhs[1], o);
    plhs[0] = options_struct(o);
  } else if (what == "models") {
    const std::vector<std::string> models = zorp::read_models(prhs[1]);
    // A 1-by-N cell row holds one char array per model name, in the order read_models returned
    // them.
    plhs[0] = mxCreateCellMatrix(1, models.size());
    for (size_t i = 0; i < models.size(); ++i) mxSetCell(plhs[0], i, mxCreateString(models[i].c_str()));
  } else if (what == "affine") {
    const zorp::Affine a = zorp::read_affine(prhs[1]);
    plhs[0] = mxCreateNumericMatrix(4, 4, mxSINGLE_CLASS, mxREAL);
    float* out = static_cast<float*>(mxGetData(plhs[0]));
    // MATLAB stores matrices column-major, so element m[i][j] goes to offset i + 4*j and keeps its
    // row and column in the result.
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) out[i + 4 * j] = a.m[i][j];
  } else {
    zorp::argument_error("probe:what", "unknown probe " + what);
  }
}

}  // namespace

// Errors are only recorded inside the handlers and raised after the try block, so
// mexErrMsgIdAndTxt runs once the exception objects are gone. Any other exception gets the id
// zorpize:runtime. The message is passed through "%s" so that percent signs in it are not read as
// format directives.
void mexFunction(int, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  std::string id, message;
  try {
    probe(plhs, nrhs, prhs);
  } catch (const zorp::ArgumentError& e) {
    id = e.id;
    message = e.message;
  } catch (const std::exception& e) {
    id = "zorpize:runtime";
    message = e.what();
  }
  if (!id.empty()) mexErrMsgIdAndTxt(id.c_str(), "%s", message.c_str());
}
