'use strict';

// What a model may name as its tensors' external data. The engine reads an external-data location
// as written, so a hostile model could read any file (an absolute location, or one that climbs out
// of its folder with "..") or the process's own memory (the engine's in-memory marker), and a model
// given as bytes would read relative to the working folder. Each place the engine takes external
// data from is shown honoured first (a file in the model's folder is read), then refused for each
// hostile location, from a path and from bytes.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const onnx = require('./fixtures/onnx-writer');
const { addon, run } = require('./support');

const { OrtSession } = addon;
const { ElemType: T } = onnx;
const PAYLOAD = Buffer.from('external bytes!!'); // 16 bytes, read as uint8 [16]
const N = PAYLOAD.length;

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ocs-external-'));
process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
fs.mkdirSync(path.join(folder, 'sub'));
fs.writeFileSync(path.join(folder, 'weights.bin'), PAYLOAD);
fs.writeFileSync(path.join(folder, 'sub', 'weights.bin'), PAYLOAD);

const external = (location) => onnx.tensorProto({ name: 'w', elemType: T.UINT8, dims: [N], external: { location, length: N } });
const out = [onnx.tensorValueInfo('out', T.UINT8, [N])];
const constant = (location) => onnx.node('Constant', [], ['out'], { value: onnx.attr.tensor(external(location)) });

// Every place the engine resolves external data from, as a model whose output is that tensor.
const PLACES = {
  'a graph initializer': (location) => onnx.model({
    graph: onnx.graph({ nodes: [onnx.node('Identity', ['w'], ['out'])], initializers: [external(location)], outputs: out }),
  }),
  'the values of a sparse initializer': (location) => onnx.model({
    graph: onnx.graph({
      nodes: [onnx.node('Identity', ['w'], ['out'])],
      sparseInitializers: [onnx.sparseTensor({
        values: external(location),
        indices: onnx.tensorProto({ name: 'i', elemType: T.INT64, dims: [N], int64Data: [...Array(N).keys()] }),
        dims: [N],
      })],
      outputs: out,
    }),
  }),
  'a tensor attribute (Constant)': (location) => onnx.model({ graph: onnx.graph({ nodes: [constant(location)], outputs: out }) }),
  'a subgraph of If': (location) => {
    const branch = onnx.graph({ name: 'branch', nodes: [constant(location)], outputs: out });
    return onnx.model({
      graph: onnx.graph({
        nodes: [onnx.node('If', ['c'], ['out'], { then_branch: onnx.attr.graph(branch), else_branch: onnx.attr.graph(branch) })],
        initializers: [onnx.tensor('c', T.BOOL, [], Buffer.from([1]))],
        outputs: out,
      }),
    });
  },
  'a function the model defines': (location) => onnx.model({
    imports: { local: 1 },
    functions: [onnx.functionProto({ name: 'F', domain: 'local', outputs: ['out'], nodes: [constant(location)] })],
    graph: onnx.graph({ nodes: [onnx.node('F', [], ['out'], {}, { domain: 'local' })], outputs: out }),
  }),
};

function write(name, bytes) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, bytes);
  return file;
}

const OUTSIDE = /which is not a file in the model's folder: external data must be named by a relative path inside that folder/;
const MARKER = /the engine's marker for memory it has already loaded: from a model file it would read the process's own memory/;
const BYTES = /an external file, which a model given as bytes has no folder to find in: load the model from its path instead/;
const HOSTILE = [
  ['/etc/passwd', OUTSIDE],
  ['../../../../../../etc/passwd', OUTSIDE],
  ['sub/../../weights.bin', OUTSIDE],
  ['*/_ORT_MEM_ADDR_/*', MARKER],
  ['', OUTSIDE],
];
if (process.platform === 'win32') {
  HOSTILE.push(['C:\\Windows\\win.ini', OUTSIDE], ['..\\weights.bin', OUTSIDE], ['\\\\127.0.0.1\\c$\\x', OUTSIDE], ['D:weights.bin', OUTSIDE]);
}

let count = 0;
for (const [place, build] of Object.entries(PLACES)) {
  test(`external data of ${place}: a file in the model's folder is read, every other location is refused`, async () => {
    for (const location of ['weights.bin', 'sub/weights.bin']) {
      const session = new OrtSession(write(`ok-${count++}.onnx`, build(location)));
      const { err, outputs } = await run(session, {});
      assert.equal(err, undefined, `${location}: ${err && err.message}`);
      assert.deepEqual(Buffer.from(outputs.out), PAYLOAD, location);
    }
    for (const [location, why] of HOSTILE) {
      const file = write(`hostile-${count++}.onnx`, build(location));
      const named = `tensor "w" keeps its data in "${location}"`;
      assert.throws(() => new OrtSession(file), (e) => {
        assert.equal(Object.getPrototypeOf(e), Error.prototype);
        assert.ok(e.message.startsWith(`model "${file}" refused: ${named}`), e.message);
        assert.match(e.message, why);
        return true;
      }, location);
      assert.throws(() => new OrtSession(build(location)), (e) => {
        assert.ok(e.message.startsWith(`model bytes refused: ${named}`), e.message);
        assert.match(e.message, why === MARKER ? MARKER : BYTES);
        return true;
      }, location);
    }
    // From bytes, even a location inside the folder would be read against the working folder.
    assert.throws(() => new OrtSession(build('weights.bin')), BYTES);
  });
}

test('the check reads the structure, not the payloads: a model with large inline weights loads as before', async () => {
  const weights = Buffer.alloc(8 << 20, 7);
  const bytes = onnx.model({
    graph: onnx.graph({
      nodes: [onnx.node('Identity', ['w'], ['out'])],
      initializers: [onnx.tensor('w', T.UINT8, [weights.length], weights)],
      outputs: [onnx.tensorValueInfo('out', T.UINT8, [weights.length])],
    }),
  });
  const { err, outputs } = await run(new OrtSession(write('inline.onnx', bytes)), {});
  assert.equal(err, undefined);
  assert.equal(outputs.out.byteLength, weights.length);
});

test('models nested deeper than the engine reads are refused, not walked on a deep stack', () => {
  const leaf = onnx.graph({ name: 'leaf', nodes: [onnx.node('Identity', ['c'], ['out'])], outputs: out });
  let g = leaf;
  for (let depth = 0; depth < 40; depth++) {
    g = onnx.graph({ name: `g${depth}`, nodes: [onnx.node('If', ['c'], ['out'], { then_branch: onnx.attr.graph(g), else_branch: onnx.attr.graph(leaf) })], outputs: out });
  }
  const bytes = onnx.model({ graph: g });
  assert.throws(() => new OrtSession(bytes), /model bytes refused: the model nests its messages \(graphs within graphs\) more than 100 deep/);
});
