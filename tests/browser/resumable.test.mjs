// SPDX-License-Identifier: MIT
// The page's resumable uploads in Chromium: a 200 MB file whose connection a relay cuts twice
// arrives byte-exact, and a file whose page is reloaded midway resumes from the server's offset
// once it is chosen again.
//   node resumable.test.mjs [--server path/to/fileshare] [--size bytes]
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { check, findOnPath, hashFile, step, waitFor } from "./testlib.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
};
const serverBinary = path.resolve(option("--server", path.join(repo, "build/examples/fileshare/fileshare")));
const size = Number(option("--size", String(200 * 1000 * 1000)));
const proxy = option("--proxy", "");

const deadline = setTimeout(() => {
  console.error("FAIL: resumable browser test timed out");
  process.exit(1);
}, 280_000);


function startServer(share) {
  const server = spawn(serverBinary, [share, "--port", "0"], { stdio: ["ignore", "pipe", "ignore"] });
  return new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /127\.0\.0\.1:(\d+)/.exec(out);
      if (match) resolve({ server, port: Number(match[1]) });
    });
    server.on("exit", (code) => reject(new Error("server exited with " + code)));
  });
}

// Forwards to the server; while armed, drops a connection once that many bytes went up it.
function startRelay(port) {
  const relay = { cuts: 0, cutAfter: 0, maxCuts: 0 };
  relay.server = net.createServer((client) => {
    const upstream = net.connect(port, "127.0.0.1");
    let up = 0;
    client.on("data", (chunk) => {
      up += chunk.length;
      if (relay.cuts < relay.maxCuts && up > relay.cutAfter) {
        relay.cuts += 1;
        client.resetAndDestroy();
        upstream.destroy();
        return;
      }
      upstream.write(chunk);
    });
    upstream.on("data", (chunk) => client.write(chunk));
    for (const [a, b] of [[client, upstream], [upstream, client]]) {
      a.on("error", () => b.destroy());
      a.on("close", () => b.destroy());
    }
  });
  return new Promise((resolve) => relay.server.listen(0, "127.0.0.1", () => {
    relay.port = relay.server.address().port;
    resolve(relay);
  }));
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "fileshare-resumable-"));
const share = path.join(work, "share");
const originals = path.join(work, "originals");
fs.mkdirSync(originals, { recursive: true });
const { server, port } = await startServer(share);
const relay = await startRelay(Number(proxy) || port);
const browser = await chromium.launch({ executablePath: findOnPath(["chromium", "chromium-browser"]) });
let failed = false;
try {
  const page = await browser.newPage();
  const base = `http://127.0.0.1:${relay.port}/`;
  await page.goto(base);

  // A file of `size` bytes, cut twice on its way.
  const big = path.join(originals, "big.bin");
  const block = crypto.randomBytes(1 << 20);
  const out = fs.openSync(big, "w");
  for (let written = 0; written < size; written += block.length)
    fs.writeSync(out, block.subarray(0, Math.min(block.length, size - written)));
  fs.closeSync(out);
  relay.cutAfter = 20 << 20;
  relay.maxCuts = 2;
  await page.setInputFiles("#picker", big);
  const stored = path.join(share, "big.bin");
  await waitFor(() => page.locator('.upload[data-name="big.bin"][data-state="done"]').count(),
                "the cut upload to finish", 200_000);
  check(relay.cuts === 2, `the relay cut ${relay.cuts} connection(s), not 2`);
  check((await hashFile(stored)) === (await hashFile(big)), "the cut upload is byte-exact");
  step(`${size} bytes through two cut connections, byte-exact`);

  // Reloaded once its first part is on the server; chosen again, it goes on from there.
  const second = path.join(originals, "second.bin");
  fs.writeFileSync(second, crypto.randomBytes(80 << 20));
  relay.cuts = 0;
  relay.maxCuts = 0;
  await page.setInputFiles("#picker", second);
  const area = path.join(share, ".fileshare-uploads");
  const partBytes = () => fs.readdirSync(area).filter((name) => name.endsWith(".part"))
    .reduce((sum, name) => sum + fs.statSync(path.join(area, name)).size, 0);
  await waitFor(() => partBytes() >= 32 << 20, "the first part of the second file");
  await page.reload();
  const offsets = [];
  page.on("request", (request) => {
    if (request.method() === "PATCH") offsets.push(Number(request.headers()["upload-offset"]));
  });
  // Every percentage the row shows, from its first: after the reload it starts at the offset.
  await page.evaluate(() => {
    window.shown = [];
    new MutationObserver(() => {
      const state = document.querySelector('.upload[data-name="second.bin"] .state');
      if (state && window.shown[window.shown.length - 1] !== state.textContent) window.shown.push(state.textContent);
    }).observe(document.querySelector("#uploads"), { subtree: true, childList: true, characterData: true });
  });
  await page.setInputFiles("#picker", second);
  await waitFor(() => page.locator('.upload[data-name="second.bin"][data-state="done"]').count(),
                "the resumed upload to finish");
  const shown = (await page.evaluate(() => window.shown)).map((text) => parseInt(text, 10));
  const lowest = Math.min(...shown.filter((percent) => percent > 0));
  check(lowest >= 40, `the progress bar continues from the offset: it showed ${shown.join(" ")}`);
  check(offsets.length > 0 && offsets[0] >= 32 << 20, `resumed from ${offsets[0]}, not from the start`);
  check((await hashFile(path.join(share, "second.bin"))) === (await hashFile(second)),
        "the resumed upload is byte-exact");
  check(fs.readdirSync(area).length === 0, "no part is left over");
  step(`a reloaded page resumes at ${offsets[0]} and completes byte-exact`);

  // tus-js-client's browser build in the page, with its defaults.
  await page.addScriptTag({ path: path.join(repo, "tests/browser/node_modules/tus-js-client/dist/tus.min.js") });
  const digest = await page.evaluate(async () => {
    const bytes = new Uint8Array(5 * 1024 * 1024 + 7);
    for (let at = 0; at < bytes.length; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
    await new Promise((resolve, reject) => {
      new window.tus.Upload(new Blob([bytes]), {
        endpoint: "/files/",
        metadata: { filename: "from-page.bin" },
        onSuccess: resolve,
        onError: reject,
      }).start();
    });
    return Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)),
                      (b) => b.toString(16).padStart(2, "0")).join("");
  });
  check((await hashFile(path.join(share, "from-page.bin"))) === digest, "tus-js-client in the page: byte-exact");
  step("tus-js-client in the page, byte-exact");
} catch (error) {
  failed = true;
  console.error("FAIL: " + (error.stack || error));
} finally {
  clearTimeout(deadline);
  await browser.close();
  relay.server.close();
  server.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
