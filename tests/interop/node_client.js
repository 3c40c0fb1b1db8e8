// Node's http module against a running kiv-server: a GET, a streamed (chunked)
// POST, and 20 requests through an Agent with keepAlive. Prints what it saw;
// exits 1 when an answer was wrong.
//
// Usage: node node_client.js PORT EXPECT_PERSISTENT(0|1)
'use strict';
const http = require('http');

const port = Number(process.argv[2]);
const persistent = process.argv[3] === '1';

function request(options, writeBody) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, timeout: 5000, ...options}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () =>
        resolve({status: res.statusCode, body: Buffer.concat(chunks).toString(), socket: res.socket}));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    if (writeBody) writeBody(req);
    req.end();
  });
}

async function main() {
  const get = await request({path: '/'});
  if (get.status !== 200 || get.body !== 'Hello Kiv!') throw new Error(`GET: ${get.status} ${get.body}`);

  // No length given: Node streams the body chunked.
  const post = await request({path: '/', method: 'POST'}, (req) => {
    req.write('first piece, ');
    req.write('second piece');
  });
  if (post.status !== 200 || post.body !== 'Hello Kiv!') throw new Error(`POST: ${post.status} ${post.body}`);

  const agent = new http.Agent({keepAlive: true, maxSockets: 1});
  const sockets = new Set();
  for (let i = 0; i < 20; ++i) {
    const r = await request({path: '/', agent});
    if (r.status !== 200 || r.body !== 'Hello Kiv!') throw new Error(`agent: ${r.status} ${r.body}`);
    sockets.add(r.socket);
  }
  agent.destroy();
  console.log(`GET ok, chunked POST ok, 20 agent requests over ${sockets.size} connection(s)`);
  if (persistent && sockets.size !== 1) throw new Error('keep-alive agent did not reuse its connection');
}

main().catch((e) => {
  console.log(String(e));
  process.exit(1);
});
