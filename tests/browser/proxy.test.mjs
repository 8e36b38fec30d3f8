// SPDX-License-Identifier: MIT
// fileshare behind Debian's nginx, configured by docs/nginx-fileshare.conf itself (ports
// replaced): a 300 MB file from the page and from tus-js-client passes the proxy's 100 MB body
// limit in parts, byte-exact; the live feed (a WebSocket), the Host check and ranges work
// through it.
//   node proxy.test.mjs [--server path/to/fileshare] [--size bytes]
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as tus from "tus-js-client";
import { check, hashFile, step, waitFor } from "./testlib.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
};
const serverBinary = path.resolve(option("--server", path.join(repo, "build/examples/fileshare/fileshare")));
const size = Number(option("--size", String(300 * 1000 * 1000)));
const nginxBinary = ["/usr/sbin/nginx", "/usr/bin/nginx"].find((p) => fs.existsSync(p));

const deadline = setTimeout(() => {
  console.error("FAIL: proxy test timed out");
  process.exit(1);
}, 280_000);
if (!nginxBinary) {
  console.error(process.env.CI === "true" ? "FAIL: nginx is not installed" : "SKIP: nginx is not installed");
  process.exit(process.env.CI === "true" ? 1 : 0);
}

const freePort = () => new Promise((resolve) => {
  const probe = net.createServer().listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
function request(port, method, target, headers = {}, body = null) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: target, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "fileshare-proxy-"));
const share = path.join(work, "share");
const originals = path.join(work, "originals");
fs.mkdirSync(originals, { recursive: true });
const children = [];
let failed = false;
let browser = null;
try {
  const server = spawn(serverBinary, [share, "--port", "0"], { stdio: ["ignore", "pipe", "ignore"] });
  children.push(server);
  const port = await new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /127\.0\.0\.1:(\d+)/.exec(out);
      if (match) resolve(Number(match[1]));
    });
    server.on("exit", (code) => reject(new Error("fileshare exited with " + code)));
  });
  const proxyPort = await freePort();
  const config = fs.readFileSync(path.join(repo, "docs/nginx-fileshare.conf"), "utf8")
    .replace("server 127.0.0.1:8080;", `server 127.0.0.1:${port};`)
    .replace("listen 127.0.0.1:8081;", `listen 127.0.0.1:${proxyPort};`);
  check(config.includes(`127.0.0.1:${port}`) && config.includes(`127.0.0.1:${proxyPort}`),
        "the nginx configuration names its two addresses as the test expects");
  const prefix = path.join(work, "nginx");
  fs.mkdirSync(prefix);
  fs.writeFileSync(path.join(prefix, "nginx.conf"), config);
  const nginx = spawn(nginxBinary, ["-p", prefix, "-c", path.join(prefix, "nginx.conf"), "-g", "daemon off;"],
                      { stdio: ["ignore", "ignore", "inherit"] });
  children.push(nginx);
  await waitFor(async () => (await request(proxyPort, "GET", "/").catch(() => ({ status: 0 }))).status === 200,
                "nginx", 10_000);

  // The limit is there: a plain upload above it is refused by nginx.
  const plain = await request(proxyPort, "PUT", "/files/plain.bin", { "Content-Length": String(150 << 20) },
                              Buffer.alloc(150 << 20));
  check(plain.status === 413, `a plain 150 MiB PUT through the proxy gets 413, not ${plain.status}`);
  step("nginx refuses a plain upload over 100 MB");

  const big = path.join(originals, "big.bin");
  const block = crypto.randomBytes(1 << 20);
  const out = fs.openSync(big, "w");
  for (let written = 0; written < size; written += block.length)
    fs.writeSync(out, block.subarray(0, Math.min(block.length, size - written)));
  fs.closeSync(out);
  const bigHash = await hashFile(big);

  const executablePath = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => fs.existsSync(p));
  browser = await chromium.launch({ executablePath });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${proxyPort}/`);
  await waitFor(() => page.locator('#live[data-state="live"]').count(), "the live feed through the proxy", 10_000);
  await page.setInputFiles("#picker", big);
  await waitFor(() => page.locator('.upload[data-name="big.bin"][data-state="done"]').count(),
                "the page's upload through the proxy", 200_000);
  check((await hashFile(path.join(share, "big.bin"))) === bigHash, "the page's upload is byte-exact");
  step(`${size} bytes from the page through nginx, byte-exact`);

  // The live feed: a file stored directly shows up in the page opened through the proxy.
  await request(port, "PUT", "/files/feed.txt", {}, Buffer.from("fed"));
  await waitFor(() => page.locator("text=feed.txt").count(), "the feed's news in the page", 10_000);
  step("the live feed reaches the page through nginx");

  // tus-js-client, in parts below the proxy's limit.
  const data = fs.readFileSync(big);
  await new Promise((resolve, reject) => {
    const job = new tus.Upload(data, {
      endpoint: `http://127.0.0.1:${proxyPort}/files/`,
      chunkSize: 32 << 20,
      metadata: { filename: "tus.bin" },
      onSuccess: resolve,
      onError: reject,
    });
    job.start();
  });
  check((await hashFile(path.join(share, "tus.bin"))) === bigHash, "the tus upload is byte-exact");
  step(`${size} bytes from tus-js-client through nginx, byte-exact`);

  const range = await request(proxyPort, "GET", "/files/big.bin", { Range: "bytes=1000-1999" });
  check(range.status === 206 && range.body.equals(data.subarray(1000, 2000)), `a range through nginx: ${range.status}`);
  step("a range through nginx");
  const foreign = await request(proxyPort, "GET", "/", { Host: "evil.example" });
  check(foreign.status === 421, `a foreign Host through nginx gets 421, not ${foreign.status}`);
  step("the Host check through nginx");
} catch (error) {
  failed = true;
  console.error("FAIL: " + (error.stack || error));
} finally {
  clearTimeout(deadline);
  if (browser) await browser.close();
  for (const child of children) child.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
