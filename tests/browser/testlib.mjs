// Shared by the Node tests of the fileshare example: the browser on PATH, a passed step, a check
// that throws, the SHA-256 of a file, and a wait for a condition bounded in time.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

// The first of NAMES (the browser's names) that is an executable on PATH.
export function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("no chromium on PATH (scripts/deps.sh chromium)");
}

export const step = (text) => console.log("ok   " + text);

export function check(condition, text) {
  if (!condition) throw new Error(text);
}

export async function hashFile(file) {
  const hash = crypto.createHash("sha256");
  for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
  return hash.digest("hex");
}

export async function waitFor(condition, what, msec = 120_000) {
  const end = Date.now() + msec;
  while (Date.now() < end) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("timed out waiting for " + what);
}
