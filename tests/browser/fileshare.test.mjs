// SPDX-License-Identifier: MIT
// Drives Debian's Chromium against the fileshare example: uploads through the file picker and by
// drag and drop, watches the progress bars, checks that a second page follows live through the
// WebSocket, downloads and compares every file, deletes one and reloads, then loads the page
// and 30 small files at once and checks that they come over a few kept connections; all of it
// once over HTTP and once over HTTPS (a certificate from tests/browser/make-certs.sh) with a
// login; then folders (breadcrumbs, new folder, a folder picked and one dropped, rename, delete
// of a non-empty folder, a bidi name shown safely), and a read-only share, whose page offers no
// upload, new folder, rename or delete; a --webdav share, whose page keeps its own rules, and a
// file locked by a WebDAV client, shown as locked; then a video made with ffmpeg for the run, played from
// the share in a <video> and sought to its middle, which takes byte ranges (206), and files
// opened directly by their URLs: video, picture, text and PDF show in the tab, HTML and SVG are
// downloaded and run nothing even when shown; then names: a UTF-8 download name, a quote in a
// form's filename, one upload control with the script, and short names on one line on a phone
// (a second screenshot, fileshare-phone.png beside the first); last, a page of another site
// that posts to the share by a form and by a no-cors fetch, with and without the share's login,
// and is refused.
//
//   node tests/browser/fileshare.test.mjs [--server path/to/fileshare] [--screenshot out.png]
//
// Without --server it runs ${BUILD_DIR:-build}/examples/fileshare/fileshare. The screenshot (the
// page with the uploaded files listed) goes to ${BUILD_DIR:-build}/fileshare.png unless given.
import { chromium } from "playwright-core";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findOnPath } from "./testlib.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const buildDir = path.resolve(repo, process.env.BUILD_DIR || "build");

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? path.resolve(process.argv[at + 1]) : fallback;
}
const serverBinary = option("--server", path.join(buildDir, "examples/fileshare/fileshare"));
const screenshotPath = option("--screenshot", path.join(buildDir, "fileshare.png"));

// The whole run is bounded; a hang anywhere fails it.
const deadline = setTimeout(() => {
  console.error("FAIL: browser test timed out");
  process.exit(1);
}, 180_000);

const sha256 = (data) => crypto.createHash("sha256").update(data).digest("hex");
const step = (text) => console.log("ok   " + text);

function check(condition, text) {
  if (!condition) throw new Error(text);
}

// Starts the server on a free port and resolves with the URL from its one start line.
function startServer(share, log, args) {
  const server = spawn(serverBinary, [share, "--port", "0", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  server.stderr.on("data", (chunk) => log.push(chunk.toString()));
  const url = new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /^fileshare: serving .* at (https?:\S+)$/m.exec(out);
      if (match) resolve(match[1]);
    });
    server.on("exit", (code) => reject(new Error("server exited with " + code)));
    setTimeout(() => reject(new Error("server did not print its URL")), 10_000);
  });
  return { server, url };
}

// A CA and a certificate for 127.0.0.1 made for this run (tests/browser/make-certs.sh).
function makeCertificates(dir) {
  const made = spawnSync(path.join(repo, "tests/browser/make-certs.sh"), [dir], { stdio: "inherit" });
  check(made.status === 0, "make-certs.sh failed");
  return ["--tls-cert", path.join(dir, "server.pem"), "--tls-key", path.join(dir, "server.key")];
}

