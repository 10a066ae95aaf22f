// The package entry for import: the same add-on object that require() returns, its two members
// as named exports and the object itself as the default export.
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)('./index.js');

export const { __release__, OrtSession } = addon;
export default addon;
