#pragma once

#include <cstdint>
#include <string>

namespace zorp {

// Path of the file in which MNN keeps its tuning results for this combination of device kind,
// precision, model size and GPU identity, under ZORPIZE_CACHE_DIR or HOME/.cache/zorpize, in
// the folder "mnn-tune" (created here). Empty when there is no usable folder. Never throws for
// a missing or uncreatable folder.
std::string tuning_cache_path(int32_t forward_type, int32_t precision, const std::string& model_path,
                              int32_t platform, int32_t device_index);

}  // namespace zorp