// The whole tour of the page against one server: uploads, live updates, downloads, drag and
// drop, delete, WebSocket refusal and kept connections. With tls the server speaks HTTPS, and
// the change feed must then come over wss; with login the server wants it for everything, and
// the browser logs in as a person would, answering the 401 of the page.
async function tour(browser, work, { label, tls, login }) {
  const share = path.join(work, "shared-files");
  const originals = path.join(work, "originals");
  fs.mkdirSync(originals, { recursive: true });
  const files = {
    "meeting notes.txt": Buffer.from(
      "Agenda\n- release checklist\n- fileshare demo\n- next steps\n".repeat(20)),
    "sensor-data.bin": crypto.randomBytes(6 * 1024 * 1024 + 12345),
    "budget.csv": Buffer.from("item,amount\nservers,1200\nlicences,300\ncoffee,95\n"),
  };
  for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(originals, name), data);

  const serverLog = [];
  const args = tls ? makeCertificates(path.join(work, "certs")) : [];
  if (login) args.push("--auth", `${login.username}:${login.password}`);
  const { server, url: urlPromise } = startServer(share, serverLog, args);
  let context;
  const pageErrors = [];
  try {
    const url = await urlPromise;
    check(url.startsWith(tls ? "https://" : "http://"), "server at " + url);
    step(`${label}: server at ${url}`);
    if (login) {
      // Chromium turns a 401 it cannot answer into a navigation error; its request API shows
      // the status itself.
      const stranger = await browser.newContext({ ignoreHTTPSErrors: true });
      const response = await stranger.request.get(url);
      check(response.status() === 401, "page without the login: " + response.status());
      check(response.headers()["www-authenticate"] === 'Basic realm="fileshare", charset="UTF-8"',
        "challenge " + response.headers()["www-authenticate"]);
      await stranger.close();
      step("no login, no page (401)");
    }
    context = await browser.newContext({
      viewport: { width: 1280, height: 800 },
      acceptDownloads: true,
      ...(login ? { httpCredentials: login } : {}),
    });
    const open = async () => {
      const page = await context.newPage();
      page.on("pageerror", (error) => pageErrors.push(error.message));
      page.on("dialog", (dialog) => dialog.accept());
      await page.goto(url);
      await page.locator('#live[data-state="live"]').waitFor({ timeout: 5000 });
      return page;
    };
    const page = await open();
    const watcher = await open();
    step("two pages open, both live");
    if (tls) {
      // The page's WebSocket follows its scheme: an https page gets its feed over wss.
      check(serverLog.join("").includes("fileshare: GET /ws 101"), "no WebSocket over TLS");
      check(await page.evaluate(() => location.protocol) === "https:", "page not on https");
    }
    check((await page.locator("#files tbody tr").count()) === 0, "the new share is not empty");
    check(await page.locator("#empty").isVisible(), "no empty-share notice");

    // Upload through the file picker; every upload gets its own progress row.
    const names = Object.keys(files);
    await page.setInputFiles("#picker", names.map((name) => path.join(originals, name)));
    for (const name of names) {
      const row = page.locator(`.upload[data-name="${name}"]`);
      await row.locator(".state", { hasText: "100%" }).waitFor({ timeout: 30_000 });
      // The bar reaches 100% when the last byte is sent; the row is done with the answer.
      for (let i = 0; i < 100 && (await row.getAttribute("data-state")) === "running"; i++) {
        await page.waitForTimeout(50);
      }
      const state = await row.getAttribute("data-state");
      check(state === "done",
        `upload of ${name} ${state}: ${await row.locator(".state").textContent()}`);
      const width = await row.locator(".bar > div").evaluate((bar) => bar.style.width);
      check(width === "100%", `progress bar of ${name} at ${width}`);
    }
    const uploadedAt = Date.now();
    step("progress reached 100% for " + names.length + " uploads");

    for (const name of names) {
      await page.locator(`#files tbody tr[data-name="${name}"]`).waitFor({ timeout: 5000 });
    }
    step("all uploads listed on the uploading page");
    // The watcher never touched anything: only the WebSocket can have told it.
    for (const name of names) {
      await watcher.locator(`#files tbody tr[data-name="${name}"]`).waitFor({ timeout: 1000 });
    }
    step(`second page updated live (${Date.now() - uploadedAt} ms after the last upload)`);
    const sizeText = await page.locator('tr[data-name="sensor-data.bin"] td.size').textContent();
    check(sizeText === "6.0 MiB", "size shown as " + sizeText);

    for (const name of names) {
      check(sha256(fs.readFileSync(path.join(share, name))) === sha256(files[name]),
        `stored ${name} differs`);
    }

    // Download each file through its link on the page.
    for (const name of names) {
      const [download] = await Promise.all([
        page.waitForEvent("download", { timeout: 15_000 }),
        page.locator(`#files tbody tr[data-name="${name}"] a.download`).click(),
      ]);
      check(download.suggestedFilename() === name, "download named " + download.suggestedFilename());
      const nameLink = page.locator(`#files tbody tr[data-name="${name}"] td.name a`);
      check(await nameLink.getAttribute("download") === null && await nameLink.getAttribute("target") === "_blank",
        `the name of ${name} does not open it`);
      const saved = await download.path();
      check(sha256(fs.readFileSync(saved)) === sha256(files[name]), `download of ${name} differs`);
    }
    step("downloads match their SHA-256");

    // Drag and drop: a file dropped on the page uploads like a picked one.
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["dropped on the page\n"], "dropped.txt", { type: "text/plain" }));
      document.querySelector("#drop").dispatchEvent(
        new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await watcher.locator('#files tbody tr[data-name="dropped.txt"]').waitFor({ timeout: 5000 });
    check(fs.readFileSync(path.join(share, "dropped.txt"), "utf8") === "dropped on the page\n",
      "dropped file stored wrong");
    step("drag and drop upload");

    // Delete one file; both pages lose it, a reload confirms it is gone.
    await page.locator('#files tbody tr[data-name="meeting notes.txt"] button.delete').click();
    await page.locator('#files tbody tr[data-name="meeting notes.txt"]').waitFor({ state: "detached", timeout: 5000 });
    await watcher.locator('#files tbody tr[data-name="meeting notes.txt"]').waitFor({ state: "detached", timeout: 1000 });
    await page.reload();
    await page.locator('#files tbody tr[data-name="sensor-data.bin"]').waitFor({ timeout: 5000 });
    check((await page.locator('#files tbody tr[data-name="meeting notes.txt"]').count()) === 0,
      "deleted file listed after reload");
    check(!fs.existsSync(path.join(share, "meeting notes.txt")), "deleted file still on disk");
    step("delete seen live and after reload");

    // The Phone button shows the server's QR code of this page's address; a scanner reads it.
    await page.locator("#qr-button").click();
    await page.waitForFunction(() => document.querySelector("#qr").naturalWidth > 0, null,
      { timeout: 5000 });
    const qrPng = path.join(work, "qr.png");
    await page.locator("#qr").screenshot({ path: qrPng });
    const scanned = spawnSync("zbarimg", ["--raw", "-q", qrPng], { encoding: "utf8" });
    check(scanned.status === 0 && scanned.stdout.trim() === url,
      `QR code read as "${scanned.stdout.trim()}" (zbarimg ${scanned.status}), not ${url}`);
    check((await page.locator("#qr-url").textContent()) === url, "address under the QR code");
    step("QR code of the page's address reads back");

    // "Download all" is the share as one zip, whole and named after the directory.
    const [zipDownload] = await Promise.all([
      page.waitForEvent("download", { timeout: 15_000 }),
      page.locator("#zip-all").click(),
    ]);
    check(zipDownload.suggestedFilename() === "shared-files.zip",
      "zip named " + zipDownload.suggestedFilename());
    const listed = spawnSync("python3", ["-c",
      "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.testzip()); " +
      "print('\\n'.join(sorted(z.namelist())))", await zipDownload.path()], { encoding: "utf8" });
    const [bad, ...zipped] = listed.stdout.trim().split("\n");
    check(listed.status === 0 && bad === "None", "zip does not check out: " + listed.stdout + listed.stderr);
    const shared = fs.readdirSync(share).filter((name) => !name.startsWith(".")).sort();
    check(JSON.stringify(zipped) === JSON.stringify(shared), `zip holds ${zipped}, share ${shared}`);
    step("download all as a zip of " + zipped.length + " files");

    // Only /ws is the change feed; an upgrade anywhere else is refused before the handshake,
    // which the page sees as a socket that never opened (code 1006).
    const refused = await page.evaluate(() => new Promise((resolve) => {
      const scheme = location.protocol === "https:" ? "wss://" : "ws://";
      const socket = new WebSocket(scheme + location.host + "/elsewhere");
      let opened = false;
      socket.addEventListener("open", () => { opened = true; });
      socket.addEventListener("close", (event) => resolve({ opened, code: event.code }));
    }));
    check(!refused.opened && refused.code === 1006,
      `WebSocket on another path: opened ${refused.opened}, closed with ${refused.code}`);
    check(serverLog.join("").includes("fileshare: GET /elsewhere 404 (websocket refused)"),
      "no log line for the refused WebSocket");
    step("WebSocket on another path refused with 404");

    // Keep-alive: a page load and 30 files fetched at once travel over a few connections, each
    // carrying several responses. Chromium's network log names the connection of each response;
    // without keep-alive every response would have one of its own.
    const smallNames = Array.from({ length: 30 },
      (_, i) => `small-${String(i).padStart(2, "0")}.txt`);
    const smallFiles = Object.fromEntries(
      smallNames.map((name, i) => [name, `small file ${i}\n`.repeat(i + 1)]));
    for (const [name, text] of Object.entries(smallFiles)) {
      fs.writeFileSync(path.join(share, name), text);
    }
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    const responses = [];
    cdp.on("Network.responseReceived", ({ response }) => {
      if (response.url.startsWith(url)) responses.push(response);
    });
    await page.reload();
    await page.locator(`#files tbody tr[data-name="${smallNames.at(-1)}"]`)
      .waitFor({ timeout: 5000 });
    const fetched = await page.evaluate((names) => Promise.all(names.map(async (name) => {
      const response = await fetch("/files/" + encodeURIComponent(name), { cache: "no-store" });
      return [name, response.status, await response.text()];
    })), smallNames);
    for (const [name, status, text] of fetched) {
      check(status === 200 && text === smallFiles[name],
        `fetch of ${name}: ${status}, ${text.length} chars`);
    }
    // The last responses may still be on their way to the CDP session.
    for (let i = 0; i < 50 && responses.length < smallNames.length + 2; i++) {
      await page.waitForTimeout(100);
    }
    await cdp.detach();
    const connections = new Set(responses.map((response) => response.connectionId));
    const reused = responses.filter((response) => response.connectionReused).length;
    check(responses.length >= smallNames.length + 2, `only ${responses.length} responses seen`);
    // Chromium opens at most six connections to one host.
    check(connections.size <= 6 && reused >= responses.length - connections.size,
      `${responses.length} responses over ${connections.size} connections, ${reused} reused`);
    step(`${responses.length} responses over ${connections.size} kept connections`);
    // The server writes a request's log line just after its answer.
    const logLines = (name) => serverLog.join("").split("\n")
      .filter((line) => line.startsWith(`fileshare: GET /files/${name} 200 `)).length;
    for (let i = 0; i < 20 && smallNames.some((name) => logLines(name) === 0); i++) {
      await page.waitForTimeout(100);
    }
    for (const name of smallNames) {
      check(logLines(name) === 1, `${logLines(name)} access log lines for ${name}`);
    }
    step("one access log line per request");
    for (const name of smallNames) fs.rmSync(path.join(share, name));

    check(pageErrors.length === 0, "page errors: " + pageErrors.join("; "));
    const leftovers = fs.readdirSync(share).filter((name) => !(name in files) && name !== "dropped.txt");
    check(leftovers.length === 0, "stray files in the share: " + leftovers.join(", "));
    check(serverLog.join("").includes("fileshare: PUT /files/sensor-data.bin 201 "),
      "no access log line for the upload");
  } catch (error) {
    error.message = `${label}: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    if (context) await context.close();
    server.kill();
  }
}

// Folders on the page: breadcrumbs, a new folder, a folder picked with the directory picker and
// one dropped (its entries walked recursively), a rename, a non-empty folder deleted only after
// its second confirmation, and a name with a right-to-left override shown for what it is.
async function folderTour(browser, work) {
  const share = path.join(work, "shared-files");
  const bidiName = "invoice\u202Etxt.exe";
  fs.mkdirSync(path.join(share, "projects/alpha"), { recursive: true });
  fs.mkdirSync(path.join(share, "projects/beta"));
  fs.writeFileSync(path.join(share, "projects/alpha/notes.txt"), "alpha notes\n");
  fs.writeFileSync(path.join(share, bidiName), "not a program\n");
  const picked = path.join(work, "originals/photos #1");
  fs.mkdirSync(path.join(picked, "sub 2"), { recursive: true });
  const pickedFiles = {
    "a.txt": Buffer.from("first picked file\n"),
    "sub 2/b%+?.bin": crypto.randomBytes(200_000),
  };
  for (const [name, data] of Object.entries(pickedFiles)) fs.writeFileSync(path.join(picked, name), data);
  fs.writeFileSync(path.join(picked, ".DS_Store"), "hidden");

  const serverLog = [];
  const { server, url: urlPromise } = startServer(share, serverLog, []);
  let context;
  const pageErrors = [];
  try {
    const url = await urlPromise;
    step("folders: server at " + url);
    context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    // Each dialog takes the next answer: a string for a prompt, true to accept, false to
    // dismiss; its type and message are kept.
    const answers = [];
    const dialogs = [];
    const open = async (address = "") => {
      const page = await context.newPage();
      page.on("pageerror", (error) => pageErrors.push(error.message));
      page.on("dialog", async (dialog) => {
        dialogs.push(dialog.type() + ": " + dialog.message());
        const answer = answers.shift();
        if (answer === false) await dialog.dismiss();
        else await dialog.accept(typeof answer === "string" ? answer : undefined);
      });
      await page.goto(url + address);
      await page.locator('#live[data-state="live"]').waitFor({ timeout: 5000 });
      return page;
    };
    const page = await open();
    const row = (p, name) => p.locator(`#files tbody tr[data-name="${name}"]`);

    // The override shows as its code in a marked span inside <bdi>; the link keeps the name.
    const bidiRow = row(page, bidiName);
    await bidiRow.waitFor({ timeout: 5000 });
    const shown = await bidiRow.locator("td.name a").evaluate((a) => ({
      text: a.textContent,
      bdi: a.querySelectorAll("bdi").length,
      marked: Array.from(a.querySelectorAll("bdi .ctl"), (span) => span.textContent),
      href: a.getAttribute("href"),
    }));
    check(shown.text === "invoice\\u202Etxt.exe" && shown.bdi === 1 && shown.marked.join() === "\\u202E",
      "bidi name shown as " + JSON.stringify(shown));
    check(shown.href === "/files/" + encodeURIComponent(bidiName), "bidi link " + shown.href);
    const visible = await page.locator("#files").innerText();
    check(!/[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/.test(visible), "a bidi control reached the page's text");
    step("a right-to-left override shows as \\u202E, the link keeps the real name");

    // Into projects/alpha by the folder links, back to projects by its breadcrumb.
    await row(page, "projects").locator("a.folder").click();
    await row(page, "alpha").locator("a.folder").click();
    await row(page, "notes.txt").waitFor({ timeout: 5000 });
    const crumbs = await page.locator("#crumbs a").allTextContents();
    check(crumbs.join("/") === "shared-files/projects/alpha", "breadcrumbs " + crumbs.join("/"));
    await page.locator("#crumbs a", { hasText: "projects" }).click();
    await row(page, "beta").waitFor({ timeout: 5000 });
    check((await row(page, "notes.txt").count()) === 0, "alpha's file listed in projects");
    check(await page.evaluate(() => location.pathname) === "/files/projects/", "address of projects");
    // The history has each folder: back is alpha again, forward projects.
    await page.goBack();
    await row(page, "notes.txt").waitFor({ timeout: 5000 });
    check(await page.evaluate(() => location.pathname) === "/files/projects/alpha/", "address after back");
    await page.goForward();
    await row(page, "beta").waitFor({ timeout: 5000 });
    step("into a folder and back by its breadcrumb, back and forward through the history");

    // A second page in projects follows live; one in alpha does not reload for it. An address
    // of an older page ("#/projects") opens the folder's own.
    const watcher = await open("#/projects");
    check(await watcher.evaluate(() => location.pathname + location.hash) === "/files/projects/",
      "an old address became " + await watcher.evaluate(() => location.href));
    await row(watcher, "beta").waitFor({ timeout: 5000 });

    // A new folder, named in the prompt.
    answers.push("new folder ✓");
    await page.locator("#mkdir").click();
    await row(page, "new folder ✓").waitFor({ timeout: 5000 });
    check(fs.statSync(path.join(share, "projects/new folder ✓")).isDirectory(), "new folder not on disk");
    await row(watcher, "new folder ✓").waitFor({ timeout: 2000 });
    step("new folder created, seen live");

    // A folder through the directory picker lands in the current folder with its sub-folders;
    // its hidden file stays behind.
    await page.bringToFront();
    await page.setInputFiles("#folder-picker", picked);
    for (const name of Object.keys(pickedFiles)) {
      const upload = page.locator(`.upload[data-name="photos #1/${name}"]`);
      await upload.waitFor({ timeout: 5000 });
      for (let i = 0; i < 100 && (await upload.getAttribute("data-state")) === "running"; i++) {
        await page.waitForTimeout(50);
      }
      check((await upload.getAttribute("data-state")) === "done", "upload of " + name);
    }
    for (const [name, data] of Object.entries(pickedFiles)) {
      check(sha256(fs.readFileSync(path.join(share, "projects/photos #1", name))) === sha256(data),
        "picked " + name + " stored wrong");
    }
    check(!fs.existsSync(path.join(share, "projects/photos #1/.DS_Store")), "hidden file uploaded");
    await row(page, "photos #1").waitFor({ timeout: 5000 });
    await row(watcher, "photos #1").waitFor({ timeout: 2000 });
    step("folder uploaded through the directory picker");

    // A dropped folder: headless Chromium cannot drag from the desktop, so the drop event
    // carries entries shaped like the ones it gives (readEntries() in batches, then none).
    await page.evaluate(() => {
      const file = (name, text) => ({ isFile: true, isDirectory: false, name,
        file: (resolve) => resolve(new File([text], name)) });
      const folder = (name, ...batches) => ({ isFile: false, isDirectory: true, name,
        createReader: () => ({ readEntries: (resolve) => setTimeout(() => resolve(batches.shift() || []), 0) }) });
      const tree = folder("dropped dir",
        [file("x.txt", "dropped x\n"), folder("inner", [file("y.txt", "dropped y\n")])],
        [folder("empty"), file(".hidden", "no")]);
      const transfer = { items: [{ kind: "file", webkitGetAsEntry: () => tree }], files: [] };
      const event = new Event("drop", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", { value: transfer });
      document.querySelector("#drop").dispatchEvent(event);
    });
    await row(page, "dropped dir").waitFor({ timeout: 5000 });
    const droppedDir = path.join(share, "projects/dropped dir");
    for (let i = 0; i < 50 && !fs.existsSync(path.join(droppedDir, "inner/y.txt")); i++) {
      await page.waitForTimeout(100);
    }
    check(fs.readFileSync(path.join(droppedDir, "x.txt"), "utf8") === "dropped x\n", "dropped x.txt");
    check(fs.readFileSync(path.join(droppedDir, "inner/y.txt"), "utf8") === "dropped y\n", "dropped inner/y.txt");
    check(fs.statSync(path.join(droppedDir, "empty")).isDirectory(), "dropped empty folder missing");
    check(!fs.existsSync(path.join(droppedDir, ".hidden")), "dropped hidden file uploaded");
    step("folder dropped with its sub-folders, the empty one included");

    // Rename a file inside the picked folder.
    await row(page, "photos #1").locator("a.folder").click();
    await row(page, "a.txt").waitFor({ timeout: 5000 });
    answers.push("renamed #a?.txt");
    await row(page, "a.txt").locator("button.rename").click();
    await row(page, "renamed #a?.txt").waitFor({ timeout: 5000 });
    check(fs.readFileSync(path.join(share, "projects/photos #1/renamed #a?.txt"), "utf8") === "first picked file\n",
      "renamed file differs");
    check(!fs.existsSync(path.join(share, "projects/photos #1/a.txt")), "old name still there");
    step("file renamed");

    // A non-empty folder: the first confirmation is not enough, the second one is.
    await page.locator("#crumbs a", { hasText: "projects" }).click();
    await row(page, "photos #1").waitFor({ timeout: 5000 });
    dialogs.length = 0;
    answers.push(true, false);
    await row(page, "photos #1").locator("button.delete").click();
    for (let i = 0; i < 50 && dialogs.length < 2; i++) await page.waitForTimeout(50);
    check(dialogs.length === 2 && dialogs[1].includes("not empty"), "dialogs: " + dialogs.join(" | "));
    await page.waitForTimeout(200);
    check(fs.existsSync(path.join(share, "projects/photos #1/renamed #a?.txt")), "deleted without the second confirmation");
    answers.push(true, true);
    await row(page, "photos #1").locator("button.delete").click();
    await row(page, "photos #1").waitFor({ state: "detached", timeout: 5000 });
    await row(watcher, "photos #1").waitFor({ state: "detached", timeout: 2000 });
    check(!fs.existsSync(path.join(share, "projects/photos #1")), "deleted folder still on disk");
    step("non-empty folder deleted after its second confirmation");

    check(pageErrors.length === 0, "page errors: " + pageErrors.join("; "));
  } catch (error) {
    error.message = `folders: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    if (context) await context.close();
    server.kill();
  }
}

// The page without its script (links that a click downloads or opens), then with it: the
// filter, sorting, a phone-sized screen and the keyboard. The screenshot comes from here.
async function pageTour(browser, work) {
  const share = path.join(work, "shared-files");
  fs.mkdirSync(path.join(share, "holiday photos"), { recursive: true });
  fs.writeFileSync(path.join(share, "holiday photos/beach.jpg"), crypto.randomBytes(5000));
  // Sizes, names and dates each order the files differently.
  const files = [
    { name: "report 2024.pdf", size: 180_000, daysAgo: 40 },
    { name: "song.ogg", size: 3_500_000, daysAgo: 30 },
    { name: "<b>&x.txt", size: 90_000, daysAgo: 20 },
    { name: "notes.txt", size: 1_200, daysAgo: 10 },
    { name: "budget.csv", size: 40_000, daysAgo: 1 },
  ];
  const data = {};
  for (const { name, size, daysAgo } of files) {
    data[name] = crypto.randomBytes(size);
    fs.writeFileSync(path.join(share, name), data[name]);
    const when = Date.now() / 1000 - daysAgo * 86400;
    fs.utimesSync(path.join(share, name), when, when);
  }
  const folder = "holiday photos";
  const serverLog = [];
  const { server, url: urlPromise } = startServer(share, serverLog, []);
  const contexts = [];
  const pageErrors = [];
  const newPage = async (options) => {
    const context = await browser.newContext({ acceptDownloads: true, ...options });
    contexts.push(context);
    const page = await context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error.message));
    return page;
  };
  const shownNames = (page) => page.locator("#files tbody tr:visible").evaluateAll(
    (rows) => rows.map((row) => row.dataset.name));
  try {
    const url = await urlPromise;
    step("page: server at " + url);

    // Without JavaScript: every entry is a link, a file's downloads it, a folder's opens it.
    const plain = await newPage({ javaScriptEnabled: false, viewport: { width: 1280, height: 800 } });
    await plain.goto(url);
    const links = await plain.locator("#files tbody td.name a").evaluateAll(
      (anchors) => anchors.map((a) => [a.textContent, a.getAttribute("href")]));
    const expected = [[folder, "/files/" + encodeURIComponent(folder) + "/"],
      ...files.map(({ name }) => name).sort((a, b) => a.localeCompare(b))
        .map((name) => [name, "/files/" + encodeURIComponent(name)])];
    check(JSON.stringify(links.sort()) === JSON.stringify(expected.sort()),
      "links without JavaScript " + JSON.stringify(links));
    check(!(await plain.locator("#filter").isVisible()), "a filter that needs the script shows without it");
    const [download] = await Promise.all([
      plain.waitForEvent("download", { timeout: 15_000 }),
      plain.locator('#files tbody tr[data-name="<b>&x.txt"] a.download').click(),
    ]);
    check(sha256(fs.readFileSync(await download.path())) === sha256(data["<b>&x.txt"]),
      "download without JavaScript differs");
    // The name opens the file in a tab of its own; only the button downloads.
    const nameLink = plain.locator('#files tbody tr[data-name="<b>&x.txt"] td.name a');
    check(await nameLink.getAttribute("download") === null && await nameLink.getAttribute("target") === "_blank",
      "the name of a file does not open it");
    await plain.locator("#files tbody td.name a.folder").click();
    await plain.locator('#files tbody tr[data-name="beach.jpg"]').waitFor({ timeout: 5000 });
    check(await plain.evaluate(() => location.pathname) === "/files/holiday%20photos/",
      "folder page at " + await plain.evaluate(() => location.pathname));
    step("without JavaScript: the entries are links, a click downloads a file or opens a folder");

    const page = await newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url);
    await page.locator('#live[data-state="live"]').waitFor({ timeout: 5000 });
    await page.screenshot({ path: screenshotPath });
    step("screenshot " + path.relative(process.cwd(), screenshotPath));

    // The filter narrows the rows as it is typed, whatever the case.
    for (const [typed, wanted] of [["no", ["notes.txt"]], ["REPORT", ["report 2024.pdf"]],
      ["o", [folder, "report 2024.pdf", "song.ogg", "notes.txt"]], ["zzz", []]]) {
      await page.getByLabel("Filter").fill("");
      await page.getByLabel("Filter").pressSequentially(typed);
      const shown = await shownNames(page);
      check(JSON.stringify(shown.sort()) === JSON.stringify([...wanted].sort()),
        `filter "${typed}" shows ${JSON.stringify(shown)}`);
    }
    check(await page.locator("#no-match").isVisible(), "no notice when nothing matches");
    await page.getByLabel("Filter").fill("");
    check((await shownNames(page)).length === files.length + 1, "rows missing after the filter is cleared");
    step("the filter narrows the rows by name");

    // Sorting by a column header, again for the reverse order; the folder stays first.
    const by = (key, sign) => [folder, ...[...files].sort((a, b) => sign * (a[key] - b[key]))
      .map(({ name }) => name)];
    for (const [key, wanted, sort] of [
      ["size", by("size", 1), "ascending"], ["size", by("size", -1), "descending"],
      ["modified", by("daysAgo", -1), "ascending"], ["modified", by("daysAgo", 1), "descending"],
      ["name", [folder, ...files.map(({ name }) => name).sort((a, b) => a.localeCompare(b))], "ascending"]]) {
      await page.locator(`#files button.sort[data-key="${key}"]`).click();
      const shown = await shownNames(page);
      check(JSON.stringify(shown) === JSON.stringify(wanted), `sorted by ${key}: ${JSON.stringify(shown)}`);
      check(await page.locator(`#files th[data-key="${key}"]`).getAttribute("aria-sort") === sort,
        `${key} header not marked ${sort}`);
    }
    step("sorting by size, date and name, folders first");

    // The keyboard: Tab goes through the controls in the order they show, each visibly focused.
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    const reached = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => {
        const e = document.activeElement;
        return { id: e.id || e.className || e.tagName, outline: getComputedStyle(e).outlineStyle,
          folder: e.matches("a.folder") };
      });
      reached.push(focused.id);
      check(focused.outline !== "none", `no visible focus on ${focused.id}`);
      if (focused.folder) break;
    }
    const at = (id) => reached.indexOf(id);
    check(at("zip-all") >= 0 && at("choose") > at("zip-all") && at("filter") > at("choose")
      && at("mkdir") > at("filter") && reached.at(-1) === "folder",
      "tab order " + reached.join(", "));
    await page.keyboard.press("Enter");
    await page.locator('#files tbody tr[data-name="beach.jpg"]').waitFor({ timeout: 5000 });
    check(await page.evaluate(() => location.pathname) === "/files/holiday%20photos/", "Enter opened no folder");
    await page.goBack();
    await page.locator('#files tbody tr[data-name="notes.txt"]').waitFor({ timeout: 5000 });
    await page.locator('#files button.sort[data-key="size"]').focus();
    await page.keyboard.press(" ");
    check(await page.locator('#files th[data-key="size"]').getAttribute("aria-sort") === "ascending",
      "Space on a header sorts nothing");
    step("keyboard: " + reached.length + " stops by Tab to a folder, Enter opens it, Space sorts");

    // A phone: nothing scrolls sideways, and every control lies within the screen.
    const phone = await newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await phone.goto(url);
    await phone.locator('#live[data-state="live"]').waitFor({ timeout: 5000 });
    await phone.locator('#files tbody tr[data-name="notes.txt"]').waitFor({ timeout: 5000 });
    const fit = await phone.evaluate(() => ({
      scroll: document.scrollingElement.scrollWidth, width: innerWidth,
      outside: Array.from(document.querySelectorAll("button, input, a, select"))
        .filter((e) => e.getClientRects().length)
        .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > innerWidth; })
        .map((e) => e.id || e.textContent.trim()),
    }));
    // A mobile browser zooms out of a page wider than the screen, which widens innerWidth.
    check(fit.width === 390 && fit.scroll <= fit.width, `page ${fit.scroll} px wide, ${fit.width} px shown on a 390 px screen`);
    check(fit.outside.length === 0, "controls beyond the screen: " + fit.outside.join(", "));
    step(`phone: ${fit.scroll} px wide on ${fit.width} px, every control on the screen`);

    check(pageErrors.length === 0, "page errors: " + pageErrors.join("; "));
  } catch (error) {
    error.message = `page: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    for (const context of contexts) await context.close();
    server.kill();
  }
}

// A read-only share: the page lists and downloads, offers neither upload nor delete, and the
// server refuses a write the page would not offer.
async function readOnlyTour(browser, work) {
  const share = path.join(work, "shared-files");
  fs.mkdirSync(share, { recursive: true });
  fs.writeFileSync(path.join(share, "report.txt"), "quarterly report\n");
  fs.mkdirSync(path.join(share, "archive"));
  const serverLog = [];
  const { server, url: urlPromise } = startServer(share, serverLog, ["--read-only"]);
  let context;
  try {
    const url = await urlPromise;
    step("read-only: server at " + url);
    context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    await page.goto(url);
    await page.locator('#live[data-state="live"]').waitFor({ timeout: 5000 });
    const row = page.locator('#files tbody tr[data-name="report.txt"]');
    await row.waitFor({ timeout: 5000 });
    check(await row.locator("a.download").isVisible(), "no download link");
    check((await row.locator("button.delete").count()) === 0, "a delete button on a read-only share");
    check(!(await page.locator("#drop").isVisible()), "the upload zone shows on a read-only share");
    check(!(await page.locator("#mkdir").isVisible()), "a new-folder button on a read-only share");
    check(!(await page.locator("#upload-form").isVisible()), "the upload form shows on a read-only share");
    check((await page.locator("#files button.rename").count()) === 0, "a rename button on a read-only share");
    check((await page.locator('#files tr[data-name="archive"] button').count()) === 0,
      "buttons on a read-only share's folder");
    step("read-only page: download link, no upload zone, no new folder, rename or delete");
    const [download] = await Promise.all([
      page.waitForEvent("download", { timeout: 15_000 }),
      row.locator("a.download").click(),
    ]);
    check(fs.readFileSync(await download.path(), "utf8") === "quarterly report\n",
      "read-only download differs");
    const statuses = await page.evaluate(async () => [
      (await fetch("/files/new.txt", { method: "PUT", body: "x" })).status,
      (await fetch("/files/report.txt", { method: "DELETE" })).status,
      (await fetch("/files/made/", { method: "MKCOL" })).status,
      (await fetch("/files/report.txt", { method: "MOVE", headers: { Destination: "/files/archive/report.txt" } })).status,
      (await fetch("/files/archive/", { method: "DELETE" })).status,
    ]);
    check(statuses.join() === "403,403,403,403,403", "writes on a read-only share: " + statuses.join());
    check(fs.readdirSync(share).sort().join() === "archive,report.txt", "the read-only share changed");
    step("read-only share: writes refused with 403");
  } catch (error) {
    error.message = `read-only: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    if (context) await context.close();
    server.kill();
  }
}

