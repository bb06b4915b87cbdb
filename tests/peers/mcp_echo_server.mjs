// A small MCP server over stdio for the MCP benchmark: one tool, "echo", that answers its
// argument "text" unchanged. Built on the npm SDK's low-level server, so both clients under test
// meet the same server code.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const server = new Server({ name: "bench-echo", version: "1.0.0" }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [
    {
      name: "echo",
      description: "Answers its text unchanged",
      inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] },
    },
  ],
}));

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  if (request.params.name !== "echo") throw new Error(`unknown tool ${request.params.name}`);
  const text = String(request.params.arguments?.text ?? "");
  return { content: [{ type: "text", text }] };
});

await server.connect(new StdioServerTransport());
