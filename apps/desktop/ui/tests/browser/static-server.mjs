// A tiny static file server for the built pages, on 127.0.0.1 and an ephemeral port.
// A path without a file gets the main page, as the application's asset server does.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

async function readBelow(root, path) {
  const file = normalize(join(root, path));
  if (file !== root && !file.startsWith(root + sep)) return null;
  try {
    return { file, body: await readFile(file) };
  } catch {
    return null;
  }
}

/** Serves `root`; resolves with {origin, close}. */
export async function serveStatic(root) {
  const server = createServer(async (request, response) => {
    let path;
    try {
      path = decodeURIComponent(new URL(request.url ?? "/", "http://localhost").pathname);
    } catch {
      path = "/";
    }
    if (path === "/") path = "/index.html";
    const found = (await readBelow(root, path)) ?? (await readBelow(root, "/index.html"));
    if (found === null) {
      response.writeHead(500).end();
      return;
    }
    response.writeHead(200, {
      "content-type": contentTypes[extname(found.file)] ?? "application/octet-stream",
      "cache-control": "no-store",
    });
    response.end(found.body);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
