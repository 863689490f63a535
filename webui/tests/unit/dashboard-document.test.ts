// What the dashboard's page refuses before asking the core: join codes that
// are not six digits, texts that are not an identity document, documents too
// large to import; and what it reads out of a document it accepts.
import { describe, expect, it } from 'vitest';
import { encode } from '../../src/rpc/cbor';
import { MAX_DOCUMENT_BYTES, documentFromText, identityOf, joinCode, toBase64 } from '../../src/dashboard/document';
import { sectionFor } from '../../src/dashboard/dashboard';

const uid = new Uint8Array(32).fill(7);
const pubkey = new Uint8Array(32).fill(9);
const doc = encode({ uid, name: 'Alice', signers: [{ pubkey }], hosts: [{ transports: ['sorv://10.0.0.1:4000'] }] });

describe('join codes', () => {
  it.each([
    ['123456', '123456'], [' 000000 ', '000000'], ['12345', null], ['1234567', null], ['12a456', null], ['', null],
    ['١٢٣٤٥٦', null],
  ])('%j reads as %j', (text, code) => expect(joinCode(text)).toBe(code));
});

describe('identity documents as text', () => {
  it('reads back what it wrote, with line breaks in between', () => {
    const text = toBase64(doc);
    const wrapped = `${text.slice(0, 20)}\n${text.slice(20)}\n`;
    expect(documentFromText(wrapped)).toEqual(doc);
    expect(identityOf(doc)).toEqual({ uid, name: 'Alice', pubkey, transports: ['sorv://10.0.0.1:4000'] });
  });

  it.each([
    ['not base64', 'not a document!'],
    ['base64 of text', btoa('not a document')],
    ['a map without a uid', toBase64(encode({ name: 'Alice' }))],
    ['a uid of 31 bytes', toBase64(encode({ uid: new Uint8Array(31), name: 'Alice' }))],
    ['too large', toBase64(new Uint8Array(MAX_DOCUMENT_BYTES + 1).fill(0xa0))],
    ['empty', '  '],
  ])('refuses %s', (_what, text) => expect(documentFromText(text)).toBeNull());
});

describe('app requests', () => {
  it.each([
    ['identity.contact', 'people'], ['identity.join', 'device'], ['identity.manage', 'device'], ['identity', 'requests'],
    ['something else', 'requests'],
  ])('%s opens %s', (kind, section) => expect(sectionFor(kind)).toBe(section));
});
