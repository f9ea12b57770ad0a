// A static server for the built page, on 127.0.0.1 at a free port: what any
// static server does, no more (GET and HEAD of the folder's files, a type
// for each, 404 for the rest), and no caching, so that every load of the
// page is a first one.
import { createReadStream } from 'node:fs';
import { stat } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.dat': 'application/octet-stream',
};

// Serves `folder`; resolves to { url, close() } once it listens.
export async function serve(folder) {
  const root = path.resolve(folder);
  const server = http.createServer(async (request, response) => {
    const fail = (code) => {
      response.writeHead(code, { 'content-type': 'text/plain' });
      response.end(`${code}\n`);
    };
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      return fail(405);
    }
    let name;
    try {
      name = decodeURIComponent(new URL(request.url, 'http://host').pathname);
    } catch {
      return fail(400);
    }
    if (name.endsWith('/')) {
      name += 'index.html';
    }
    const file = path.resolve(root, `.${name}`);
    if (file !== root && !file.startsWith(root + path.sep)) {
      return fail(404);
    }
    let info;
    try {
      info = await stat(file);
    } catch {
      return fail(404);
    }
    if (!info.isFile()) {
      return fail(404);
    }
    response.writeHead(200, {
      'content-type': kTypes[path.extname(file)] ?? 'application/octet-stream',
      'content-length': info.size,
      'cache-control': 'no-store',
    });
    if (request.method === 'HEAD') {
      return response.end();
    }
    createReadStream(file).pipe(response);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
