'use strict';
// Compares two builds of the release tarballs, member by member: the same tarball names, and in
// each tarball the same members with the same headers (mode, owner, time) and the same bytes.
// Where a member's bytes differ it says where: the first differing offsets, and for an ELF, PE or
// Mach-O file the section (or header, load command, signature) each one falls in.
//
//   node scripts/release/compare-builds.js DIR_A DIR_B
// Prints one line per tarball ("same" or what differs); exits 1 when anything differs.

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

// How many differing regions of one member are named before the rest are only counted.
const REGIONS_SHOWN = 8;

// The members of a tar archive (ustar with pax extended headers, as npm writes it): path, the
// header fields that matter for identity, and the data.
function readTar(buffer) {
  const members = [];
  let pax = {};
  for (let at = 0; at + 512 <= buffer.length; ) {
    const header = buffer.subarray(at, at + 512);
    if (header.every((b) => b === 0)) break;
    const text = (start, length) => header.toString('latin1', start, start + length).replace(/\0.*$/s, '');
    const octal = (start, length) => parseInt(text(start, length).trim() || '0', 8);
    const size = octal(124, 12);
    const type = text(156, 1) || '0';
    const data = buffer.subarray(at + 512, at + 512 + size);
    at += 512 + Math.ceil(size / 512) * 512;
    if (type === 'x') {
      pax = Object.fromEntries(
        data.toString('utf8').split('\n').filter(Boolean).map((line) => {
          const record = line.slice(line.indexOf(' ') + 1);
          return [record.slice(0, record.indexOf('=')), record.slice(record.indexOf('=') + 1)];
        }),
      );
      continue;
    }
    const prefix = text(345, 155);
    const name = pax.path || (prefix ? `${prefix}/${text(0, 100)}` : text(0, 100));
    const fields = {
      type,
      mode: (octal(100, 8) & 0o7777).toString(8).padStart(4, '0'),
      uid: octal(108, 8),
      gid: octal(116, 8),
      mtime: pax.mtime || String(octal(136, 12)),
      uname: text(265, 32),
      gname: text(297, 32),
    };
    members.push({ name, fields, data });
    pax = {};
  }
  return members;
}

// The regions of a binary file: [start, end, name], from its headers. Empty for another file.
function regions(bytes) {
  try {
    if (bytes.length > 64 && bytes.readUInt32BE(0) === 0x7f454c46 && bytes[4] === 2) return elfRegions(bytes);
    if (bytes.length > 64 && bytes.toString('latin1', 0, 2) === 'MZ') return peRegions(bytes);
    if (bytes.length > 32 && bytes.readUInt32LE(0) === 0xfeedfacf) return machoRegions(bytes);
  } catch {
    // A truncated or odd header: offsets only.
  }
  return [];
}

function elfRegions(b) {
  const shoff = Number(b.readBigUInt64LE(0x28));
  const [entsize, count, names] = [b.readUInt16LE(0x3a), b.readUInt16LE(0x3c), b.readUInt16LE(0x3e)];
  const list = [[0, b.readUInt16LE(0x34), 'ELF header'], [shoff, shoff + entsize * count, 'section headers']];
  const section = (i) => b.subarray(shoff + i * entsize, shoff + (i + 1) * entsize);
  const strtab = Number(section(names).readBigUInt64LE(0x18));
  for (let i = 1; i < count; i++) {
    const s = section(i);
    if (s.readUInt32LE(4) === 8) continue; // SHT_NOBITS: nothing in the file
    const start = Number(s.readBigUInt64LE(0x18));
    const name = b.toString('latin1', strtab + s.readUInt32LE(0), b.indexOf(0, strtab + s.readUInt32LE(0)));
    list.push([start, start + Number(s.readBigUInt64LE(0x20)), `section ${name}`]);
  }
  return list;
}

function peRegions(b) {
  const pe = b.readUInt32LE(0x3c);
  const optional = pe + 24;
  const count = b.readUInt16LE(pe + 6);
  const table = optional + b.readUInt16LE(pe + 20);
  const list = [
    [0, pe, 'DOS header'],
    [pe + 8, pe + 12, 'COFF header TimeDateStamp'],
    [pe, optional, 'COFF header'],
    [optional + 64, optional + 68, 'optional header CheckSum'],
    [optional, table, 'optional header'],
    [table, table + 40 * count, 'section table'],
  ];
  for (let i = 0; i < count; i++) {
    const s = table + 40 * i;
    const start = b.readUInt32LE(s + 20);
    list.push([start, start + b.readUInt32LE(s + 16), `section ${b.toString('latin1', s, s + 8).replace(/\0+$/, '')}`]);
  }
  return list;
}

