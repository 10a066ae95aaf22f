// Type declarations for `import` of onnx-cpu-session: the named exports and types of index.d.ts,
// and the default export, which is the object require() returns.
import { OrtSession, __release__ } from './index.js';

export * from './index.js';

declare const addon: { __release__: typeof __release__; OrtSession: typeof OrtSession };
export default addon;
