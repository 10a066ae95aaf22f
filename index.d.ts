// Type declarations of the onnx-cpu-session add-on. The exports object holds exactly two keys,
// `__release__` and `OrtSession`; everything else declared here is a type and has no runtime value.

/**
 * The element-type codes of the add-on: an input entry's `type` and a node's `type`, as the type of
 * the frozen object `TensorDataType` that `onnx-cpu-session/tensor` exports (the add-on's own
 * exports hold no such value).
 * A node of any other engine element type (bool, float16, string, a non-tensor value) has type 0.
 */
export interface TensorDataTypeCodes {
  readonly FLOAT: 1;
  readonly DOUBLE: 2;
  readonly INT32: 3;
  readonly UINT32: 4;
  readonly INT16: 5;
  readonly UINT16: 6;
  readonly INT8: 7;
  readonly UINT8: 8;
  readonly INT64: 9;
  readonly UINT64: 10;
}

/** One of the ten element-type codes, 1 to 10. */
export type TensorDataType = TensorDataTypeCodes[keyof TensorDataTypeCodes];

/**
 * Float16Array where the compilation's lib declares it (the add-on takes it at 2 bytes per element
 * on hosts that have it), otherwise nothing.
 */
export type Float16ArrayIfDeclared = typeof globalThis extends { Float16Array: { prototype: infer A } } ? A : never;

/** Every typed array kind the add-on accepts as model bytes or as input data. */
export type TypedArray =
  | Float16ArrayIfDeclared
  | Int8Array
  | Uint8Array
  | Uint8ClampedArray
  | Int16Array
  | Uint16Array
  | Int32Array
  | Uint32Array
  | Float32Array
  | Float64Array
  | BigInt64Array
  | BigUint64Array;

/** The URL class where the compilation declares it (Node.js's types, the DOM's), for a file: URL as a model path. */
export type URLIfDeclared = typeof globalThis extends { URL: { prototype: infer U } } ? U : never;

/** The description of one model input or output. */
export interface NodeInfo {
  /** The name, the same text as the key it is listed under. */
  name: string;
  /** Its element-type code; 0 when the engine type has no code (bool, float16, string, a sequence, ...): `kindOf(node)` of onnx-cpu-session/tensor names it. */
  type: TensorDataType | 0;
  /** The declared dimensions: -1 for an open dimension, [] for a scalar or a non-tensor value. */
  shape: number[];
}

/** The inputs or outputs of a model, keyed by name. */
export type NodeInfoMap = Record<string, NodeInfo>;

/** One input of a run. */
export interface InputEntry {
  /**
   * The tensor's bytes, read in place from the view's first element on (never copied): a typed array
   * of the element type's kind, or a Uint8Array of raw bytes (any kind for bool, float16, ...). Under a
   * string input, an array of strings instead, copied into the engine's tensor when Run is called.
   */
  data: TypedArray | readonly string[];
  /** An element-type code, read as a 32-bit integer; outside 1..10, or undefined, the model's declared type stays in force. */
  type?: TensorDataType | number | undefined;
  /** The dimensions, each read as a 32-bit integer; without it (or undefined) the declared shape is used. */
  shape?: number[] | undefined;
}

/** The inputs of a run, keyed by model input name. */
export type RunInputs = Record<string, InputEntry>;

/**
 * The outputs of a run: one ArrayBuffer per model output holding the tensor's raw bytes; for a string
 * output its strings' UTF-8 bytes back to back (stringsOf), for a sequence of maps a float32 matrix
 * [maps, keys] (keysOf, mapsOf in onnx-cpu-session/tensor).
 */
export type RunOutputs = Record<string, ArrayBuffer>;

/** Called exactly once per run: (Error, undefined) on failure, (undefined, outputs) on success. */
export type RunCallback = (...result: [err: Error, outputs: undefined] | [err: undefined, outputs: RunOutputs]) => void;

/** An inference session over one ONNX model, run on the CPU. There is no explicit close: the garbage collector releases it. */
export declare class OrtSession {
  /**
   * Loads a model from a file path (a string or a file: URL) or from the model's bytes (any typed
   * array, a DataView or an ArrayBuffer; a view is honoured and not copied). Without a model, an
   * object whose runs fail. Throws a TypeError for any other value or a path with a NUL, and an
   * Error when the add-on refuses the model (external data outside its folder, names that are not
   * valid UTF-8) or the engine does, with the engine's message.
   */
  constructor(model?: string | URLIfDeclared | TypedArray | DataView | ArrayBuffer);
  /** A fresh object describing the model's inputs, keyed by name in ascending byte order. */
  GetInputsInfo(): NodeInfoMap;
  /** A fresh object describing the model's outputs, keyed by name in ascending byte order. */
  GetOutputsInfo(): NodeInfoMap;
  /**
   * Starts one inference on the runtime's work pool and returns at once. The callback receives the outputs,
   * or an Error: an input name the model lacks, an entry without typed-array data, or the engine's own message.
   * Throws a TypeError at once, before anything else, when the callback is not a function:
   * `The "callback" argument must be a function`. Throws at once too (the callback is then never called)
   * for a missing inputs object, a null entry under a model input's name, a non-number "type", a "shape"
   * that is not an Array of numbers.
   */
  Run(inputs: RunInputs, callback: RunCallback): void;
}

/** The add-on's release, "1.0.6". */
export declare const __release__: string;
