// The npm side of the RPC serving benchmark (bench/rpc). Over wss:// the test CA comes from
// NODE_EXTRA_CA_CERTS.
//   node [--experimental-websocket] rpc_bench.mjs respond <url> <token> <subject>
//     a minimal responder on the transport under test: answers every request on <subject> with
//     the fixed pong text; prints "ready" once subscribed.
//   node [--experimental-websocket] rpc_bench.mjs measure <url> <token> <requests> <subject>...
//     the platform's side: requests each subject in turn, in blocks, so both responders meet the
//     same conditions; prints one JSON line {subject: [latency µs, ...]}.
//   node rpc_bench.mjs flood <url> <token> <subject> <seconds> <payload file>
//     a flooding platform: sends the file's bytes as requests on <subject> as fast as the server
//     takes them, for <seconds>; prints one JSON line {"sent": N, "replies": N}.
import { readFileSync } from "node:fs";
import { connect } from "@nats-io/transport-node";
import { wsconnect } from "@nats-io/nats-core";

const [mode, url, token, ...rest] = process.argv.slice(2);
const open = (name) =>
  (url.startsWith("ws") ? wsconnect : connect)({ servers: url, token: token || undefined, name });
const pong = new TextEncoder().encode('{"success":true,"pong":true}');

if (mode === "respond") {
  const nc = await open("rpc-bench-npm-responder");
  nc.subscribe(rest[0], { callback: (_e, m) => m.respond(pong) });
  await nc.flush();
  process.stdout.write("ready\n");
  await nc.closed();
} else if (mode === "flood") {
  const [subject, seconds, file] = rest;
  const nc = await open("rpc-bench-flooder");
  const payload = readFileSync(file);
  let replies = 0;
  nc.subscribe("flood.reply.>", { callback: () => replies++ });
  const end = Date.now() + Number(seconds) * 1000;
  let sent = 0;
  while (Date.now() < end) {
    for (let i = 0; i < 100; i++) nc.publish(subject, payload, { reply: `flood.reply.${sent++}` });
    // What the server has not taken yet stays bounded.
    await nc.flush();
  }
  await new Promise((r) => setTimeout(r, 2000));
  process.stdout.write(JSON.stringify({ sent, replies }) + "\n");
  await nc.close();
} else {
  const [count, ...subjects] = rest;
  const nc = await open("rpc-bench-requester");
  const block = 200;
  const latencies = Object.fromEntries(subjects.map((s) => [s, []]));
  const once = async (subject) => {
    const start = process.hrtime.bigint();
    await nc.request(subject, new Uint8Array(0), { timeout: 5000 });
    return Number(process.hrtime.bigint() - start) / 1000;
  };
  // Warm both paths first.
  for (const s of subjects) for (let i = 0; i < block; i++) await once(s);
  for (let done = 0; done < Number(count); done += block)
    for (const s of subjects) for (let i = 0; i < block; i++) latencies[s].push(await once(s));
  process.stdout.write(JSON.stringify(latencies) + "\n");
  await nc.close();
}
