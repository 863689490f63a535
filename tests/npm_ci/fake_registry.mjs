// A package registry on loopback for scripts/npm-ci.sh's test: serves one
// package, "tiny" 1.0.0 (its metadata and its tarball), or, with --silent,
// takes connections and never answers, as a registry behind a dead link
// seems. Writes its port to <port file> once it listens, and each path it
// serves to stderr.
//
// Usage: node fake_registry.mjs <tarball> <integrity> <port file> [--silent]
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';

const [tarballPath, integrity, portFile, mode] = process.argv.slice(2);
const tarball = readFileSync(tarballPath);

const server = mode === '--silent'
  ? createTcpServer(() => {})
  : createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    process.stderr.write(`served ${req.url}\n`);
    if (req.url === '/tiny') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({
        name: 'tiny',
        'dist-tags': { latest: '1.0.0' },
        versions: { '1.0.0': { name: 'tiny', version: '1.0.0', dist: { tarball: `${base}/tiny/-/tiny-1.0.0.tgz`, integrity } } },
      }));
    } else if (req.url === '/tiny/-/tiny-1.0.0.tgz') {
      res.end(tarball);
    } else {
      res.statusCode = 404;
      res.end('{}');
    }
  });
server.listen(0, '127.0.0.1', () => {
  writeFileSync(`${portFile}.partial`, String(server.address().port));
  renameSync(`${portFile}.partial`, portFile);
});
