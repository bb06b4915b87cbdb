// The npm SDK client's side of the MCP benchmark: small tools/call round trips and 1 MiB echoes
// against mcp_echo_server.mjs, each call timed on its own.
// Usage: node mcp_bench.mjs <calls> <large calls> <large bytes> [server program and arguments]
// (the server defaults to mcp_echo_server.mjs under this node)
// Prints one JSON line: {"small_us": [...], "large_us": [...], "switches": n, "small_cpu_us": t,
// "large_cpu_us": t}, one latency per call, this process's context switches over the small calls
// and its processor time (user and system) over the small and over the large ones.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { fileURLToPath } from "node:url";

const [calls, largeCalls, largeBytes] = process.argv.slice(2, 5).map(Number);
const server = process.argv.slice(5);
const serverScript = fileURLToPath(new URL("./mcp_echo_server.mjs", import.meta.url));
const transport = new StdioClientTransport(
  server.length > 0
    ? { command: server[0], args: server.slice(1), stderr: "inherit" }
    : { command: process.execPath, args: [serverScript], stderr: "inherit" },
);
const client = new Client({ name: "bench-npm", version: "1.0.0" });
await client.connect(transport);
await client.listTools();

async function timed(count, text) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const result = await client.callTool({ name: "echo", arguments: { text } });
    out.push(Number(process.hrtime.bigint() - start) / 1000);
    if (result.content[0].text.length !== text.length) throw new Error("echo came back changed");
  }
  return out;
}

const switches = () => {
  const usage = process.resourceUsage();
  return usage.voluntaryContextSwitches + usage.involuntaryContextSwitches;
};
const before = switches();
const smallCpuStart = process.cpuUsage();
const small = await timed(calls, "ping");
const smallCpu = process.cpuUsage(smallCpuStart);
const smallSwitches = switches() - before;
const cpu = process.cpuUsage();
const large = await timed(largeCalls, "x".repeat(largeBytes));
const largeCpu = process.cpuUsage(cpu);
process.stdout.write(
  JSON.stringify({
    small_us: small,
    large_us: large,
    switches: smallSwitches,
    small_cpu_us: smallCpu.user + smallCpu.system,
    large_cpu_us: largeCpu.user + largeCpu.system,
  }) +
    "\n",
);
await client.close();
