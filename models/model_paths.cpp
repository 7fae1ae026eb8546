/*
 * Works out where cached model files live and where missing ones are fetched from, using
 * environment variables and the model family. model_folder appends the family's sub-folder to
 * model_cache_dir's root, and family 0 uses the root itself. resolve_model appends a
 * percent_encode'd model_file_name to weights_base_url.
 */
#include "models/model_paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zorp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceBase = "https://weights.zorpize.org/io/stat.cgi";

// Value of an environment variable, or null when it is unset or empty.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  // An exported but empty variable therefore falls through to the next candidate instead of
  // yielding an empty path.
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

const char* family_folder(ModelType type) {
  switch (type) {
    // The empty name makes model_folder return the cache root unchanged.
    case 0: return "";
    case 1: return "coreml";
    case 2: return "mnn_n3d";
    default: return "dynshape";
  }
}

// Family 0 and unknown values share one doc value, even though family 0 alone keeps its files at
// the cache root.
const char* family_doc(ModelType type) {
  switch (type) {
    case 1: return "coreml";
    case 2: return "mnn_n3d";
    default: return "dynshape";
  }
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string model_cache_dir() {
  if (const char* dir = env_value("ZORPIZE_CACHE_DIR")) return dir;
  // The Windows cache roots where a session sets them, else the user's XDG cache.
  for (const char* name : {"LOCALAPPDATA", "USERPROFILE"}) {
    if (const char* root = env_value(name)) return (fs::path(root) / "zorpize" / "models").string();
  }
  if (const char* xdg = env_value("XDG_CACHE_HOME"))
    return (fs::path(xdg) / "zorpize" / "models").string();
  if (const char* home = env_value("HOME"))
    return (fs::path(home) / ".cache" / "zorpize" / "models").string();
  // Relative to the working directory, so this cache moves with it.
  return (fs::path(".") / "zorpize" / "models").string();
}

std::string model_folder(ModelType type) {
  const std::string root = model_cache_dir();
  const char* sub = family_folder(type);
  if (sub[0] == '\0') return root;
  return (fs::path(root) / sub).string();
}

std::string weights_base_url(ModelType type) {
  if (const char* base = env_value("ZORPIZE_WEIGHTS_BASE_URL")) return base;
  return std::string(kServiceBase) + "?action=get&db=zorp_v03&doc=" + family_doc(type) + "&file=";
}

std::string model_file_name(const std::string& spec) {
  std::string name;
  // Either separator counts, so "a/b\\c.mnn" gives "c.mnn", while "models/" gives an empty name
  // and throws.
  const std::size_t sep = spec.find_last_of("/\\");
  if (sep != std::string::npos) {
    name = spec.substr(sep + 1);
  } else if (spec.size() >= 2 && is_ascii_letter(spec[0]) && spec[1] == ':') {
    name = spec.substr(2);  // "C:fold_0.mnn" names fold_0.mnn on drive C
  } else {
    name = spec;
  }
  if (name.empty() || name == "." || name == "..")
    throw std::runtime_error("invalid model spec \"" + spec +
                             "\": it does not end in a file name (the name is empty, \".\" or \"..\")");
  return name;
}

std::string percent_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Only a lower bound: each encoded byte takes three characters.
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned so that bytes from 0x80 up index kHex correctly, e.g. byte 0xE9 becomes "%E9" and a
    // space becomes "%20".
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool unreserved = is_ascii_letter(ch) || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zorp