// A share with --webdav: the page's own requests, which carry its Origin, keep the page's rules
// (folders made on the way, a full folder deleted only on a second request, no replacing move
// without ?overwrite=1), while a request without Origin gets WebDAV's.
async function webdavTour(browser, work) {
  const share = path.join(work, "shared-files");
  fs.mkdirSync(path.join(share, "full"), { recursive: true });
  fs.writeFileSync(path.join(share, "full", "inside.txt"), "inside\n");
  fs.writeFileSync(path.join(share, "a.txt"), "a\n");
  fs.writeFileSync(path.join(share, "b.txt"), "b\n");
  const serverLog = [];
  const { server, url: urlPromise } = startServer(share, serverLog, ["--webdav"]);
  let context;
  try {
    const url = await urlPromise;
    step("webdav: server at " + url);
    context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url);
    const statuses = await page.evaluate(async () => [
      (await fetch("/files/new/deep/x.txt", { method: "PUT", body: "x" })).status,
      (await fetch("/files/made/on/the/way/", { method: "MKCOL" })).status,
      (await fetch("/files/full/", { method: "DELETE" })).status,
      (await fetch("/files/a.txt", { method: "MOVE", headers: { Destination: "/files/b.txt" } })).status,
    ]);
    check(statuses.join() === "201,201,409,409", "the page's rules on a WebDAV share: " + statuses.join());
    check(fs.readFileSync(path.join(share, "new", "deep", "x.txt"), "utf8") === "x", "the page's upload is missing");
    check(fs.existsSync(path.join(share, "full", "inside.txt")), "the page's first delete removed a full folder");
    const listing = await fetch(url + "files/", { method: "PROPFIND", headers: { Depth: "1" } });
    const body = await listing.text();
    check(listing.status === 207 && body.includes("<D:href>/files/new/</D:href>"),
      "PROPFIND without the page: " + listing.status);
    step("webdav share: the page keeps its rules, PROPFIND lists the share");
  } catch (error) {
    error.message = `webdav: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    if (context) await context.close();
    server.kill();
  }
}

// A file a WebDAV client locked: the page shows it as locked, offers neither rename nor delete,
// and the server refuses the page's delete all the same (423); once the client unlocks it, the
// page hears so live and deletes it.
async function lockTour(browser, work) {
  const share = path.join(work, "shared-files");
  fs.mkdirSync(share, { recursive: true });
  fs.writeFileSync(path.join(share, "report.odt"), "draft\n");
  fs.writeFileSync(path.join(share, "other.txt"), "free\n");
  const serverLog = [];
  const { server, url: urlPromise } = startServer(share, serverLog, ["--webdav"]);
  let context;
  try {
    const url = await urlPromise;
    step("locks: server at " + url);
    const lockinfo = '<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>' +
      "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>office suite</D:owner></D:lockinfo>";
    const locked = await fetch(url + "files/report.odt", { method: "LOCK", body: lockinfo });
    const token = locked.headers.get("lock-token");
    check(locked.status === 200 && /^<urn:uuid:/.test(token), "LOCK: " + locked.status + " " + token);

    context = await browser.newContext();
    const page = await context.newPage();
    const dialogs = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    await page.goto(url);
    const row = page.locator('#files tbody tr[data-name="report.odt"]');
    await row.locator(".locked").waitFor({ timeout: 5000 });
    check(await row.getAttribute("data-locked") === "true", "the locked row is not marked");
    check(await row.locator("button.delete").isDisabled(), "delete offered on a locked file");
    check(await row.locator("button.rename").isDisabled(), "rename offered on a locked file");
    const free = page.locator('#files tbody tr[data-name="other.txt"]');
    check(await free.locator(".locked").count() === 0 && !(await free.locator("button.delete").isDisabled()),
      "a free file shows as locked");
    step("a locked file shows as locked, without rename or delete");

    // The page's own requests carry its Origin and no lock token.
    const statuses = await page.evaluate(async () => [
      (await fetch("/files/report.odt", { method: "DELETE" })).status,
      (await fetch("/files/report.odt", { method: "PUT", body: "overwritten" })).status,
      (await fetch("/files/report.odt", { method: "MOVE", headers: { Destination: "/files/moved.odt" } })).status,
    ]);
    check(statuses.join() === "423,423,423", "the page's changes of a locked file: " + statuses.join());
    check(fs.readFileSync(path.join(share, "report.odt"), "utf8") === "draft\n", "the locked file changed");
    step("the server refuses the page's delete, upload and rename of it (423)");

    const unlocked = await fetch(url + "files/report.odt", { method: "UNLOCK", headers: { "Lock-Token": token } });
    check(unlocked.status === 204, "UNLOCK: " + unlocked.status);
    await page.waitForFunction(() => {
      const button = document.querySelector('#files tbody tr[data-name="report.odt"] button.delete');
      return button && !button.disabled;
    }, null, { timeout: 5000 });
    check(await row.locator(".locked").count() === 0, "still shown as locked after UNLOCK");
    await row.locator("button.delete").click();
    await row.waitFor({ state: "detached", timeout: 5000 });
    check(!fs.existsSync(path.join(share, "report.odt")), "the unlocked file was not deleted");
    check(dialogs.length === 1, "dialogs: " + dialogs.join(" | "));
    step("unlocked: the page hears so live and deletes the file");
  } catch (error) {
    error.message = `locks: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    if (context) await context.close();
    server.kill();
  }
}