function machoRegions(b) {
  const ncmds = b.readUInt32LE(16);
  const list = [[0, 32, 'Mach-O header']];
  const cstring = (at) => b.toString('latin1', at, at + 16).replace(/\0.*$/s, '');
  let at = 32;
  for (let i = 0; i < ncmds; i++) {
    const [cmd, size] = [b.readUInt32LE(at), b.readUInt32LE(at + 4)];
    list.push([at, at + size, `load command ${i} (0x${cmd.toString(16)})`]);
    if (cmd === 0x19) {
      const nsects = b.readUInt32LE(at + 64);
      for (let j = 0; j < nsects; j++) {
        const s = at + 72 + 80 * j;
        const start = b.readUInt32LE(s + 48);
        if (start) list.push([start, start + Number(b.readBigUInt64LE(s + 40)), `section ${cstring(s + 16)},${cstring(s)}`]);
      }
      const fileoff = Number(b.readBigUInt64LE(at + 40));
      list.push([fileoff, fileoff + Number(b.readBigUInt64LE(at + 48)), `segment ${cstring(at + 8)}`]);
    } else if (cmd === 0x1d) {
      list.push([b.readUInt32LE(at + 8), b.readUInt32LE(at + 8) + b.readUInt32LE(at + 12), 'code signature']);
    } else if (cmd === 0x02) {
      list.push([b.readUInt32LE(at + 8), b.readUInt32LE(at + 8) + 16 * b.readUInt32LE(at + 12), 'symbol table']);
      list.push([b.readUInt32LE(at + 16), b.readUInt32LE(at + 16) + b.readUInt32LE(at + 20), 'string table']);
    }
    at += size;
  }
  return list;
}

// Where two versions of one member differ: runs of differing bytes, each named by the narrowest
// region of the first version that holds it.
function whereDiffers(a, b) {
  const named = regions(a).filter(([start, end]) => end > start);
  const place = (offset) => {
    const holding = named.filter(([start, end]) => offset >= start && offset < end);
    holding.sort((x, y) => x[1] - x[0] - (y[1] - y[0]));
    return holding.length ? holding[0][2] : null;
  };
  const runs = [];
  const common = Math.min(a.length, b.length);
  let bytes = 0;
  for (let i = 0; i < common; i++) {
    if (a[i] === b[i]) continue;
    bytes++;
    const last = runs[runs.length - 1];
    if (last && i - last.end <= 16) last.end = i + 1;
    else runs.push({ start: i, end: i + 1 });
  }
  const lines = runs.slice(0, REGIONS_SHOWN).map(({ start, end }) => {
    const name = place(start);
    return `offset 0x${start.toString(16)} (${end - start} bytes${name ? `, in ${name}` : ''})`;
  });
  if (runs.length > REGIONS_SHOWN) lines.push(`and ${runs.length - REGIONS_SHOWN} more runs`);
  if (a.length !== b.length) lines.push(`sizes ${a.length} and ${b.length}`);
  return { bytes, lines };
}

function compareTarball(name, fileA, fileB) {
  const a = fs.readFileSync(fileA);
  const b = fs.readFileSync(fileB);
  if (a.equals(b)) return [];
  const problems = [];
  let tarA;
  let tarB;
  try {
    [tarA, tarB] = [readTar(zlib.gunzipSync(a)), readTar(zlib.gunzipSync(b))];
  } catch (err) {
    return [`${name}: differs, and cannot be read as a gzipped tarball (${err.message})`];
  }
  const byName = (list) => new Map(list.map((m) => [m.name, m]));
  const [mapA, mapB] = [byName(tarA), byName(tarB)];
  for (const member of tarA) if (!mapB.has(member.name)) problems.push(`${name}: ${member.name} is only in the first build`);
  for (const member of tarB) if (!mapA.has(member.name)) problems.push(`${name}: ${member.name} is only in the second build`);
  const order = (list) => list.map((m) => m.name).filter((n) => mapA.has(n) && mapB.has(n)).join('\n');
  if (order(tarA) !== order(tarB)) problems.push(`${name}: the members are in another order`);
  for (const member of tarA) {
    const other = mapB.get(member.name);
    if (!other) continue;
    for (const [field, value] of Object.entries(member.fields)) {
      if (other.fields[field] !== value) problems.push(`${name}: ${member.name}: header ${field} ${value} and ${other.fields[field]}`);
    }
    if (!member.data.equals(other.data)) {
      const { bytes, lines } = whereDiffers(member.data, other.data);
      problems.push(`${name}: ${member.name}: ${bytes} bytes differ: ${lines.join('; ')}`);
    }
  }
  // Same members, headers and bytes: the archive or its compression differs.
  if (problems.length === 0) problems.push(`${name}: the members are the same, the tarball's bytes are not (gzip or tar framing)`);
  return problems;
}

function compareBuilds(dirA, dirB) {
  const list = (dir) => fs.readdirSync(dir).filter((f) => f.endsWith('.tgz')).sort();
  const [namesA, namesB] = [list(dirA), list(dirB)];
  const problems = [];
  const same = [];
  for (const name of namesA.filter((n) => !namesB.includes(n))) problems.push(`${name}: only in ${dirA}`);
  for (const name of namesB.filter((n) => !namesA.includes(n))) problems.push(`${name}: only in ${dirB}`);
  if (namesA.length === 0) problems.push(`no tarball in ${dirA}`);
  for (const name of namesA.filter((n) => namesB.includes(n))) {
    const found = compareTarball(name, path.join(dirA, name), path.join(dirB, name));
    if (found.length) problems.push(...found);
    else same.push(name);
  }
  return { same, problems };
}

module.exports = { compareBuilds, readTar, whereDiffers };

if (require.main === module) {
  const [dirA, dirB, ...rest] = process.argv.slice(2);
  if (!dirA || !dirB || rest.length) {
    console.error('usage: compare-builds.js DIR_A DIR_B');
    process.exit(2);
  }
  const { same, problems } = compareBuilds(dirA, dirB);
  for (const name of same) console.log(`compare-builds: ${name}: same`);
  for (const text of problems) console.error(`compare-builds: ${text}`);
  if (problems.length) process.exit(1);
}
