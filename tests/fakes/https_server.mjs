// A loopback HTTPS server for the services' tests, with a throw-away CA made at start.
//
//   node https_server.mjs <work dir> <openssl program>
//
// It writes ca.pem (the CA to trust) into the work directory, listens on 127.0.0.1 on a free
// port and prints {"port": N} as its first line. Its certificate names localhost, 127.0.0.1,
// fonts.test, other.test and collector.test, so clients reach those names by mapping them to the
// loopback address.
//
// It is driven by JSON lines on standard input, each answered by one JSON line:
//   {"op": "routes", "routes": {"/path": route, ...}}   replaces the routes       -> {"ok": true}
//   {"op": "log"}                                        the requests so far     -> [entry, ...]
//   {"op": "reset"}                                      forgets routes and log  -> {"ok": true}
// The server ends when its standard input closes.
//
// A route: {"status": 200, "headers": {...}, "body": "<Base64>"} answered with a Content-Length,
// and these variations:
//   "chunked": true     the body goes out chunked, without a declared length;
//   "withhold": true    the headers go out at once with "declare" as Content-Length; the body
//                       follows after three seconds only if the client is still connected, and the
//                       entry's "bodySent" says whether it did;
//   "hang": true        no answer at all.
// A path without a route answers 404. Each log entry holds the method, path, headers and the
// request body as Base64.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';

const [dir, openssl] = process.argv.slice(2);

function ssl(...args) {
  execFileSync(openssl, args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

fs.writeFileSync(path.join(dir, 'ca.cnf'), `[req]
distinguished_name = dn
prompt = no
x509_extensions = v3_ca
[dn]
CN = Penvora loopback test CA
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
`);
fs.writeFileSync(path.join(dir, 'server.cnf'), `[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
`);
fs.writeFileSync(path.join(dir, 'server.ext'), `subjectAltName = DNS:localhost,DNS:fonts.test,DNS:other.test,DNS:collector.test,IP:127.0.0.1
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
`);
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-config', 'ca.cnf');
ssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-config', 'server.cnf');
ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext');

let routes = {};
let log = [];

const server = https.createServer({
  key: fs.readFileSync(path.join(dir, 'server.key')),
  cert: fs.readFileSync(path.join(dir, 'server.pem')),
}, (req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const entry = {
      method: req.method,
      path: req.url,
      headers: req.headers,
      body: Buffer.concat(chunks).toString('base64'),
    };
    log.push(entry);
    const route = routes[req.url];
    if (!route) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    if (route.hang) return;
    const status = route.status ?? 200;
    const headers = { ...(route.headers ?? {}) };
    const body = Buffer.from(route.body ?? '', 'base64');
    if (route.withhold) {
      headers['content-length'] = String(route.declare ?? body.length);
      res.writeHead(status, headers);
      res.flushHeaders();
      entry.bodySent = null;
      const timer = setTimeout(() => {
        if (res.socket && !res.socket.destroyed) {
          entry.bodySent = true;
          res.end(body);
        }
      }, 3000);
      res.on('close', () => {
        clearTimeout(timer);
        if (entry.bodySent === null) entry.bodySent = false;
      });
      return;
    }
    if (route.chunked) {
      res.writeHead(status, headers);
      res.write(body);
      res.end();
      return;
    }
    headers['content-length'] = String(body.length);
    res.writeHead(status, headers);
    res.end(body);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const command = JSON.parse(line);
  if (command.op === 'routes') {
    routes = command.routes;
    process.stdout.write('{"ok":true}\n');
  } else if (command.op === 'log') {
    process.stdout.write(JSON.stringify(log) + '\n');
  } else if (command.op === 'reset') {
    routes = {};
    log = [];
    process.stdout.write('{"ok":true}\n');
  }
});
input.on('close', () => process.exit(0));
