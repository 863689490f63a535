// Where the built page is: the CMake build passes its folder; a developer
// running the tests by hand after `npm run build` gets webui/dist.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export function distDir(): string {
  const dir = process.env.QUORIN_WEBUI_DIST ?? join(dirname(fileURLToPath(import.meta.url)), '../../dist');
  if (!existsSync(dir)) throw new Error(`built page not found at ${dir} (build first)`);
  return dir;
}
