// The page's message grammar: plain text, {name}, and plural or select
// arguments whose cases are messages again. The backend reads the same
// catalogues with its own formatter; both take the same grammar and give the
// same error texts, so a translator sees one error whichever side reports it.
//
// There is no escape: "{" always opens an argument. Inside a plural case (and
// anything nested in one) "#" is the plural's number; elsewhere it is text.
// Positions in errors count characters (code points) from 0.

export type Part =
  | string
  | { kind: 'arg'; name: string }
  | { kind: 'hash' }
  | { kind: 'plural' | 'select'; name: string; cases: Map<string, Part[]> };

export type Message = Part[];

export type Args = Record<string, unknown>;

export class MessageSyntaxError extends Error {}

// The Unicode White_Space property.
function isSpace(c: string | undefined): boolean {
  if (c === undefined) return false;
  const n = c.codePointAt(0)!;
  return (
    (n >= 0x09 && n <= 0x0d) ||
    n === 0x20 ||
    n === 0x85 ||
    n === 0xa0 ||
    n === 0x1680 ||
    (n >= 0x2000 && n <= 0x200a) ||
    n === 0x2028 ||
    n === 0x2029 ||
    n === 0x202f ||
    n === 0x205f ||
    n === 0x3000
  );
}

function isIdent(c: string | undefined): boolean {
  return c !== undefined && /^[A-Za-z0-9_]$/.test(c);
}

class Parser {
  readonly #s: string[];
  #at = 0;

  constructor(text: string) {
    this.#s = Array.from(text);
  }

  message(): Message {
    const parts = this.#body(false);
    if (this.#at < this.#s.length) this.#fail("unexpected '}'", this.#at);
    return parts;
  }

  #fail(what: string, pos?: number): never {
    throw new MessageSyntaxError(pos === undefined ? what : `${what} at ${pos}`);
  }

