// SPDX-License-Identifier: MIT
// The Node tus server with its file store, on 127.0.0.1: the peer of fileshare's tus endpoint
// in bench/bench.py's resumable workload.
//   node server.mjs PORT DIRECTORY
import { FileStore } from "@tus/file-store";
import { Server } from "@tus/server";
import http from "node:http";

const [port, directory] = process.argv.slice(2);
const tus = new Server({ path: "/files", datastore: new FileStore({ directory }) });
http.createServer((req, res) => tus.handle(req, res)).listen(Number(port), "127.0.0.1");
