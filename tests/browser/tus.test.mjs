// SPDX-License-Identifier: MIT
// tus-js-client, with its defaults, against the fileshare example: a whole upload, one that is
// aborted midway and resumed from its URL, and one cut by the network (a relay that drops the
// connection) that the client resumes by itself. Each arrives byte-exact.
//   node tus.test.mjs --server path/to/fileshare [--size bytes]
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, existsSync, readdirSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as tus from 'tus-js-client';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const program = option('--server');
const size = Number(option('--size', String(48 << 20)));
if (!program) {
  console.error('usage: node tus.test.mjs --server path/to/fileshare');
  process.exit(2);
}

let failures = 0;
const check = (condition, what) => {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}`);
  if (!condition) failures += 1;
};
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

function startServer(root) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--port', '0', root], { stdio: ['ignore', 'pipe', 'ignore'] });
    const timer = setTimeout(() => reject(new Error('fileshare did not start')), 10000);
    child.stdout.setEncoding('utf8');
    child.stdout.once('data', (line) => {
      clearTimeout(timer);
      const port = Number(/127\.0\.0\.1:(\d+)/.exec(line)[1]);
      resolve({ child, port });
    });
  });
}

// A relay on loopback that forwards to the server and, while `cutAfter` is set, drops each
// connection once that many bytes went up through it.
function startRelay(port) {
  const relay = { cuts: 0, cutAfter: 0 };
  relay.server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    let up = 0;
    client.on('data', (chunk) => {
      up += chunk.length;
      if (relay.cutAfter && up > relay.cutAfter && relay.cuts < 2) {
        relay.cuts += 1;
        client.destroy();
        upstream.destroy();
        return;
      }
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => client.write(chunk));
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  return new Promise((resolve) =>
    relay.server.listen(0, '127.0.0.1', () => resolve({ ...relay, port: relay.server.address().port, relay })),
  );
}

function upload(endpoint, data, name, extra = {}) {
  return new Promise((resolve, reject) => {
    const job = new tus.Upload(data, {
      endpoint,
      metadata: { filename: name, filetype: 'application/octet-stream' },
      ...extra,
      onSuccess: () => resolve(job),
      onError: reject,
    });
    job.start();
  });
}

const root = mkdtempSync(join(tmpdir(), 'tus-test-'));
const share = join(root, 'share');
const { child, port } = await startServer(share);
const endpoint = `http://127.0.0.1:${port}/files/`;
const guard = setTimeout(() => {
  console.error('FAIL: the test ran out of time');
  child.kill();
  process.exit(1);
}, 240000);
try {
  const data = randomBytes(size);

  // Whole, with the client's defaults.
  await upload(endpoint, data, 'whole.bin');
  check(sha(readFileSync(join(share, 'whole.bin'))) === sha(data), 'tus-js-client: whole upload byte-exact');

  // Aborted when a third is there, then resumed from the upload's URL.
  let url = null;
  await new Promise((resolve, reject) => {
    const job = new tus.Upload(data, {
      endpoint,
      chunkSize: 4 << 20,
      metadata: { filename: 'resumed.bin' },
      onProgress: (sent) => {
        if (sent > size / 3 && job.url && !url) {
          url = job.url;
          job.abort().then(resolve, reject);
        }
      },
      onError: reject,
      onSuccess: () => reject(new Error('finished before the abort')),
    });
    job.start();
  });
  check(!existsSync(join(share, 'resumed.bin')), 'tus-js-client: nothing visible after the abort');
  const resumed = await upload(endpoint, data, 'resumed.bin', { uploadUrl: url });
  check(resumed.url === url, 'tus-js-client: resumed the same upload');
  check(sha(readFileSync(join(share, 'resumed.bin'))) === sha(data), 'tus-js-client: resumed upload byte-exact');

  // Cut twice by the network; the client's own retries resume it.
  const relay = await startRelay(port);
  relay.relay.cutAfter = Math.floor(size / 3);
  await upload(`http://127.0.0.1:${relay.port}/files/`, data, 'cut.bin', {
    retryDelays: [100, 200, 400, 800, 1600],
  });
  check(relay.relay.cuts === 2, `tus-js-client: the relay cut ${relay.relay.cuts} connection(s)`);
  check(sha(readFileSync(join(share, 'cut.bin'))) === sha(data), 'tus-js-client: cut upload byte-exact');
  relay.relay.server.close();
  check(readdirSync(join(share, '.fileshare-uploads')).length === 0, 'tus-js-client: no part left over');
} catch (error) {
  check(false, `tus-js-client: ${error.message || error}`);
} finally {
  clearTimeout(guard);
  child.kill();
  rmSync(root, { recursive: true, force: true });
}
console.log(`${failures} failure(s)`);
process.exit(failures ? 1 : 0);
