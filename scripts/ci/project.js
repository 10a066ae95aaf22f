'use strict';
// Writes an empty project's package.json for the CI stages that install the packed tarballs: it
// depends on the main tarball, and every platform package of the targets table is pinned to its
// tarball beside it through "overrides", so that npm never asks a registry for one.
//
//   node scripts/ci/project.js DIR DIST NAME [TARGET...]
// DIR: the project folder (made if missing); DIST: the folder of tarballs; NAME: the project's
// name; TARGET...: only these targets' packages (default: every target). Prints nothing.

const fs = require('node:fs');
const path = require('node:path');
const { load } = require('../source-build/targets.js');

const [dir, dist, name, ...only] = process.argv.slice(2);
if (!dir || !dist || !name) {
  console.error('usage: node scripts/ci/project.js DIR DIST NAME [TARGET...]');
  process.exit(2);
}
const { version } = require('../../package.json');
const { targets } = load();
for (const key of only) if (!targets[key]) throw new Error(`no target ${key} (${Object.keys(targets).join(', ')})`);
const tarball = (pkg) => path.resolve(dist, `${pkg}-${version}.tgz`);
const overrides = {};
for (const [key, t] of Object.entries(targets)) if (only.length === 0 || only.includes(key)) overrides[t.package] = `file:${tarball(t.package)}`;
const pkg = { name, version: '1.0.0', private: true, type: 'commonjs', dependencies: { 'onnx-cpu-session': `file:${tarball('onnx-cpu-session')}` }, overrides };
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify(pkg, null, 2)}\n`);
