// The reference for bench/sse.sh: Node's own http module serving the same clock
// as examples/sse_clock (an event "tick" a second to every subscriber of
// /events, ids counting across the server), on 127.0.0.1 and a port the system
// picks. Prints "Listening on http://127.0.0.1:PORT/".
// Usage: node sse_node_clock.js
const http = require('http');
const subscribers = new Set();
let id = 0;
const server = http.createServer((request, response) => {
  if (request.url !== '/events') return response.writeHead(404).end();
  response.writeHead(200, {'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache'});
  subscribers.add(response);
  request.on('close', () => subscribers.delete(response));
});
setInterval(() => {
  const text = `id: ${++id}\nevent: tick\ndata: ${new Date().toISOString().substring(11, 19)}\n\n`;
  for (const response of subscribers) response.write(text);
}, 1000);
server.listen(0, '127.0.0.1', () => console.log(`Listening on http://127.0.0.1:${server.address().port}/`));
process.on('SIGTERM', () => process.exit(0));