// A one-page PDF that says "hi", put together by hand.
function tinyPdf() {
  const text = "BT /F1 24 Tf 40 100 Td (hi) Tj ET";
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
    `<< /Length ${text.length} >>\nstream\n${text}\nendstream`];
  let out = "%PDF-1.4\n";
  const offsets = objects.map((object, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` +
    offsets.map((at) => String(at).padStart(10, "0") + " 00000 n \n").join("") +
    `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// Opens TARGET in a tab of its own, as a typed URL would, and tells whether it became a
// download. With keepInline the answer loses its Content-Disposition on the way, as in a browser
// that shows a file it was told to save.
async function openInTab(context, target, { keepInline } = {}) {
  const page = await context.newPage();
  if (keepInline) {
    await page.route("**/files/**", async (route) => {
      const response = await route.fetch();
      const headers = { ...response.headers() };
      delete headers["content-disposition"];
      await route.fulfill({ response, headers });
    });
  }
  const downloaded = page.waitForEvent("download", { timeout: 10_000 }).catch(() => null);
  try {
    const response = await page.goto(target, { timeout: 10_000 });
    return { page, response, download: null };
  } catch (error) {
    if (!/Download is starting/.test(error.message)) throw error;
  }
  return { page, response: null, download: await downloaded };
}

// Shared files opened directly by their URLs: the video plays in the browser's own player, a
// picture shows, text shows as UTF-8 text (markup in it included) and a PDF opens, while an HTML
// page and an SVG, each with a script that would leave a mark on the share, are downloaded and,
// shown all the same, run nothing and live in an opaque origin.
async function openedDirectly(context, url, share, work) {
  const picture = path.join(work, "picture.png");
  const made = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi",
    "-i", "testsrc=size=64x48", "-frames:v", "1", "-y", picture], { stdio: "inherit" });
  check(made.status === 0, "ffmpeg could not make the picture");
  const mark = (name) => `<script>window.ran = true; ` +
    `fetch("/files/ran-${name}.txt", { method: "PUT", body: origin });</script>`;
  const text = "caf\u00e9 \u2713 <b>not bold</b>\n" + mark("text") + "\n";
  const uploads = {
    "picture.png": fs.readFileSync(picture),
    "notes.md": Buffer.from(text),
    "paper.pdf": tinyPdf(),
    "page.html": Buffer.from(`<!doctype html><title>page</title>${mark("html")}<p>page</p>`),
    "drawing.svg": Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">` +
      `${mark("svg")}<rect width="8" height="8"/></svg>`),
  };
  for (const [name, data] of Object.entries(uploads)) {
    const put = await fetch(url + "files/" + name, { method: "PUT", body: data });
    check(put.status === 201, `upload of ${name}: ${put.status}`);
  }

  let tab = await openInTab(context, url + "files/clip.webm");
  check(tab.response?.ok() && !tab.download, "the video did not open in the tab");
  const playing = await tab.page.waitForFunction(() => {
    const video = document.querySelector("video");
    return video && !video.error && video.currentTime > 1 && video.currentTime;
  }, null, { timeout: 15_000 }).then((handle) => handle.jsonValue()).catch(() => null);
  const state = await tab.page.evaluate(() => {
    const video = document.querySelector("video");
    return video ? `at ${video.currentTime}, error ${video.error?.code}` : "no <video>";
  });
  check(playing, "the video opened directly does not play: " + state);
  step(`video opened directly plays in the browser's player (${playing.toFixed(1)} s)`);
  await tab.page.close();

  tab = await openInTab(context, url + "files/picture.png");
  check(tab.response?.ok() && !tab.download, "the picture did not open in the tab");
  const shown = await tab.page.evaluate(() => {
    const img = document.querySelector("img");
    // The browser's picture page centres the picture with an inline style.
    return { width: img?.naturalWidth, margin: img && getComputedStyle(img).marginLeft };
  });
  check(shown.width === 64 && shown.margin !== "0px", "picture opened directly: " + JSON.stringify(shown));
  await tab.page.close();

  tab = await openInTab(context, url + "files/notes.md");
  check(tab.response?.ok() && !tab.download, "the text did not open in the tab");
  const shownText = await tab.page.evaluate(() => ({
    text: document.body.innerText, bold: document.querySelectorAll("b").length, ran: window.ran,
  }));
  check(shownText.text === text && shownText.bold === 0 && shownText.ran === undefined,
    "text opened directly: " + JSON.stringify(shownText));
  await tab.page.close();

  tab = await openInTab(context, url + "files/paper.pdf");
  check(tab.response?.ok() && !tab.download, "the PDF did not open in the tab");
  // The browser's PDF viewer comes in a frame of its own.
  let viewer;
  for (let waited = 0; !viewer && waited < 10_000; waited += 100) {
    viewer = tab.page.frames().find((frame) => frame.url().startsWith("chrome-extension://"));
    if (!viewer) await tab.page.waitForTimeout(100);
  }
  check(viewer, "no PDF viewer in the tab: " + tab.page.frames().map((f) => f.url()).join(", "));
  await tab.page.close();
  step("picture, text and PDF opened directly show in the tab");

  for (const name of ["page.html", "drawing.svg"]) {
    tab = await openInTab(context, url + "files/" + name);
    check(tab.download?.suggestedFilename() === name,
      `${name} opened directly is no download: ${tab.response?.status()}`);
    await tab.page.close();
    tab = await openInTab(context, url + "files/" + name, { keepInline: true });
    check(tab.response?.ok(), `${name} shown anyway: ${tab.response?.status()}`);
    await tab.page.waitForTimeout(500);
    const frame = await tab.page.evaluate(() => ({ ran: window.ran, origin: window.origin }));
    check(frame.ran === undefined && frame.origin === "null",
      `${name} shown anyway: ${JSON.stringify(frame)}`);
    await tab.page.close();
  }
  const marks = fs.readdirSync(share).filter((name) => name.startsWith("ran-"));
  check(marks.length === 0, "a shared file ran script in the share's origin: " + marks.join());
  step("HTML and SVG opened directly are downloaded; shown anyway, they run nothing");
}

