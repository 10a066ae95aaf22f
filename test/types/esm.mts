// Compiled as an ES module: the named exports, the default export (the object require() returns)
// and the tensor helpers must type-check through the package's "import" condition.
import addon, { OrtSession, __release__ } from 'onnx-cpu-session';
import type { RunOutputs } from 'onnx-cpu-session';
import { TensorDataType, runAsync, shapeOf, toTypedArray } from 'onnx-cpu-session/tensor';

const session: OrtSession = new addon.OrtSession('models/classifier.onnx');
const sameClass: typeof OrtSession = addon.OrtSession;
const release: string = addon.__release__ + __release__;

async function main(): Promise<number> {
  const outputs: RunOutputs = await runAsync(session, { features: { data: new Float32Array(4), shape: [1, 4] } });
  const p: Float32Array = toTypedArray(outputs.probabilities, TensorDataType.FLOAT);
  const [steps = 0]: number[] = shapeOf(outputs.probabilities);
  return p.length + steps + release.length + sameClass.length;
}
void main();

// @ts-expect-error the default export holds only __release__ and OrtSession
console.log(addon.toTypedArray);
