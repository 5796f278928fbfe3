// npm's @foxglove/xmlrpc as a peer of the tests, which writes dates in the
// extended ISO 8601 form with milliseconds and Z (1998-07-17T14:08:55.000Z).
//   node foxglove_peer.js server   serves "when" (answers 1998-07-17 14:08:55
//                                  UTC and, in an array, the same plus 750 ms)
//                                  and "echo" on 127.0.0.1; prints "PORT <n>",
//                                  ends when its standard input closes
//   node foxglove_peer.js client URL
//                                  calls echo at URL with that date, alone and
//                                  in an array, and prints the answers as ISO
//                                  text, one a line
// The package is found through NODE_PATH (the folder scripts/install-deps.sh
// installs it into).
"use strict";
const { XmlRpcClient, XmlRpcServer } = require("@foxglove/xmlrpc");
const { HttpServerNodejs } = require("@foxglove/xmlrpc/nodejs");

const when = new Date(Date.UTC(1998, 6, 17, 14, 8, 55));
const later = new Date(when.getTime() + 750);

function text(value) {
  return value instanceof Date ? value.toISOString() : JSON.stringify(value);
}

async function main() {
  const [mode, url] = process.argv.slice(2);
  if (mode === "server") {
    const server = new XmlRpcServer(new HttpServerNodejs());
    server.setHandler("when", async () => [when, [later, "x"]]);
    server.setHandler("echo", async (_name, args) => args[0]);
    await server.listen(0, "127.0.0.1");
    process.stdout.write(`PORT ${server.port()}\n`);
    process.stdin.resume();
    process.stdin.on("end", () => {
      server.close();
      process.exit(0);
    });
    return;
  }
  const client = new XmlRpcClient(url);
  const alone = await client.methodCall("echo", [when]);
  const array = await client.methodCall("echo", [[later, "x"]]);
  process.stdout.write(`${text(alone)}\n${array.map(text).join(" ")}\n`);
}

main().catch((e) => {
  process.stderr.write(`${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
