// An independent NATS peer driven over its standard streams by the C++ tests.
// Usage: node [--experimental-websocket] nats_peer.mjs <server-url> [token]
// Each input line is a JSON command with an "id"; each output line is JSON: the answer to a
// command ({"id", "ok", ...}), or a message seen by a subscription ({"sub", "subject", ...}).
import { connect } from "@nats-io/transport-node";
import { wsconnect } from "@nats-io/nats-core";
import { Kvm } from "@nats-io/kv";
import { createInterface } from "node:readline";

const [url, token] = process.argv.slice(2);
const options = {
  servers: url,
  token: token || undefined,
  reconnectTimeWait: 50,
  maxReconnectAttempts: -1,
  name: "norvel-test-peer",
};
const nc = url.startsWith("ws") ? await wsconnect(options) : await connect(options);

const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const decoder = new TextDecoder();
const text = (bytes) => decoder.decode(bytes);

const handlers = {
  // Forwards every message on a subject (wildcards allowed) to the test.
  async sub(cmd) {
    const sub = nc.subscribe(cmd.subject, {
      callback: (err, m) => {
        if (err) return out({ sub: cmd.id, error: String(err) });
        out({ sub: cmd.id, subject: m.subject, reply: m.reply || null, data: text(m.data) });
      },
    });
    await nc.flush();
    return { sid: sub.getID() };
  },
  // Answers requests on a subject with the prefix followed by the request's payload.
  async reply(cmd) {
    nc.subscribe(cmd.subject, {
      callback: (_err, m) => m.respond(cmd.prefix + text(m.data)),
    });
    await nc.flush();
    return {};
  },
  // With `reply` and `count`: that many messages at once, replies asked on `reply`.0, .1, ...
  async pub(cmd) {
    if (cmd.reply) {
      for (let i = 0; i < (cmd.count ?? 1); i++) nc.publish(cmd.subject, cmd.data ?? "", { reply: `${cmd.reply}.${i}` });
    } else {
      nc.publish(cmd.subject, cmd.data ?? "");
    }
    await nc.flush();
    return {};
  },
  async request(cmd) {
    const m = await nc.request(cmd.subject, cmd.data ?? "", { timeout: cmd.timeout ?? 5000 });
    return { data: text(m.data) };
  },
  async kv_get(cmd) {
    const kv = await new Kvm(nc).open(cmd.bucket);
    const e = await kv.get(cmd.key);
    return e
      ? { value: e.string(), revision: e.revision, operation: e.operation, created_ms: e.created.getTime() }
      : { value: null };
  },
  // The entry as any replica of the bucket's stream holds it (a direct get, no leader needed):
  // its value, revision and store time; value null when the key has none.
  async kv_direct_get(cmd) {
    const subject = `$JS.API.DIRECT.GET.KV_${cmd.bucket}.$KV.${cmd.bucket}.${cmd.key}`;
    const m = await nc.request(subject, "", { timeout: cmd.timeout ?? 1000 });
    const h = m.headers;
    if (!h || h.code >= 400) return { value: null, status: h?.code ?? 0 };
    // Nanoseconds in the stamp; Date keeps milliseconds.
    const stamp = h.get("Nats-Time-Stamp").replace(/(\.\d{3})\d*/, "$1");
    return { value: text(m.data), revision: Number(h.get("Nats-Sequence")), created_ms: Date.parse(stamp) };
  },
  async kv_status(cmd) {
    const kv = await new Kvm(nc).open(cmd.bucket);
    const st = await kv.status();
    const cfg = st.streamInfo.config;
    return {
      ttl_ms: st.ttl,
      history: st.history,
      duplicate_window_ns: cfg.duplicate_window,
      max_age_ns: cfg.max_age,
    };
  },
  async flush() {
    await nc.flush();
    return {};
  },
};

// Commands run concurrently so a slow request does not hold up the others.
const lines = createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    return out({ id: null, ok: false, error: "bad command: " + String(e) });
  }
  const handler = handlers[cmd.op];
  if (!handler) return out({ id: cmd.id, ok: false, error: "unknown op " + cmd.op });
  try {
    out({ id: cmd.id, ok: true, ...(await handler(cmd)) });
  } catch (e) {
    out({ id: cmd.id, ok: false, error: String(e?.message ?? e) });
  }
});
lines.on("close", async () => {
  await nc.drain().catch(() => {});
  process.exit(0);
});
out({ ready: true });
