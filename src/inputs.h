// The inputs of one run, prepared in two passes (inputs.cc): GatherInputs reads everything
// JavaScript can intercept (keys, entries, "data", "type", "shape" and its elements, each once); then
// each input's memory is taken and checked, with no JavaScript call until the run is queued. The
// typed arrays' tensors over that memory are made on the pool thread, before the engine's run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "addon.h"
#include "text.h"

// Shapes longer than this are refused before anything is allocated for their dimensions.
constexpr uint32_t kMaxInputRank = 64;

// What the first pass read of one entry that names a model input a typed array can hold, or a
// string input given an array of strings.
struct GatheredInput {
  uint32_t position;  // of its key, in key order
  std::shared_ptr<const OrtSessionNodeInfo> record;
  napi_value data;                             // a typed array, alive in the calling scope of Run
  ONNXTensorElementDataType type;              // the one its "type" code names, else the record's
  std::vector<int64_t> dims;                   // its "shape", else the record's declared shape
  std::unique_ptr<Strings> strings = nullptr;  // for a string input, the strings read (text.h)
};

// The gathered entries in key order, and the request's last failure in key order.
struct GatheredInputs {
  std::vector<GatheredInput> entries;
  std::string error;  // empty while nothing has failed
  uint32_t errorPosition = 0;

  // Records `message` as the failure of the key at `position` unless a later key has already failed.
  void Fail(uint32_t position, std::string message);
};

// The first pass over the inputs argument: lists its keys once, in for-in order, and reads each
// entry under a model input once. Request faults are recorded in the result; a failure of Node-API
// (a getter or trap that throws, a "type" that is not a number, ...) is thrown as Napi::Error.
GatheredInputs GatherInputs(Napi::Env env, Napi::Object inputsArgument, const NodeInfoMap& inputs);

// The second pass, for one gathered entry: what the tensor over `bytes` (what ReadTypedArray gives
// for its data now) is made from, once the data is known to hold it. Touches no JavaScript value;
// throws std::runtime_error naming the input for data it refuses.
struct TensorInput {
  uint32_t position;  // of its key, in key order
  size_t slot;        // its index among the run's input values
  void* data;
  size_t byteLength;
  std::vector<int64_t> dims;
  ONNXTensorElementDataType type;
};
TensorInput CheckTensorInput(GatheredInput& input, const TypedArrayBytes& bytes, size_t slot);

// The tensor itself, on the pool thread: throws Ort::Exception with the engine's text when the
// engine refuses it (too few bytes for the shape, a negative dimension).
Ort::Value MakeTensorInput(const TensorInput& input, const Ort::MemoryInfo& memoryInfo);
