// The npm client's side of the NATS benchmark: request/reply round trips and publish throughput.
// Usage: node [--experimental-websocket] bench.mjs <server-url> <token> <requests> <messages> <size>
// Prints one JSON line: {"round_trips_per_s": ..., "publishes_per_s": ...}.
import { connect } from "@nats-io/transport-node";
import { wsconnect } from "@nats-io/nats-core";

const [url, token, requests, messages, size] = process.argv.slice(2);
const open = (name) =>
  (url.startsWith("ws") ? wsconnect : connect)({ servers: url, token: token || undefined, name });

const responder = await open("bench-npm-responder");
responder.subscribe("bench.npm.echo", { callback: (_e, m) => m.respond(m.data) });
await responder.flush();

const nc = await open("bench-npm");
const payload = new Uint8Array(Number(size)).fill(120);

let start = process.hrtime.bigint();
for (let i = 0; i < Number(requests); i++) await nc.request("bench.npm.echo", payload, { timeout: 5000 });
const rtSeconds = Number(process.hrtime.bigint() - start) / 1e9;

start = process.hrtime.bigint();
for (let i = 0; i < Number(messages); i++) nc.publish("bench.npm.sink", payload);
await nc.flush();
const pubSeconds = Number(process.hrtime.bigint() - start) / 1e9;

process.stdout.write(
  JSON.stringify({ round_trips_per_s: Number(requests) / rtSeconds, publishes_per_s: Number(messages) / pubSeconds }) +
    "\n",
);
await nc.close();
await responder.close();
