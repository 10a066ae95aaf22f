// Type declarations of onnx-cpu-session/tensor.
import type { OrtSession, RunInputs, RunOutputs } from '../index';
import { TensorDataType } from '../index';

/** The element-type codes. In TypeScript the values are inlined; JavaScript gets a frozen object. */
export { TensorDataType };

/** The typed array kind of each element-type code. */
export interface ArrayTypes {
  [TensorDataType.FLOAT]: Float32Array;
  [TensorDataType.DOUBLE]: Float64Array;
  [TensorDataType.INT32]: Int32Array;
  [TensorDataType.UINT32]: Uint32Array;
  [TensorDataType.INT16]: Int16Array;
  [TensorDataType.UINT16]: Uint16Array;
  [TensorDataType.INT8]: Int8Array;
  [TensorDataType.UINT8]: Uint8Array;
  [TensorDataType.INT64]: BigInt64Array;
  [TensorDataType.UINT64]: BigUint64Array;
}

/** A typed array of one of the ten element types. */
export type DecodedTensor = ArrayTypes[keyof ArrayTypes];

/** A constructor of one of the ten typed array kinds. */
export interface TypedArrayConstructor<T extends DecodedTensor = DecodedTensor> {
  new (buffer: ArrayBuffer): T;
  readonly BYTES_PER_ELEMENT: number;
  readonly name: string;
}

/** The typed-array constructor for a code. Throws a TypeError for 0 and for anything outside 1..10. */
export declare function arrayTypeFor<C extends TensorDataType>(code: C): TypedArrayConstructor<ArrayTypes[C]>;
export declare function arrayTypeFor(code: number): TypedArrayConstructor;

/** "float32", "float64", "int32", ... for the codes 1..10; undefined for anything else. */
export declare function typeName(code: number): string | undefined;

/**
 * A typed array of the code's element type over the whole buffer (a view, nothing copied).
 * Throws a TypeError for 0, an unknown code or a value that is not an ArrayBuffer, and a RangeError
 * when the byte length is not a multiple of the element size.
 */
export declare function toTypedArray<C extends TensorDataType>(buffer: ArrayBuffer, code: C): ArrayTypes[C];
export declare function toTypedArray(buffer: ArrayBuffer, code: number): DecodedTensor;

/** session.Run as a promise: resolves with the outputs, rejects with the run's Error (or with Run's own throw). */
export declare function runAsync(session: OrtSession, inputs: RunInputs): Promise<RunOutputs>;
