// Compiled with Float16Array in the lib, file by file (isolatedModules, verbatimModuleSyntax): a
// Float16Array is input data and model bytes, and a float16 output decodes to one.
import { OrtSession } from 'onnx-cpu-session';
import { TensorDataType, arrayTypeFor, toTypedArray } from 'onnx-cpu-session/tensor';

const session = new OrtSession(new Float16Array(8));
session.Run({ half: { data: new Float16Array(4), shape: [4] } }, (err, outputs) => {
  if (err) return;
  const half: Float16Array = toTypedArray(outputs.half_out, 'float16');
  const first: number = half[0];
  console.log(first, arrayTypeFor('float16').BYTES_PER_ELEMENT, TensorDataType.FLOAT);
});
const Half = arrayTypeFor('float16');
const made: Float16Array = new Half(new ArrayBuffer(8));
// @ts-expect-error where the lib declares Float16Array, a float16 output is one, not its bits
const bits: Uint16Array = toTypedArray(new ArrayBuffer(8), 'float16');
console.log(made, bits);
