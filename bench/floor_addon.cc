// The floor under the add-on's design for one run (build/bench/floor.node, bench/small-runs.js):
// one Node-API work item per run whose pool-thread part is the engine's Run alone, on inputs made
// once, and whose completion is one new ArrayBuffer with the first output's bytes and the
// callback. Nothing is read from JavaScript per run and nothing is released on the JavaScript
// thread. Also the JavaScript thread's own CPU clock, for the CPU each run costs it.
//
//   const floor = require('build/bench/floor.node');
//   const runner = new floor.Floor(modelPath, { name: { data: Float32Array, shape } ... });
//   runner.Run(ignored, (error, arrayBuffer) => ...);
//   floor.threadCpuNs()  // this thread's CPU time, ns
#include <node_api.h>
#include <onnxruntime_cxx_api.h>

#include <time.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// Fits only functions that have an `env` in scope and return napi_value: a failed call leaves a
// JavaScript error pending and returns nullptr at once, so whatever must be freed on that path
// needs an owner such as a unique_ptr.
#define CHECK(call)                                                      \
  do {                                                                   \
    if ((call) != napi_ok) {                                             \
      napi_throw_error(env, nullptr, "floor: Node-API call failed: " #call); \
      return nullptr;                                                    \
    }                                                                    \
  } while (0)

// A loaded model with its inputs made once.
struct Runner {
  // Members are destroyed in reverse order, so the environment outlives the session, and the
  // tensors in `inputs` go before the buffers they point into.
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, ""};
  Ort::Session session{nullptr};
  std::vector<std::vector<float>> inputData;
  std::vector<std::string> inputNameText;
  // Points into the strings of inputNameText, which must not grow or change once these are taken.
  std::vector<const char*> inputNames;
  std::vector<Ort::Value> inputs;
  std::vector<std::string> outputNameText;
  std::vector<const char*> outputNames;
};

// One run: its work item, the callback, and the first output's bytes taken on the pool thread.
struct Work {
  Runner* runner;
  napi_async_work work = nullptr;
  napi_ref callback = nullptr;
  std::vector<unsigned char> bytes;
  // Empty means the run succeeded; Complete picks the callback's arguments by it.
  std::string error;
};

// Runs on a pool thread, where JavaScript values may not be touched, so results and errors travel
// to Complete through the Work. The engine's outputs are freed here too, when the try block ends.
void Execute(napi_env, void* data) {
  auto* w = static_cast<Work*>(data);
  try {
    Runner& r = *w->runner;
    // Null values make the engine allocate the outputs itself.
    std::vector<Ort::Value> outputs(r.outputNames.size());
    r.session.Run(Ort::RunOptions{nullptr}, r.inputNames.data(), r.inputs.data(), r.inputs.size(),
                  r.outputNames.data(), outputs.data(), outputs.size());
    auto* first = outputs[0].GetTensorData<unsigned char>();
    // Counted as float elements: an output of shape [1, 10] gives 10 * 4 = 40 bytes.
    size_t n = outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() * sizeof(float);
    w->bytes.assign(first, first + n);
  } catch (const std::exception& e) {
    w->error = e.what();
  }
}

// Runs on the JavaScript thread after Execute and takes back the Work that Run released, so it is
// freed on return.
void Complete(napi_env env, napi_status, void* data) {
  std::unique_ptr<Work> w(static_cast<Work*>(data));
  napi_value callback, undefined, args[2];
  napi_get_reference_value(env, w->callback, &callback);
  napi_get_undefined(env, &undefined);
  // Success calls back with (undefined, buffer), failure with (error, undefined).
  args[0] = undefined;
  args[1] = undefined;
  if (!w->error.empty()) {
    napi_value message;
    napi_create_string_utf8(env, w->error.c_str(), w->error.size(), &message);
    napi_create_error(env, nullptr, message, &args[0]);
  } else {
    void* bytes = nullptr;
    napi_create_arraybuffer(env, w->bytes.size(), &bytes, &args[1]);
    if (!w->bytes.empty()) std::memcpy(bytes, w->bytes.data(), w->bytes.size());
  }
  // The local handle `callback` still keeps the function alive for the call below, after its
  // reference is gone.
  napi_delete_reference(env, w->callback);
  napi_delete_async_work(env, w->work);
  napi_value result;
  napi_call_function(env, undefined, callback, 2, args, &result);
}

// Queues one work item and returns undefined without waiting; only the second argument, the
// callback, is used.
napi_value Run(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2], self;
  CHECK(napi_get_cb_info(env, info, &argc, argv, &self, nullptr));
  void* runner = nullptr;
  CHECK(napi_unwrap(env, self, &runner));
  auto w = std::make_unique<Work>();
  w->runner = static_cast<Runner*>(runner);
  napi_value name;
  CHECK(napi_create_string_utf8(env, "floor", NAPI_AUTO_LENGTH, &name));
  // A count of 1 makes the reference strong, so the callback cannot be collected before Complete
  // has fetched it.
  CHECK(napi_create_reference(env, argv[1], 1, &w->callback));
  CHECK(napi_create_async_work(env, nullptr, name, Execute, Complete, w.get(), &w->work));
  CHECK(napi_queue_async_work(env, w->work));
  // Released only once the item is queued: until then an early return frees the Work. Complete
  // cannot run before this function returns, since both need the JavaScript thread.
  w.release();
  return nullptr;
}

