// Shared by the Node tests of the fileshare example: a passed step, a check that throws, the
// SHA-256 of a file, and a wait for a condition bounded in time.
import crypto from "node:crypto";
import fs from "node:fs";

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