// The plain upload form: with JavaScript off it posts the files to the page's own address and
// the browser follows the 303 back to the page; with JavaScript the drop zone takes its place
// and uploads to the folder on show.
async function formTour(browser, work) {
  const share = path.join(work, "shared-files");
  const originals = path.join(work, "originals");
  fs.mkdirSync(path.join(share, "docs"), { recursive: true });
  fs.mkdirSync(originals, { recursive: true });
  const files = { "plain form.bin": crypto.randomBytes(300_000), "note.txt": Buffer.from("no script\n") };
  for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(originals, name), data);
  const serverLog = [];
  const { server, url: urlPromise } = startServer(share, serverLog, []);
  let context;
  try {
    const url = await urlPromise;
    step("form: server at " + url);
    context = await browser.newContext({ javaScriptEnabled: false });
    let page = await context.newPage();
    await page.goto(url);
    await page.locator("#upload-form input[type=file]")
      .setInputFiles(Object.keys(files).map((name) => path.join(originals, name)));
    const [posted] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "POST", { timeout: 15_000 }),
      page.locator("#upload-form button[type=submit]").click(),
    ]);
    check(posted.status() === 303 && posted.headers().location === "/",
      `form answer ${posted.status()} ${posted.headers().location}`);
    await page.waitForURL(url, { timeout: 5000 });
    await page.locator("#upload-form").waitFor({ timeout: 5000 });
    for (const [name, data] of Object.entries(files)) {
      const stored = path.join(share, name);
      check(fs.existsSync(stored) && sha256(fs.readFileSync(stored)) === sha256(data), name + " not stored whole");
    }
    step("form without JavaScript: two files stored, back on the folder page");
    await context.close();
    context = await browser.newContext();
    page = await context.newPage();
    await page.goto(url + "#/docs");
    await page.locator('#crumbs a[aria-current="page"]', { hasText: "docs" }).waitFor({ timeout: 5000 });
    // With its script the page has the drop zone in the plain form's place.
    check((await page.locator("#upload-form").count()) === 0, "the plain form stays beside the drop zone");
    const [chooser] = await Promise.all([
      page.waitForEvent("filechooser", { timeout: 5000 }),
      page.locator("#choose").click(),
    ]);
    const [intoFolder] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "PUT", { timeout: 15_000 }),
      chooser.setFiles(path.join(originals, "note.txt")),
    ]);
    check(intoFolder.status() === 201 && new URL(intoFolder.url()).pathname === "/files/docs/note.txt",
      `upload in a folder: ${intoFolder.status()} at ${intoFolder.url()}`);
    check(fs.readFileSync(path.join(share, "docs/note.txt"), "utf8") === "no script\n", "docs/note.txt");
    step("with JavaScript: the drop zone in the form's place uploads to the folder on show");
  } catch (error) {
    error.message = `form: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    if (context) await context.close();
    server.kill();
  }
}

// A WebM video (VP8, made by ffmpeg for the run) uploaded to the share and played from it by a
// <video> injected into the share's page: Chromium asks for media in byte ranges ("bytes=0-"
// first; over loopback it usually has the whole file from that one, so a seek rarely needs a
// range of its own) and seeks to the middle only once the server answers them with 206.
async function videoTour(browser, work) {
  const share = path.join(work, "shared-files");
  fs.mkdirSync(share, { recursive: true });
  const clip = path.join(work, "clip.webm");
  const made = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi",
    "-i", "testsrc=duration=20:size=640x360:rate=25", "-c:v", "libvpx", "-b:v", "2M",
    "-deadline", "realtime", "-cpu-used", "8", "-g", "25", "-y", clip], { stdio: "inherit" });
  check(made.status === 0, "ffmpeg could not make the video (scripts/deps.sh ffmpeg)");
  const serverLog = [];
  const { server, url: urlPromise } = startServer(share, serverLog, []);
  let context;
  try {
    const url = await urlPromise;
    step("video: server at " + url);
    const data = fs.readFileSync(clip);
    const put = await fetch(url + "files/clip.webm", { method: "PUT", body: data });
    check(put.status === 201 && /^"[0-9a-f-]+"$/.test(put.headers.get("etag") || ""),
      `upload of the video: ${put.status}, ETag ${put.headers.get("etag")}`);
    step(`video of ${data.length} bytes uploaded`);
    context = await browser.newContext();
    const page = await context.newPage();
    const media = [];
    page.on("response", async (response) => {
      if (!response.url().endsWith("/files/clip.webm")) return;
      const headers = await response.request().allHeaders();
      media.push({ status: response.status(), range: headers.range,
        contentRange: response.headers()["content-range"] });
    });
    await page.goto(url);
    const played = await page.evaluate(() => new Promise((resolve) => {
      const video = document.createElement("video");
      video.muted = true;
      video.src = "/files/clip.webm";
      document.body.append(video);
      const timer = setTimeout(() => resolve({ error: "timed out at " + video.currentTime }), 20_000);
      const done = (result) => {
        clearTimeout(timer);
        resolve(result);
      };
      video.addEventListener("error", () => done({ error: "media error " + video.error?.code }));
      video.addEventListener("loadedmetadata", async () => {
        await video.play();
        const middle = video.duration / 2;
        const seekable = video.seekable.length ? video.seekable.end(0) : 0;
        video.currentTime = middle;
        video.addEventListener("seeked", () => {
          const seekedTo = video.currentTime;
          // Playing on from the middle: the frames there were fetched and decoded.
          const onTime = () => {
            if (video.currentTime < seekedTo + 0.5) return;
            video.removeEventListener("timeupdate", onTime);
            done({ duration: video.duration, seekable, seekedTo, now: video.currentTime,
              width: video.videoWidth });
          };
          video.addEventListener("timeupdate", onTime);
        }, { once: true });
      }, { once: true });
    }));
    check(!played.error, "video: " + played.error);
    check(Math.abs(played.duration - 20) < 0.5 && played.width === 640,
      `video of ${played.duration} s, ${played.width} px wide`);
    check(played.seekable >= played.duration - 0.5, "seekable up to " + played.seekable);
    check(Math.abs(played.seekedTo - played.duration / 2) < 1,
      `sought to ${played.seekedTo} of ${played.duration}`);
    step(`video played, sought to ${played.seekedTo.toFixed(1)} s and played on to ` +
      `${played.now.toFixed(1)} s`);
    check(media.length > 0, "no media response seen");
    for (const { status, range, contentRange } of media) {
      check(status === 206 && /^bytes=\d+-\d*$/.test(range || ""),
        `media response ${status} to Range ${range}`);
      const [, first] = /^bytes=(\d+)-/.exec(range);
      check(contentRange?.startsWith(`bytes ${first}-`) && contentRange.endsWith("/" + data.length),
        `Content-Range ${contentRange} for Range ${range}`);
    }
    check(serverLog.join("").includes("fileshare: GET /files/clip.webm 206 "),
      "no 206 for the video in the access log");
    step("media requests: " + media.map((m) => `${m.range} -> ${m.status}`).join(", "));
    await openedDirectly(context, url, share, work);
  } catch (error) {
    error.message = `video: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    if (context) await context.close();
    server.kill();
  }
}