// new Floor(modelPath, inputs): inputs as the add-on takes them (FLOAT data and a shape each).
napi_value Construct(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2], self;
  CHECK(napi_get_cb_info(env, info, &argc, argv, &self, nullptr));
  size_t length = 0;
  // The first call only measures, without the terminator; the second writes it as well. For
  // "m.onnx" the length is 6 and the size passed is 7, the last byte falling on the string's own
  // terminator.
  CHECK(napi_get_value_string_utf8(env, argv[0], nullptr, 0, &length));
  std::string path(length, '\0');
  CHECK(napi_get_value_string_utf8(env, argv[0], path.data(), length + 1, &length));
  auto r = std::make_unique<Runner>();
  try {
    r->session = Ort::Session(r->env, path.c_str(), Ort::SessionOptions{});
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < r->session.GetOutputCount(); ++i) {
      // The engine's name is a temporary freed at the end of this statement, so its text is
      // copied.
      r->outputNameText.push_back(r->session.GetOutputNameAllocated(i, allocator).get());
    }
  } catch (const std::exception& e) {
    napi_throw_error(env, nullptr, e.what());
    return nullptr;
  }
  napi_value names;
  CHECK(napi_get_property_names(env, argv[1], &names));
  uint32_t count = 0;
  CHECK(napi_get_array_length(env, names, &count));
  r->inputData.reserve(count);
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key, entry, data, shape;
    CHECK(napi_get_element(env, names, i, &key));
    CHECK(napi_get_property(env, argv[1], key, &entry));
    CHECK(napi_get_named_property(env, entry, "data", &data));
    CHECK(napi_get_named_property(env, entry, "shape", &shape));
    napi_typedarray_type kind;
    size_t elements = 0;
    void* values = nullptr;
    CHECK(napi_get_typedarray_info(env, data, &kind, &elements, &values, nullptr, nullptr));
    auto* floats = static_cast<float*>(values);
    // Copies the values, so later runs do not depend on the caller's typed array; `elements`
    // counts floats, not bytes.
    r->inputData.emplace_back(floats, floats + elements);
    uint32_t rank = 0;
    CHECK(napi_get_array_length(env, shape, &rank));
    std::vector<int64_t> dims(rank);
    for (uint32_t k = 0; k < rank; ++k) {
      napi_value d;
      CHECK(napi_get_element(env, shape, k, &d));
      CHECK(napi_get_value_int64(env, d, &dims[k]));
    }
    size_t nameLength = 0;
    CHECK(napi_get_value_string_utf8(env, key, nullptr, 0, &nameLength));
    std::string text(nameLength, '\0');
    CHECK(napi_get_value_string_utf8(env, key, text.data(), nameLength + 1, &nameLength));
    r->inputNameText.push_back(text);
    // The tensor uses the buffer in inputData in place, without copying it; the shape is copied,
    // so `dims` may end with this pass.
    r->inputs.push_back(Ort::Value::CreateTensor<float>(memory, r->inputData.back().data(),
                                                        r->inputData.back().size(), dims.data(), dims.size()));
  }
  // Taken only after the last push_back, because a growing vector moves its strings and would
  // leave earlier pointers dangling.
  for (const std::string& n : r->inputNameText) r->inputNames.push_back(n.c_str());
  for (const std::string& n : r->outputNameText) r->outputNames.push_back(n.c_str());
  // From here the JavaScript object owns the Runner, and the finalizer deletes it once that object
  // is collected.
  CHECK(napi_wrap(
      env, self, r.get(), [](napi_env, void* data, void*) { delete static_cast<Runner*>(data); }, nullptr,
      nullptr));
  r.release();
  return nullptr;
}

// Meant for differences between two readings on one thread. 2 s and 5 ns give 2000000005; a double
// holds whole nanoseconds exactly up to 2^53, about 104 days of CPU time.
napi_value ThreadCpuNs(napi_env env, napi_callback_info) {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  napi_value result;
  CHECK(napi_create_double(env, static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec), &result));
  return result;
}

napi_value Init(napi_env env, napi_value exports) {
  // The Ort:: classes call through the table set here, so this comes before a Floor can be
  // constructed.
  Ort::InitApi(OrtGetApiBase()->GetApi(20));
  napi_property_descriptor run = {"Run", nullptr, Run, nullptr, nullptr, nullptr, napi_default, nullptr};
  napi_value floorClass, cpu;
  CHECK(napi_define_class(env, "Floor", NAPI_AUTO_LENGTH, Construct, nullptr, 1, &run, &floorClass));
  CHECK(napi_set_named_property(env, exports, "Floor", floorClass));
  CHECK(napi_create_function(env, "threadCpuNs", NAPI_AUTO_LENGTH, ThreadCpuNs, nullptr, &cpu));
  CHECK(napi_set_named_property(env, exports, "threadCpuNs", cpu));
  return exports;
}

}  // namespace

NAPI_MODULE(floor, Init)
