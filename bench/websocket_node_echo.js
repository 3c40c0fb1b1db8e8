// The reference for bench/websocket.sh: Node's ws library echoing every
// message, on 127.0.0.1 and a port the system picks, without compression (as
// the load generator offers none). Prints "Listening on http://127.0.0.1:PORT/".
// Usage: NODE_PATH=/usr/share/nodejs node websocket_node_echo.js
const {WebSocketServer} = require('ws');

const server = new WebSocketServer({host: '127.0.0.1', port: 0, perMessageDeflate: false,
                                    maxPayload: 16 * 1024 * 1024});
server.on('listening', () => console.log(`Listening on http://127.0.0.1:${server.address().port}/`));
server.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, {binary: isBinary}));
});
process.on('SIGTERM', () => process.exit(0));
