// The one formatter of byte counts every screen uses. Units are powers of
// 1,024 although written "kB", "MB" and "GB"; the unit letters stay as they
// are, the digits and the decimal sign follow the page's language.
import { currentTag } from '../i18n';

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

const formats = new Map<string, Intl.NumberFormat>();

function number(n: number, digits: number): string {
  const tag = currentTag();
  const key = `${tag}/${digits}`;
  let format = formats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(tag, { minimumFractionDigits: digits, maximumFractionDigits: digits });
    formats.set(key, format);
  }
  return format.format(n);
}

/** "1,023 B", "2 kB", "1.5 MB", "1.0 GB"; nothing for nothing. */
export function formatBytes(n: number | null | undefined): string | undefined {
  if (n === null || n === undefined) return undefined;
  if (n < KB) return `${number(n, 0)} B`;
  if (n < MB) return `${number(n / KB, 0)} kB`;
  if (n < GB) return `${number(n / MB, 1)} MB`;
  return `${number(n / GB, 1)} GB`;
}
