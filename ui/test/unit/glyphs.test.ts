// Every character the page draws is in the bundle's own fonts (Archivo and Martian Mono), as their
// style sheet serves them, or is one of the few the page draws as an icon: the window's system may
// have no font for the others, and draws them as empty boxes (Debian's fonts have no ⓘ, for one).
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { DRAWN_CHARACTERS } from '../../src/kit/DrawnText';

const UI = join(__dirname, '..', '..');

/** UIntBase128 of WOFF2: the value and the offset after it. */
function base128(b: Buffer, at: number): [number, number] {
  let v = 0;
  for (let i = 0; i < 5; i++) {
    const byte = b[at + i];
    v = v * 128 + (byte & 0x7f);
    if (!(byte & 0x80)) return [v, at + i + 1];
  }
  throw new Error('bad UIntBase128');
}

/** The code points a WOFF2 font maps to a glyph, from its cmap (formats 4 and 12). */
function woff2Cmap(file: Buffer): Set<number> {
  if (file.toString('latin1', 0, 4) !== 'wOF2') throw new Error('not WOFF2');
  const numTables = file.readUInt16BE(12);
  const compressed = file.readUInt32BE(20);
  const KNOWN = ['cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca', 'prep', 'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE', 'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt', 'avar', 'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar', 'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx', 'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat', 'Gloc', 'Feat', 'Sill'];
  let at = 48;
  let offset = 0;
  let cmap: [number, number] | null = null;
  for (let i = 0; i < numTables; i++) {
    const flags = file[at++];
    let tag = KNOWN[flags & 0x3f];
    if ((flags & 0x3f) === 63) (tag = file.toString('latin1', at, at + 4)), (at += 4);
    let length;
    [length, at] = base128(file, at);
    const version = flags >> 6;
    const transformed = tag === 'glyf' || tag === 'loca' ? version === 0 : version !== 0;
    if (transformed) [length, at] = base128(file, at);
    if (tag === 'cmap') cmap = [offset, length];
    offset += length;
  }
  if (!cmap) throw new Error('no cmap');
  const data = brotliDecompressSync(file.subarray(at, at + compressed));
  const t = data.subarray(cmap[0], cmap[0] + cmap[1]);
  const out = new Set<number>();
  for (let i = 0; i < t.readUInt16BE(2); i++) {
    const platform = t.readUInt16BE(4 + i * 8);
    const encoding = t.readUInt16BE(6 + i * 8);
    if (!(platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10)))) continue;
    const s = t.subarray(t.readUInt32BE(8 + i * 8));
    const format = s.readUInt16BE(0);
    if (format === 4) {
      const segs = s.readUInt16BE(6) / 2;
      const ends = 14;
      const starts = ends + segs * 2 + 2;
      const deltas = starts + segs * 2;
      const ranges = deltas + segs * 2;
      for (let g = 0; g < segs; g++) {
        const end = s.readUInt16BE(ends + g * 2);
        const start = s.readUInt16BE(starts + g * 2);
        const delta = s.readUInt16BE(deltas + g * 2);
        const range = s.readUInt16BE(ranges + g * 2);
        for (let c = start; c <= end && c !== 0xffff; c++) {
          const glyph = range === 0 ? (c + delta) & 0xffff : s.readUInt16BE(ranges + g * 2 + range + (c - start) * 2);
          if (glyph !== 0) out.add(c);
        }
      }
    } else if (format === 12) {
      for (let g = 0; g < s.readUInt32BE(12); g++) {
        const [start, end, glyph] = [0, 4, 8].map((k) => s.readUInt32BE(16 + g * 12 + k));
        for (let c = start; c <= end; c++) if (glyph + (c - start) !== 0) out.add(c);
      }
    }
  }
  return out;
}

/** "U+0000-00FF, U+0131" as code points. */
function unicodeRange(text: string): Set<number> {
  const out = new Set<number>();
  for (const part of text.split(',')) {
    const m = /U\+([0-9A-F]+)(?:-([0-9A-F]+))?/i.exec(part.trim());
    if (!m) throw new Error(`unicode-range ${part}`);
    for (let c = parseInt(m[1], 16); c <= parseInt(m[2] ?? m[1], 16); c++) out.add(c);
  }
  return out;
}

/** Each family of the style sheet's font faces: the code points its files draw in their ranges. */
function fontFamilies(): Map<string, Set<number>> {
  const css = readFileSync(join(UI, 'src', 'styles.css'), 'utf8');
  const families = new Map<string, Set<number>>();
  for (const [, face] of css.matchAll(/@font-face\s*{([^}]*)}/g)) {
    const family = /font-family:\s*'([^']+)'/.exec(face)![1];
    const file = /url\('\/fonts\/([^']+)'\)/.exec(face)![1];
    const range = unicodeRange(/unicode-range:\s*([^;]+);/.exec(face)![1]);
    const drawn = families.get(family) ?? new Set<number>();
    for (const c of woff2Cmap(readFileSync(join(UI, 'public', 'fonts', file)))) if (range.has(c)) drawn.add(c);
    families.set(family, drawn);
  }
  return families;
}

/** Every character of the bundle's texts (string literals, template parts, JSX text) with where it is. */
function bundleTexts(): Map<string, string[]> {
  const found = new Map<string, string[]>();
  const walk = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(dir, e.name)) : /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [join(dir, e.name)] : []));
  for (const file of walk(join(UI, 'src'))) {
    const src = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true, file.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
    const visit = (n: ts.Node) => {
      if (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n) || ts.isTemplateLiteralToken(n) || ts.isJsxText(n)) {
        const where = `${relative(join(UI, 'src'), file)}:${src.getLineAndCharacterOfPosition(n.getStart()).line + 1}`;
        for (const ch of new Set(n.text)) {
          const list = found.get(ch);
          if (list) list.push(where);
          else found.set(ch, [where]);
        }
      }
      ts.forEachChild(n, visit);
    };
    visit(src);
  }
  return found;
}

describe('characters and fonts', () => {
  it('reads the fonts: Archivo and Martian Mono draw Latin text, arrows up and down, and not ⓘ', () => {
    const families = fontFamilies();
    expect([...families.keys()]).toEqual(['Archivo', 'Martian Mono']);
    for (const drawn of families.values()) {
      for (const ch of 'Aaé·…–×“”↑↓') expect(drawn.has(ch.codePointAt(0)!), ch).toBe(true);
      for (const ch of 'ⓘ⌫←✓') expect(drawn.has(ch.codePointAt(0)!), ch).toBe(false);
    }
  });

  it('every character the page draws is in both fonts, or drawn as an icon', () => {
    const [archivo, mono] = fontFamilies().values();
    const drawn = (c: number) => (archivo.has(c) && mono.has(c)) || c < 0x20 || Object.hasOwn(DRAWN_CHARACTERS, String.fromCodePoint(c));
    const missing = [...bundleTexts()].filter(([ch]) => !drawn(ch.codePointAt(0)!)).map(([ch, where]) => `${ch} U+${ch.codePointAt(0)!.toString(16).toUpperCase()} ${[...new Set(where)].join(' ')}`);
    expect(missing).toEqual([]);
  });
});
