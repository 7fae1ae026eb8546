#pragma once

namespace zorp {

// The name of the inference backend: answers zorpize('backend') and appears in the "infer" line.
inline const char* backend_name() { return "mnn"; }

}  // namespace zorp
