'use strict';

// The stress scripts force collections and some fix V8's heap settings. relaunch() re-runs the
// script in a child Node.js with those flags (same arguments, same standard streams) and exits
// with the child's status; inside that child it returns at once.
function relaunch(file, flags = []) {
  const mark = `relaunched:${file}`;
  if (process.env.OCS_STRESS_RELAUNCHED === mark) return;
  const { spawnSync } = require('node:child_process');
  const r = spawnSync(process.execPath, ['--expose-gc', ...flags, ...process.execArgv, file, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, OCS_STRESS_RELAUNCHED: mark },
  });
  if (r.error) throw r.error;
  if (r.signal) {
    console.error(`${file}: ended by signal ${r.signal}`);
    process.exit(1);
  }
  process.exit(r.status);
}

module.exports = { relaunch };
