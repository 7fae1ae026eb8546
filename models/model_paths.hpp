#pragma once

#include <string>

namespace zorp {

// Model family: selects the cache sub-folder and the service's `doc` query value.
// 0 dynamic-shape models (cache root itself), 1 "coreml", 2 "mnn_n3d"; any other value is
// treated as the dynamic-shape family.
using ModelType = int;

// Root of the model cache: ZORPIZE_CACHE_DIR as given; else $LOCALAPPDATA/zorpize/models, else
// $USERPROFILE/zorpize/models, else $XDG_CACHE_HOME/zorpize/models, else
// $HOME/.cache/zorpize/models, else ./zorpize/models. Empty variables count as unset.
std::string model_cache_dir();

// Folder of one model family inside the cache root.
std::string model_folder(ModelType type);

// Base URL that the (percent-encoded) model file name is appended to: ZORPIZE_WEIGHTS_BASE_URL
// when set and not empty, else the model-weights service's query URL for the family.
std::string weights_base_url(ModelType type);

// The file-name part of a model specification: the text after the last '/' or '\', with a
// drive prefix such as "C:" dropped. Throws std::runtime_error when that name is empty, "." or
// "..", since such a name would make the cache file the model folder or its parent.
std::string model_file_name(const std::string& spec);

// Percent-encodes every byte outside the URL's unreserved set (letters, digits, '-', '.', '_',
// '~'), so a file name cannot add query keys, a fragment or a glob pattern to a request.
std::string percent_encode(const std::string& text);

}  // namespace zorp
