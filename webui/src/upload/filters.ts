// Which pickers a list of file extensions asks for.

export const IMAGE_EXTENSIONS: readonly string[] = ['jpg', 'jpeg', 'png', 'webp', 'gif', 'heic', 'heif'];

/** Only a non-empty list of picture extensions counts as images. */
export function isImageOnly(filters: readonly string[] | undefined): boolean {
  return !!filters && filters.length > 0 && filters.every((f) => IMAGE_EXTENSIONS.includes(f));
}