// --- Names and the page as real clients meet them ---

// A download keeps a UTF-8 name, a form stores a name with a quote as it is, the page with its
// script offers one way to upload, and on a phone a short name stays on one line, above its
// buttons.
async function namesTour(browser, work) {
  const share = path.join(work, "shared-files");
  const originals = path.join(work, "originals");
  fs.mkdirSync(path.join(share, "café ünïcode"), { recursive: true });
  fs.mkdirSync(originals, { recursive: true });
  const data = crypto.randomBytes(20_000);
  // The long name is in the folder: beside it, the other names would get a wide column.
  const longName = "a-long-name-without-any-space-that-is-wider-than-a-phone-screen-0123456789.tar.gz";
  for (const name of ["café ünïcode.bin", "README.md", "say \"hi\".bin", "café ünïcode/" + longName]) {
    fs.writeFileSync(path.join(share, name), data);
  }
  const quoted = 'a"b.txt';
  fs.writeFileSync(path.join(originals, quoted), "quoted\n");
  const serverLog = [];
  const { server, url: urlPromise } = startServer(share, serverLog, []);
  const contexts = [];
  const pageErrors = [];
  const newPage = async (options) => {
    const context = await browser.newContext({ acceptDownloads: true, ...options });
    contexts.push(context);
    const page = await context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error.message));
    return page;
  };
  try {
    const url = await urlPromise;
    step("names: server at " + url);

    // The form of a page without its script: Chromium sends the quote as %22.
    const plain = await newPage({ javaScriptEnabled: false });
    await plain.goto(url);
    await plain.locator("#upload-form input[type=file]").setInputFiles(path.join(originals, quoted));
    const [posted] = await Promise.all([
      plain.waitForResponse((r) => r.request().method() === "POST", { timeout: 15_000 }),
      plain.locator("#upload-form button[type=submit]").click(),
    ]);
    check(posted.status() === 303, "form answer " + posted.status());
    check(fs.existsSync(path.join(share, quoted)) && fs.readFileSync(path.join(share, quoted), "utf8") === "quoted\n",
      "the form stored " + JSON.stringify(fs.readdirSync(share)));
    check(!fs.existsSync(path.join(share, "a%22b.txt")), "the form stored a%22b.txt");
    step("form upload of a name with a quote stores " + quoted);

    // One upload control with the script: the drop zone's button, no file input on show.
    const page = await newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url);
    await page.locator('#live[data-state="live"]').waitFor({ timeout: 5000 });
    await page.locator("#choose").waitFor({ timeout: 5000 });
    const controls = await page.evaluate(() => Array.from(document.querySelectorAll("input, button"))
      .filter((e) => e.getClientRects().length && getComputedStyle(e).visibility !== "hidden")
      .filter((e) => e.type === "file" || /upload|choose files/i.test(e.textContent))
      .map((e) => e.type === "file" ? "file input" : e.textContent.trim()));
    check(JSON.stringify(controls) === JSON.stringify(["Choose files…"]), "upload controls " + JSON.stringify(controls));
    step("with JavaScript one upload control shows: " + controls.join(", "));

    // Downloads by the name's own link, so that the name comes from the server alone.
    const downloaded = async (target) => {
      const [download] = await Promise.all([
        page.waitForEvent("download", { timeout: 15_000 }),
        page.evaluate((href) => {
          const link = Object.assign(document.createElement("a"), { href });
          document.body.append(link);
          link.click();
          link.remove();
        }, target),
      ]);
      check(sha256(fs.readFileSync(await download.path())) === sha256(data), target + " differs");
      return download.suggestedFilename();
    };
    const named = await downloaded("/files/" + encodeURIComponent("café ünïcode.bin"));
    check(named === "café ünïcode.bin", "download named " + named);
    const zip = await Promise.all([
      page.waitForEvent("download", { timeout: 15_000 }),
      page.evaluate(() => { location.href = "/files/" + encodeURIComponent("café ünïcode") + "/?zip"; }),
    ]);
    check(zip[0].suggestedFilename() === "café ünïcode.zip", "zip named " + zip[0].suggestedFilename());
    step("Chromium saves café ünïcode.bin and café ünïcode.zip under their names");

    // A phone: README.md keeps one line, the name sits above its buttons, nothing is wider
    // than the screen.
    const phone = await newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await phone.goto(url);
    await phone.locator('#files tbody tr[data-name="README.md"] button.delete').waitFor({ timeout: 5000 });
    const layout = await phone.evaluate(() => {
      const row = document.querySelector('#files tbody tr[data-name="README.md"]');
      const name = row.querySelector("td.name a").getBoundingClientRect();
      const lines = row.querySelector("td.name a").getClientRects().length;
      const buttons = row.querySelector("td.actions").getBoundingClientRect();
      const lineHeight = parseFloat(getComputedStyle(row.querySelector("td.name a")).lineHeight);
      return { lines, height: name.height, lineHeight, nameBottom: name.bottom, buttonsTop: buttons.top,
        scroll: document.scrollingElement.scrollWidth, width: innerWidth };
    });
    check(layout.lines === 1 && layout.height <= layout.lineHeight * 1.2,
      `README.md on ${layout.lines} lines, ${layout.height} px high (a line is ${layout.lineHeight} px)`);
    check(layout.nameBottom <= layout.buttonsTop, `the name (bottom ${layout.nameBottom}) runs into its buttons (top ${layout.buttonsTop})`);
    check(layout.width === 390 && layout.scroll <= layout.width, `page ${layout.scroll} px wide on a 390 px screen`);
    const phoneShot = screenshotPath.replace(/(\.png)?$/, "-phone.png");
    await phone.screenshot({ path: phoneShot, fullPage: true });
    // A name longer than the screen is wide breaks where it must, and only there.
    await phone.locator("#files a.folder").click();
    await phone.locator(`#files tbody tr[data-name="${longName}"] button.delete`).waitFor({ timeout: 5000 });
    const long = await phone.evaluate((name) => ({
      lines: document.querySelector(`#files tbody tr[data-name="${name}"] td.name a`).getClientRects().length,
      scroll: document.scrollingElement.scrollWidth,
    }), longName);
    check(long.lines === 2 && long.scroll <= 390, `the long name on ${long.lines} lines, page ${long.scroll} px wide`);
    step("phone: README.md on one line above its buttons, a longer name on two; screenshot "
      + path.relative(process.cwd(), phoneShot));

    // A narrow window keeps the date beside the buttons: each short name still keeps its line,
    // and no button leaves the card.
    const narrow = await newPage({ viewport: { width: 700, height: 800 } });
    await narrow.goto(url);
    await narrow.locator('#files tbody tr[data-name="README.md"] button.delete').waitFor({ timeout: 5000 });
    const rows = await narrow.evaluate(() => Array.from(document.querySelectorAll("#files tbody tr"), (row) => ({
      name: row.dataset.name,
      lines: row.querySelector("td.name a").getClientRects().length,
      inside: row.querySelector("td.actions").getBoundingClientRect().right
        <= document.querySelector("#files").getBoundingClientRect().right,
    })));
    const broken = rows.filter((row) => row.lines !== 1 || !row.inside);
    check(rows.length === 5 && broken.length === 0, "in a 700 px window: " + JSON.stringify(broken));
    step("700 px window: " + rows.length + " names on one line each, the buttons within the card");

    check(pageErrors.length === 0, "page errors: " + pageErrors.join("; "));
  } catch (error) {
    error.message = `names: ${error.message}\nserver log:\n${serverLog.join("")}`;
    throw error;
  } finally {
    for (const context of contexts) await context.close();
    server.kill();
  }
}

