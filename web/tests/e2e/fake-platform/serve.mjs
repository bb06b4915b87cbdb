// Serves the fake platform application on a loopback port chosen at run time. Run directly, the
// first line on standard output is its origin, e.g. "http://127.0.0.1:40123".

import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';

const page = readFileSync(new URL('./index.html', import.meta.url));

function handle(req, res) {
  const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
  if (path === '/main_app/' || path === '/main_app/index.html') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(page);
    return;
  }
  const alias = path.match(/^\/main-api\/download\/alias\/([^/]+)$/);
  if (alias) {
    // The desktop's channel-branding request; the page runs on another origin, hence the header.
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.end(JSON.stringify({ title_name: `Channel ${decodeURIComponent(alias[1])}` }));
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found');
}

/** Listens on 127.0.0.1; `origin` is the address pages use, `close` ends the server. */
export function startFakePlatform() {
  const server = createServer(handle);
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        port,
        origin: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const { origin } = await startFakePlatform();
  console.log(origin);
}
