// Type declarations of onnx-cpu-session/tensor.
import type {
  Float16ArrayIfDeclared,
  OrtSession,
  RunInputs,
  RunOutputs,
  TensorDataType as Code,
  TensorDataTypeCodes,
} from '../index';

/** The element-type codes, a frozen object: `TensorDataType.FLOAT` is 1, ... `TensorDataType.UINT64` is 10. */
export declare const TensorDataType: TensorDataTypeCodes;
/** One of the ten element-type codes, 1 to 10. */
export type TensorDataType = Code;
export type { TensorDataTypeCodes };

/** The typed array kind of each element-type code. */
export interface ArrayTypes {
  1: Float32Array;
  2: Float64Array;
  3: Int32Array;
  4: Uint32Array;
  5: Int16Array;
  6: Uint16Array;
  7: Int8Array;
  8: Uint8Array;
  9: BigInt64Array;
  10: BigUint64Array;
}

/**
 * What 'float16' decodes to: Float16Array where the compilation's lib declares it (the code is meant
 * for hosts that have one), otherwise Uint16Array, the elements' bits. At run time it is a
 * Float16Array on a host that has one and a Uint16Array elsewhere, whatever the lib says.
 */
export type Float16Decoded = [Float16ArrayIfDeclared] extends [never] ? Uint16Array : Float16ArrayIfDeclared;

/** A typed array of one of the ten element types. */
export type DecodedTensor = ArrayTypes[keyof ArrayTypes];

/** A constructor of one of the ten typed array kinds. */
export interface TypedArrayConstructor<T extends DecodedTensor = DecodedTensor> {
  new (buffer: ArrayBuffer): T;
  readonly BYTES_PER_ELEMENT: number;
  readonly name: string;
}

/**
 * The typed-array constructor for a code, or for 'float16' (a type without a code): Float16Array where
 * the host has one, else Uint16Array. Throws a TypeError for 0 and for anything outside 1..10.
 */
export declare function arrayTypeFor<C extends TensorDataType>(code: C): TypedArrayConstructor<ArrayTypes[C]>;
export declare function arrayTypeFor(code: 'float16'): { new (buffer: ArrayBuffer): Float16Decoded; readonly BYTES_PER_ELEMENT: number; readonly name: string };
export declare function arrayTypeFor(code: number): TypedArrayConstructor;

/** "float32", "float64", "int32", ... for the codes 1..10; undefined for anything else. */
export declare function typeName(code: number): string | undefined;

/**
 * A typed array of the code's element type over the whole buffer (a view, nothing copied).
 * Throws a TypeError for 0, an unknown code or a value that is not an ArrayBuffer, and a RangeError
 * when the byte length is not a multiple of the element size.
 */
export declare function toTypedArray<C extends TensorDataType>(buffer: ArrayBuffer, code: C): ArrayTypes[C];
/** A float16 output: typed Float16Array where the lib declares it, Uint16Array (the bits) where it does not. */
export declare function toTypedArray(buffer: ArrayBuffer, code: 'float16'): Float16Decoded;
export declare function toTypedArray(buffer: ArrayBuffer, code: number): DecodedTensor;

/**
 * The actual dimensions of an output as Run delivered it: a fresh array of numbers, [] for a scalar,
 * [0, 3] for an empty output. Throws a TypeError for any other value: a buffer the program made, a
 * copy of an output (structuredClone, postMessage), an output transferred away, or a buffer whose
 * shape property is not a list of non-negative integers.
 */
export declare function shapeOf(buffer: ArrayBuffer): number[];

/**
 * The strings of a string output, in order: a fresh array. Throws a TypeError for any other value (a
 * numeric output, a copy, an output transferred away).
 */
export declare function stringsOf(buffer: ArrayBuffer): string[];

/**
 * The keys of an output that was a sequence of maps (ZipMap), in the order of the matrix's columns (the
 * keys' sorted order): strings, or bigints for int64 keys. Throws a TypeError for any other value.
 */
export declare function keysOf(buffer: ArrayBuffer): Array<string | bigint>;

/** The rows of such an output as maps, key to value, one per row. Throws a TypeError for any other value. */
export declare function mapsOf(buffer: ArrayBuffer): Array<Map<string | bigint, number>>;

/**
 * A record of GetInputsInfo()/GetOutputsInfo() in words: "float", "double", "bool", "string", ... for a tensor,
 * "sequence of map(string, float)", ... for other values; undefined for anything else.
 */
export declare function kindOf(node: unknown): string | undefined;

/** session.Run as a promise: resolves with the outputs, rejects with the run's Error (or with Run's own throw). */
export declare function runAsync(session: OrtSession, inputs: RunInputs): Promise<RunOutputs>;
