// The module's entry point: the backend query, the usage check, the argument readers and the
// one place where every failure of a call is reported to the host.
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/make_engine.hpp"
#include "mex/args.hpp"
#include "mex/call_road.hpp"
#include "mex/host_interrupt.hpp"
#include "mex/mex_api.hpp"
#include "pipeline/backend.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"
#include "pipeline/options.hpp"
#include "pipeline/sliding_window.hpp"
#include "pipeline/volume.hpp"

namespace zorp {
namespace {

const char* const kUsage =
    "Usage: labels = zorpize(img, affine, models, [opts])\n"
    "       backend = zorpize('backend')\n"
    "See `help zorpize` for details.";

const char* const kDefaultModel = "fold_0_fp32.mnn";

// Reads the arguments of a segmentation call and runs it. Argument errors leave as ArgumentError,
// run-time failures as std::exception.
void segment(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const mxArray* image = prhs[0];
  if (mxGetNumberOfDimensions(image) != 3) argument_error("zorpize:img", "img must be a 3D array");
  const auto* extents = mxGetDimensions(image);
  const int64_t dims[3] = {static_cast<int64_t>(extents[0]), static_cast<int64_t>(extents[1]),
                           static_cast<int64_t>(extents[2])};
  if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) {
    argument_error("zorpize:img", "img must be a 3D array with no empty dimension");
  }
  const Affine affine = read_affine(prhs[1]);
  std::vector<std::string> models = read_models(prhs[2]);
  Options options;
  if (nrhs >= 4) parse_options(prhs[3], options);
  // Only the upsample path has a second output, and none has a third: asking for them is refused
  // before the work, not after it.
  if (nlhs > 2) argument_error("zorpize:nlhs", "at most two outputs: the labels, and with opts.upsample the grid affine");
  if (nlhs >= 2 && !options.upsample) {
    argument_error("zorpize:nlhs", "a second output (the grid affine) needs opts.upsample = true");
  }
  set_verbose(options.verbose);
  if (models.empty()) models.push_back(kDefaultModel);
  call_road(image, dims, affine, models, options, nlhs, plhs);
}

void run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // Set on every call, before any argument is looked at; a variable that is set, even to an
  // empty value, is left alone.
  setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", /*overwrite=*/0);
  if (nrhs == 1 && mxIsChar(prhs[0]) && read_string_arg(prhs[0]) == "backend") {
    plhs[0] = mxCreateString(backend_name());
    return;
  }
  if (nrhs < 3) argument_error("zorpize:nrhs", kUsage);
  const InterruptScope interrupts(&host_interrupt_pending);
  segment(nlhs, plhs, nrhs, prhs);
}

// When the host clears the module, the storage kept between calls goes with it.
void release_at_exit() {
  release_engine_memory();
  release_idle_blocks();
  release_host_threads();
}

}  // namespace
}  // namespace zorp

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // The host's error function does not return (under Octave it throws), so it is called only
  // here, after every object of the call has been destroyed, and outside any handler.
  std::string id;
  std::string message;
  mexAtExit(&zorp::release_at_exit);
  bool interrupted = false;
  std::exception_ptr host_exception;
  try {
    zorp::run(nlhs, plhs, nrhs, prhs);
  } catch (const zorp::Interrupted&) {
    interrupted = true;
  } catch (const zorp::ArgumentError& e) {
    id = e.id;
    message = e.message;
  } catch (const std::bad_alloc&) {
    id = "zorpize:runtime";
    message = "bad allocation";
  } catch (const std::length_error&) {
    // A buffer longer than the library allows; its own text names only an internal function.
    id = "zorpize:runtime";
    message = "vector too long";
  } catch (const std::exception& e) {
    if (zorp::is_host_exception(e)) {
      host_exception = std::current_exception();
    } else {
      id = "zorpize:runtime";
      message = e.what();
    }
  } catch (...) {
    id = "zorpize:runtime";
    message = "unexpected failure of an unknown kind";
  }
  // A Ctrl-C is not an error of the module: it reaches the caller as the host's interrupt, so
  // that a script stops instead of carrying on in its catch block.
  std::exception_ptr held = zorp::take_held_host_exception();
  if (held && !host_exception) host_exception = held;
  if (host_exception) std::rethrow_exception(host_exception);
  if (interrupted) zorp::raise_host_interrupt();
  if (!id.empty()) mexErrMsgIdAndTxt(id.c_str(), "%s", message.c_str());
}
