// Compiled with `tsc --noEmit --strict --exactOptionalPropertyTypes`: what a typical program
// writes must type-check, and each misuse marked with @ts-expect-error must be rejected by the
// declarations.
import { OrtSession, __release__ } from 'onnx-cpu-session';
import type { InputEntry, NodeInfo, RunCallback, RunOutputs, TensorDataTypeCodes } from 'onnx-cpu-session';
import { TensorDataType, arrayTypeFor, keysOf, kindOf, mapsOf, runAsync, shapeOf, stringsOf, toTypedArray, typeName } from 'onnx-cpu-session/tensor';

const release: string = __release__;

const fromPath = new OrtSession('models/classifier.onnx');
const fromBytes = new OrtSession(new Uint8Array(16));
new OrtSession(new Float32Array(4));
new OrtSession(new URL('file:///models/classifier.onnx'));
new OrtSession(new ArrayBuffer(8));
new OrtSession(new DataView(new ArrayBuffer(8)));
new OrtSession();

const inputs: Record<string, NodeInfo> = fromPath.GetInputsInfo();
for (const [name, info] of Object.entries(fromBytes.GetOutputsInfo())) {
  const rank: number = info.shape.length;
  const code: TensorDataType | 0 = info.type;
  console.log(name, info.name, rank, code === 0 ? 'no code' : typeName(code));
}

const entry: InputEntry = { data: new Float32Array(4), type: TensorDataType.FLOAT, shape: [1, 4] };
const ints: InputEntry = { data: new BigInt64Array(3) };
const outOfRange: InputEntry = { data: new Uint8Array(3), type: 99 };
// Optional settings passed straight through: undefined counts as not given.
function entryFrom(data: Float32Array, options: { type?: TensorDataType; shape?: number[] }): InputEntry {
  return { data, type: options.type, shape: options.shape };
}
entryFrom(new Float32Array(4), {});

fromPath.Run({ features: entry, ids: ints, raw: outOfRange }, (err, outputs) => {
  if (err) {
    const message: string = err.message;
    console.error(message);
    // @ts-expect-error outputs is undefined when err is set
    outputs.probabilities;
    return;
  }
  const buffer: ArrayBuffer | undefined = outputs.probabilities;
  if (buffer) {
    const probabilities: Float32Array = toTypedArray(buffer, TensorDataType.FLOAT);
    const ids: BigInt64Array = toTypedArray(buffer, TensorDataType.INT64);
    const any = toTypedArray(buffer, inputs.features.type);
    const dims: number[] = shapeOf(buffer);
    console.log(probabilities[0], ids[0], any.length, dims.length);
  }
});

const callback: RunCallback = (err, outputs) => {
  if (err === undefined) {
    const all: RunOutputs = outputs;
    console.log(Object.keys(all));
  }
};
fromPath.Run({}, callback);

const ArrayType = arrayTypeFor(TensorDataType.UINT16);
const words: Uint16Array = new ArrayType(new ArrayBuffer(4));
const codes: TensorDataTypeCodes = TensorDataType;
const int64: 9 = TensorDataType.INT64;
// Without Float16Array in the lib compiled against, a float16 output decodes to its bits.
const half: Uint16Array = toTypedArray(new ArrayBuffer(4), 'float16');
console.log(codes, int64, half);

async function main(): Promise<number> {
  const outputs: RunOutputs = await runAsync(fromPath, { features: entry });
  return Object.keys(outputs).length + words.length + release.length;
}
void main();

// Misuse the declarations reject:
// @ts-expect-error a number is not a model
new OrtSession(42);
// @ts-expect-error a String object is not a path
new OrtSession(new String('models/classifier.onnx'));
// @ts-expect-error a callback is required
fromPath.Run({ features: entry });
// @ts-expect-error data must be a typed array, not a plain array
fromPath.Run({ features: { data: [1, 2, 3, 4] } }, callback);
// @ts-expect-error shape is an Array, a typed array is refused
fromPath.Run({ features: { data: new Float32Array(4), shape: new Int32Array([1, 4]) } }, callback);
// @ts-expect-error type is a number code, not a name
fromPath.Run({ features: { data: new Float32Array(4), type: 'float' } }, callback);
// @ts-expect-error outputs are ArrayBuffers, not typed arrays
fromPath.Run({}, (err: Error | undefined, outputs?: Record<string, Float32Array>) => console.log(err, outputs));
// @ts-expect-error the exports hold no other value than __release__ and OrtSession
import('onnx-cpu-session').then((m) => m.runAsync);
// @ts-expect-error the add-on's exports hold no TensorDataType value: it is onnx-cpu-session/tensor's
import('onnx-cpu-session').then((m) => m.TensorDataType);
// @ts-expect-error the codes are read-only
TensorDataType.FLOAT = 2;
// @ts-expect-error 11 is not a code
const eleven: TensorDataType = 11;
console.log(eleven);
// @ts-expect-error shapeOf gives numbers, not bigints
const bigDims: bigint[] = shapeOf(new ArrayBuffer(4));
// @ts-expect-error shapeOf takes the output's ArrayBuffer, not a view over it
shapeOf(new Float32Array(4));
console.log(bigDims);
// @ts-expect-error a node's type is a code, not a string
const wrongType: string = inputs.features.type;
console.log(wrongType);

// String inputs are arrays of strings; string and map outputs are read with their helpers.
const textEntry: InputEntry = { data: ['a', 'b'], shape: [2] };
const strings: string[] = stringsOf(new ArrayBuffer(0));
const columnKeys: Array<string | bigint> = keysOf(new ArrayBuffer(0));
const rows: Array<Map<string | bigint, number>> = mapsOf(new ArrayBuffer(0));
const typeWords: string | undefined = kindOf({ name: 'x', type: 0, shape: [] });
console.log(textEntry, strings, columnKeys, rows, typeWords);
// @ts-expect-error a string input takes strings, not numbers
const badText: InputEntry = { data: [1, 2] };
