// Removes download and funding addresses from package-lock.json, which must
// name no registry or any other address. npm ci needs neither: it fetches by
// name, version and integrity from whatever registry the machine is set to.
// Run after every change of the lock (`npm run lock`).
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const path = fileURLToPath(new URL('../package-lock.json', import.meta.url));
const lock = JSON.parse(readFileSync(path, 'utf8'));
for (const entry of Object.values(lock.packages ?? {})) {
  delete entry.resolved;
  delete entry.funding;
}
writeFileSync(path, JSON.stringify(lock, null, 2) + '\n');
