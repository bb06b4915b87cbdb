// The npm SDK client's side of the MCP benchmark (bench/mcp): connects to the server given on the
// command line, prints "ready", then runs one block of timed tools/call echoes per line read from
// stdin until stdin ends.
// Usage: node mcp_bench.mjs <server program> [server arguments...]
// A block is asked for as {"count": n, "bytes": b} (the echoed text: "ping" when b is 0, else b
// times "x") and answered with one JSON line {"us": [...], "switches": n, "cpu_us": t}: one
// latency per call, this process's context switches and processor time (user and system) over
// the block.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { createInterface } from "node:readline";

const [command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, stderr: "inherit" });
const client = new Client({ name: "bench-npm", version: "1.0.0" });
await client.connect(transport);
await client.listTools();

const switches = () => {
  const usage = process.resourceUsage();
  return usage.voluntaryContextSwitches + usage.involuntaryContextSwitches;
};

async function block(count, text) {
  const us = [];
  const switchesBefore = switches();
  const cpuBefore = process.cpuUsage();
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const result = await client.callTool({ name: "echo", arguments: { text } });
    us.push(Number(process.hrtime.bigint() - start) / 1000);
    if (result.content[0].text.length !== text.length) throw new Error("echo came back changed");
  }
  const cpu = process.cpuUsage(cpuBefore);
  return { us, switches: switches() - switchesBefore, cpu_us: cpu.user + cpu.system };
}

process.stdout.write("ready\n");
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() === "") continue;
  const { count, bytes } = JSON.parse(line);
  process.stdout.write(JSON.stringify(await block(count, bytes === 0 ? "ping" : "x".repeat(bytes))) + "\n");
}
await client.close();
