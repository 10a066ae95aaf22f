'use strict';
// The main package's package.json as users get it: the repository's, without what only a clone
// uses. No script at all (npm's prepare builds a clone; test, bench and the rest are development
// tools), so no manager has a script to run, ask about or warn of, and no devDependencies.
//
//   node scripts/release/user-manifest.js DIR     rewrites DIR/package.json (pack-all.sh's copy)

const fs = require('node:fs');
const path = require('node:path');

const CLONE_ONLY = ['scripts', 'devDependencies'];

function userManifest(pkg) {
  const out = { ...pkg };
  for (const key of CLONE_ONLY) delete out[key];
  return out;
}

const format = (pkg) => `${JSON.stringify(pkg, null, 2)}\n`;

module.exports = { CLONE_ONLY, userManifest, format };

if (require.main === module) {
  const [dir] = process.argv.slice(2);
  if (!dir) {
    console.error('usage: user-manifest.js DIR');
    process.exit(2);
  }
  const file = path.join(dir, 'package.json');
  fs.writeFileSync(file, format(userManifest(JSON.parse(fs.readFileSync(file, 'utf8')))));
}
