// A scriptable stand-in for the document-service side program. It appends every request line,
// byte for byte with its line feed, to $FAKE_DOCSVC_DIR/requests.log and one line per start
// (its process id and arguments as JSON) to $FAKE_DOCSVC_DIR/starts.log. What it answers is chosen
// by the request's method:
//   echo           result: the params (so is "upload.accept")
//   reply          writes params.line (a string) as it stands, then a line feed unless
//                  params.feed is false; params.exit true ends the process afterwards
//   hold           answers nothing until "release", which answers every held request, newest
//                  first, with its own id as the result, then answers itself
//   twice          answers the same id twice (results 1 and 2)
//   crash          exits with status 3 without answering
//   stop-reading   answers, then never reads its input again
//   ignore-eof     answers, and from then on stays running after its input ends
//   sized          answers with a string result padded so that the reply line, its line feed
//                  counted, holds exactly params.bytes bytes
//   helper         starts a process of its own that holds the fake's standard output open for
//                  ten minutes, writes its process id to $FAKE_DOCSVC_DIR/helper.pid, answers
//   session.authorize  result: {"printScreen": false} for a documentId starting with "protected",
//                  else {"printScreen": true}
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const dir = process.env.FAKE_DOCSVC_DIR;
fs.appendFileSync(path.join(dir, 'starts.log'),
                  JSON.stringify({pid: process.pid, argv: process.argv.slice(2)}) + '\n');

let buffered = Buffer.alloc(0);
let held = [];
let stayAfterEof = false;

function answer(id, member, value) {
  process.stdout.write(JSON.stringify({id, [member]: value}) + '\n');
}

function handle(line) {
  fs.appendFileSync(path.join(dir, 'requests.log'), Buffer.concat([line, Buffer.from('\n')]));
  const request = JSON.parse(line.toString('utf8'));
  const {id, method, params} = request;
  switch (method) {
    case 'echo':
    case 'upload.accept':
      answer(id, 'result', params);
      break;
    case 'reply':
      process.stdout.write(params.line + (params.feed === false ? '' : '\n'), () => {
        if (params.exit) process.exit(0);
      });
      break;
    case 'hold':
      held.push(id);
      break;
    case 'release':
      for (const waiting of held.reverse()) answer(waiting, 'result', waiting);
      held = [];
      answer(id, 'result', null);
      break;
    case 'twice':
      answer(id, 'result', 1);
      answer(id, 'result', 2);
      break;
    case 'crash':
      process.exit(3);
      break;
    case 'stop-reading':
      answer(id, 'result', true);
      process.stdin.pause();
      process.stdin.removeAllListeners('data');
      setInterval(() => {}, 1000);
      break;
    case 'sized': {
      const bare = JSON.stringify({id, result: ''}).length + 1;
      answer(id, 'result', 'x'.repeat(params.bytes - bare));
      break;
    }
    case 'session.authorize':
      answer(id, 'result', {printScreen: !String(params.documentId).startsWith('protected')});
      break;
    case 'helper': {
      const helper = spawn('sleep', ['600'], {stdio: ['ignore', 'inherit', 'ignore'], detached: true});
      helper.unref();
      fs.writeFileSync(path.join(dir, 'helper.pid'), String(helper.pid));
      answer(id, 'result', helper.pid);
      break;
    }
    case 'ignore-eof':
      stayAfterEof = true;
      answer(id, 'result', true);
      break;
    default:
      answer(id, 'error', 'unknown method ' + method);
  }
}

process.stdin.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  let feed;
  while ((feed = buffered.indexOf(0x0a)) >= 0) {
    const line = buffered.subarray(0, feed);
    buffered = buffered.subarray(feed + 1);
    handle(line);
  }
});
process.stdin.on('end', () => {
  if (stayAfterEof) setInterval(() => {}, 1000);
  else process.exit(0);
});
