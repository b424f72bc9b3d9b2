'use strict';
// An independent WebSocket peer for interop tests, on Debian's `ws` module
// (run with NODE_PATH=/usr/share/nodejs).
//
//   node ws_peer.js server CERT KEY   listens on 127.0.0.1, prints "ready <port>"
//   node ws_peer.js client PORT       connects to wss://localhost:PORT/ws; trusts
//                                     the CA named by NODE_EXTRA_CA_CERTS
//
// On the connection it echoes every data message with its type, bytes
// unchanged (no UTF-8 check, so binary inside text comes back as it went).
// Text messages starting with "cmd:" are commands instead:
//   "cmd:ping <data>"   sends a ping carrying <data>; the pong that answers it
//                       is reported back as the text message "ponged <data>"
//   "cmd:close <code>"  starts the closing handshake with <code> and "bye"
// A ping received is reported back as "pinged <data>". When the connection
// ends it prints "closed <code>": the code of the close frame it received,
// 1006 when there was none.
const fs = require('fs');
const https = require('https');
const WebSocket = require('ws');

function serve(ws) {
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString('latin1');
    if (text !== null && text.startsWith('cmd:')) {
      const [cmd, ...rest] = text.slice(4).split(' ');
      const arg = rest.join(' ');
      if (cmd === 'ping') ws.ping(Buffer.from(arg, 'latin1'));
      else if (cmd === 'close') ws.close(Number(arg), 'bye');
      return;
    }
    ws.send(data, { binary: isBinary });
  });
  ws.on('ping', (data) => ws.send('pinged ' + data.toString('latin1')));
  ws.on('pong', (data) => ws.send('ponged ' + data.toString('latin1')));
  ws.on('close', (code) => console.log('closed ' + code));
  ws.on('error', (err) => console.error('ws_peer.js: ' + err.message));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'server') {
  const server = https.createServer({ cert: fs.readFileSync(args[0]), key: fs.readFileSync(args[1]) });
  const wss = new WebSocket.Server({ server, skipUTF8Validation: true, perMessageDeflate: false });
  wss.on('connection', serve);
  server.listen(0, '127.0.0.1', () => console.log('ready ' + server.address().port));
} else if (mode === 'client') {
  const ws = new WebSocket('wss://localhost:' + args[0] + '/ws', { skipUTF8Validation: true });
  ws.on('open', () => console.log('open'));
  serve(ws);
} else {
  console.error('usage: ws_peer.js server CERT KEY | client PORT');
  process.exit(2);
}
