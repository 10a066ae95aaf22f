// The TypeScript check of an installed onnx-cpu-session: compiled in the user project with
// module and moduleResolution nodenext and strict against the package's own typings, then run.
// The typed calls must compile, the marked wrong ones must not; the run's values are compared
// with the expected probabilities (same environment settings as check.cjs).
import addon, { OrtSession, __release__, type NodeInfoMap, type RunOutputs } from 'onnx-cpu-session';

// The few Node.js globals used here, declared locally so the check needs no @types/node.
declare const process: { env: Record<string, string | undefined>; exitCode?: number; version: string };

const TOLERANCE = 1e-5;
const release: string = __release__;
const sameClass: typeof OrtSession = addon.OrtSession;

// Compiled, never called: the typings must refuse what the add-on refuses.
export function refused(): void {
  // @ts-expect-error the constructor takes a path or a typed array, not a number
  new OrtSession(42);
  // @ts-expect-error Run needs a callback
  session.Run({});
}

function fail(message: string): never {
  throw new Error(message);
}

const model = new URL('node_modules/onnx-cpu-session/models/classifier.onnx', import.meta.url).pathname;
const session = new sameClass(model);
const inputs: NodeInfoMap = session.GetInputsInfo();
if (inputs.features?.shape.join(',') !== '1,4') fail(`input features has shape ${inputs.features?.shape}`);
if (release !== process.env.DIST_EXPECT_VERSION) fail(`__release__ is ${release}`);

const features = Float32Array.from((process.env.DIST_INPUT ?? '').split(',').map(Number));
session.Run({ features: { data: features, shape: [1, 4] } }, (err, outputs) => {
  if (err) throw err;
  const all: RunOutputs = outputs;
  // @ts-expect-error an output is an ArrayBuffer, not a typed array
  const wrong: Float32Array = all.probabilities;
  void wrong;
  const actual = Array.from(new Float32Array(all.probabilities));
  const expected: number[] = JSON.parse(process.env.DIST_EXPECT_PROBABILITIES ?? '[]');
  if (actual.length !== 3) fail(`${actual.length} probabilities`);
  actual.forEach((value, i) => {
    if (!(Math.abs(value - (expected[i] ?? NaN)) <= TOLERANCE)) fail(`probability ${i}: ${value}, expected ${expected[i]}`);
  });
  console.log(`ts ${process.version}: ${JSON.stringify(actual)}`);
});
