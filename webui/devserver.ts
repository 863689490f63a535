// The development address of the desktop configuration (quorin/config.hpp):
// a development build of the program loads the page from here instead of
// from its embedded files. A test keeps the two equal.
export const devServer = {
  host: '127.0.0.1',
  port: 1430,
  strictPort: true,
} as const;
