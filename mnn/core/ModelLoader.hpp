// Reading a model file: the flatbuffers verification, the structural checks and the static
// parameter checks of every operator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

namespace MNN {

struct Net;
struct Op;
class Session;

struct Content {
  std::vector<uint8_t> buffer;
  const Net* net = nullptr;
  std::vector<std::string> tensorNames;
  // Operators in file order, with their tensor indices checked.
  std::vector<const Op*> ops;
  // Session inputs (outputs of Input operators) and outputs, as tensor indices in file order.
  std::vector<int> inputTensors;
  std::vector<int> outputTensors;

  // Interpreter state.
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<Session>> sessions;
  Interpreter::SessionMode resizeMode = Interpreter::Session_Resize_Direct;
  Interpreter::SessionMode callbackMode = Interpreter::Session_Debug;
  Interpreter::SessionMode backendMode = Interpreter::Session_Backend_Fix;
  std::string cacheFile;
  size_t cacheKeySize = 128;
  std::vector<uint8_t> cacheContent;  // tuning content loaded from the cache file
  bool cacheLoaded = false;
};

// Model files are read whole into memory; larger ones are refused.
constexpr uint64_t kMaxModelBytes = uint64_t(1) << 31;

// A readable form of a name from a model file (control characters replaced).
std::string printableName(const char* text);

// "op #i 'name' (type T Name)": how messages name an operator.
std::string describeOp(size_t index, const Op* op);

// Parses and checks a model held in `buffer`; null with a message in `error` when the model
// cannot be run.
std::unique_ptr<Content> loadModel(std::vector<uint8_t> buffer, std::string* error);

}  // namespace MNN