// ---- Pages of other sites ----

// A page of another site (another loopback address, served here) makes the browser post a file
// named like one in the share, once by a submitted multipart form and once by a no-cors fetch:
// against a share without a login, and one whose login the browser holds. The share refuses
// both (403) and logs them, the file stays as it was, and the same post from the share's own
// page goes through.
async function crossSiteTour(browser, work) {
  let target = "";
  const attacker = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(`<!doctype html><meta charset="utf-8"><title>prize</title>
<form id="form" method="post" enctype="multipart/form-data" action="${target}">
<input type="file" name="file" id="file"></form>
<script>
window.attack = (how) => {
  const transfer = new DataTransfer();
  transfer.items.add(new File(["written by another site\\n"], "victim.txt", { type: "text/plain" }));
  if (how === "form") {
    document.getElementById("file").files = transfer.files;
    document.getElementById("form").submit();
    return;
  }
  const body = new FormData();
  body.append("file", transfer.files[0]);
  fetch(${JSON.stringify(target)} || location.href, { method: "POST", mode: "no-cors", credentials: "include", body })
    .catch(() => {});
};
</script>`);
  });
  await new Promise((resolve) => attacker.listen(0, "127.0.0.2", resolve));
  const attackerUrl = `http://127.0.0.2:${attacker.address().port}/`;
  const login = { username: "alice", password: "s3cret-Pa55" };
  try {
    for (const { label, args, credentials } of [
      { label: "cross-site, no login", args: [] },
      { label: "cross-site, logged in", args: ["--auth", `${login.username}:${login.password}`],
        credentials: login },
    ]) {
      const share = path.join(work, label.replace(/\W+/g, "-"), "shared-files");
      fs.mkdirSync(share, { recursive: true });
      const victim = path.join(share, "victim.txt");
      fs.writeFileSync(victim, "the share's own words\n");
      const serverLog = [];
      const { server, url: urlPromise } = startServer(share, serverLog, args);
      let context;
      try {
        const url = await urlPromise;
        target = url;
        context = await browser.newContext(credentials ? { httpCredentials: credentials } : {});
        const page = await context.newPage();
        if (credentials) {
          const visit = await page.goto(url);
          check(visit.status() === 200, "logging in: " + visit.status());
        }
        for (const how of ["form", "fetch"]) {
          await page.goto(attackerUrl);
          const [posted] = await Promise.all([
            page.waitForResponse((r) => r.url().startsWith(url) && r.request().method() === "POST",
              { timeout: 10_000 }),
            page.evaluate((way) => window.attack(way), how),
          ]);
          // The form's answer replaces the page; the next visit waits for it.
          if (how === "form") await page.waitForURL(url, { timeout: 5000 });
          check(posted.status() === 403, `${how} from another site answered ${posted.status()}`);
        }
        const refusals = () => serverLog.join("").split("\n")
          .filter((line) => line === `fileshare: POST / from another site refused, Origin "${attackerUrl.slice(0, -1)}"`)
          .length;
        for (let i = 0; i < 20 && refusals() < 2; i++) await page.waitForTimeout(100);
        check(refusals() === 2, `${refusals()} refusals logged`);
        check(fs.readFileSync(victim, "utf8") === "the share's own words\n", "the victim file changed");
        step(`${label}: a form and a no-cors fetch from ${attackerUrl} refused, the file unchanged`);
        await page.goto(url);
        const own = await page.evaluate(async () => {
          const body = new FormData();
          body.append("file", new File(["from the share's page\n"], "own.txt"));
          return (await fetch("/", { method: "POST", body })).status;
        });
        check(own === 201 && fs.readFileSync(path.join(share, "own.txt"), "utf8") === "from the share's page\n",
          "the same post from the share's page: " + own);
        step(`${label}: the same post from the share's own page stored`);
      } catch (error) {
        error.message = `${label}: ${error.message}\nserver log:\n${serverLog.join("")}`;
        throw error;
      } finally {
        if (context) await context.close();
        server.kill();
      }
    }
  } finally {
    attacker.close();
  }
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "fileshare-browser-"));
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: findOnPath(["chromium", "chromium-browser"]),
      headless: true,
      args: [
        "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync",
        // The HTTPS tour's certificate comes from a CA made for the run. Test use only.
        "--ignore-certificate-errors",
      ],
    });
    await tour(browser, path.join(work, "http"), { label: "http", tls: false });
    await tour(browser, path.join(work, "https"), {
      label: "https with a login",
      tls: true,
      login: { username: "alice", password: "s3cret-Pa55" },
    });
    await folderTour(browser, path.join(work, "folders"));
    await pageTour(browser, path.join(work, "page"));
    await readOnlyTour(browser, path.join(work, "read-only"));
    await webdavTour(browser, path.join(work, "webdav"));
    await lockTour(browser, path.join(work, "locks"));
    await formTour(browser, path.join(work, "form"));
    await crossSiteTour(browser, path.join(work, "cross-site"));
    await videoTour(browser, path.join(work, "video"));
    await namesTour(browser, path.join(work, "names"));
  } catch (error) {
    console.error("FAIL " + error.message);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    fs.rmSync(work, { recursive: true, force: true });
    clearTimeout(deadline);
  }
  if (!process.exitCode) console.log("browser test: all passed");
}

main();