  #is(c: string): boolean {
    return this.#s[this.#at] === c;
  }

  #skipSpace(): void {
    while (isSpace(this.#s[this.#at])) this.#at++;
  }

  #identifier(): string {
    const start = this.#at;
    while (isIdent(this.#s[this.#at])) this.#at++;
    return this.#s.slice(start, this.#at).join('');
  }

  // Stops before a "}" or at the end; the caller decides what either means.
  #body(inPlural: boolean): Message {
    const parts: Message = [];
    let literal = '';
    const flush = () => {
      if (literal) parts.push(literal);
      literal = '';
    };
    while (this.#at < this.#s.length) {
      const c = this.#s[this.#at];
      if (c === '}') break;
      if (c === '{') {
        flush();
        this.#at++;
        parts.push(this.#placeholder(inPlural));
        continue;
      }
      if (c === '#' && inPlural) {
        flush();
        this.#at++;
        parts.push({ kind: 'hash' });
        continue;
      }
      literal += c;
      this.#at++;
    }
    flush();
    return parts;
  }

  #placeholder(inPlural: boolean): Part {
    this.#skipSpace();
    const name = this.#identifier();
    if (!name) this.#fail('expected an argument name', this.#at);
    this.#skipSpace();
    if (this.#is('}')) {
      this.#at++;
      return { kind: 'arg', name };
    }
    if (!this.#is(',')) this.#fail("expected ','", this.#at);
    this.#at++;
    this.#skipSpace();
    const type = this.#identifier();
    if (type !== 'plural' && type !== 'select') this.#fail(`unknown argument type '${type}' (only plural, select)`);
    this.#skipSpace();
    if (!this.#is(',')) this.#fail("expected ','", this.#at);
    this.#at++;

    const shown = `{${name}, ${type}, …}`;
    const cases = new Map<string, Part[]>();
    for (;;) {
      this.#skipSpace();
      if (this.#at >= this.#s.length) this.#fail(`unclosed ${shown}`);
      if (this.#is('}')) {
        this.#at++;
        if (!cases.has('other')) this.#fail(`${shown} needs an 'other' case`);
        return { kind: type, name, cases };
      }
      let selector: string;
      if (this.#is('=')) {
        this.#at++;
        const digits = this.#identifier();
        if (!/^[0-9]+$/.test(digits)) this.#fail("expected digits after '='", this.#at);
        selector = '=' + digits;
      } else {
        selector = this.#identifier();
        if (!selector) this.#fail('expected a selector', this.#at);
      }
      if (cases.has(selector)) this.#fail(`duplicate selector '${selector}'`);
      this.#skipSpace();
      if (!this.#is('{')) this.#fail("expected '{'", this.#at);
      this.#at++;
      const sub = this.#body(inPlural || type === 'plural');
      if (!this.#is('}')) this.#fail("expected '}'", this.#at);
      this.#at++;
      cases.set(selector, sub);
    }
  }
}

/** Parses a message; throws MessageSyntaxError with the grammar's error text. */
export function parseMessage(text: string): Message {
  return new Parser(text).message();
}

/** Picks the plural category of a number in one language. */
export type PluralRule = (n: number) => string;

/**
 * A number as the catalogues' formatter writes it, the backend's too: the
 * shortest digits that read back as the same value, never in exponent form
 * ("1000000000000000000000" for 1e21, "0.0000001" for 1e-7), "-0" for
 * negative zero, "NaN", "inf" and "-inf".
 */
export function renderNumber(n: number): string {
  if (Number.isNaN(n)) return 'NaN';
  if (n === Infinity) return 'inf';
  if (n === -Infinity) return '-inf';
  if (Object.is(n, -0)) return '-0';
  const text = String(n);
  const exp = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!exp) return text;
  const [, sign, first, rest = '', power] = exp;
  const digits = first + rest;
  const e = Number(power);
  if (e >= 0) return sign + digits + '0'.repeat(Math.max(0, e + 1 - digits.length));
  return sign + '0.' + '0'.repeat(-e - 1) + digits;
}

/** A value shown in the text: a number rendered as one, anything else as it is. */
function shown(value: unknown): string {
  return typeof value === 'number' ? renderNumber(value) : String(value);
}

// A number argument as it is (not-a-number too, shown as "NaN"); a text
// read as a number, 0 when it is none; 0 when missing.
function pluralNumber(value: unknown): number {
  if (typeof value === 'number') return value;
  const n = value === undefined || value === null ? NaN : Number(value);
  return Number.isNaN(n) ? 0 : n;
}

function formatParts(parts: Message, args: Args, plural: PluralRule, hash: number | undefined, out: string[]): void {
  for (const part of parts) {
    if (typeof part === 'string') {
      out.push(part);
    } else if (part.kind === 'hash') {
      out.push(hash === undefined ? '#' : renderNumber(hash));
    } else if (part.kind === 'arg') {
      out.push(Object.prototype.hasOwnProperty.call(args, part.name) ? shown(args[part.name]) : `{${part.name}}`);
    } else if (part.kind === 'plural') {
      const n = pluralNumber(args[part.name]);
      const chosen = part.cases.get('=' + renderNumber(n)) ?? part.cases.get(plural(n)) ?? part.cases.get('other')!;
      formatParts(chosen, args, plural, n, out);
    } else {
      const has = Object.prototype.hasOwnProperty.call(args, part.name) && args[part.name] !== undefined;
      const value = has ? shown(args[part.name]) : '';
      formatParts(part.cases.get(value) ?? part.cases.get('other')!, args, plural, hash, out);
    }
  }
}

/** Fills a parsed message with `args`; plural categories come from `plural`. */
export function formatMessage(message: Message, args: Args, plural: PluralRule): string {
  const out: string[] = [];
  formatParts(message, args, plural, undefined, out);
  return out.join('');
}

const PSEUDO: Record<string, string> = {
  a: 'á', b: 'ƀ', c: 'ç', d: 'ð', e: 'é', f: 'ƒ', g: 'ĝ', h: 'ĥ', i: 'î', j: 'ĵ', k: 'ķ', l: 'ļ', m: 'ɱ',
  n: 'ñ', o: 'ö', p: 'þ', r: 'ŕ', s: 'š', t: 'ţ', u: 'û', w: 'ŵ', y: 'ý', z: 'ž',
  A: 'Å', C: 'Ç', E: 'É', I: 'Î', N: 'Ñ', O: 'Ö', S: 'Š', U: 'Û', Y: 'Ý',
};

/** The pseudo-language's letters in place of the plain ones. */
export function pseudoText(text: string): string {
  let out = '';
  for (const c of text) out += PSEUDO[c] ?? c;
  return out;
}

/** The pseudo-language's brackets and tildes, about a third longer than the text. */
export function pseudoWrap(text: string): string {
  return '[' + text + '~'.repeat(Math.ceil(0.35 * text.length)) + ']';
}

/** The same message with every text part, cases included, in pseudo letters. */
export function pseudoMessage(message: Message): Message {
  return message.map((part): Part => {
    if (typeof part === 'string') return pseudoText(part);
    if (part.kind === 'plural' || part.kind === 'select') {
      return { ...part, cases: new Map([...part.cases].map(([k, v]) => [k, pseudoMessage(v)])) };
    }
    return part;
  });
}
