// Node's ws client against examples/websocket_echo: one line per check,
// "PASS name: detail" or "FAIL name: detail"; exits 1 when any fails.
// Usage: node websocket_node.js PORT   (with NODE_PATH naming Debian's node modules)
const WebSocket = require('ws');

const url = `ws://127.0.0.1:${process.argv[2]}/echo`;
let failures = 0;

// Runs one check: body(ws, done) calls done(ok, detail) once.
function check(name, options, body) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, options);
    let finished = false;
    const done = (ok, detail) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      if (!ok) failures += 1;
      console.log(`${ok ? 'PASS' : 'FAIL'} ${name}: ${detail}`);
      if (ws.readyState === WebSocket.OPEN) ws.close();
      resolve();
    };
    const timer = setTimeout(() => done(false, 'no answer within 20 s'), 20000);
    ws.on('error', (error) => done(false, error.message));
    ws.on('open', () => body(ws, done));
  });
}

const plain = {perMessageDeflate: false, maxPayload: 0};

async function main() {
  await check('text', plain, (ws, done) => {
    ws.on('message', (data, isBinary) => done(!isBinary && data.toString() === 'Hello, κόσμε',
                                              JSON.stringify(data.toString())));
    ws.send('Hello, κόσμε');
  });
  await check('binary', plain, (ws, done) => {
    const data = Buffer.from([...Array(256).keys()]);
    ws.on('message', (answer, isBinary) => done(isBinary && data.equals(answer),
                                                `${answer.length} bytes`));
    ws.send(data);
  });
  await check('1 MiB binary', plain, (ws, done) => {
    const data = Buffer.alloc(1 << 20, 7);
    ws.on('message', (answer) => done(data.equals(answer), `${answer.length} bytes back`));
    ws.send(data);
  });
  await check('fragmented text', plain, (ws, done) => {
    ws.on('message', (data) => done(data.toString() === 'fragmented', data.toString()));
    ws.send('frag', {fin: false});
    ws.send('men', {fin: false});
    ws.send('ted', {fin: true});
  });
  await check('compressed text', {}, (ws, done) => {
    const text = 'compress me '.repeat(1000);
    ws.on('message', (data) => done(data.toString() === text &&
                                        ws.extensions.includes('permessage-deflate'),
                                    `extensions "${ws.extensions}", ${data.length} chars`));
    ws.send(text, {compress: true});
  });
  await check('ping', plain, (ws, done) => {
    ws.on('pong', (data) => done(data.toString() === 'are you there', `pong "${data}"`));
    ws.ping('are you there');
  });
  await check('close code 4001', plain, (ws, done) => {
    ws.on('close', (code) => done(code === 4001, `server answered ${code}`));
    ws.close(4001, 'done here');
  });
  await check('message over the limit', plain, (ws, done) => {
    ws.on('close', (code) => done(code === 1009, `16 MiB + 1 byte: close ${code}`));
    ws.send(Buffer.alloc(16 * 1024 * 1024 + 1));
  });
  process.exit(failures === 0 ? 0 : 1);
}

main();
