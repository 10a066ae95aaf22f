// The facts, delivery and release of a run's outputs (outputs.h).
#include "outputs.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "addon.h"

void TakeFacts(RunOutput& output) {
  try {
    const Ort::Value& value = output.value;
    if (value == nullptr || !value.IsTensor()) {
      output.error = "it is not a tensor, so it has no bytes to deliver";
      return;
    }
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    output.type = info.GetElementType();
    output.count = info.GetElementCount();
    std::optional<size_t> byteLength = TensorByteLength(output.type, output.count);
    if (!byteLength) {
      output.error = "its element type (" + std::to_string(output.type) +
                     ") has no fixed width, so it has no raw bytes to deliver";
      return;
    }
    output.byteLength = *byteLength;
    if (output.byteLength > 0) output.bytes = value.GetTensorRawData();
#ifndef OCS_BENCH_WITHOUT_SHAPES  // the benchmark's copy that measures what the shape costs
    std::vector<int64_t> dims = info.GetShape();
    // Written on the stack for the usual ranks, so that a short text is then held in place.
    char local[8 * 21];
    std::string wide;
    char* text = local;
    if (dims.size() * 21 > sizeof local) {
      wide.assign(dims.size() * 21, '\0');  // a sign, 19 digits and a comma each at most
      text = wide.data();
    }
    char* end = text;
    for (size_t k = 0; k < dims.size(); ++k) {
      if (k > 0) *end++ = ',';
      end = std::to_chars(end, text + dims.size() * 21, dims[k]).ptr;
    }
    output.shape.assign(text, static_cast<size_t>(end - text));
#endif
  } catch (const std::exception& e) {
    output.error = e.what();
  }
}

// The tensor's actual dimensions sit on the buffer under the shape key
// (Symbol.for("onnx-cpu-session.shape")), in a property that is not enumerable, writable or
// configurable, so keys, JSON and structured cloning see a plain ArrayBuffer. The value is their
// decimal text: one string per output, cheaper to make than an array of numbers, which
// lib/tensor.js's shapeOf builds only when asked.
Napi::ArrayBuffer DeliverOutput(Napi::Env env, const RunOutput& output, Napi::Name shapeKey) {
  if (!output.error.empty()) throw std::runtime_error(output.error);
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, output.byteLength);
  if (output.byteLength > 0) std::memcpy(buffer.Data(), output.bytes, output.byteLength);
#ifndef OCS_BENCH_WITHOUT_SHAPES
  Napi::String shape = Napi::String::New(env, output.shape.data(), output.shape.size());
  buffer.DefineProperty(Napi::PropertyDescriptor::Value(shapeKey, shape, napi_default));
#else
  (void)shapeKey;
#endif
  return buffer;
}

FinishedOutputs::~FinishedOutputs() { Release(parked.exchange(nullptr)); }

void FinishedOutputs::Started(bool release) {
  if (release) Release(parked.exchange(nullptr));
}

void FinishedOutputs::Finished(RunOutputs& outputs) {
  if (inFlight <= 1 || outputs.empty()) return;  // this run alone: releasing here is cheaper
  Release(parked.exchange(new RunOutputs(std::move(outputs))));
}
