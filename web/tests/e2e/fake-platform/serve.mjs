// Serves the fake platform application on a loopback port chosen at run time. The first line on
// standard output is its origin, e.g. "http://127.0.0.1:40123".

import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const page = readFileSync(new URL('./index.html', import.meta.url));

const server = createServer((req, res) => {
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
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  console.log(`http://127.0.0.1:${port}`);
});
