// The lab's Node.js local server: http.createServer with every timeout at its default. It
// serves the files of a folder (GET and HEAD) and answers POST /echo with the length and
// SHA-256 of the body it read.
//   node node_server.js SITE PORT
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const path = require("path");

const [site, port] = process.argv.slice(2);

function answer(res, status, body, type) {
  res.writeHead(status, { "Content-Type": type, "Content-Length": body.length });
  res.end(body);
}

const server = http.createServer((req, res) => {
  if (req.method === "POST" && req.url === "/echo") {
    const hash = crypto.createHash("sha256");
    let length = 0;
    req.on("data", (chunk) => { hash.update(chunk); length += chunk.length; });
    req.on("end", () => {
      answer(res, 200, Buffer.from(`${length} ${hash.digest("hex")}`), "text/plain");
    });
    return;
  }
  const file = path.join(site, path.normalize(req.url.split("?")[0]));
  if ((req.method !== "GET" && req.method !== "HEAD") || !file.startsWith(site + path.sep)) {
    answer(res, 405, Buffer.from("method not allowed\n"), "text/plain");
    return;
  }
  fs.readFile(file, (error, body) => {
    if (error) answer(res, 404, Buffer.from("not found\n"), "text/plain");
    else answer(res, 200, body, "application/octet-stream");
  });
});
server.listen(Number(port), "127.0.0.1", () => console.log(`listening on 127.0.0.1:${port}`));
