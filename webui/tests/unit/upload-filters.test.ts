import { describe, expect, it } from 'vitest';
import { isImageOnly } from '../../src/upload/filters';

describe('isImageOnly', () => {
  const cases: [string, string[] | undefined, boolean][] = [
    ['the image input’s list', ['jpg', 'jpeg', 'png', 'webp', 'gif'], true],
    ['phone pictures', ['heic', 'heif'], true],
    ['one other entry', ['png', 'pdf'], false],
    ['an empty list', [], false],
    ['no list', undefined, false],
  ];
  it.each(cases)('%s', (_, filters, images) => {
    expect(isImageOnly(filters)).toBe(images);
  });
});
